/*
 * Both halves of putting baked records into the shared store and pool. A worker's PlanFile drops
 * records whose ids lie outside its pool, numbers each distinct id through the IdMemo in the order
 * the records meet them, and copies those strings out. The merging thread's MergeFile interns the
 * strings front to back into a dense table and appends the records mapped through it. MergeRoom
 * grows the store and pool ahead of each file, and ReturnFreedMemory trims glibc's heap
 * afterwards.
 */
#include "engine/bake_merge.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <string_view>

#include "core/symbol_store.h"

namespace qel {
namespace {

// Records keep only the ids that lie inside their pool; a skipped record claims none.
bool InPool(const BakedSymbol& s, uint64_t limit) {
  // A record with any id at or past the arena length is skipped whole, so it adds no string to the
  // plan.
  return s.name_id < limit && s.file_id < limit && s.signature_id < limit && s.parent_id < limit;
}
bool InPool(const BakedEdge& e, uint64_t limit) {
  return e.from_id < limit && e.to_id < limit && e.file_id < limit;
}

}  // namespace

void PlanFile(const BakeResult& records, const StringPool& pool, IdMemo& memo,
              BakedFile& out) {
  const uint64_t limit = pool.ArenaLength();
  memo.Reset();
  StringId count = 0;
  const auto next_number = [&](StringId worker_id) {
    const std::string_view text = pool.Resolve(worker_id);
    out.strings.insert(out.strings.end(), text.begin(), text.end());
    out.strings.push_back('\0');
    return ++count;
  };
  const auto number = [&](StringId id) { return memo.Map(id, next_number); };
  size_t kept = 0;
  // Counting the kept records first lets the reserve be exact, since both passes use the same
  // limit.
  for (const BakedSymbol& s : records.symbols) kept += InPool(s, limit) ? 1 : 0;
  out.symbols.reserve(kept);
  for (const BakedSymbol& s : records.symbols) {
    if (!InPool(s, limit)) continue;
    BakedSymbol& record = out.symbols.emplace_back(s);
    // The numbering order (name, file, signature, parent) fixes the order in which MergeFile
    // interns the strings, so the ids match a record-by-record merge.
    record.name_id = number(s.name_id);
    record.file_id = number(s.file_id);
    record.signature_id = number(s.signature_id);
    record.parent_id = number(s.parent_id);
  }
  kept = 0;
  for (const BakedEdge& e : records.edges) kept += InPool(e, limit) ? 1 : 0;
  out.edges.reserve(kept);
  for (const BakedEdge& e : records.edges) {
    if (!InPool(e, limit)) continue;
    BakedEdge& record = out.edges.emplace_back(e);
    record.from_id = number(e.from_id);
    record.to_id = number(e.to_id);
    record.file_id = number(e.file_id);
  }
}

void MergeFile(BakedFile& file, std::vector<StringId>& shared, SymbolStore& store,
               StringPool& pool) {
  // Slot 0 holds 0 so that an id of 0 stays 0. Slot n holds the pool id of the n-th string:
  // strings "a\0b\0" give {0, id(a), id(b)}.
  shared.assign(1, 0);
  for (size_t at = 0; at < file.strings.size();) {
    const std::string_view text(file.strings.data() + at);
    shared.push_back(pool.Intern(text));
    at += text.size() + 1;
  }
  for (const BakedSymbol& s : file.symbols) {
    BakeSystem::CreateSymbol(store, BakedSymbol{shared[s.name_id], shared[s.file_id], s.kind,
                                                s.start_line, s.end_line,
                                                shared[s.signature_id], shared[s.parent_id]});
  }
  for (const BakedEdge& e : file.edges) {
    BakeSystem::CreateEdge(
        store, BakedEdge{shared[e.from_id], shared[e.to_id], shared[e.file_id], e.relation});
  }
  // Assigning an empty BakedFile frees the plan's buffers on this thread.
  file = BakedFile{};
}

MergeRoom::MergeRoom(uint64_t total_bytes, const SymbolStore& store, const StringPool& pool)
    : left_bytes_(total_bytes),
      first_symbols_(store.symbols.size()),
      first_edges_(store.edges.size()),
      first_arena_(pool.ArenaLength()) {}

void MergeRoom::Prepare(const BakedFile& file, SymbolStore& store, StringPool& pool) const {
  const uint64_t symbols = store.symbols.size() + file.symbols.size();
  const uint64_t edges = store.edges.size() + file.edges.size();
  // Capacity is reserved only when the file would not fit, so most files reuse the room already
  // made.
  if (symbols > store.symbols.capacity() || edges > store.edges.capacity())
    store.Reserve(Room(symbols, first_symbols_), Room(edges, first_edges_));
  const uint64_t arena = pool.ArenaLength() + file.strings.size();
  if (arena > pool.arena.capacity())
    pool.Reserve(Room(arena, first_arena_), pool.id_map.size());
}

uint64_t MergeRoom::Room(uint64_t needed, uint64_t first) const {
  // For example, needed 1000, first 600, passed 200 and left 1000 give a rate of 2 and an estimate
  // of 3200. That is clamped to [1250, 2000], giving 2016. With nothing passed yet, the rate is 0
  // and the 1.25 floor applies.
  const double added = static_cast<double>(needed - first);
  const double rate = passed_bytes_ == 0 ? 0.0 : added / static_cast<double>(passed_bytes_);
  const double estimate =
      static_cast<double>(needed) + rate * 1.1 * static_cast<double>(left_bytes_);
  const double low = static_cast<double>(needed) * 1.25;
  const double high = static_cast<double>(needed) * 2.0;
  return static_cast<uint64_t>(std::clamp(estimate, low, high)) + 16;
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  // Elsewhere this is a no-op.
  malloc_trim(0);
#endif
}

}  // namespace qel
