#include "engine/bake_orchestrator.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <tree_sitter/api.h>

#include "core/symbol_store.h"
#include "extract/handlers/registry.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
using Language = BakeOrchestrator::Language;
using RegisterFn = void (*)(HandlerSet&, TSLanguage*);

constexpr int kNoLanguage = -1;

// tree-sitter measures a text in 32-bit offsets, so longer texts cannot be parsed whole.
constexpr uint64_t kMaxSourceBytes = std::numeric_limits<uint32_t>::max();

struct LanguageInfo {
  const char* key;
  const TSLanguage* (*grammar)();
};

// Indexed by BakeOrchestrator::Language.
constexpr LanguageInfo kLanguages[kLanguageCount] = {
    {"cpp", tree_sitter_cpp},       {"c", tree_sitter_c},
    {"python", tree_sitter_python}, {"java", tree_sitter_java},
    {"javascript", tree_sitter_javascript}, {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},       {"rust", tree_sitter_rust},
    {"go", tree_sitter_go},         {"csharp", tree_sitter_c_sharp},
};

struct Registration {
  Language slot;
  RegisterFn fill;
};

// The order in which Initialize fills the tables.
constexpr Registration kRegistrations[kLanguageCount] = {
    {Language::kC, handlers::RegisterCommonHandlers},
    {Language::kCpp, handlers::RegisterCppHandlers},
    {Language::kPython, handlers::RegisterPythonHandlers},
    {Language::kJava, handlers::RegisterJavaHandlers},
    {Language::kJavaScript, handlers::RegisterJsHandlers},
    {Language::kTypeScript, handlers::RegisterTsHandlers},
    {Language::kTsx, handlers::RegisterTsxHandlers},
    {Language::kRust, handlers::RegisterRustHandlers},
    {Language::kGo, handlers::RegisterGoHandlers},
    {Language::kCSharp, handlers::RegisterCSharpHandlers},
};

struct Extension {
  std::string_view text;
  Language language;
};

constexpr Extension kExtensions[] = {
    {"c", Language::kC},           {"cpp", Language::kCpp},       {"cxx", Language::kCpp},
    {"cc", Language::kCpp},        {"h", Language::kCpp},         {"hpp", Language::kCpp},
    {"hxx", Language::kCpp},       {"py", Language::kPython},     {"java", Language::kJava},
    {"js", Language::kJavaScript}, {"mjs", Language::kJavaScript}, {"cjs", Language::kJavaScript},
    {"jsx", Language::kJavaScript}, {"ts", Language::kTypeScript}, {"mts", Language::kTypeScript},
    {"tsx", Language::kTsx},       {"rs", Language::kRust},       {"go", Language::kGo},
    {"cs", Language::kCSharp},
};
constexpr size_t kLongestExtension = 4;

int LanguageOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kNoLanguage;
  const std::string_view extension = path.substr(dot + 1);
  if (extension.empty() || extension.size() > kLongestExtension) return kNoLanguage;
  char lowered[kLongestExtension];
  for (size_t i = 0; i < extension.size(); ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension[i])));
  }
  const std::string_view key(lowered, extension.size());
  for (const Extension& entry : kExtensions) {
    if (entry.text == key) return entry.language;
  }
  return kNoLanguage;
}

int64_t MillisecondsSince(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return ns.count() / 1'000'000;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// A call that fails because the process, not the file, is out of something: skipping
// the file would drop it from the graph without a word.
bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// False for the file; throws std::system_error when the process is out of resources.
bool FileError(const std::string& path) {
  const int error = errno;
  if (OutOfResources(error)) throw std::system_error(error, std::generic_category(), path);
  return false;
}

// Whole file into out; false when it cannot be opened or read, is not a regular file,
// or is too long to parse. Opening without blocking keeps a FIFO without a writer from
// holding the worker; devices and FIFOs are then refused, as they may never end.
bool ReadSourceFile(const std::string& path, PageVector<char>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileError(path);
  const FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileError(path);
  if (!S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) > kMaxSourceBytes) return false;
  out.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileError(path);
    if (out.size() + static_cast<uint64_t>(got) > kMaxSourceBytes) return false;
    out.insert(out.end(), buffer, buffer + got);
  }
}

