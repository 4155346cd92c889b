#include "core/append_levels.h"

#include <algorithm>
#include <utility>

namespace qel {

namespace {

RecordRuns Span(uint32_t begin, uint32_t end) {
  return begin == end ? RecordRuns{} : RecordRuns{{begin, end}};
}

void BuildFilters(AppendLevel& level) {
  const auto maps = level.Maps();
  size_t keys = 0;
  for (const IndexMap* map : maps) keys = std::max(keys, map->size());
  unsigned bits_log2 = 6;
  while ((size_t{1} << bits_log2) < 8 * keys) ++bits_log2;
  for (size_t m = 0; m < kLevelMapCount; ++m) {
    KeyBits& filter = level.filters[m];
    filter.Size(bits_log2);
    maps[m]->ForEach([&filter](uint32_t key, const IndexList&) { filter.Set(key); });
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
}

void AppendLevels::clear() noexcept {
  for (size_t i = 0; i < count_; ++i) levels_[i] = AppendLevel{};
  count_ = 0;
}

}  // namespace qel
