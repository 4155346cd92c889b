#include "core/file_runs.h"

#include <algorithm>

namespace qel {

std::vector<uint32_t> FileRuns::Dying(std::span<const StringId> gone, uint32_t below) const {
  std::vector<uint32_t> dying;
  if (gone.empty()) return dying;
  // One pass over the runs: a few per file, far fewer than the records.
  for (size_t at = 0; at < runs_.size() && runs_[at].begin < below; ++at) {
    const Run& run = runs_[at];
    if (!run.dead && std::binary_search(gone.begin(), gone.end(), run.file_id)) {
      dying.push_back(static_cast<uint32_t>(at));
    }
  }
  return dying;
}

}  // namespace qel
