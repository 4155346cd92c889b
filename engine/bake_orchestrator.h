// Turns path lists into graph records: the bake's pipeline, whose steps each have a unit
// of their own. It plans the bake (the worker count, and a schedule of each file's
// language and size, the preprocessing batches and the order in which files are taken:
// bake_schedule), starts workers that take batches and files as they come free and bake
// each file (bake_worker), merges every file into the store in list order as soon as it
// and every earlier one are baked (bake_merge), and commits, rebuilding the store's
// indices once. A failure at any step leaves the store and pool as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/string_pool.h"
#include "engine/bake_worker.h"
#include "engine/compiler_profile.h"
#include "engine/language_table.h"
#include "engine/preprocessor.h"
#include "engine/qel_object.h"
#include "extract/baker.h"

namespace qel {

class SymbolStore;

class BakeOrchestrator : public IQelObject {
 public:
  // Positions in handler_sets.
  using Language = qel::Language;
  using enum qel::Language;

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

  // One worker's run over its context's schedule (bake_worker.h).
  static void BakeWorkerMain(WorkerContext context);

  // The bake's parse (source_file.h): null when the parse fails or outgrows its budget.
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
  // The order in which workers take the files of a list, as list indices (bake_schedule.h).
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
