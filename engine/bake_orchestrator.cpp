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
#include <unordered_set>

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

// Whole file into out; false when it cannot be opened or read, is not a regular file,
// or is too long to parse. Opening without blocking keeps a FIFO without a writer from
// holding the worker; devices and FIFOs are then refused, as they may never end.
bool ReadSourceFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) > kMaxSourceBytes) return false;
  out.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (out.size() + static_cast<uint64_t>(got) > kMaxSourceBytes) return false;
    out.append(buffer, static_cast<size_t>(got));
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

// Phase 1: one batch run per language group of the range.
PreprocessMap PreprocessRange(const WorkerContext& context) {
  const auto start = Clock::now();
  std::vector<std::string> c_paths;
  std::vector<std::string> cpp_paths;
  // A batch would include a repeated path twice and give it its lines twice over.
  std::unordered_set<std::string_view> grouped;
  for (size_t i = context.first; i < context.end; ++i) {
    const std::string& path = (*context.paths)[i];
    const int language = LanguageOf(path);
    if (language != Language::kC && language != Language::kCpp) continue;
    if (!grouped.insert(path).second) continue;
    (language == Language::kC ? c_paths : cpp_paths).push_back(path);
  }
  PreprocessMap preprocessed;
  if (!c_paths.empty()) {
    preprocessed = Preprocessor::PreprocessBatch(c_paths, *context.settings, *context.compiler,
                                                 false);
  }
  if (!cpp_paths.empty()) {
    PreprocessMap cpp = Preprocessor::PreprocessBatch(cpp_paths, *context.settings,
                                                      *context.compiler, true);
    for (auto& [path, result] : cpp) preprocessed.try_emplace(path, std::move(result));
  }
  AddMs(context.stats->preprocess_ms, start);
  return preprocessed;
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

void BakeRange(const WorkerContext& context, WorkerSlot& slot) {
  BakeStats& stats = *context.stats;
  PreprocessMap preprocessed;
  if (context.settings->enabled && context.compiler != nullptr) {
    preprocessed = PreprocessRange(context);
  }

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser) return;
  slot.file_ends.reserve(context.end - context.first);
  SymbolBaker baker;
  int current_language = kNoLanguage;
  // One text buffer for the range: it keeps its room from file to file, where a fresh
  // one per file would be a large allocation (and an allocator sweep) every time.
  std::string file_text;
  for (size_t i = context.first; i < context.end; ++i) {
    const std::string& path = (*context.paths)[i];
    const int language = LanguageOf(path);
    if (language == kNoLanguage) continue;
    if (language != current_language) {
      baker.handler_set = context.handler_sets[language];
      ts_parser_set_language(parser.get(), kLanguages[language].grammar());
      current_language = language;
    }

    // A path listed twice reads its preprocessed text twice, so it is not moved out.
    std::string_view source;
    std::span<const int32_t> line_map;
    const auto entry = preprocessed.find(path);
    if (entry != preprocessed.end() && !entry->second.text.empty() &&
        entry->second.text.size() <= kMaxSourceBytes) {
      source = entry->second.text;
      line_map = entry->second.line_map;
      stats.preprocessed_files.fetch_add(1, std::memory_order_relaxed);
    } else {
      const auto read_start = Clock::now();
      file_text.clear();
      if (!ReadSourceFile(path, file_text)) continue;
      AddMs(stats.read_ms, read_start);
      stats.read_files.fetch_add(1, std::memory_order_relaxed);
      source = file_text;
    }

    const auto parse_start = Clock::now();
    std::unique_ptr<TSTree, TreeDeleter> tree(
        BakeOrchestrator::ParseSource(parser.get(), source));
    if (!tree) continue;
    const size_t first_symbol = slot.results.symbols.size();
    baker.BakeFileInto(ts_tree_root_node(tree.get()), source, path, slot.string_pool,
                       slot.results);
    AddMs(stats.parse_ms, parse_start);

    if (!line_map.empty()) {
      const auto remap_start = Clock::now();
      RemapLines(std::span(slot.results.symbols).subspan(first_symbol), line_map);
      AddMs(stats.remap_ms, remap_start);
    }
    slot.file_ends.push_back(FileEnd{slot.results.symbols.size(), slot.results.edges.size()});
  }
}

