#include "core/gram_index.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/parallel.h"

namespace qel {

namespace {

// Every gram has a key. One- to three-byte grams are their bytes, one key range per
// length; four-byte grams are hashed into a range of their own, where two of them may
// share a key: that only adds candidates.
constexpr uint32_t kBigrams = 256;
constexpr uint32_t kTrigrams = kBigrams + (1u << 16);
constexpr uint32_t kQuadgrams = kTrigrams + (1u << 24);
constexpr unsigned kQuadgramBits = 21;
constexpr uint32_t kKeyCount = kQuadgrams + (1u << kQuadgramBits);

constexpr size_t kLongestGram = 4;

uint32_t GramKey(const unsigned char* gram, size_t length) {
  switch (length) {
    case 1:
      return gram[0];
    case 2:
      return kBigrams + (uint32_t{gram[0]} << 8 | gram[1]);
    case 3:
      return kTrigrams + (uint32_t{gram[0]} << 16 | uint32_t{gram[1]} << 8 | gram[2]);
    default: {
      uint32_t bytes = 0;
      std::memcpy(&bytes, gram, sizeof bytes);
      return kQuadgrams + ((bytes * 0x9E3779B1u) >> (32 - kQuadgramBits));
    }
  }
}

// Fewer entries than this are indexed on the calling thread alone.
constexpr size_t kConcurrentBuildEntries = size_t{1} << 16;
constexpr unsigned kMaxBuildThreads = 8;

// Keys are split between the threads by bins of this many neighbouring keys, so that no
// two threads write into one cache line of the per-key arrays.
constexpr unsigned kBinBits = 10;

// Which of range_count threads lays out the postings of a key. Hashing the bins
// spreads the common keys, which sit together, over all of them.
size_t RangeOf(uint32_t key, size_t range_count) {
  const uint64_t hash = static_cast<uint32_t>((key >> kBinBits) * 0x9E3779B1u);
  return static_cast<size_t>((hash * range_count) >> 32);
}

// visit(key) for every gram of the entries, at least once for each gram. Sorted names
// share long prefixes with the name before them, so a gram that lies inside the prefix
// shared with the previous entry is skipped: it was visited for that entry.
template <typename Visit>
void ForEachGram(std::span<const SearchEntry> entries, const Visit& visit) {
  std::string_view previous;
  for (const SearchEntry& entry : entries) {
    const std::string_view name = entry.lower_name;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    const size_t most = std::min(name.size(), previous.size());
    size_t shared = 0;
    while (shared < most && name[shared] == previous[shared]) ++shared;
    // The gram of n bytes at i is new when it ends past the shared prefix.
    for (size_t i = shared >= kLongestGram ? shared - kLongestGram + 1 : 0; i < name.size(); ++i) {
      const size_t longest = std::min(kLongestGram, name.size() - i);
      for (size_t n = i < shared ? shared - i + 1 : 1; n <= longest; ++n) {
        visit(GramKey(bytes + i, n));
      }
    }
    previous = name;
  }
}

// Buffers that the build threads fill are PageVectors, so that no thread's heap keeps
// their pages once the build is done.

// The distinct keys of one block at a time. The short grams, which every block holds,
// have a stamp each when many blocks are to come; otherwise, and for the others, they
// are kept by open addressing. Slots and stamps are marked with the block they belong
// to, so that moving to the next block empties the set.
class BlockKeys {
 public:
  // expected_keys: about how many keys a block holds; the set grows past it as needed.
  BlockKeys(bool stamp_short_keys, size_t expected_keys) {
    if (stamp_short_keys) short_stamps_.assign(kTrigrams, 0);
    Resize(std::bit_ceil(std::clamp<size_t>(2 * expected_keys, 64, 1u << 12)));
  }

