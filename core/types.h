// The graph's record layouts and the two enumerations every subsystem shares.
#pragma once

#include <cstdint>

namespace qel {

using StringId = uint32_t;

enum class SymbolKind : uint8_t {
  Function = 0,
  Class = 1,
  Struct = 2,
  Enum = 3,
  Variable = 4,
  Macro = 5,
  Alias = 6,
  Include = 7,
  Namespace = 8,
  Concept = 9,
  Interface = 10,
  File = 11,
  Unknown = 12,
};

// Even values are forward relations; value + 1 is the reverse partner.
enum class RelationKind : int32_t {
  Inherits = 0,
  DerivedBy = 1,
  MemberOf = 2,
  HasMember = 3,
  DefinedIn = 4,
  Contains = 5,
  Includes = 6,
  IncludedBy = 7,
  Calls = 8,
  CalledBy = 9,
  Returns = 10,
  ReturnedBy = 11,
  TypedAs = 12,
  TypeOf = 13,
};

struct CSymbol {
  StringId name_id = 0;
  StringId file_id = 0;
  SymbolKind kind = SymbolKind::Unknown;
  int32_t start_line = 0;
  int32_t end_line = 0;
  StringId signature_id = 0;
  StringId parent_id = 0;
};

// Same layout as CSymbol; its ids belong to the baking worker's pool until merged.
struct BakedSymbol {
  StringId name_id = 0;
  StringId file_id = 0;
  SymbolKind kind = SymbolKind::Unknown;
  int32_t start_line = 0;
  int32_t end_line = 0;
  StringId signature_id = 0;
  StringId parent_id = 0;
};

struct BakedEdge {
  StringId from_id = 0;
  StringId to_id = 0;
  StringId file_id = 0;
  RelationKind relation = RelationKind::Inherits;
};

}  // namespace qel
