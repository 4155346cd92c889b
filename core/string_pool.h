// Interns text as 32-bit ids: the byte offset of a NUL-terminated copy in one arena.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace qel {

// Lets the map be searched by string_view without building a key.
struct StringViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

class StringPool {
 public:
  StringPool();

  // Stores text when new; the empty text is always id 0. Throws std::length_error,
  // leaving the pool unchanged, when the text would not fit below offset 2^32.
  StringId Intern(std::string_view text);
  // Never stores; 0 when empty or unknown.
  StringId Find(std::string_view text) const;
  // Unchecked: id must be 0 or issued by this pool since the last Clear.
  std::string_view Resolve(StringId id) const {
    return std::string_view(arena.data() + id);
  }
  void Clear();
  void Reserve(uint64_t byte_count, uint64_t entry_count);
  uint64_t ArenaLength() const { return arena.size(); }

  std::vector<char> arena;
  std::unordered_map<std::string, StringId, StringViewHash, std::equal_to<>> id_map;
};

}  // namespace qel