  void Next() {
    keys_.clear();
    if (++stamp_ != 0) return;
    std::fill(short_stamps_.begin(), short_stamps_.end(), 0);
    std::fill(slots_.begin(), slots_.end(), Slot{});
    stamp_ = 1;
  }
  void Add(uint32_t key) {
    if (key < kTrigrams && !short_stamps_.empty()) {
      if (short_stamps_[key] == stamp_) return;
      short_stamps_[key] = stamp_;
      keys_.push_back(key);
      return;
    }
    size_t at = Home(key);
    for (; slots_[at].stamp == stamp_; at = (at + 1) & mask_) {
      if (slots_[at].key == key) return;
    }
    slots_[at] = Slot{key, stamp_};
    keys_.push_back(key);
    // At most half the slots are used, so probe runs stay short.
    if (keys_.size() * 2 > slots_.size()) Grow();
  }
  const PageVector<uint32_t>& keys() const { return keys_; }

 private:
  struct Slot {
    uint32_t key = 0;
    uint32_t stamp = 0;  // the slot is used when it equals stamp_
  };
  size_t Home(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Resize(size_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }
  void Grow() {
    Resize(slots_.size() * 2);
    for (uint32_t key : keys_) {
      if (key < kTrigrams && !short_stamps_.empty()) continue;
      size_t at = Home(key);
      while (slots_[at].stamp == stamp_) at = (at + 1) & mask_;
      slots_[at] = Slot{key, stamp_};
    }
  }

  PageVector<uint32_t> short_stamps_;
  PageVector<Slot> slots_;
  PageVector<uint32_t> keys_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  uint32_t stamp_ = 1;
};

// The distinct keys of each block of a run of blocks, split by range.
struct PartKeys {
  uint32_t first_block = 0;
  struct Range {
    PageVector<uint32_t> keys;
    // Block first_block + i has keys [ends[i - 1], ends[i]) (from 0 for i = 0).
    PageVector<size_t> ends;
  };
  std::vector<Range> ranges;
};

void CollectKeys(std::span<const SearchEntry> entries, uint32_t first_block, uint32_t end_block,
                 size_t range_count, PartKeys& part) {
  part.first_block = first_block;
  part.ranges.resize(range_count);
  // Sorted names hold about one new (key, block) pair per four bytes; room for a few
  // more spares the regrowth of buffers that several threads fill at once.
  const size_t first_entry = size_t{first_block} * GramIndex::kBlockEntries;
  const size_t end_entry = std::min(entries.size(), size_t{end_block} * GramIndex::kBlockEntries);
  size_t bytes = 0;
  for (size_t e = first_entry; e < end_entry; ++e) bytes += entries[e].lower_name.size();
  for (PartKeys::Range& range : part.ranges) range.keys.reserve(bytes / 3 / range_count);
  // The stamps are a quarter of a megabyte to fill: worth it over some blocks only.
  constexpr uint32_t kStampedBlocks = 16;
  // A name of n bytes holds at most 4n grams.
  const size_t blocks = end_block - first_block;
  BlockKeys block_keys(blocks >= kStampedBlocks, blocks == 0 ? 0 : 4 * bytes / blocks);
  for (uint32_t block = first_block; block < end_block; ++block) {
    block_keys.Next();
    const size_t first = size_t{block} * GramIndex::kBlockEntries;
    ForEachGram(entries.subspan(first, std::min<size_t>(GramIndex::kBlockEntries,
                                                         entries.size() - first)),
                [&block_keys](uint32_t key) { block_keys.Add(key); });
    for (uint32_t key : block_keys.keys()) {
      part.ranges[RangeOf(key, range_count)].keys.push_back(key);
    }
    for (PartKeys::Range& range : part.ranges) range.ends.push_back(range.keys.size());
  }
}

// visit(key, block) for every key of range r of every block, by block, ascending.
template <typename Visit>
void ForEachKeyIn(const std::vector<PartKeys>& parts, size_t r, const Visit& visit) {
  for (const PartKeys& part : parts) {
    const PartKeys::Range& range = part.ranges[r];
    size_t at = 0;
    for (size_t i = 0; i < range.ends.size(); ++i) {
      const auto block = part.first_block + static_cast<uint32_t>(i);
      for (; at < range.ends[i]; ++at) visit(range.keys[at], block);
    }
  }
}

// A 32-bit value per key, zero until written. Builds on several threads, which write
// at once, share one array over the whole key range, whose pages are supplied as they are
// first touched (most keys never occur); a build on one thread keeps them by open
// addressing instead, sized by the keys it can meet, so that a small graph does not
// take the whole range's address space.
class KeyArray {
 public:
  // pairs: how many (key, block) pairs the build visits, more than its distinct keys.
  KeyArray(size_t pairs, bool shared) {
    if (shared || pairs > kKeyCount / 16) {
      dense_.reset(static_cast<uint32_t*>(std::calloc(kKeyCount, sizeof(uint32_t))));
      if (dense_ == nullptr) throw std::bad_alloc();
      return;
    }
    slots_.resize(std::bit_ceil(std::max<size_t>(16, 2 * pairs)));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
  }
  uint32_t& operator[](uint32_t key) {
    if (dense_ != nullptr) return dense_.get()[key];
    // At most half the slots are ever used.
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    for (; slots_[at].key_plus_one != 0; at = (at + 1) & mask) {
      if (slots_[at].key_plus_one == key + 1) return slots_[at].value;
    }
    slots_[at].key_plus_one = key + 1;
    return slots_[at].value;
  }

