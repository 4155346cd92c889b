// Which blocks of consecutive search entries hold which short byte sequences (grams of
// one to four bytes), so that a substring search reads only the blocks that may hold
// its query instead of every name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/page_buffer.h"
#include "core/types.h"

namespace qel {

// One name of the search index.
struct SearchEntry {
  std::string_view lower_name;  // into SymbolStore::search_text
  StringId name_id = 0;
  uint32_t first_symbol = 0;
};

class GramIndex {
 public:
  // Consecutive entries per block: block b holds entries b * kBlockEntries and up.
  static constexpr uint32_t kBlockEntries = 256;

  // A set of blocks, one bit per block: block b is bit b % 64 of word b / 64.
  using Blocks = std::vector<uint64_t>;

  // Over the entries' lower names, which are sorted and never empty. When it throws,
  // the index is left empty.
  void Build(std::span<const SearchEntry> entries);
  void clear();

  // The blocks that may hold a name containing query (non-empty, without NUL bytes):
  // every block that does, and for queries of four bytes or more possibly others.
  // Empty when no block can.
  Blocks Candidates(std::string_view query) const;
  // The first run [begin, end) of consecutive blocks of the set at or after block from;
  // false when there is none.
  static bool NextRun(const Blocks& blocks, uint32_t from, uint32_t& begin, uint32_t& end);

  uint32_t BlockCount() const { return block_count_; }
  // Bytes of the buffers held.
  size_t MemoryBytes() const;

 private:
  // The blocks of one gram: a bitmap in words_ when that is smaller than a list of
  // block numbers in lists_.
  struct Posting {
    uint32_t key = 0;
    uint32_t count = 0;  // blocks holding the gram
    uint64_t at = 0;     // where its bitmap or list starts
  };

  // Builds into the cleared index.
  void Lay(std::span<const SearchEntry> entries);
  size_t WordCount() const { return (size_t{block_count_} + 63) / 64; }
  bool IsBitmap(const Posting& posting) const { return posting.count > 2 * WordCount(); }
  const Posting* Find(uint32_t key) const;
  // out = the posting's blocks (out holds WordCount() words).
  void Load(const Posting& posting, Blocks& out) const;

  PageVector<Posting> postings_;  // ascending by key
  PageVector<uint32_t> lists_;
  PageVector<uint64_t> words_;
  uint32_t block_count_ = 0;
};

}  // namespace qel
