// The code graph: flat symbol and edge arrays, hash indices by name id, and a
// sorted lower-case index for name search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/string_pool.h"
#include "core/types.h"

namespace qel {

// Lowers A-Z only; other bytes (0x80 and up included) pass through, so results never
// depend on the host process's locale. The search index and every query that reads
// it must use this same mapping.
std::string LowerAscii(std::string_view text);

struct SearchEntry {
  std::string lower_name;
  StringId name_id = 0;
  uint32_t first_symbol = 0;
};

class SymbolStore {
 public:
  using IndexList = std::vector<uint32_t>;
  using IndexMap = std::unordered_map<uint32_t, IndexList>;

  SymbolStore();

  // Appends without touching the indices; throws std::length_error rather than let
  // the count reach 2^32.
  uint32_t AddSymbol(const CSymbol& symbol);
  uint32_t AddEdge(const BakedEdge& edge);

  void RebuildIndices();
  void Clear();
  void Reserve(uint64_t symbol_count, uint64_t edge_count);

  // Lists stay valid until the store next changes; unknown keys give s_empty.
  const IndexList& LookupByNameId(StringId name_id) const;
  const IndexList& EdgesFrom(StringId id) const;
  const IndexList& EdgesTo(StringId id) const;

  // Unchecked: the index must come from this store's own lists.
  const CSymbol& GetSymbol(uint32_t index) const { return symbols[index]; }
  const BakedEdge& GetEdge(uint32_t index) const { return edges[index]; }

  uint32_t SymbolCount() const { return static_cast<uint32_t>(symbols.size()); }
  uint32_t EdgeCount() const { return static_cast<uint32_t>(edges.size()); }

  void BuildSearchIndex(const StringPool& pool);
  // The query must already be lowered with LowerAscii; results are first_symbol values
  // in index order, at most limit.
  std::vector<uint32_t> SearchByPrefix(std::string_view query, int32_t limit) const;
  std::vector<uint32_t> SearchBySubstring(std::string_view query, int32_t limit) const;

  // Stable removal of the file's symbols and edges, then RebuildIndices.
  void RemoveFile(StringId file_id);

  std::vector<CSymbol> symbols;
  std::vector<BakedEdge> edges;
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  std::vector<SearchEntry> search_index;

  static const IndexList s_empty;
};

}  // namespace qel
