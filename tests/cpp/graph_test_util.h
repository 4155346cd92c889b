// A small in-memory graph built by name, for the store, query and density tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bake_test_util.h"
#include "core/query_system.h"
#include "core/string_pool.h"
#include "core/symbol_store.h"

namespace qel::testing {

struct TestGraph {
  StringPool pool;
  SymbolStore store;

  // Every name, file, signature and parent goes through this pool, so records that use equal text
  // share one StringId.
  StringId Id(std::string_view text) { return pool.Intern(text); }

  uint32_t Symbol(std::string_view name, SymbolKind kind = SymbolKind::Function,
                  int32_t start = 1, int32_t end = 10, std::string_view file = "a.c",
                  std::string_view signature = "", std::string_view parent = "") {
    return store.AddSymbol(
        CSymbol{Id(name), Id(file), kind, start, end, Id(signature), Id(parent)});
  }

  // Endpoints are interned by text alone, so an edge may name text that no symbol carries.
  uint32_t Edge(std::string_view from, std::string_view to,
                RelationKind relation = RelationKind::Calls, std::string_view file = "a.c") {
    return store.AddEdge(BakedEdge{Id(from), Id(to), Id(file), relation});
  }

  // Rebuilds the store's indices, then its search index, which is given the pool to read names.
  void Rebuild() {
    store.RebuildIndices();
    store.BuildSearchIndex(pool);
  }
};

// "name Relation depth" per related symbol, in result order.
inline std::vector<std::string> RelatedLines(const std::vector<RelatedSymbol>& related) {
  std::vector<std::string> lines;
  for (const RelatedSymbol& r : related) {
    // A relation outside RelationName's table prints as "?".
    lines.push_back(r.name + " " + RelationName(r.relation) + " " + std::to_string(r.depth));
  }
  return lines;
}

}  // namespace qel::testing