// tree-sitter asks the progress callback about once per 100 parse operations. Sources,
// and random bytes alike, take about one call per 70 to 150 bytes, but some short inputs
// drive a grammar's error recovery into millions of operations (157 bytes of TSX ran for
// over ten minutes). The budget leaves real text a wide margin and cuts those off.
constexpr uint64_t kParseBaseCalls = 1000;
constexpr uint64_t kParseBytesPerCall = 8;

bool ParseOverBudget(TSParseState* state) {
  uint64_t& calls_left = *static_cast<uint64_t*>(state->payload);
  if (calls_left == 0) return true;
  --calls_left;
  return false;
}

const char* ReadWholeText(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const std::string_view text = *static_cast<const std::string_view*>(payload);
  if (byte >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte);
  return text.data() + byte;
}

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

void AddMs(std::atomic<int64_t>& field, Clock::time_point start) {
  field.fetch_add(MillisecondsSince(start), std::memory_order_relaxed);
}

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

// The workers' trees, texts and pools are freed by now, but the allocator keeps their
// pages in per-thread arenas; handing them back keeps the process's size to the graph.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Records keep only the ids that lie inside their pool; a skipped record claims none.
bool InPool(const BakedSymbol& s, uint64_t limit) {
  return s.name_id < limit && s.file_id < limit && s.signature_id < limit && s.parent_id < limit;
}
bool InPool(const BakedEdge& e, uint64_t limit) {
  return e.from_id < limit && e.to_id < limit && e.file_id < limit;
}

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
  for (const BakedSymbol& s : records.symbols) kept += InPool(s, limit) ? 1 : 0;
  out.symbols.reserve(kept);
  for (const BakedSymbol& s : records.symbols) {
    if (!InPool(s, limit)) continue;
    BakedSymbol& record = out.symbols.emplace_back(s);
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

// A worker's buffers keep their room from file to file, where fresh ones would be a large
// allocation (and an allocator sweep) every time; but one large file must not leave every
// worker holding its size for the rest of the bake. The pool only feeds the strings of
// the files' plans, which hold copies of their own.
constexpr uint64_t kWorkerKeepBytes = 4u << 20;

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

}  // namespace

// The shared state of one bake. Workers take preprocessing batches first (they keep the
// compilers busy), then files whose preprocessing has joined, then the other files in
// TakeOrder's order; each baked file settles its own output, which the calling thread
// merges in list order.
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

  // Preprocessing: C batches, then C++ batches, joined in that order.
  StoppedRuns stopped_runs;
  std::vector<std::unique_ptr<BatchGroup>> groups;
  std::vector<std::pair<BatchGroup*, size_t>> batches;
  std::atomic<size_t> next_batch{0};
  std::vector<uint32_t> text_of;  // per path: index of its listing's text, or kNoText
  std::vector<PreprocessedText> texts;
  std::vector<std::vector<size_t>> repeats;  // per text: every listing of that path

  std::mutex mutex;  // guards the fields below
  std::condition_variable ready_changed;
  std::vector<uint8_t> batch_done;
  size_t joined = 0;
  std::deque<size_t> ready;
  std::exception_ptr error;
  size_t error_index = std::numeric_limits<size_t>::max();

  static constexpr uint32_t kNoText = std::numeric_limits<uint32_t>::max();

  void Settle(size_t index, FileState state) {
    outputs[index].state.store(state, std::memory_order_release);
    if (progress.fetch_add(1) + 1 >= wake_at.load()) progress.notify_one();
  }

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

  // Marks batch k done and joins every batch, in order, that now may join.
  void FinishBatch(size_t k) {
    const std::lock_guard lock(mutex);
    batch_done[k] = 1;
    bool added = false;
    while (joined < batches.size() && batch_done[joined]) {
      const auto [group, b] = batches[joined];
      for (auto& [index, result] : group->Join(b))
        texts[text_of[index]].result = std::move(result);
      for (const size_t member : group->Members(b)) {
        const std::vector<size_t>& listings = repeats[text_of[member]];
        ready.insert(ready.end(), listings.begin(), listings.end());
        added = added || !listings.empty();
      }
      ++joined;
    }
    if (added || joined == batches.size()) ready_changed.notify_all();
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
    ready_changed.wait(lock, [&] { return !ready.empty() || joined == batches.size() || stop; });
    if (ready.empty()) return false;
    return PopReady(index);
  }

 private:
  bool PopReady(size_t& index) {
    index = ready.front();
    ready.pop_front();
    return true;
  }
};

