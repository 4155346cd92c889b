#include "core/string_pool.h"

#include <algorithm>
#include <stdexcept>

namespace qel {

namespace {

// Ids are 32-bit offsets, so no stored byte may lie at or past 2^32.
constexpr uint64_t kMaxArenaLength = uint64_t{1} << 32;

}  // namespace

StringPool::StringPool() : arena(1, '\0') { id_map.max_load_factor(1.0f); }

StringId StringPool::Intern(std::string_view text) {
  if (text.empty()) return 0;
  auto it = id_map.find(text);
  if (it != id_map.end()) return it->second;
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
  id_map.emplace(std::string(text), id);
  arena.insert(arena.end(), text.begin(), text.end());
  arena.push_back('\0');
  return id;
}

StringId StringPool::Find(std::string_view text) const {
  if (text.empty()) return 0;
  auto it = id_map.find(text);
  return it == id_map.end() ? 0 : it->second;
}

void StringPool::Clear() {
  arena.resize(1);
  arena[0] = '\0';
  id_map.clear();
}

void StringPool::Reserve(uint64_t byte_count, uint64_t entry_count) {
  if (byte_count > arena.capacity()) arena.reserve(byte_count);
  id_map.reserve(entry_count);
}

}  // namespace qel
