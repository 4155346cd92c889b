/*
 * Builds and installs the append levels in two steps. Prepare works on a copy: it decides which
 * trailing levels merge into the new one, builds that level's lookup maps, and makes a grown copy
 * of any key table that lacks room. Install then commits the plan using only noexcept steps.
 * LevelKeys is a linear-probing hash table, kept at most half full, that maps each key to a
 * bitmask of the levels holding it.
 */
#include "core/append_levels.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qel {

namespace {

RecordRuns Span(uint32_t begin, uint32_t end) {
  // An empty range yields no run at all rather than an empty one.
  return begin == end ? RecordRuns{} : RecordRuns{{begin, end}};
}

}  // namespace

LevelKeys LevelKeys::Grown(size_t more) const {
  // Capacity is the smallest power of two from 64 up that is at least twice the key count. For
  // example, 40 keys plus 30 more need 140, which gives 256.
  size_t capacity = 64;
  while (capacity < 2 * (size_ + more)) capacity *= 2;
  LevelKeys grown;
  grown.slots_.resize(capacity);
  grown.mask_ = capacity - 1;
  // Home keeps the top log2(capacity) bits of the 64-bit product, so it always falls in [0,
  // capacity). For 256 slots the shift is 56.
  grown.shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const Slot& slot : slots_) {
    if (slot.levels != 0) grown.Entry(slot.key) = slot.levels;
  }
  return grown;
}

uint32_t& LevelKeys::Entry(uint32_t key) noexcept {
  size_t at = Home(key);
  // The probe ends on an empty slot because the table stays at most half full. A new key is
  // returned with levels 0, so the caller must set a nonzero mask.
  for (; slots_[at].levels != 0; at = (at + 1) & mask_) {
    if (slots_[at].key == key) return slots_[at].levels;
  }
  slots_[at].key = key;
  ++size_;
  return slots_[at].levels;
}

void LevelKeys::Install(const IndexMap& keys, size_t level) noexcept {
  // The new level covers every record of the levels it replaces, so a key of those
  // is a key of the new level, and only the new level's keys change.
  const uint32_t below = (uint32_t{1} << level) - 1;
  keys.ForEach([&](uint32_t key, const IndexList&) {
    uint32_t& levels = Entry(key);
    // Bits of the replaced levels are cleared. For example, installing at level 2 turns 0b1101
    // into 0b101.
    levels = (levels & below) | uint32_t{1} << level;
  });
}

void LevelKeys::clear() noexcept {
  // Swapping with an empty vector frees the pages, where clear would keep them.
  PageVector<Slot>().swap(slots_);
  size_ = 0;
  mask_ = 0;
  shift_ = 64;
}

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
  // With nothing appended, adds stays false and Install does nothing.
  if (level.Records() == 0) return plan;
  plan.adds = true;
  while (plan.keep > 0) {
    const AppendLevel& before = levels_[plan.keep - 1];
    // A level merges while it is at most kGrowth times the growing level. Once kMaxLevels are
    // held, it merges regardless. For example, with levels of 1000 and 50 records plus 10 new: 50
    // <= 160 merges, giving 60; 1000 > 960 stops, so keep is 1.
    if (plan.keep < kMaxLevels && before.Records() > kGrowth * level.Records()) break;
    level.symbols_begin = before.symbols_begin;
    level.edges_begin = before.edges_begin;
    --plan.keep;
  }
  level.maps = BuildLookupMaps(symbols.data(), Span(level.symbols_begin, level.symbols_end),
                               level.symbols_begin, edges.data(),
                               Span(level.edges_begin, level.edges_end), level.edges_begin);
  const auto maps = level.Maps();
  for (size_t m = 0; m < kMapCount; ++m) {
    size_t fresh = 0;
    // This counts only keys that no level holds yet, which is all that can add slots.
    maps[m]->ForEach([&](uint32_t key, const IndexList&) { fresh += keys_[m].Of(key) == 0; });
    if (keys_[m].HasRoom(fresh)) continue;
    plan.grown_keys[m] = keys_[m].Grown(fresh);
    plan.grows[m] = true;
  }
  return plan;
}

void AppendLevels::Install(Plan& plan) noexcept {
  if (!plan.adds) return;
  for (size_t i = plan.keep; i < count_; ++i) levels_[i] = AppendLevel{};
  levels_[plan.keep] = std::move(plan.level);
  count_ = plan.keep + 1;
  const auto maps = levels_[plan.keep].Maps();
  for (size_t m = 0; m < kMapCount; ++m) {
    // The old table moves into the plan and is freed along with it.
    if (plan.grows[m]) std::swap(keys_[m], plan.grown_keys[m]);
    keys_[m].Install(*maps[m], plan.keep);
  }
}

void AppendLevels::clear() noexcept {
  for (size_t i = 0; i < count_; ++i) levels_[i] = AppendLevel{};
  count_ = 0;
  for (LevelKeys& keys : keys_) keys.clear();
}

}  // namespace qel
