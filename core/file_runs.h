// Where each file's records lie: the runs of consecutive records of one file, in
// position order, one list for symbols and one for edges. A removal finds here the
// records it marks dead, without an index by file over every record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/index_map.h"
#include "core/live_list.h"
#include "core/lookup_maps.h"
#include "core/page_buffer.h"
#include "core/types.h"

namespace qel {

class FileRuns {
 public:
  struct Run {
    StringId file_id = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
    bool dead = false;
  };

  // The runs of records [first, records.size()).
  template <typename Record>
  static std::vector<Run> Of(std::span<const Record> records, uint32_t first);
  // The runs of the records that the runs select, numbered as if back to back, with the
  // runs of each file found by file id from then on.
  template <typename Record>
  static FileRuns OfKept(const Record* records, const RecordRuns& kept);

  // The live runs below `below` whose file is in gone (sorted), as positions in runs().
  std::vector<uint32_t> Dying(std::span<const StringId> gone, uint32_t below) const;

  // Room for `more` runs, so that Append cannot fail.
  void Reserve(size_t more) {
    if (runs_.size() + more > runs_.capacity()) {
      runs_.reserve(std::max(runs_.size() + more, 2 * runs_.capacity()));
    }
  }
  void Append(std::span<const Run> runs) noexcept {
    for (const Run& run : runs) runs_.push_back(run);
  }
  void Kill(std::span<const uint32_t> which) noexcept {
    for (uint32_t at : which) runs_[at].dead = true;
  }
  void swap(FileRuns& other) noexcept {
    runs_.swap(other.runs_);
    std::swap(by_file_, other.by_file_);
    std::swap(indexed_, other.indexed_);
  }
  void clear() noexcept {
    runs_.clear();
    by_file_.clear();
    indexed_ = 0;
  }

  std::span<const Run> runs() const { return runs_; }

 private:
  // A file's records are removed together, so a run is all dead or all live.
  template <typename Record>
  static bool Continues(const Run& run, const Record& record) {
    return run.file_id == record.file_id && run.dead == IsDead(record);
  }
  // Adds the runs of records [begin, end), numbered from out onward.
  template <typename Record, typename Runs>
  static void AddRuns(Runs& runs, const Record* records, size_t begin, size_t end,
                      uint32_t& out);

  PageVector<Run> runs_;
  // The runs below indexed_ by file id; those appended since are few and scanned.
  IndexMap by_file_;
  size_t indexed_ = 0;
};

template <typename Record, typename Runs>
void FileRuns::AddRuns(Runs& runs, const Record* records, size_t begin, size_t end,
                       uint32_t& out) {
  for (size_t i = begin; i < end; ++i, ++out) {
    if (runs.empty() || !Continues(runs.back(), records[i])) {
      runs.push_back(Run{records[i].file_id, out, 0, IsDead(records[i])});
    }
    runs.back().end = out + 1;
  }
}

template <typename Record>
std::vector<FileRuns::Run> FileRuns::Of(std::span<const Record> records, uint32_t first) {
  std::vector<Run> runs;
  uint32_t out = first;
  AddRuns(runs, records.data(), first, records.size(), out);
  return runs;
}

template <typename Record>
FileRuns FileRuns::OfKept(const Record* records, const RecordRuns& kept) {
  FileRuns built;
  uint32_t out = 0;
  for (const auto& [begin, end] : kept) AddRuns(built.runs_, records, begin, end, out);
  built.by_file_.Build(static_cast<uint32_t>(built.runs_.size()),
                       [&built](uint32_t i) { return built.runs_[i].file_id; });
  built.indexed_ = built.runs_.size();
  return built;
}

}  // namespace qel
