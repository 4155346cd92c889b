// Turns path lists into graph records: language detection, worker threads that
// preprocess, parse and bake their range, and the merge into the shared store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/string_pool.h"
#include "engine/compiler_profile.h"
#include "engine/preprocessor.h"
#include "engine/qel_object.h"
#include "extract/baker.h"

namespace qel {

class SymbolStore;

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

inline constexpr size_t kLanguageCount = 10;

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

class BakeOrchestrator : public IQelObject {
 public:
  // Positions in handler_sets.
  enum Language : size_t { kCpp, kC, kPython, kJava, kJavaScript, kTypeScript, kTsx, kRust, kGo,
                           kCSharp };

  BakeOrchestrator();
  ~BakeOrchestrator() override;
  BakeOrchestrator(const BakeOrchestrator&) = delete;
  BakeOrchestrator& operator=(const BakeOrchestrator&) = delete;

  void Initialize() override;
  void Update(float delta) override;
  void Release() override;

  // "c", "cpp", "python", "java", "javascript", "typescript", "tsx", "rust",
  // "go", "csharp", or empty when the extension is not supported.
  static std::string DetectLang(const std::string& path);

  // Bakes paths on min(hardware threads, paths) workers, which take batches and files
  // as they come free, and merges each file in input order as soon as it and every
  // earlier one are baked, then rebuilds every index of the store, the search index
  // included; returns the number of files baked. On an exception the store and pool are
  // left as they were.
  int BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store, StringPool& pool);
  // Same, with the hardware thread count given by the caller (0 and 1 mean one worker).
  int BakeLocalFiles(const std::vector<std::string>& paths, SymbolStore& store, StringPool& pool,
                     unsigned hardware_threads);
  // Removes every listed path the pool knows and bakes the whole list, as one change:
  // on an exception nothing is removed either.
  int RebakeFiles(const std::vector<std::string>& paths, SymbolStore& store, StringPool& pool);
  // On an exception nothing is removed.
  void RemoveFiles(const std::vector<std::string>& paths, SymbolStore& store, StringPool& pool);

  static void BakeWorkerMain(WorkerContext context);

  // Parses source whole with parser's language. Null when the parse fails or outgrows its
  // work budget, a base plus a share of the length, so that no text holds a worker
  // without bound; the parser is then reset for its next text.
  static TSTree* ParseSource(TSParser* parser, std::string_view source);

  // Sizes of the graph before a merge, so that a failed merge can be undone.
  struct GraphMark {
    uint64_t arena_length = 0;
    size_t symbol_count = 0;
    size_t edge_count = 0;
  };
  static GraphMark MarkGraph(const SymbolStore& store, const StringPool& pool);
  // Drops the records and strings added since mark. Allocates nothing, so it cannot
  // fail; the indices, built before the mark, are left as they are.
  static void RollBackGraph(SymbolStore& store, StringPool& pool, const GraphMark& mark) noexcept;

  static unsigned WorkerCount(unsigned hardware_threads, size_t path_count);
  // The order in which workers take the files of a list, as list indices: the files that
  // hold a large share of the bytes first, largest first, then the rest in list order, so
  // that no worker is left with a large file at the end and the merge, which goes in list
  // order, can follow the workers closely.
  static std::vector<size_t> TakeOrder(std::span<const uint64_t> sizes, unsigned workers);

  std::array<HandlerSet, kLanguageCount> handler_sets{};
  PreprocessConfig preprocess_config;
  const CompilerProfile* compiler = nullptr;
  BakeStats bake_stats;

 private:
  // BakeLocalFiles, dropping the records that the replaced files held before it.
  int Bake(const std::vector<std::string>& paths, SymbolStore& store, StringPool& pool,
           unsigned hardware_threads, std::span<const StringId> replaced);
  // The ids of the listed paths that the pool knows.
  static std::vector<StringId> KnownFiles(const std::vector<std::string>& paths,
                                          const StringPool& pool);
};

}  // namespace qel
