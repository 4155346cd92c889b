#include "core/string_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace qel {

namespace {

// Ids are 32-bit offsets, so no stored byte may lie at or past 2^32.
constexpr uint64_t kMaxArenaLength = uint64_t{1} << 32;
constexpr size_t kMinSlots = 16;

uint64_t HashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// At most three quarters of the slots are used, so probe runs stay short.
bool Crowded(uint64_t entries, uint64_t slots) { return entries * 4 > slots * 3; }

// The fewest slots that hold entries without crowding. Every string takes at least two
// arena bytes, so a pool holds fewer than 2^31, which keeps slot counts below 2^32.
size_t SlotsFor(uint64_t entries) {
  entries = std::min<uint64_t>(entries, uint64_t{1} << 31);
  return static_cast<size_t>(std::max<uint64_t>(kMinSlots, entries * 4 / 3 + 1));
}

}  // namespace

void StringIdMap::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  size_ = 0;
}

void StringIdMap::Reserve(uint64_t entry_count, const StringArena& arena) {
  // Any slot count works, so a reservation is met exactly rather than by a power of two.
  if (slots_.empty() || Crowded(entry_count, slots_.size())) Rehash(SlotsFor(entry_count), arena);
}

size_t StringIdMap::Probe(std::string_view text, const StringArena& arena) const {
  const size_t count = slots_.size();
  // The hash's high half scaled to the slot count.
  for (size_t at = ((HashOf(text) >> 32) * count) >> 32;; at = at + 1 == count ? 0 : at + 1) {
    const Slot& slot = slots_[at];
    if (slot.id == 0) return at;
    if (slot.length == text.size() &&
        std::memcmp(arena.data() + slot.id, text.data(), text.size()) == 0) {
      return at;
    }
  }
}

StringId StringIdMap::Find(std::string_view text, const StringArena& arena) const {
  if (slots_.empty()) return 0;
  return slots_[Probe(text, arena)].id;
}

void StringIdMap::Rehash(size_t capacity, const StringArena& arena) {
  PageVector<Slot> old(capacity, Slot{});
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.id == 0) continue;
    slots_[Probe(std::string_view(arena.data() + slot.id, slot.length), arena)] = slot;
  }
}

void StringIdMap::Insert(std::string_view text, StringId id, const StringArena& arena) {
  // Growing, unlike reserving, goes to the next power of two: doubling from there on.
  if (slots_.empty() || Crowded(size_ + 1, slots_.size())) {
    Rehash(std::bit_ceil(SlotsFor(size_ + 1)), arena);
  }
  slots_[Probe(text, arena)] = Slot{id, static_cast<uint32_t>(text.size())};
  ++size_;
}

void StringIdMap::EraseFrom(uint64_t arena_length, const StringArena& arena) noexcept {
  // A slot empty before the sweep: no probe run crosses it. One emptied by the sweep
  // may lie inside a run, whose entries past it would then be placed beyond their home's
  // reach as the walk below wraps round.
  size_t empty = slots_.size();
  size_t erased = 0;
  for (size_t at = 0; at < slots_.size(); ++at) {
    Slot& slot = slots_[at];
    if (slot.id == 0) {
      empty = at;
    } else if (slot.id >= arena_length) {
      slot = Slot{};
      ++erased;
    }
  }
  size_ -= erased;
  if (erased == 0) return;
  // A kept entry may now sit past a hole in its probe run. Going once round the table
  // from that slot and placing every entry again from its home closes them all: an
  // entry never moves past where it was, nor past the starting slot.
  const size_t count = slots_.size();
  for (size_t step = 1, at = empty; step < count; ++step) {
    at = at + 1 == count ? 0 : at + 1;
    const Slot slot = slots_[at];
    if (slot.id == 0) continue;
    slots_[at] = Slot{};
    slots_[Probe(std::string_view(arena.data() + slot.id, slot.length), arena)] = slot;
  }
}

StringPool::StringPool() : arena(1, '\0') {}

StringId StringPool::Intern(std::string_view text) {
  if (text.empty()) return 0;
  if (const StringId known = id_map.Find(text, arena); known != 0) return known;
  const uint64_t offset = arena.size();
  const uint64_t grown = offset + text.size() + 1;
  if (grown > kMaxArenaLength) {
    throw std::length_error("qel::StringPool: arena would exceed 32-bit ids");
  }
  // Grow first so that a failed allocation leaves arena and map as they were.
  if (grown > arena.capacity()) {
    arena.reserve(std::min<uint64_t>(std::max<uint64_t>(grown, arena.capacity() * 2),
                                     kMaxArenaLength));
  }
  const StringId id = static_cast<StringId>(offset);
  arena.insert(arena.end(), text.begin(), text.end());
  arena.push_back('\0');
  try {
    id_map.Insert(text, id, arena);
  } catch (...) {
    arena.resize(offset);
    throw;
  }
  return id;
}

StringId StringPool::Find(std::string_view text) const {
  if (text.empty()) return 0;
  return id_map.Find(text, arena);
}

void StringPool::Clear() {
  // The arena always holds at least the empty string's NUL.
  arena.erase(arena.begin() + 1, arena.end());
  id_map.clear();
}

void StringPool::Reserve(uint64_t byte_count, uint64_t entry_count) {
  if (byte_count > arena.capacity()) arena.reserve(byte_count);
  id_map.Reserve(entry_count, arena);
}

void StringPool::TruncateTo(uint64_t arena_length) noexcept {
  // Nothing to forget: the map's sweep would be wasted work.
  if (arena_length >= arena.size()) return;
  id_map.EraseFrom(arena_length, arena);
  arena.resize(arena_length);
}

}  // namespace qel