// Worker id to a value made once per distinct id (its number in the merge plan):
// open addressing keyed by the non-zero worker id.
class IdMemo {
 public:
  explicit IdMemo(size_t entries) {
    unsigned bits = 4;
    while ((size_t{1} << bits) < entries * 2) ++bits;
    shift_ = 64 - bits;
    mask_ = (size_t{1} << bits) - 1;
    cells_.resize(mask_ + 1);
  }

  template <typename Make>
  StringId Map(StringId worker_id, Make&& make) {
    if (worker_id == 0) return 0;
    size_t at = Find(worker_id);
    if (cells_[at].from == 0) {
      // Records may carry ids the pool's map does not count (any offset below the
      // arena length passes the merge's check), so the table grows rather than fills.
      if (2 * (used_ + 1) > cells_.size()) {
        Grow();
        at = Find(worker_id);
      }
      cells_[at] = Cell{worker_id, make(worker_id)};
      ++used_;
    }
    return cells_[at].to;
  }

 private:
  struct Cell {
    StringId from = 0;
    StringId to = 0;
  };

  size_t Find(StringId worker_id) const {
    size_t at = static_cast<size_t>((worker_id * 0x9E3779B97F4A7C15ull) >> shift_);
    while (cells_[at].from != 0 && cells_[at].from != worker_id) at = (at + 1) & mask_;
    return at;
  }

  void Grow() {
    std::vector<Cell> old = std::move(cells_);
    --shift_;
    mask_ = mask_ * 2 + 1;
    cells_.assign(mask_ + 1, Cell{});
    for (const Cell& cell : old) {
      if (cell.from != 0) cells_[Find(cell.from)] = cell;
    }
  }

  std::vector<Cell> cells_;
  unsigned shift_ = 60;
  size_t mask_ = 0;
  size_t used_ = 0;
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

// Moves the records of [begin, end) that lie in the pool down to keep (in order),
// numbering their ids; returns where the kept records end.
template <typename Records, typename Number>
size_t KeepAndNumber(Records& records, size_t begin, size_t end, size_t keep,
                     uint64_t limit, Number&& number) {
  for (size_t i = begin; i < end; ++i) {
    if (!InPool(records[i], limit)) continue;
    auto& record = records[keep++];
    record = records[i];
    number(record);
  }
  return keep;
}

// Drops the records the merge would skip and numbers the slot's distinct ids in the order
// that a record-by-record merge meets them (each file's symbols, then its edges: name,
// file, signature, parent; from, to, file). The merge then interns merge_order front to
// back, which is the very sequence of first interns such a merge makes, and maps every
// record through a dense table instead of hashing its ids again.
void PlanMerge(WorkerSlot& slot) {
  const uint64_t limit = slot.string_pool.ArenaLength();
  std::vector<StringId>& order = slot.merge_order;
  IdMemo memo(slot.string_pool.id_map.size());
  const auto next_number = [&order](StringId worker_id) {
    order.push_back(worker_id);
    return static_cast<StringId>(order.size());
  };
  const auto number = [&](StringId& id) { id = memo.Map(id, next_number); };
  const auto number_symbol = [&](BakedSymbol& s) {
    number(s.name_id);
    number(s.file_id);
    number(s.signature_id);
    number(s.parent_id);
  };
  const auto number_edge = [&](BakedEdge& e) {
    number(e.from_id);
    number(e.to_id);
    number(e.file_id);
  };
  BakeResult& records = slot.results;
  FileEnd read{0, 0};
  FileEnd kept{0, 0};
  for (FileEnd& end : slot.file_ends) {
    kept.symbols =
        KeepAndNumber(records.symbols, read.symbols, end.symbols, kept.symbols, limit,
                      number_symbol);
    kept.edges =
        KeepAndNumber(records.edges, read.edges, end.edges, kept.edges, limit, number_edge);
    read = end;
    end = kept;
  }
  records.symbols.resize(kept.symbols);
  records.edges.resize(kept.edges);
}

// Appends one planned slot to the store; returns the number of files merged.
int MergeSlot(const WorkerSlot& slot, SymbolStore& store, StringPool& pool) {
  std::vector<StringId> shared(slot.merge_order.size() + 1, 0);
  for (size_t k = 0; k < slot.merge_order.size(); ++k) {
    shared[k + 1] = pool.Intern(slot.string_pool.Resolve(slot.merge_order[k]));
  }
  const BakeResult& records = slot.results;
  FileEnd from{0, 0};
  for (const FileEnd& end : slot.file_ends) {
    for (size_t i = from.symbols; i < end.symbols; ++i) {
      const BakedSymbol& s = records.symbols[i];
      BakeSystem::CreateSymbol(store, BakedSymbol{shared[s.name_id], shared[s.file_id], s.kind,
                                                  s.start_line, s.end_line,
                                                  shared[s.signature_id], shared[s.parent_id]});
    }
    for (size_t i = from.edges; i < end.edges; ++i) {
      const BakedEdge& e = records.edges[i];
      BakeSystem::CreateEdge(
          store, BakedEdge{shared[e.from_id], shared[e.to_id], shared[e.file_id], e.relation});
    }
    from = end;
  }
  return static_cast<int>(slot.file_ends.size());
}

// Room in the store and the pool for the slots still to come, judged from the ones
// merged so far: the ranges hold equal path counts, so slots come out of similar size.
class MergeRoom {
 public:
  MergeRoom(const StringPool& pool, size_t slot_count)
      : slots_left_(slot_count), first_entries_(pool.id_map.size()) {}

