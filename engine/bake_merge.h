// How baked records enter the shared store and pool, in two halves. A worker plans each
// file it bakes (PlanFile): it keeps the records whose ids lie in its own pool, numbers
// their distinct strings in the order a record-by-record merge would first meet them, and
// copies those strings out. The calling thread merges the plans in list order (MergeFile):
// it interns each string once and maps every record through a dense table.
// The halves sit on different threads because the store and pool have one writer, and the
// list order alone must decide their ids: interning on the workers would need a lock and
// would number strings in whatever order the workers finish. Everything that can run
// apart from the shared pool (the hashing of worker ids, the copying) is done on the
// workers, so that the one merging thread does as little per record as it can and keeps
// up with them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/page_buffer.h"
#include "core/string_pool.h"
#include "extract/baker.h"

namespace qel {

class SymbolStore;

// Worker id to a value made once per distinct id within one file (its number in the
// file's merge order): open addressing keyed by the non-zero worker id, emptied for the
// next file by a new generation rather than a sweep.
class IdMemo {
 public:
  IdMemo() { cells_.resize(mask_ + 1); }

  void Reset() {
    used_ = 0;
    if (++generation_ != 0) return;
    cells_.assign(cells_.size(), Cell{});
    generation_ = 1;
  }

  template <typename Make>
  StringId Map(StringId worker_id, Make&& make) {
    if (worker_id == 0) return 0;
    size_t at = Find(worker_id);
    if (cells_[at].generation != generation_) {
      // Records may carry ids the pool's map does not count (any offset below the
      // arena length passes the merge's check), so the table grows rather than fills.
      if (2 * (used_ + 1) > cells_.size()) {
        Grow();
        at = Find(worker_id);
      }
      cells_[at] = Cell{worker_id, make(worker_id), generation_};
      ++used_;
    }
    return cells_[at].to;
  }

 private:
  struct Cell {
    StringId from = 0;
    StringId to = 0;
    uint32_t generation = 0;
  };

  size_t Find(StringId worker_id) const {
    size_t at = static_cast<size_t>((worker_id * 0x9E3779B97F4A7C15ull) >> shift_);
    while (cells_[at].generation == generation_ && cells_[at].from != worker_id)
      at = (at + 1) & mask_;
    return at;
  }

  void Grow() {
    std::vector<Cell> old = std::move(cells_);
    --shift_;
    mask_ = mask_ * 2 + 1;
    cells_.assign(mask_ + 1, Cell{});
    for (const Cell& cell : old) {
      if (cell.generation == generation_) cells_[Find(cell.from)] = cell;
    }
  }

  std::vector<Cell> cells_;
  unsigned shift_ = 64 - 10;
  size_t mask_ = (size_t{1} << 10) - 1;
  size_t used_ = 0;
  uint32_t generation_ = 1;
};

// One baked file as the merge takes it: its records, whose ids are 1-based positions in
// the list of strings (0 stays 0), and those strings, each NUL-terminated, in the order
// in which a record-by-record merge first meets them.
// Page-backed, since the workers allocate these and the merge frees them.
struct BakedFile {
  PageVector<BakedSymbol> symbols;
  PageVector<BakedEdge> edges;
  PageVector<char> strings;
};

// The records of one file that lie in the pool, in order, with their ids numbered in the
// order that a record-by-record merge meets them (symbols: name, file, signature,
// parent; edges: from, to, file), and the numbered strings. The merge then interns the
// strings front to back, which is the very sequence of first interns such a merge
// makes, and maps every record through a dense table instead of hashing its ids again.
void PlanFile(const BakeResult& records, const StringPool& pool, IdMemo& memo,
              BakedFile& out);

// Interns one planned file's strings and appends its records; its buffers go with it.
void MergeFile(BakedFile& file, std::vector<StringId>& shared, SymbolStore& store,
               StringPool& pool);

// Room in the store and the pool for the files still to come, judged from the bytes
// that the merge has passed so far. Growth stays between 1.25 and 2 times what is needed,
// so arrays are copied a few times at most and never sized from a guess alone.
class MergeRoom {
 public:
  MergeRoom(uint64_t total_bytes, const SymbolStore& store, const StringPool& pool);

  // Every file the merge passes, baked or not.
  void Pass(uint64_t file_bytes) {
    passed_bytes_ += file_bytes;
    left_bytes_ -= std::min(left_bytes_, file_bytes);
  }

  void Prepare(const BakedFile& file, SymbolStore& store, StringPool& pool) const;

 private:
  uint64_t Room(uint64_t needed, uint64_t first) const;

  uint64_t left_bytes_;
  uint64_t passed_bytes_ = 0;
  uint64_t first_symbols_;
  uint64_t first_edges_;
  uint64_t first_arena_;
};

// The workers' trees, texts and pools are freed by now, but the allocator keeps their
// pages in per-thread arenas; handing them back keeps the process's size to the graph.
void ReturnFreedMemory();

}  // namespace qel
