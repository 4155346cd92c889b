#include "engine/bake_orchestrator.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "core/symbol_store.h"
#include "engine/bake_merge.h"
#include "engine/bake_schedule.h"
#include "engine/source_file.h"

namespace qel {

BakeOrchestrator::BakeOrchestrator() = default;
BakeOrchestrator::~BakeOrchestrator() = default;

void BakeOrchestrator::Initialize() {
  RegisterLanguages(handler_sets);
  compiler = CompilerProfile::Detect();
  if (compiler != nullptr) preprocess_config.enabled = true;
}

void BakeOrchestrator::Update(float) {}

void BakeOrchestrator::Release() {
  for (HandlerSet& set : handler_sets) set.handlers.fill(nullptr);
  preprocess_config = PreprocessConfig{};
  compiler = nullptr;
  bake_stats.Reset();
}

std::string BakeOrchestrator::DetectLang(const std::string& path) {
  const int language = LanguageOf(path);
  return language == kNoLanguage ? std::string() : std::string(kLanguages[language].key);
}

unsigned BakeOrchestrator::WorkerCount(unsigned hardware_threads, size_t path_count) {
  const size_t threads = std::max(hardware_threads, 1u);
  return static_cast<unsigned>(std::min(threads, path_count));
}

std::vector<size_t> BakeOrchestrator::TakeOrder(std::span<const uint64_t> sizes,
                                               unsigned workers) {
  return qel::TakeOrder(sizes, workers);
}

TSTree* BakeOrchestrator::ParseSource(TSParser* parser, std::string_view source) {
  return qel::ParseSource(parser, source);
}

void BakeOrchestrator::BakeWorkerMain(WorkerContext context) { WorkerLoop(context); }

int BakeOrchestrator::BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                     StringPool& pool) {
  return BakeLocalFiles(paths, store, pool, std::thread::hardware_concurrency());
}

int BakeOrchestrator::BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                     StringPool& pool, unsigned hardware_threads) {
  return Bake(paths, store, pool, hardware_threads, {});
}

int BakeOrchestrator::Bake(const std::vector<std::string>& paths, SymbolStore& store,
                           StringPool& pool, unsigned hardware_threads,
                           std::span<const StringId> replaced) {
  if (paths.empty()) return 0;
  // Plan and schedule.
  bake_stats.Reset();
  const unsigned workers = WorkerCount(hardware_threads, paths.size());
  const PreprocessConfig settings = preprocess_config;
  auto owned_schedule = std::make_unique<BakeSchedule>(
      paths, workers, settings.enabled && compiler != nullptr, settings, compiler);
  BakeSchedule& schedule = *owned_schedule;

  // Bake.
  WorkerContext context;
  context.paths = &paths;
  for (size_t i = 0; i < kLanguageCount; ++i) context.handler_sets[i] = &handler_sets[i];
  context.settings = &settings;
  context.compiler = compiler;
  context.stats = &bake_stats;
  context.schedule = owned_schedule.get();

  std::vector<std::thread> threads;
  threads.reserve(workers);
  const auto join_all = [&threads] {
    for (std::thread& thread : threads) thread.join();
  };
  // A lone file's merge cannot overlap its bake, and starting a thread would cost about
  // as much as baking a small file.
  if (paths.size() == 1) {
    BakeWorkerMain(context);
  } else {
    for (unsigned i = 0; i < workers; ++i) {
      context.worker_index = i;
      try {
        threads.emplace_back(BakeWorkerMain, context);
      } catch (...) {
        schedule.Stop();
        join_all();
        throw;
      }
    }
  }

  // Merge. Each file is merged as soon as it and every earlier one are baked, while the
  // workers go on; the store and pool come out as if merged after all joins, since files
  // go in list order either way. A failure stops the bake, and once every worker has
  // ended, the graph goes back to the mark.
  const GraphMark mark = MarkGraph(store, pool);
  MergeRoom room(schedule.total_bytes, store, pool);
  std::vector<StringId> shared;
  int merged = 0;
  std::exception_ptr merge_error;
  bool merging = true;
  for (size_t i = 0; i < paths.size() && merging; ++i) {
    const FileState state = schedule.WaitSettled(i);
    if (state == FileState::kPending || state == FileState::kFailed) {
      merging = false;
      break;
    }
    room.Pass(schedule.sizes[i]);
    if (state != FileState::kBaked) continue;
    try {
      room.Prepare(schedule.outputs[i].baked, store, pool);
      MergeFile(schedule.outputs[i].baked, shared, store, pool);
      ++merged;
    } catch (...) {
      merge_error = std::current_exception();
      merging = false;
      schedule.Stop();
    }
  }
  join_all();
  if (!merging) {
    RollBackGraph(store, pool, mark);
    // A worker's own failure comes first, as if the merge had waited for every worker.
    if (schedule.error) std::rethrow_exception(schedule.error);
    std::rethrow_exception(merge_error);
  }

  // Commit. The indices are built once the bake's own memory is handed back, which keeps
  // the peak down.
  owned_schedule.reset();
  ReturnFreedMemory();
  try {
    store.Commit(pool, SymbolStore::Removal{replaced, mark.symbol_count, mark.edge_count});
  } catch (...) {
    RollBackGraph(store, pool, mark);
    throw;
  }
  return merged;
}

BakeOrchestrator::GraphMark BakeOrchestrator::MarkGraph(const SymbolStore& store,
                                                        const StringPool& pool) {
  return GraphMark{pool.ArenaLength(), store.symbols.size(), store.edges.size()};
}

void BakeOrchestrator::RollBackGraph(SymbolStore& store, StringPool& pool,
                                     const GraphMark& mark) noexcept {
  pool.TruncateTo(mark.arena_length);
  // Shrinking keeps the buffers.
  store.symbols.resize(mark.symbol_count);
  store.edges.resize(mark.edge_count);
}

std::vector<StringId> BakeOrchestrator::KnownFiles(const std::vector<std::string>& paths,
                                                   const StringPool& pool) {
  std::vector<StringId> known;
  for (const std::string& path : paths) {
    const StringId id = pool.Find(path);
    if (id != 0) known.push_back(id);
  }
  return known;
}

int BakeOrchestrator::RebakeFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                  StringPool& pool) {
  // The old records go in the same rebuild that takes in the new ones, which come after
  // every kept record, as they would after a removal.
  const std::vector<StringId> known = KnownFiles(paths, pool);
  return Bake(paths, store, pool, std::thread::hardware_concurrency(), known);
}

void BakeOrchestrator::RemoveFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                   StringPool& pool) {
  // One compaction for the whole list: removing file by file would pass over the
  // whole store once per path.
  const std::vector<StringId> known = KnownFiles(paths, pool);
  if (!known.empty()) store.RemoveFiles(known, pool);
}

}  // namespace qel