  void Prepare(const WorkerSlot& slot, SymbolStore& store, StringPool& pool) {
    const uint64_t symbols = slot.results.symbols.size();
    const uint64_t edges = slot.results.edges.size();
    const uint64_t left = slots_left_--;
    // Growing to the whole estimate at once, rather than slot by slot, copies each
    // array about once however many slots there are.
    if (store.symbols.size() + symbols > store.symbols.capacity() ||
        store.edges.size() + edges > store.edges.capacity()) {
      store.Reserve(store.symbols.size() + symbols * left, store.edges.size() + edges * left);
    }
    // Workers share most of their strings, so the largest pool is the better guess of
    // how many are new; a sum would size the shared map several times too large.
    largest_entries_ = std::max<uint64_t>(largest_entries_, slot.string_pool.id_map.size());
    const uint64_t arena = slot.string_pool.ArenaLength();
    const uint64_t arena_room = pool.ArenaLength() + arena > pool.arena.capacity()
                                    ? pool.ArenaLength() + arena * left
                                    : 0;
    pool.Reserve(arena_room, first_entries_ + largest_entries_);
  }

 private:
  size_t slots_left_;
  uint64_t first_entries_;
  uint64_t largest_entries_ = 0;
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

std::vector<std::pair<size_t, size_t>> BakeOrchestrator::SplitRanges(size_t count,
                                                                     unsigned workers) {
  std::vector<std::pair<size_t, size_t>> ranges;
  if (workers == 0) return ranges;
  ranges.reserve(workers);
  const size_t share = count / workers;
  const size_t extra = count % workers;
  size_t first = 0;
  for (unsigned i = 0; i < workers; ++i) {
    const size_t end = first + share + (i < extra ? 1 : 0);
    ranges.emplace_back(first, end);
    first = end;
  }
  return ranges;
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

void BakeOrchestrator::BakeWorkerMain(WorkerContext context) {
  WorkerSlot& slot = context.slots[context.worker_index];
  try {
    BakeRange(context, slot);
    PlanMerge(slot);
  } catch (...) {
    slot.error = std::current_exception();
  }
}

int BakeOrchestrator::BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                     StringPool& pool) {
  return BakeLocalFiles(paths, store, pool, std::thread::hardware_concurrency());
}

int BakeOrchestrator::BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                     StringPool& pool, unsigned hardware_threads) {
  if (paths.empty()) return 0;
  bake_stats.Reset();
  const unsigned workers = WorkerCount(hardware_threads, paths.size());
  std::vector<WorkerSlot> slots(workers);
  const PreprocessConfig settings = preprocess_config;

  WorkerContext context;
  context.paths = &paths;
  context.slots = slots.data();
  for (size_t i = 0; i < kLanguageCount; ++i) context.handler_sets[i] = &handler_sets[i];
  context.settings = &settings;
  context.compiler = compiler;
  context.stats = &bake_stats;

  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::exception_ptr start_error;
  const auto ranges = SplitRanges(paths.size(), workers);
  for (unsigned i = 0; i < workers; ++i) {
    context.worker_index = i;
    context.first = ranges[i].first;
    context.end = ranges[i].second;
    try {
      threads.emplace_back(BakeWorkerMain, context);
    } catch (...) {
      start_error = std::current_exception();
      break;
    }
  }
  if (start_error) {
    for (std::thread& thread : threads) thread.join();
    std::rethrow_exception(start_error);
  }

  // Each slot is merged as soon as its worker and every earlier one have ended, while
  // the later workers still run; the store and pool come out as if merged after all
  // joins, since slots go in worker order either way. A failure stops the merging,
  // and once every worker has ended, the graph goes back to the mark.
  const GraphMark mark = MarkGraph(store, pool);
  MergeRoom room(pool, workers);
  int merged = 0;
  std::exception_ptr merge_error;
  bool merging = true;
  for (unsigned i = 0; i < workers; ++i) {
    threads[i].join();
    if (!merging) continue;
    WorkerSlot& slot = slots[i];
    if (slot.error) {
      merging = false;
      continue;
    }
    try {
      room.Prepare(slot, store, pool);
      merged += MergeSlot(slot, store, pool);
    } catch (...) {
      merge_error = std::current_exception();
      merging = false;
      continue;
    }
    slot = WorkerSlot{};
  }
  if (!merging) {
    RollBackGraph(store, pool, mark, false);
    // A worker's own failure comes first, as if the merge had waited for every worker.
    for (const WorkerSlot& slot : slots) {
      if (slot.error) std::rethrow_exception(slot.error);
    }
    std::rethrow_exception(merge_error);
  }
  try {
    store.RebuildIndices();
  } catch (...) {
    RollBackGraph(store, pool, mark, true);
    throw;
  }
  slots = {};
  ReturnFreedMemory();
  return merged;
}

BakeOrchestrator::GraphMark BakeOrchestrator::MarkGraph(const SymbolStore& store,
                                                        const StringPool& pool) {
  return GraphMark{pool.ArenaLength(), store.symbols.size(), store.edges.size()};
}

void BakeOrchestrator::RollBackGraph(SymbolStore& store, StringPool& pool,
                                     const GraphMark& mark, bool rebuild_indices) {
  pool.TruncateTo(mark.arena_length);
  store.symbols.resize(mark.symbol_count);
  store.edges.resize(mark.edge_count);
  if (!rebuild_indices) return;
  try {
    store.RebuildIndices();
  } catch (...) {
    // Half-built lists could name records that are gone; empty ones are merely stale.
    store.name_index.clear();
    store.from_index.clear();
    store.to_index.clear();
  }
}

int BakeOrchestrator::RebakeFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                  StringPool& pool) {
  RemoveFiles(paths, store, pool);
  return BakeLocalFiles(paths, store, pool);
}

void BakeOrchestrator::RemoveFiles(const std::vector<std::string>& paths, SymbolStore& store,
                                   StringPool& pool) {
  // One compaction for the whole list: removing file by file would pass over the
  // whole store once per path.
  std::vector<StringId> known;
  for (const std::string& path : paths) {
    const StringId id = pool.Find(path);
    if (id != 0) known.push_back(id);
  }
  if (!known.empty()) store.RemoveFiles(known);
}

}  // namespace qel
