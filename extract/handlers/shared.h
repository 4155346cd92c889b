// Names that several language units share, as thin names over the emission rules.
#pragma once

#include <cstdint>
#include <string_view>

#include <tree_sitter/api.h>

#include "extract/emit.h"

namespace qel::handlers {

// The emission vocabulary every language unit is written in.
using emit::Emitter;
using emit::Field;
using emit::Is;
using emit::IsNamed;

// A child-scan cap that reads every child.
inline constexpr uint32_t kAllChildren = UINT32_MAX;

inline std::string_view NodeText(TSNode node, const char* source, uint64_t source_length) {
  return emit::NodeText(node, std::string_view(source, source_length));
}

// Standard emission of node under the text of its "name" field, signature 0;
// nothing is pushed.
inline void DeclareByName(TSNode node, const char* source, uint64_t source_length,
                          StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                          SymbolKind kind) {
  Emitter e(source, source_length, file_id, pool, out);
  e.Declare(e.FieldText(node, "name"), kind, node, 0, parent_id);
}

}  // namespace qel::handlers