 private:
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  struct Slot {
    uint32_t key_plus_one = 0;  // 0: empty
    uint32_t value = 0;
  };
  std::unique_ptr<uint32_t, Free> dense_;
  PageVector<Slot> slots_;
  unsigned shift_ = 0;
};

}  // namespace

void GramIndex::Build(std::span<const SearchEntry> entries) {
  clear();
  try {
    Lay(entries);
  } catch (...) {
    // Postings that point past buffers not yet grown must not stay.
    clear();
    throw;
  }
}

void GramIndex::Lay(std::span<const SearchEntry> entries) {
  if (entries.empty()) return;
  block_count_ = static_cast<uint32_t>((entries.size() + kBlockEntries - 1) / kBlockEntries);
  const uint32_t threads =
      entries.size() < kConcurrentBuildEntries
          ? 1
          : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxBuildThreads);
  const uint32_t part_count = std::min(threads, block_count_);

  // Each thread first collects the distinct keys of each block of one run of blocks,
  // then lays out the postings of one range of keys.
  const uint32_t range_count = part_count;
  std::vector<PartKeys> parts(part_count);
  RunTasks(part_count, [&](size_t p) {
    const auto first = static_cast<uint32_t>(uint64_t{block_count_} * p / part_count);
    const auto end = static_cast<uint32_t>(uint64_t{block_count_} * (p + 1) / part_count);
    CollectKeys(entries, first, end, range_count, parts[p]);
  });

  // count: the blocks holding each key, then the number of its posting.
  size_t pairs = 0;
  for (const PartKeys& part : parts) {
    for (const PartKeys::Range& range : part.ranges) pairs += range.keys.size();
  }
  KeyArray count(pairs, range_count > 1);
  std::vector<PageVector<uint32_t>> present(range_count);
  RunTasks(range_count, [&](size_t r) {
    ForEachKeyIn(parts, r, [&](uint32_t key, uint32_t) {
      if (count[key]++ == 0) present[r].push_back(key);
    });
  });
  size_t key_count = 0;
  for (const PageVector<uint32_t>& keys : present) key_count += keys.size();
  postings_.reserve(key_count);
  for (PageVector<uint32_t>& keys : present) {
    for (uint32_t key : keys) postings_.push_back(Posting{key, count[key], 0});
    PageVector<uint32_t>().swap(keys);
  }
  std::sort(postings_.begin(), postings_.end(),
            [](const Posting& a, const Posting& b) { return a.key < b.key; });
  uint64_t list_length = 0;
  uint64_t word_count = 0;
  for (size_t i = 0; i < postings_.size(); ++i) {
    Posting& posting = postings_[i];
    if (IsBitmap(posting)) {
      posting.at = word_count;
      word_count += WordCount();
    } else {
      posting.at = list_length;
      list_length += posting.count;
    }
    count[posting.key] = static_cast<uint32_t>(i);
  }
  lists_.resize(list_length);
  words_.assign(word_count, 0);

