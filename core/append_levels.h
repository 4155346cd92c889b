// The lookup maps of the records appended since the store's last full build. Each
// update adds a level over the positions it appended; a level is rebuilt together with
// the ones before it while they are at most kGrowth times its size, so a record is
// rebuilt only a few times before the next full build and a lookup probes few maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lookup_maps.h"
#include "core/page_buffer.h"
#include "core/types.h"

namespace qel {

// Maps of a level, in the order of the key tables below.
enum LevelMap { kNameMap, kFromMap, kToMap, kFileMap, kLevelMapCount };

struct AppendLevel {
  // The positions the level's maps cover: [symbols_begin, symbols_end) and likewise.
  uint32_t symbols_begin = 0;
  uint32_t symbols_end = 0;
  uint32_t edges_begin = 0;
  uint32_t edges_end = 0;
  LookupMaps maps;

  // The maps in the order of LevelMap.
  std::array<const IndexMap*, kLevelMapCount> Maps() const {
    return {&maps.name_index, &maps.from_index, &maps.to_index, &maps.file_index};
  }

  uint64_t Records() const {
    return uint64_t{symbols_end} - symbols_begin + (uint64_t{edges_end} - edges_begin);
  }
};

// For every key that some level holds, which levels hold it: a lookup probes exactly
// those maps, whose keys are the hot ones of a walk (a name that many files bear is
// likely among the files an update touched).
class LevelKeys {
 public:
  void Prefetch(uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key)]);
  }
  // A bit per level, level i at bit i; 0 when no level holds the key.
  uint32_t Of(uint32_t key) const {
    if (slots_.empty()) return 0;
    for (size_t at = Home(key);; at = (at + 1) & mask_) {
      if (slots_[at].levels == 0) return 0;
      if (slots_[at].key == key) return slots_[at].levels;
    }
  }
  // Whether `more` keys can be added without growing.
  bool HasRoom(size_t more) const { return (size_ + more) * 2 <= slots_.size(); }
  // A copy with room for `more` keys beyond these.
  LevelKeys Grown(size_t more) const;
  // The keys of a level installed at `level`, which replaces every level from there on.
  // Needs room for every key of the level.
  void Install(const IndexMap& keys, size_t level) noexcept;
  void clear() noexcept;

 private:
  struct Slot {
    uint32_t key = 0;
    uint32_t levels = 0;  // 0: empty
  };
  size_t Home(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  uint32_t& Entry(uint32_t key) noexcept;

  PageVector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

class AppendLevels {
 public:
  static constexpr size_t kMaxLevels = 8;
  static constexpr uint64_t kGrowth = 16;

  using Map = LevelMap;
  static constexpr Map kName = kNameMap, kFrom = kFromMap, kTo = kToMap, kFile = kFileMap;
  static constexpr size_t kMapCount = kLevelMapCount;

  // What an update changes: the first `keep` levels stay, and `level` (unless empty)
  // follows them.
  struct Plan {
    size_t keep = 0;
    AppendLevel level;
    bool adds = false;
    // Key tables grown to take the level's keys, where the installed ones lack room.
    std::array<LevelKeys, kMapCount> grown_keys;
    std::array<bool, kMapCount> grows{};
  };
  // The levels once symbols [symbol_mark, symbols.size()) and edges [edge_mark,
  // edges.size()) have been appended, built aside: a throw changes nothing.
  Plan Prepare(std::span<const CSymbol> symbols, uint32_t symbol_mark,
               std::span<const BakedEdge> edges, uint32_t edge_mark) const;
  void Install(Plan& plan) noexcept;
  void clear() noexcept;

  std::span<const AppendLevel> levels() const { return {levels_.data(), count_}; }
  // The levels whose map holds the key, as bits (level i at bit i).
  uint32_t Holding(Map map, uint32_t key) const { return keys_[map].Of(key); }
  void PrefetchHolding(Map map, uint32_t key) const { keys_[map].Prefetch(key); }

 private:
  std::array<AppendLevel, kMaxLevels> levels_{};
  size_t count_ = 0;
  std::array<LevelKeys, kMapCount> keys_;
};

}  // namespace qel
