#include "core/index_map.h"

#include <bit>
#include <utility>

namespace qel {

IndexMap& IndexMap::operator=(const IndexMap& other) {
  if (this == &other) return *this;
  indices_ = other.indices_;
  lists_ = other.lists_;
  buckets_ = other.buckets_;
  // The copied lists still point into other's array.
  for (IndexList& list : lists_) {
    const uint32_t* data = indices_.data() + (list.begin() - other.indices_.data());
    list.bits_ = reinterpret_cast<uintptr_t>(data) | (list.bits_ & IndexList::kLaterBit);
  }
  return *this;
}

IndexMap::KeyNumbering::KeyNumbering(uint32_t record_count) {
  size_t capacity = 16;
  while (capacity < 1024 && capacity < 2 * size_t{record_count}) capacity *= 2;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
}

uint32_t IndexMap::KeyNumbering::Add(uint32_t key) {
  // At most half the slots are used, so probe runs stay short.
  if ((keys_.size() + 1) * 2 > slots_.size()) {
    PageVector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    --shift_;
    for (const Slot& slot : old) {
      if (slot.number_plus_one == 0) continue;
      size_t at = Home(slot.key);
      while (slots_[at].number_plus_one != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }
  size_t at = Home(key);
  while (slots_[at].number_plus_one != 0) at = (at + 1) & mask_;
  keys_.push_back(key);
  slots_[at] = Slot{key, static_cast<uint32_t>(keys_.size())};
  return static_cast<uint32_t>(keys_.size() - 1);
}

size_t IndexMap::BucketOf(uint32_t key) const {
  // The high half of a multiplicative hash, scaled to the bucket count.
  const uint64_t hash = (key * 0x9E3779B97F4A7C15ull) >> 32;
  return static_cast<size_t>((hash * lists_.size()) >> 32);
}

void IndexMap::Lay(uint32_t count, const KeyNumbering& numbering,
                   std::span<uint32_t> number_of, uint32_t first) {
  const std::span<const uint32_t> keys = numbering.keys();
  const size_t key_count = keys.size();
  // Lists back to back in key-number order, each ascending: next[n] is where key n's
  // next record goes, so after the fill it is where the list ends.
  PageVector<uint32_t> next(key_count, 0);
  for (uint32_t n : number_of) ++next[n];
  uint32_t running = 0;
  for (uint32_t& n : next) running += std::exchange(n, running);
  indices_.resize(count);
  for (uint32_t i = 0; i < count; ++i) indices_[next[number_of[i]]++] = first + i;

  // One bucket per key. Counting each bucket's size, then filling from the back, leaves
  // the lists of a bucket in key-number order.
  lists_.resize(key_count);
  buckets_.assign(key_count + 1, 0);
  for (uint32_t key : keys) ++buckets_[BucketOf(key) + 1];
  for (size_t b = 1; b <= key_count; ++b) buckets_[b] += buckets_[b - 1];
  for (size_t n = key_count; n-- > 0;) {
    const uint32_t begin = n == 0 ? 0 : next[n - 1];
    IndexList& list = lists_[--buckets_[BucketOf(keys[n]) + 1]];
    list = IndexList(indices_.data() + begin, next[n] - begin);
    list.key_ = keys[n];
  }
  // buckets_[b + 1] now holds where bucket b starts.
  for (size_t b = 0; b < key_count; ++b) buckets_[b] = buckets_[b + 1];
  buckets_[key_count] = static_cast<uint32_t>(key_count);
}

const IndexList* IndexMap::Find(uint32_t key) const {
  if (lists_.empty()) return nullptr;
  const size_t bucket = BucketOf(key);
  const uint32_t end = buckets_[bucket + 1];
  for (uint32_t at = buckets_[bucket]; at < end; ++at) {
    if (lists_[at].key_ == key) return &lists_[at];
  }
  return nullptr;
}

void IndexMap::MarkLater(uint32_t key) noexcept {
  if (const IndexList* list = Find(key)) {
    lists_[static_cast<size_t>(list - lists_.data())].bits_ |= IndexList::kLaterBit;
  }
}

void IndexMap::clear() {
  indices_.clear();
  lists_.clear();
  buckets_.clear();
}

}  // namespace qel