  // A list's start serves as its fill cursor while the range's thread fills it.
  RunTasks(range_count, [&](size_t r) {
    ForEachKeyIn(parts, r, [&](uint32_t key, uint32_t block) {
      Posting& posting = postings_[count[key]];
      if (IsBitmap(posting)) {
        words_[posting.at + block / 64] |= uint64_t{1} << (block % 64);
      } else {
        lists_[posting.at++] = block;
      }
    });
  });
  for (Posting& posting : postings_) {
    if (!IsBitmap(posting)) posting.at -= posting.count;
  }
}

void GramIndex::clear() {
  postings_.clear();
  lists_.clear();
  words_.clear();
  block_count_ = 0;
}

const GramIndex::Posting* GramIndex::Find(uint32_t key) const {
  const auto it = std::lower_bound(postings_.begin(), postings_.end(), key,
                                   [](const Posting& p, uint32_t k) { return p.key < k; });
  return it != postings_.end() && it->key == key ? &*it : nullptr;
}

void GramIndex::Load(const Posting& posting, Blocks& out) const {
  if (IsBitmap(posting)) {
    std::copy_n(words_.begin() + static_cast<ptrdiff_t>(posting.at), WordCount(), out.begin());
    return;
  }
  std::fill(out.begin(), out.end(), 0);
  for (uint64_t i = posting.at; i < posting.at + posting.count; ++i) {
    out[lists_[i] / 64] |= uint64_t{1} << (lists_[i] % 64);
  }
}

GramIndex::Blocks GramIndex::Candidates(std::string_view query) const {
  if (query.empty() || block_count_ == 0) return {};
  // Short queries are a gram themselves; longer ones need every four-byte gram of theirs.
  const auto* bytes = reinterpret_cast<const unsigned char*>(query.data());
  const size_t length = std::min(query.size(), kLongestGram);
  std::vector<const Posting*> grams;
  for (size_t i = 0; i + length <= query.size(); ++i) {
    const Posting* posting = Find(GramKey(bytes + i, length));
    if (posting == nullptr) return {};
    grams.push_back(posting);
  }
  std::sort(grams.begin(), grams.end(),
            [](const Posting* a, const Posting* b) { return a->count < b->count; });
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  Blocks blocks(WordCount());
  Load(*grams.front(), blocks);
  Blocks other(grams.size() > 1 ? WordCount() : 0);
  for (size_t g = 1; g < grams.size(); ++g) {
    if (IsBitmap(*grams[g])) {
      const uint64_t* words = words_.data() + grams[g]->at;
      for (size_t w = 0; w < blocks.size(); ++w) blocks[w] &= words[w];
    } else {
      Load(*grams[g], other);
      for (size_t w = 0; w < blocks.size(); ++w) blocks[w] &= other[w];
    }
  }
  if (std::all_of(blocks.begin(), blocks.end(), [](uint64_t w) { return w == 0; })) return {};
  return blocks;
}

bool GramIndex::NextRun(const Blocks& blocks, uint32_t from, uint32_t& begin, uint32_t& end) {
  // The first block at or after from whose bit equals set.
  const auto next = [&blocks](uint64_t from_block, bool set) -> uint64_t {
    for (size_t w = from_block / 64; w < blocks.size(); ++w) {
      uint64_t word = set ? blocks[w] : ~blocks[w];
      if (w == from_block / 64) word &= ~uint64_t{0} << (from_block % 64);
      if (word != 0) return w * 64 + static_cast<unsigned>(std::countr_zero(word));
    }
    return blocks.size() * 64;
  };
  const uint64_t first = next(from, true);
  if (first >= blocks.size() * 64) return false;
  begin = static_cast<uint32_t>(first);
  end = static_cast<uint32_t>(next(first, false));
  return true;
}

size_t GramIndex::MemoryBytes() const {
  return postings_.capacity() * sizeof(Posting) + lists_.capacity() * sizeof(uint32_t) +
         words_.capacity() * sizeof(uint64_t);
}

}  // namespace qel