BakeSchedule::BakeSchedule(const std::vector<std::string>& list, unsigned workers,
                           bool preprocess, const PreprocessConfig& settings,
                           const CompilerProfile* compiler)
    : languages(list.size()), sizes(list.size(), 0), outputs(list.size()) {
  std::vector<std::vector<size_t>> members(2);  // C, C++
  if (preprocess) {
    text_of.assign(list.size(), kNoText);
    // A path listed twice bakes its one preprocessed text twice.
    std::unordered_map<std::string_view, uint32_t> first_listing;
    for (size_t i = 0; i < list.size(); ++i) {
      const int language = LanguageOf(list[i]);
      if (language != Language::kC && language != Language::kCpp) continue;
      const auto [at, added] =
          first_listing.try_emplace(list[i], static_cast<uint32_t>(repeats.size()));
      text_of[i] = at->second;
      if (added) {
        repeats.emplace_back();
        members[language == Language::kC ? 0 : 1].push_back(i);
      }
      repeats[at->second].push_back(i);
    }
    texts = std::vector<PreprocessedText>(repeats.size());
    for (size_t g = 0; g < 2; ++g) {
      if (members[g].empty()) continue;
      auto& group = groups.emplace_back(
          std::make_unique<BatchGroup>(list, members[g], settings, *compiler, g == 1,
                                       &stopped_runs));
      for (size_t b = 0; b < group->batch_count(); ++b) batches.emplace_back(group.get(), b);
    }
    batch_done.assign(batches.size(), 0);
  }
  std::vector<uint8_t> batched(preprocess ? list.size() : 0, 0);
  for (const auto& [group, b] : batches) {
    for (const size_t member : group->Members(b)) {
      for (const size_t listing : repeats[text_of[member]]) batched[listing] = 1;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    languages[i] = static_cast<int8_t>(LanguageOf(list[i]));
    if (languages[i] == kNoLanguage) continue;
    if (preprocess && text_of[i] != kNoText) texts[text_of[i]].uses.fetch_add(1);
    struct stat info {};
    if (::stat(list[i].c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      sizes[i] = static_cast<uint64_t>(info.st_size);
    }
    total_bytes += sizes[i];
  }
  std::vector<uint64_t> plain_sizes;
  std::vector<size_t> plain;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!batched.empty() && batched[i]) continue;
    plain.push_back(i);
    plain_sizes.push_back(sizes[i]);
  }
  for (const size_t at : BakeOrchestrator::TakeOrder(plain_sizes, workers))
    plain_order.push_back(plain[at]);
}

namespace {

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
  std::unique_ptr<TSTree, TreeDeleter> tree(
      BakeOrchestrator::ParseSource(worker.parser.get(), source));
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

// Interns one planned file's strings and appends its records; its buffers go with it.
void MergeFile(BakedFile& file, std::vector<StringId>& shared, SymbolStore& store,
               StringPool& pool) {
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
  file = BakedFile{};
}

// Room in the store and the pool for the files still to come, judged from the bytes
// that the merge has passed so far. Growth stays between 1.25 and 2 times what is needed,
// so arrays are copied a few times at most and never sized from a guess alone.
class MergeRoom {
 public:
  MergeRoom(uint64_t total_bytes, const SymbolStore& store, const StringPool& pool)
      : left_bytes_(total_bytes),
        first_symbols_(store.symbols.size()),
        first_edges_(store.edges.size()),
        first_arena_(pool.ArenaLength()) {}

  // Every file the merge passes, baked or not.
  void Pass(uint64_t file_bytes) {
    passed_bytes_ += file_bytes;
    left_bytes_ -= std::min(left_bytes_, file_bytes);
  }

  void Prepare(const BakedFile& file, SymbolStore& store, StringPool& pool) const {
    const uint64_t symbols = store.symbols.size() + file.symbols.size();
    const uint64_t edges = store.edges.size() + file.edges.size();
    if (symbols > store.symbols.capacity() || edges > store.edges.capacity())
      store.Reserve(Room(symbols, first_symbols_), Room(edges, first_edges_));
    const uint64_t arena = pool.ArenaLength() + file.strings.size();
    if (arena > pool.arena.capacity())
      pool.Reserve(Room(arena, first_arena_), pool.id_map.size());
  }

