// A bit set over 32-bit keys, one hashed bit per key, that says which keys a map
// certainly does not hold, so that a lookup can pass the map by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/page_buffer.h"

namespace qel {

class KeyBits {
 public:
  // Room for 2^bits_log2 bits (at least 64), all clear.
  void Size(unsigned bits_log2) {
    if (bits_log2 < 6) bits_log2 = 6;
    PageVector<uint64_t> words((size_t{1} << bits_log2) / 64, 0);
    words_.swap(words);
    shift_ = 64 - bits_log2;
  }
  bool empty() const { return words_.empty(); }
  void Set(uint32_t key) noexcept {
    const uint64_t bit = Bit(key);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  // True for every key Set since Size; an unsized set holds everything.
  bool MayHold(uint32_t key) const {
    if (words_.empty()) return true;
    const uint64_t bit = Bit(key);
    return (words_[bit / 64] >> (bit % 64) & 1u) != 0;
  }

 private:
  uint64_t Bit(uint32_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

  PageVector<uint64_t> words_;
  unsigned shift_ = 64;
};

}  // namespace qel
