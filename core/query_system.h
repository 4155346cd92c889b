// Lookup by name, breadth-first relation walks, smart query and snippets over the graph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/snippet.h"
#include "core/string_pool.h"
#include "core/symbol_store.h"
#include "core/types.h"

namespace qel {

// Relation masks: bit n selects relation value n; 0 selects every relation.
inline constexpr uint32_t kAllRelations = 0;
inline constexpr uint32_t kSemanticRelations = 0x3F0F;

struct SymbolEntry {
  std::string kind;
  std::string name;
  std::string parent_class;
  std::string file_path;
  int32_t start_line = 0;
  int32_t end_line = 0;
  std::string signature;
  std::vector<std::string> extras;
};

struct RelatedSymbol {
  std::string name;
  std::string kind;
  std::string file_path;
  int32_t start_line = 0;
  int32_t end_line = 0;
  std::string signature;
  RelationKind relation = RelationKind::Calls;
  int32_t depth = 0;
};

struct QueryResult {
  std::vector<SymbolEntry> symbols;
  std::vector<std::string> related;
  std::vector<RelatedSymbol> related_symbols;
};

// Defined in core/density.h.
struct DensityConfig;
struct SmartQueryResult;

// The other member of the relation's forward/reverse pair; values outside 0..13
// come back unchanged.
RelationKind InverseRelation(RelationKind relation);

class QuerySystem {
 public:
  // The most names a walk keeps in its visited set, the queried name included.
  static constexpr uint32_t kMaxVisited = 10'000;

  std::vector<SymbolEntry> Lookup(std::string_view name, const SymbolStore& store,
                                  const StringPool& pool) const;

  // filter: relation mask tested against each edge's stored relation in both
  // directions. A reverse walk follows edges target to source and reports the
  // inverse relation.
  QueryResult Query(std::string_view name, int32_t bfs_depth, uint32_t filter, bool reverse,
                    const SymbolStore& store, const StringPool& pool) const;

  // Semantic neighbourhood one step each way (two when the first yields a single
  // related symbol), span-filtered and graded by the density evaluation.
  SmartQueryResult SmartQuery(std::string_view name, const DensityConfig& config,
                              const SymbolStore& store, const StringPool& pool) const;

  // Reads only the named file; implemented in core/snippet.cpp.
  static SnippetResult PincerExtract(std::string_view file_path, int32_t start_line,
                                     int32_t end_line, std::string_view target_name,
                                     int32_t radius);

  static std::string_view KindToString(SymbolKind kind);
  // Exact, case-sensitive; "ClassNode" gives Class, anything unknown gives Unknown.
  static SymbolKind StringToKind(std::string_view label);
};

}  // namespace qel