 private:
  uint64_t Room(uint64_t needed, uint64_t first) const {
    const double added = static_cast<double>(needed - first);
    const double rate = passed_bytes_ == 0 ? 0.0 : added / static_cast<double>(passed_bytes_);
    const double estimate =
        static_cast<double>(needed) + rate * 1.1 * static_cast<double>(left_bytes_);
    const double low = static_cast<double>(needed) * 1.25;
    const double high = static_cast<double>(needed) * 2.0;
    return static_cast<uint64_t>(std::clamp(estimate, low, high)) + 16;
  }

  uint64_t left_bytes_;
  uint64_t passed_bytes_ = 0;
  uint64_t first_symbols_;
  uint64_t first_edges_;
  uint64_t first_arena_;
};

}  // namespace

void BakeStats::Reset() {
  preprocess_ms = 0;
  parse_ms = 0;
  read_ms = 0;
  remap_ms = 0;
  preprocessed_files = 0;
  read_files = 0;
}

BakeOrchestrator::BakeOrchestrator() = default;
BakeOrchestrator::~BakeOrchestrator() = default;

void BakeOrchestrator::Initialize() {
  for (const Registration& registration : kRegistrations) {
    const TSLanguage* grammar = kLanguages[registration.slot].grammar();
    registration.fill(handler_sets[registration.slot], const_cast<TSLanguage*>(grammar));
  }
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
  // A file is large when it holds at least 1/32 of one worker's share: taking those first
  // bounds what any worker can still have to do when the others run out of files.
  constexpr uint64_t kSharesPerWorker = 32;
  uint64_t total = 0;
  for (const uint64_t size : sizes) total += size;
  const uint64_t threshold = std::max<uint64_t>(
      1, total / (uint64_t{std::max(workers, 1u)} * kSharesPerWorker));
  std::vector<size_t> order;
  order.reserve(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] >= threshold) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&sizes](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < threshold) order.push_back(i);
  }
  return order;
}

TSTree* BakeOrchestrator::ParseSource(TSParser* parser, std::string_view source) {
  if (source.size() > kMaxSourceBytes) return nullptr;
  uint64_t calls_left = kParseBaseCalls + source.size() / kParseBytesPerCall;
  const TSInput input{&source, ReadWholeText, TSInputEncodingUTF8, nullptr};
  TSTree* tree =
      ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&calls_left,
                                                                          ParseOverBudget});
  // A cancelled parse would otherwise resume on the parser's next text.
  if (tree == nullptr) ts_parser_reset(parser);
  return tree;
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
  bake_stats.Reset();
  const unsigned workers = WorkerCount(hardware_threads, paths.size());
  const PreprocessConfig settings = preprocess_config;
  auto owned_schedule = std::make_unique<BakeSchedule>(
      paths, workers, settings.enabled && compiler != nullptr, settings, compiler);
  BakeSchedule& schedule = *owned_schedule;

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

  // Each file is merged as soon as it and every earlier one are baked, while the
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
    FileOutput& output = schedule.outputs[i];
    FileState state;
    for (;;) {
      // Progress is read before the state: a file that settles after its state was read
      // has moved progress past seen, so the wait below cannot miss it.
      const uint64_t seen = schedule.progress.load();
      state = output.state.load(std::memory_order_acquire);
      if (state != FileState::kPending || schedule.stop.load()) break;
      schedule.wake_at.store(std::min<uint64_t>(seen + BakeSchedule::kMergeWakeFiles,
                                                paths.size()));
      // Files may have settled before wake_at was set, with no one to wake us.
      if (schedule.progress.load() == seen) schedule.progress.wait(seen);
      schedule.wake_at.store(std::numeric_limits<uint64_t>::max());
    }
    if (state == FileState::kPending || state == FileState::kFailed) {
      merging = false;
      break;
    }
    room.Pass(schedule.sizes[i]);
    if (state != FileState::kBaked) continue;
    try {
      room.Prepare(output.baked, store, pool);
      MergeFile(output.baked, shared, store, pool);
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
  // The indices are built once the bake's own memory is handed back, which keeps the
  // peak down.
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
