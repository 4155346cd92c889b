// A set of 32-bit ids by open addressing. It grows by doubling, so filling it allocates
// O(log n) times rather than once per id, and a few thousand ids take some KB however
// large the ids themselves are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qel {

class IdSet {
 public:
  // True when id was not yet present.
  bool Insert(uint32_t id) {
    if (id == kEmpty) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
    } else {
      if ((size_ + 1) * 2 > slots_.size()) Grow();
      if (!Place(slots_, id)) return false;
    }
    ++size_;
    return true;
  }
  bool Contains(uint32_t id) const {
    if (id == kEmpty) return has_empty_key_;
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Slot(id, mask);; i = (i + 1) & mask) {
      if (slots_[i] == id) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  size_t size() const { return size_; }
  void clear() noexcept {
    std::vector<uint32_t>().swap(slots_);
    size_ = 0;
    has_empty_key_ = false;
  }
  void swap(IdSet& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
    std::swap(has_empty_key_, other.has_empty_key_);
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  static constexpr size_t kFirstSlots = 64;

  static size_t Slot(uint32_t id, size_t mask) {
    return (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull >> 32) & mask;
  }
  static bool Place(std::vector<uint32_t>& slots, uint32_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t i = Slot(id, mask);; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == kEmpty) {
        slots[i] = id;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<uint32_t> bigger(slots_.empty() ? kFirstSlots : slots_.size() * 2, kEmpty);
    for (uint32_t id : slots_) {
      if (id != kEmpty) Place(bigger, id);
    }
    slots_.swap(bigger);
  }

  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  bool has_empty_key_ = false;
};

}  // namespace qel
