// The code graph: flat symbol and edge arrays, hash indices by name id, and a
// sorted lower-case index for name search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/string_pool.h"
#include "core/types.h"

namespace qel {

// Lowers A-Z only; other bytes (0x80 and up included) pass through, so results never
// depend on the host process's locale. The search index and every query that reads
// it must use this same mapping.
std::string LowerAscii(std::string_view text);

struct SearchEntry {
  std::string_view lower_name;  // into SymbolStore::search_text
  StringId name_id = 0;
  uint32_t first_symbol = 0;
};

// A read-only run of ascending record indices inside an IndexMap.
class IndexList {
 public:
  IndexList() = default;
  IndexList(const uint32_t* data, uint32_t size) : data_(data), size_(size) {}

  const uint32_t* begin() const { return data_; }
  const uint32_t* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t front() const { return data_[0]; }
  uint32_t operator[](size_t i) const { return data_[i]; }

  friend bool operator==(const IndexList& list, const std::vector<uint32_t>& other) {
    return std::equal(list.begin(), list.end(), other.begin(), other.end());
  }

 private:
  const uint32_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// The lists of record indices by 32-bit key, built in one pass over the records and
// read-only until the next build: one flat array holds every list back to back, one
// dense entry per key points into it, and an open-addressing table finds the entry.
class IndexMap {
 public:
  struct Entry {
    uint32_t key = 0;
    IndexList list;
  };

  IndexMap() = default;
  IndexMap(const IndexMap& other) { *this = other; }
  IndexMap& operator=(const IndexMap& other);
  IndexMap(IndexMap&&) noexcept = default;
  IndexMap& operator=(IndexMap&&) noexcept = default;

  // Lists of record i (0 <= i < count) under key_of(i), ascending.
  template <typename KeyOf>
  void Build(uint32_t count, KeyOf&& key_of);
  // Null when no record carries the key.
  const IndexList* Find(uint32_t key) const;
  void clear();
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // The slot that holds key's entry position + 1, or the empty (0) slot where it belongs.
  uint32_t& SlotOf(uint32_t key);
  void Grow();

  std::vector<uint32_t> indices_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
};

class SymbolStore {
 public:
  using IndexList = qel::IndexList;
  using IndexMap = qel::IndexMap;

  SymbolStore();
  // Copies point their search entries into their own search_text.
  SymbolStore(const SymbolStore& other) { *this = other; }
  SymbolStore& operator=(const SymbolStore& other);
  SymbolStore(SymbolStore&&) noexcept = default;
  SymbolStore& operator=(SymbolStore&&) noexcept = default;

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
  // As RemoveFile for each id in turn, in one pass over the records and one rebuild.
  void RemoveFiles(std::span<const StringId> file_ids);

  std::vector<CSymbol> symbols;
  std::vector<BakedEdge> edges;
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  std::vector<SearchEntry> search_index;
  // Every entry's lower_name, in index order, each followed by a NUL byte.
  std::vector<char> search_text;

  static const IndexList s_empty;
};

template <typename KeyOf>
void IndexMap::Build(uint32_t count, KeyOf&& key_of) {
  clear();
  slots_.assign(16, 0);
  // First pass: one entry per key, in order of first appearance.
  std::vector<uint32_t> entry_of(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = key_of(i);
    uint32_t* slot = &SlotOf(key);
    if (*slot == 0) {
      if ((entries_.size() + 1) * 2 > slots_.size()) {
        Grow();
        slot = &SlotOf(key);
      }
      entries_.push_back(Entry{key, {}});
      *slot = static_cast<uint32_t>(entries_.size());
    }
    entry_of[i] = *slot - 1;
  }
  std::vector<uint32_t> fill(entries_.size() + 1, 0);
  for (uint32_t e : entry_of) ++fill[e + 1];
  for (size_t e = 1; e < fill.size(); ++e) fill[e] += fill[e - 1];
  // Second pass: records in ascending order, so every list comes out ascending.
  indices_.resize(count);
  for (size_t e = 0; e < entries_.size(); ++e) {
    entries_[e].list = IndexList(indices_.data() + fill[e], fill[e + 1] - fill[e]);
  }
  for (uint32_t i = 0; i < count; ++i) indices_[fill[entry_of[i]]++] = i;
}

}  // namespace qel
