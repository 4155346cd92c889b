// The lookup maps of the records appended since the store's last full build. Each
// update adds a level over the positions it appended; a level is rebuilt together with
// the ones before it while they are at most kGrowth times its size, so a record is
// rebuilt only a few times before the next full build and a lookup probes few maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/key_bits.h"
#include "core/lookup_maps.h"
#include "core/types.h"

namespace qel {

// Maps of a level, in the order of the filters below.
enum LevelMap { kNameMap, kFromMap, kToMap, kFileMap, kLevelMapCount };

struct AppendLevel {
  // The positions the level's maps cover: [symbols_begin, symbols_end) and likewise.
  uint32_t symbols_begin = 0;
  uint32_t symbols_end = 0;
  uint32_t edges_begin = 0;
  uint32_t edges_end = 0;
  LookupMaps maps;
  // A bit set per map, about eight bits per key: a lookup reads one bit before it probes
  // a map that does not hold its key.
  std::array<KeyBits, kLevelMapCount> filters;

  bool MayHold(LevelMap map, uint32_t key) const { return filters[map].MayHold(key); }
  // The maps in the order of LevelMap.
  std::array<const IndexMap*, kLevelMapCount> Maps() const {
    return {&maps.name_index, &maps.from_index, &maps.to_index, &maps.file_index};
  }

  uint64_t Records() const {
    return uint64_t{symbols_end} - symbols_begin + (uint64_t{edges_end} - edges_begin);
  }
};

class AppendLevels {
 public:
  static constexpr size_t kMaxLevels = 8;
  static constexpr uint64_t kGrowth = 16;

  // What an update changes: the first `keep` levels stay, and `level` (unless empty)
  // follows them.
  struct Plan {
    size_t keep = 0;
    AppendLevel level;
    bool adds = false;
  };
  // The levels once symbols [symbol_mark, symbols.size()) and edges [edge_mark,
  // edges.size()) have been appended, built aside: a throw changes nothing.
  Plan Prepare(std::span<const CSymbol> symbols, uint32_t symbol_mark,
               std::span<const BakedEdge> edges, uint32_t edge_mark) const;
  void Install(Plan& plan) noexcept;
  void clear() noexcept;

  std::span<const AppendLevel> levels() const { return {levels_.data(), count_}; }

  using Map = LevelMap;
  static constexpr Map kName = kNameMap, kFrom = kFromMap, kTo = kToMap, kFile = kFileMap;
  static constexpr size_t kMapCount = kLevelMapCount;

 private:
  std::array<AppendLevel, kMaxLevels> levels_{};
  size_t count_ = 0;
};

}  // namespace qel
