// The four lookup maps of one range of the graph (by name, by edge source, by edge
// target, by file) and their one builder, shared by the store's full build and by the
// levels that hold what was appended since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/index_map.h"
#include "core/types.h"

namespace qel {

// Runs [first, second) of record positions, in order.
using RecordRuns = std::vector<std::pair<size_t, size_t>>;

inline RecordRuns Everything(size_t count) { return count == 0 ? RecordRuns{} : RecordRuns{{0, count}}; }
size_t CountOf(const RecordRuns& runs);

struct LookupMaps {
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  IndexMap file_index;
};

// The maps over the records of the runs, numbered from symbol_first and edge_first
// upward as if they lay back to back.
LookupMaps BuildLookupMaps(const CSymbol* symbols, const RecordRuns& symbol_runs,
                           uint32_t symbol_first, const BakedEdge* edges,
                           const RecordRuns& edge_runs, uint32_t edge_first);

// Kept record i for i = 0, 1, 2 ..., one call each in that order, as IndexMap::Build
// makes them.
template <typename Record>
class RunReader {
 public:
  RunReader(const Record* records, const RecordRuns& runs)
      : records_(records), runs_(runs), at_(runs.empty() ? 0 : runs.front().first) {}
  const Record& operator()(uint32_t) {
    while (at_ == runs_[run_].second) at_ = runs_[++run_].first;
    return records_[at_++];
  }

 private:
  const Record* records_;
  const RecordRuns& runs_;
  size_t run_ = 0;
  size_t at_;
};

}  // namespace qel
