// One bake worker: it runs preprocessing batches while any are left, then takes files
// from the schedule one at a time until none are left, and bakes each (its preprocessed
// text or the file from disk, parsed, walked, lines mapped back, planned for the merge)
// into that file's output. It keeps its parser, pool and buffers from file to file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/compiler_profile.h"
#include "engine/language_table.h"
#include "engine/preprocessor.h"

namespace qel {

// Millisecond fields are sums over workers, not wall time.
struct BakeStats {
  std::atomic<int64_t> preprocess_ms{0};
  std::atomic<int64_t> parse_ms{0};
  std::atomic<int64_t> read_ms{0};
  std::atomic<int64_t> remap_ms{0};
  std::atomic<uint32_t> preprocessed_files{0};
  std::atomic<uint32_t> read_files{0};

  void Reset();
};

class BakeSchedule;

struct WorkerContext {
  const std::vector<std::string>* paths = nullptr;
  uint32_t worker_index = 0;
  std::array<const HandlerSet*, kLanguageCount> handler_sets{};
  const PreprocessConfig* settings = nullptr;
  const CompilerProfile* compiler = nullptr;
  BakeStats* stats = nullptr;
  // What is left to do in this bake: preprocessing batches and files, taken by
  // whichever worker is free, and where each baked file goes.
  BakeSchedule* schedule = nullptr;
};

// Works until the schedule has nothing left or stops. A failure settles the file at
// hand as failed and goes to the schedule, which stops the bake.
void WorkerLoop(const WorkerContext& context);

}  // namespace qel
