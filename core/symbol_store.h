// The code graph: flat symbol and edge arrays, hash indices by name id, and a
// sorted lower-case index for name search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gram_index.h"
#include "core/page_buffer.h"
#include "core/string_pool.h"
#include "core/types.h"

namespace qel {

// Lowers A-Z only; other bytes (0x80 and up included) pass through, so results never
// depend on the host process's locale. The search index and every query that reads
// it must use this same mapping.
std::string LowerAscii(std::string_view text);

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
  friend class IndexMap;

  const uint32_t* data_ = nullptr;
  uint32_t size_ = 0;
  // The list's key inside an IndexMap, held where the pointer's alignment leaves room.
  uint32_t key_ = 0;
};

// The lists of record indices by 32-bit key, built in one pass over the records and
// read-only until the next build. One flat array holds every list back to back; the
// lists themselves are grouped by hash bucket, one bucket per key, and a bucket array
// gives where each group starts.
class IndexMap {
 public:
  IndexMap() = default;
  IndexMap(const IndexMap& other) { *this = other; }
  IndexMap& operator=(const IndexMap& other);
  IndexMap(IndexMap&&) noexcept = default;
  IndexMap& operator=(IndexMap&&) noexcept = default;

  // Lists of record i (0 <= i < count) under key_of(i), ascending. key_of is called once
  // for each i, in ascending order.
  template <typename KeyOf>
  void Build(uint32_t count, KeyOf&& key_of);
  // Null when no record carries the key.
  const IndexList* Find(uint32_t key) const;
  void clear();
  // Number of keys.
  size_t size() const { return lists_.size(); }
  // Bytes of the buffers held.
  size_t MemoryBytes() const {
    return indices_.capacity() * sizeof(uint32_t) + lists_.capacity() * sizeof(IndexList) +
           buckets_.capacity() * sizeof(uint32_t);
  }
  // visit(key, list) for every key, in no particular order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const IndexList& list : lists_) visit(list.key_, list);
  }

 private:
  // Numbers keys in order of first appearance.
  class KeyNumbering;

  size_t BucketOf(uint32_t key) const;
  void Lay(uint32_t count, const KeyNumbering& numbering, std::span<uint32_t> number_of);

  PageVector<uint32_t> indices_;
  PageVector<IndexList> lists_;
  // Bucket b's lists are lists_[buckets_[b]] up to lists_[buckets_[b + 1]].
  PageVector<uint32_t> buckets_;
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

  // Every index is built aside and put in place only once it is whole, so a rebuild
  // that throws leaves the indices as they were.
  // The name, edge and file indices; the search index is left as it is.
  void RebuildIndices();
  void Clear();
  void Reserve(uint64_t symbol_count, uint64_t edge_count);

  // The records of some files that lie below a mark (records added after it are kept).
  struct Removal {
    std::span<const StringId> files;
    uint64_t symbols_below = 0;
    uint64_t edges_below = 0;
  };
  // Drops the removal's records, keeping the order of the rest, and rebuilds every index
  // over what remains. The indices are built over the kept records where they lie, and
  // the records are moved together only once nothing can fail, so when it throws the
  // records and the indices are both as they were.
  void Commit(const StringPool& pool, const Removal& removal);

  // Lists stay valid until the store next changes; unknown keys give s_empty.
  const IndexList& LookupByNameId(StringId name_id) const;
  const IndexList& EdgesFrom(StringId id) const;
  const IndexList& EdgesTo(StringId id) const;
  // The symbols whose file_id is the id.
  const IndexList& LookupByFileId(StringId file_id) const;
  // Every non-zero file id that a symbol carries, ascending: in first-interned order.
  std::span<const StringId> FileIds() const { return file_ids; }

  // Unchecked: the index must come from this store's own lists.
  const CSymbol& GetSymbol(uint32_t index) const { return symbols[index]; }
  const BakedEdge& GetEdge(uint32_t index) const { return edges[index]; }

  uint32_t SymbolCount() const { return static_cast<uint32_t>(symbols.size()); }
  uint32_t EdgeCount() const { return static_cast<uint32_t>(edges.size()); }

  // The search index alone, from the name index in place.
  void BuildSearchIndex(const StringPool& pool);
  // The query must already be lowered with LowerAscii; results are first_symbol values
  // in index order, at most limit.
  std::vector<uint32_t> SearchByPrefix(std::string_view query, int32_t limit) const;
  std::vector<uint32_t> SearchBySubstring(std::string_view query, int32_t limit) const;

  // Stable removal of every record of the files, and every index rebuilt: one Commit.
  void RemoveFile(StringId file_id, const StringPool& pool);
  void RemoveFiles(std::span<const StringId> gone_files, const StringPool& pool);

  // Page-mapped, as every large buffer that is freed while the workers run: a freed
  // heap block of some MB makes the allocator keep that much at the top of each
  // worker's arena from then on.
  PageVector<CSymbol> symbols;
  PageVector<BakedEdge> edges;
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  IndexMap file_index;
  // The keys of file_index but 0, ascending.
  PageVector<StringId> file_ids;
  PageVector<SearchEntry> search_index;
  // Every entry's lower_name, in index order, each followed by a NUL byte.
  PageVector<char> search_text;
  // Which blocks of search entries may hold a substring query.
  GramIndex search_grams;

  static const IndexList s_empty;

 private:
  struct LookupIndices;
  struct SearchIndices;
  // Runs [first, second) of record positions, in order.
  using Runs = std::vector<std::pair<size_t, size_t>>;
  // Over the records of the runs, numbered from 0 as if they lay back to back.
  LookupIndices BuildLookup(const Runs& symbol_runs, const Runs& edge_runs) const;
  static SearchIndices BuildSearch(size_t symbol_count, const IndexMap& names,
                                   const StringPool& pool);
  void Install(LookupIndices& built) noexcept;
  void Install(SearchIndices& built) noexcept;
  // SearchBySubstring over the entries [first, last), adding to hits up to limit.
  void SearchEntries(size_t first, size_t last, std::string_view query, size_t limit,
                     std::vector<uint32_t>& hits) const;
};

class IndexMap::KeyNumbering {
 public:
  explicit KeyNumbering(uint32_t record_count);
  // The key's number, issuing the next one when the key is new.
  uint32_t Number(uint32_t key) {
    for (size_t at = Home(key);; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.number_plus_one == 0) return Add(key);
      if (slot.key == key) return slot.number_plus_one - 1;
    }
  }
  // Keys by number.
  std::span<const uint32_t> keys() const { return keys_; }

 private:
  struct Slot {
    uint32_t key = 0;
    uint32_t number_plus_one = 0;  // 0: empty
  };
  size_t Home(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  uint32_t Add(uint32_t key);

  PageVector<Slot> slots_;
  PageVector<uint32_t> keys_;
  unsigned shift_ = 0;
  size_t mask_ = 0;
};

template <typename KeyOf>
void IndexMap::Build(uint32_t count, KeyOf&& key_of) {
  clear();
  KeyNumbering numbering(count);
  PageVector<uint32_t> number_of(count);
  // Neighbouring records often share a key (one file's edges, one function's calls).
  uint32_t last_key = 0;
  uint32_t last_number = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = key_of(i);
    if (i == 0 || key != last_key) {
      last_key = key;
      last_number = numbering.Number(key);
    }
    number_of[i] = last_number;
  }
  Lay(count, numbering, number_of);
}

}  // namespace qel
