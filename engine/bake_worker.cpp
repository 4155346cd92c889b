#include "engine/bake_worker.h"

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "engine/bake_merge.h"
#include "engine/bake_schedule.h"
#include "engine/source_file.h"
#include "extract/baker.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return ns.count() / 1'000'000;
}

void AddMs(std::atomic<int64_t>& field, Clock::time_point start) {
  field.fetch_add(MillisecondsSince(start), std::memory_order_relaxed);
}

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// Preprocessed lines back to source lines; values outside the map stay.
void RemapLines(std::span<BakedSymbol> symbols, std::span<const int32_t> line_map) {
  const auto remap = [&line_map](int32_t& line) {
    if (line >= 1 && static_cast<uint64_t>(line) <= line_map.size()) line = line_map[line - 1];
  };
  for (BakedSymbol& symbol : symbols) {
    remap(symbol.start_line);
    remap(symbol.end_line);
  }
}

// A worker's buffers keep their room from file to file, where fresh ones would be a large
// allocation (and an allocator sweep) every time; but one large file must not leave every
// worker holding its size for the rest of the bake. The pool only feeds the strings of
// the files' plans, which hold copies of their own.
constexpr uint64_t kWorkerKeepBytes = 4u << 20;

// One worker's tools, kept from file to file.
struct WorkerState {
  explicit WorkerState(const WorkerContext& c) : context(c), parser(ts_parser_new()) {}

  const WorkerContext& context;
  std::unique_ptr<TSParser, ParserDeleter> parser;
  SymbolBaker baker;
  int current_language = kNoLanguage;
  StringPool pool;
  IdMemo memo;
  BakeResult records;
  PageVector<char> file_text;

  void Trim() {
    if (file_text.capacity() > kWorkerKeepBytes) file_text = {};
    if (records.symbols.capacity() * sizeof(BakedSymbol) > kWorkerKeepBytes) records.symbols = {};
    if (records.edges.capacity() * sizeof(BakedEdge) > kWorkerKeepBytes) records.edges = {};
    if (pool.ArenaLength() > kWorkerKeepBytes) pool = StringPool();
  }
};

// Bakes one listed file into its output; the state it settles in says what came of it.
FileState BakeOne(WorkerState& worker, size_t index) {
  const WorkerContext& context = worker.context;
  BakeSchedule& schedule = *context.schedule;
  BakeStats& stats = *context.stats;
  const std::string& path = (*context.paths)[index];
  const int language = schedule.languages[index];
  if (language == kNoLanguage) return FileState::kSkipped;
  if (language != worker.current_language) {
    worker.baker.handler_set = context.handler_sets[language];
    ts_parser_set_language(worker.parser.get(), kLanguages[language].grammar());
    worker.current_language = language;
  }

  PreprocessedText* text = nullptr;
  if (!schedule.text_of.empty() && schedule.text_of[index] != BakeSchedule::kNoText)
    text = &schedule.texts[schedule.text_of[index]];
  // The last listing to bake a preprocessed text frees it.
  struct Release {
    PreprocessedText* text;
    ~Release() {
      if (text != nullptr && text->uses.fetch_sub(1) == 1) text->result = PreprocessResult{};
    }
  } release{text};

  std::string_view source;
  std::span<const int32_t> line_map;
  if (text != nullptr && !text->result.text.empty() &&
      text->result.text.size() <= kMaxSourceBytes) {
    source = text->result.text;
    line_map = text->result.line_map;
    stats.preprocessed_files.fetch_add(1, std::memory_order_relaxed);
  } else {
    const auto read_start = Clock::now();
    worker.file_text.clear();
    if (!ReadSourceFile(path, worker.file_text)) return FileState::kSkipped;
    AddMs(stats.read_ms, read_start);
    stats.read_files.fetch_add(1, std::memory_order_relaxed);
    source = std::string_view(worker.file_text.data(), worker.file_text.size());
  }

  const auto parse_start = Clock::now();
  std::unique_ptr<TSTree, TreeDeleter> tree(ParseSource(worker.parser.get(), source));
  if (!tree) return FileState::kSkipped;
  worker.records.symbols.clear();
  worker.records.edges.clear();
  worker.baker.BakeFileInto(ts_tree_root_node(tree.get()), source, path, worker.pool,
                            worker.records);
  AddMs(stats.parse_ms, parse_start);

  if (!line_map.empty()) {
    const auto remap_start = Clock::now();
    RemapLines(worker.records.symbols, line_map);
    AddMs(stats.remap_ms, remap_start);
  }
  PlanFile(worker.records, worker.pool, worker.memo, schedule.outputs[index].baked);
  return FileState::kBaked;
}

void RunBatch(const WorkerContext& context, size_t k) {
  BakeSchedule& schedule = *context.schedule;
  const auto start = Clock::now();
  const auto [group, b] = schedule.batches[k];
  group->Run(b);
  AddMs(context.stats->preprocess_ms, start);
  schedule.FinishBatch(k);
}

}  // namespace

void BakeStats::Reset() {
  preprocess_ms = 0;
  parse_ms = 0;
  read_ms = 0;
  remap_ms = 0;
  preprocessed_files = 0;
  read_files = 0;
}

void WorkerLoop(const WorkerContext& context) {
  BakeSchedule& schedule = *context.schedule;
  constexpr size_t kNoFile = std::numeric_limits<size_t>::max();
  size_t index = kNoFile;
  try {
    for (;;) {
      if (schedule.stop.load(std::memory_order_relaxed)) return;
      const size_t k = schedule.next_batch.fetch_add(1, std::memory_order_relaxed);
      if (k >= schedule.batches.size()) break;
      RunBatch(context, k);
    }
    WorkerState worker(context);
    while (!schedule.stop.load(std::memory_order_relaxed) && schedule.NextFile(index)) {
      // A worker whose parser cannot be created leaves every file it takes unbaked.
      const FileState state = worker.parser ? BakeOne(worker, index) : FileState::kSkipped;
      schedule.Settle(index, state);
      worker.Trim();
      index = kNoFile;
    }
  } catch (...) {
    if (index != kNoFile) schedule.Settle(index, FileState::kFailed);
    schedule.Fail(index, std::current_exception());
  }
}

}  // namespace qel
