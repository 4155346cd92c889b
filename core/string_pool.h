// Interns text as 32-bit ids: the byte offset of a NUL-terminated copy in one arena.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/page_buffer.h"
#include "core/types.h"

namespace qel {

// Every interned string's bytes, each followed by a NUL byte.
using StringArena = PageVector<char>;

// The pool's map from text to id, kept as open addressing over (id, length) pairs whose
// bytes live in the pool's arena: no node and no key copy per string.
class StringIdMap {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Room for entry_count entries without growing.
  void Reserve(uint64_t entry_count, const StringArena& arena);

  // The id of text (non-empty) in arena, 0 when absent.
  StringId Find(std::string_view text, const StringArena& arena) const;
  // Records id for text, which must be absent; grows first, so a failed allocation
  // leaves the map as it was.
  void Insert(std::string_view text, StringId id, const StringArena& arena);
  // Forgets every entry whose id is at or past arena_length, in place: it allocates
  // nothing, so that undoing a failed change cannot fail.
  void EraseFrom(uint64_t arena_length, const StringArena& arena) noexcept;

 private:
  struct Slot {
    StringId id = 0;  // 0: empty
    uint32_t length = 0;
  };
  // The slot holding text, or the empty slot where it belongs.
  size_t Probe(std::string_view text, const StringArena& arena) const;
  void Rehash(size_t capacity, const StringArena& arena);

  PageVector<Slot> slots_;
  size_t size_ = 0;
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
  // Forgets every string stored at or past arena_length (an ArenaLength taken earlier).
  // Allocates nothing.
  void TruncateTo(uint64_t arena_length) noexcept;

  StringArena arena;
  StringIdMap id_map;
};

}  // namespace qel
