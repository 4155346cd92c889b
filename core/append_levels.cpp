#include "core/append_levels.h"

#include <algorithm>
#include <utility>

namespace qel {

namespace {

RecordRuns Span(uint32_t begin, uint32_t end) {
  return begin == end ? RecordRuns{} : RecordRuns{{begin, end}};
}

void BuildFilters(AppendLevel& level) {
  const IndexMap* maps[kLevelMapCount] = {&level.maps.name_index, &level.maps.from_index,
                                          &level.maps.to_index, &level.maps.file_index};
  size_t keys = 0;
  for (const IndexMap* map : maps) keys = std::max(keys, map->size());
  unsigned bits_log2 = 6;
  while ((size_t{1} << bits_log2) < 8 * keys) ++bits_log2;
  level.filter_shift = 64 - bits_log2;
  for (size_t m = 0; m < kLevelMapCount; ++m) {
    PageVector<uint64_t>& filter = level.filters[m];
    filter.assign((size_t{1} << bits_log2) / 64, 0);
    maps[m]->ForEach([&](uint32_t key, const IndexList&) {
      const uint64_t bit = (key * 0x9E3779B97F4A7C15ull) >> level.filter_shift;
      filter[bit / 64] |= uint64_t{1} << (bit % 64);
    });
  }
}

}  // namespace

AppendLevels::Plan AppendLevels::Prepare(std::span<const CSymbol> symbols,
                                         uint32_t symbol_mark,
                                         std::span<const BakedEdge> edges,
                                         uint32_t edge_mark) const {
  Plan plan;
  plan.keep = count_;
  AppendLevel& level = plan.level;
  level.symbols_begin = symbol_mark;
  level.symbols_end = static_cast<uint32_t>(symbols.size());
  level.edges_begin = edge_mark;
  level.edges_end = static_cast<uint32_t>(edges.size());
  if (level.Records() == 0) return plan;
  plan.adds = true;
  while (plan.keep > 0) {
    const AppendLevel& before = levels_[plan.keep - 1];
    if (plan.keep < kMaxLevels && before.Records() > kGrowth * level.Records()) break;
    level.symbols_begin = before.symbols_begin;
    level.edges_begin = before.edges_begin;
    --plan.keep;
  }
  level.maps = BuildLookupMaps(symbols.data(), Span(level.symbols_begin, level.symbols_end),
                               level.symbols_begin, edges.data(),
                               Span(level.edges_begin, level.edges_end), level.edges_begin);
  BuildFilters(level);
  return plan;
}

void AppendLevels::Install(Plan& plan) noexcept {
  if (!plan.adds) return;
  for (size_t i = plan.keep; i < count_; ++i) levels_[i] = AppendLevel{};
  levels_[plan.keep] = std::move(plan.level);
  count_ = plan.keep + 1;
  Mark(levels_[plan.keep]);
}

void AppendLevels::clear() noexcept {
  for (size_t i = 0; i < count_; ++i) levels_[i] = AppendLevel{};
  count_ = 0;
  for (PageVector<uint64_t>& filter : filters_) filter = PageVector<uint64_t>();
  filter_shift_ = 64;
}

void AppendLevels::SizeFilters(uint64_t records) {
  if (!filters_[0].empty()) return;
  // About two bits per record of the graph, at most 16 Mi: the levels hold a small share
  // of the records until the next full build, so few keys share a bit.
  unsigned bits_log2 = 12;
  while (bits_log2 < 24 && (uint64_t{1} << bits_log2) < 2 * records) ++bits_log2;
  std::array<PageVector<uint64_t>, kMapCount> sized;
  for (PageVector<uint64_t>& filter : sized) filter.assign((size_t{1} << bits_log2) / 64, 0);
  filters_.swap(sized);
  filter_shift_ = 64 - bits_log2;
}

void AppendLevels::Mark(const AppendLevel& level) noexcept {
  if (filters_[0].empty()) return;
  const IndexMap* maps[kMapCount] = {&level.maps.name_index, &level.maps.from_index,
                                     &level.maps.to_index, &level.maps.file_index};
  for (size_t m = 0; m < kMapCount; ++m) {
    PageVector<uint64_t>& filter = filters_[m];
    maps[m]->ForEach([&](uint32_t key, const IndexList&) {
      const uint64_t bit = Bit(key);
      filter[bit / 64] |= uint64_t{1} << (bit % 64);
    });
  }
}

size_t AppendLevels::MemoryBytes() const {
  size_t bytes = 0;
  for (const AppendLevel& level : levels()) {
    bytes += level.maps.MemoryBytes();
    for (const PageVector<uint64_t>& filter : level.filters) bytes += filter.capacity() * 8;
  }
  for (const PageVector<uint64_t>& filter : filters_) bytes += filter.capacity() * sizeof(uint64_t);
  return bytes;
}

}  // namespace qel
