// Lists of record positions by 32-bit key (a name, a source or target, a file), built
// in one pass over a range of records and read-only until the next build: the lookup
// indices of the symbol store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/page_buffer.h"

namespace qel {

// A read-only run of ascending record indices inside an IndexMap.
class IndexList {
 public:
  IndexList() = default;
  IndexList(const uint32_t* data, uint32_t size)
      : bits_(reinterpret_cast<uintptr_t>(data)), size_(size) {}

  const uint32_t* begin() const { return reinterpret_cast<const uint32_t*>(bits_ & ~kLaterBit); }
  const uint32_t* end() const { return begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t front() const { return begin()[0]; }
  uint32_t operator[](size_t i) const { return begin()[i]; }
  // Whether maps built after this list's own may hold its key too (IndexMap::MarkLater):
  // a lookup that finds its key in a map without the mark needs no later map.
  bool later() const { return (bits_ & kLaterBit) != 0; }

  friend bool operator==(const IndexList& list, const std::vector<uint32_t>& other) {
    return std::equal(list.begin(), list.end(), other.begin(), other.end());
  }

 private:
  friend class IndexMap;

  // Positions are 4-byte aligned, which leaves the low bit of their address for the mark.
  static constexpr uintptr_t kLaterBit = 1;

  uintptr_t bits_ = 0;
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

  // Lists of record first + i (0 <= i < count) under key_of(i), ascending. key_of is
  // called once for each i, in ascending order.
  template <typename KeyOf>
  void Build(uint32_t count, KeyOf&& key_of, uint32_t first = 0);
  // Null when no record carries the key.
  const IndexList* Find(uint32_t key) const;
  // What Find(key) reads, started ahead in two steps (the bucket, then once it has
  // arrived the lists it points to), so that the finds of many keys overlap their
  // cache misses instead of waiting on each other.
  void PrefetchBucket(uint32_t key) const {
    if (!lists_.empty()) __builtin_prefetch(&buckets_[BucketOf(key)]);
  }
  void PrefetchLists(uint32_t key) const {
    if (!lists_.empty()) __builtin_prefetch(lists_.data() + buckets_[BucketOf(key)]);
  }
  // Marks the key's list, if the map holds one, as having records in later maps too.
  void MarkLater(uint32_t key) noexcept;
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
  void Lay(uint32_t count, const KeyNumbering& numbering, std::span<uint32_t> number_of,
           uint32_t first);

  PageVector<uint32_t> indices_;
  PageVector<IndexList> lists_;
  // Bucket b's lists are lists_[buckets_[b]] up to lists_[buckets_[b + 1]].
  PageVector<uint32_t> buckets_;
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
void IndexMap::Build(uint32_t count, KeyOf&& key_of, uint32_t first) {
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
  Lay(count, numbering, number_of, first);
}

}  // namespace qel
