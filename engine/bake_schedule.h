// The shared state of one bake: what is left to do and what has come of each file.
// Workers take preprocessing batches first (they keep the compilers busy), then files
// whose preprocessed text is final, then the other files in TakeOrder's order, each taken
// by whichever worker is free, so that the work stays balanced however the sizes fall.
// Each baked file settles its own output, which the calling thread merges in list order
// as soon as it and every earlier file have settled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/bake_merge.h"
#include "engine/compiler_profile.h"
#include "engine/preprocessor.h"

namespace qel {

// The order in which workers take the files of a list, as list indices: the files that
// hold a large share of the bytes first, largest first, then the rest in list order, so
// that no worker is left with a large file at the end and the merge, which goes in list
// order, can follow the workers closely.
std::vector<size_t> TakeOrder(std::span<const uint64_t> sizes, unsigned workers);

enum class FileState : uint8_t { kPending, kBaked, kSkipped, kFailed };

struct FileOutput {
  BakedFile baked;
  std::atomic<FileState> state{FileState::kPending};
};

// A preprocessed text and the number of listings that still have to bake it.
struct PreprocessedText {
  PreprocessResult result;
  std::atomic<uint32_t> uses{0};
};

class BakeSchedule {
 public:
  BakeSchedule(const std::vector<std::string>& paths, unsigned workers, bool preprocess,
               const PreprocessConfig& settings, const CompilerProfile* compiler);

  std::vector<int8_t> languages;
  std::vector<uint64_t> sizes;
  std::vector<FileOutput> outputs;
  uint64_t total_bytes = 0;

  // Bumped after every settled file, so that the merge can wait for the next one. A
  // worker wakes the merge only once progress reaches wake_at, so that a merge that has
  // caught up lets the workers get some files ahead rather than waking for each one.
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> wake_at{std::numeric_limits<uint64_t>::max()};
  static constexpr uint64_t kMergeWakeFiles = 32;
  std::atomic<bool> stop{false};

  std::vector<size_t> plain_order;
  std::atomic<size_t> next_plain{0};

  // Preprocessing: C batches, then C++ batches. A file is ready to bake once its text
  // is final: as soon as a run has made it whole, or once its batch has run.
  StoppedRuns stopped_runs;
  std::vector<std::unique_ptr<BatchGroup>> groups;
  std::vector<std::pair<BatchGroup*, size_t>> batches;
  std::atomic<size_t> next_batch{0};
  std::vector<uint32_t> text_of;  // per path: index of its listing's text, or kNoText
  std::vector<PreprocessedText> texts;
  std::vector<std::vector<size_t>> repeats;  // per text: every listing of that path

  std::mutex mutex;  // guards the fields below
  std::condition_variable ready_changed;
  size_t finished = 0;  // batches run
  std::vector<uint8_t> text_ready;  // per text: its listings are in ready
  std::deque<size_t> ready;
  std::exception_ptr error;
  size_t error_index = std::numeric_limits<size_t>::max();

  static constexpr uint32_t kNoText = std::numeric_limits<uint32_t>::max();

  void Settle(size_t index, FileState state) {
    outputs[index].state.store(state, std::memory_order_release);
    if (progress.fetch_add(1) + 1 >= wake_at.load()) progress.notify_one();
  }

  // The state of file index once it has settled, or kPending when the bake stopped
  // first. Called by the merge alone.
  FileState WaitSettled(size_t index);

  // Records the first failure by list index and stops every worker and the merge.
  void Fail(size_t index, std::exception_ptr failure) {
    {
      const std::lock_guard lock(mutex);
      if (index < error_index || !error) {
        error = std::move(failure);
        error_index = index;
      }
    }
    Stop();
  }

  void Stop() {
    stop.store(true);
    {
      const std::lock_guard lock(mutex);
      ready_changed.notify_all();
    }
    progress.fetch_add(1);
    progress.notify_all();
  }

  // A run made the text of list index `member` whole: its listings may bake now.
  void TextWhole(size_t member, PreprocessResult&& result) {
    const std::lock_guard lock(mutex);
    texts[text_of[member]].result = std::move(result);
    if (MakeReady(member)) ready_changed.notify_all();
  }

  // Batch k has run: every text it decides is final, the ones it could not make whole
  // too, which bake from disk.
  void FinishBatch(size_t k) {
    const std::lock_guard lock(mutex);
    const auto [group, b] = batches[k];
    for (auto& [index, result] : group->Join(b)) texts[text_of[index]].result = std::move(result);
    bool added = false;
    for (const size_t member : group->Owners(b)) added = MakeReady(member) || added;
    ++finished;
    if (added || finished == batches.size()) ready_changed.notify_all();
  }

  // The next file to bake, waiting while only preprocessing still runs; false when
  // nothing is left.
  bool NextFile(size_t& index) {
    if (!batches.empty()) {
      std::unique_lock lock(mutex);
      if (!ready.empty()) return PopReady(index);
    }
    index = next_plain.fetch_add(1, std::memory_order_relaxed);
    if (index < plain_order.size()) {
      index = plain_order[index];
      return true;
    }
    if (batches.empty()) return false;
    std::unique_lock lock(mutex);
    ready_changed.wait(lock, [&] { return !ready.empty() || finished == batches.size() || stop; });
    if (ready.empty()) return false;
    return PopReady(index);
  }

 private:
  // Under mutex; false when the listings were made ready before.
  bool MakeReady(size_t member) {
    const uint32_t text = text_of[member];
    if (text_ready[text] != 0) return false;
    text_ready[text] = 1;
    const std::vector<size_t>& listings = repeats[text];
    ready.insert(ready.end(), listings.begin(), listings.end());
    return !listings.empty();
  }

  bool PopReady(size_t& index) {
    index = ready.front();
    ready.pop_front();
    return true;
  }
};

}  // namespace qel
