/*
 * Finds the runs that a removal of files marks dead.
 */
#include "core/file_runs.h"

#include <algorithm>

namespace qel {

std::vector<uint32_t> FileRuns::Dying(std::span<const StringId> gone, uint32_t below) const {
  std::vector<uint32_t> dying;
  const auto take = [&](uint32_t at) {
    if (!runs_[at].dead && runs_[at].begin < below) dying.push_back(at);
  };
  for (StringId file_id : gone) {
    if (const IndexList* list = by_file_.Find(file_id)) {
      for (uint32_t at : *list) take(at);
    }
  }
  // Runs from indexed_ on are missing from by_file_, so they are scanned, which needs gone to be
  // sorted.
  for (size_t at = indexed_; at < runs_.size(); ++at) {
    if (std::binary_search(gone.begin(), gone.end(), runs_[at].file_id)) {
      take(static_cast<uint32_t>(at));
    }
  }
  std::sort(dying.begin(), dying.end());
  return dying;
}

}  // namespace qel
