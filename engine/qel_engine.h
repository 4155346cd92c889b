// The one object through which a host reaches the code graph: owns the store,
// the pool and the orchestrator, and serialises every operation under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/density.h"
#include "core/query_system.h"
#include "core/snippet.h"
#include "core/string_pool.h"
#include "core/symbol_store.h"
#include "engine/bake_orchestrator.h"
#include "engine/preprocessor.h"
#include "engine/qel_object.h"

namespace qel {

class QelEngine : public IQelObject {
 public:
  // Paths accepted by one IndexLocalFiles call; later ones are not examined.
  static constexpr size_t kMaxIndexedPaths = 200'000;

  QelEngine();
  ~QelEngine() override;
  QelEngine(const QelEngine&) = delete;
  QelEngine& operator=(const QelEngine&) = delete;

  void Initialize() override;
  // Rebuilds the graph from scratch from the last indexed list; the argument is unused.
  void Update(float delta) override;
  void Release() override;

  int IndexLocalFiles(const std::vector<std::string>& paths);
  // The caller holds mutex.
  int IndexLocalFilesNoLock(const std::vector<std::string>& paths);
  int ReindexFiles(const std::vector<std::string>& paths);
  void RemoveFiles(const std::vector<std::string>& paths);
  void SetPreprocessConfig(const PreprocessConfig& config);
  // The fields are atomic and read without the lock.
  const BakeStats& GetBakeStats() const;

  QueryResult Query(const std::string& name, int bfs_depth, uint32_t filter, bool reverse) const;
  SmartQueryResult SmartQuery(const std::string& name, const DensityConfig& config) const;
  std::vector<SymbolEntry> Lookup(const std::string& name) const;
  size_t SymbolCount() const;
  static SnippetResult PincerExtract(const std::string& file_path, int start_line, int end_line,
                                     const std::string& target_name, int radius);

  // JSON views: compact arrays of objects with sorted keys.
  std::string GetFileTree() const;
  std::string GetFileSymbols(const std::string& path) const;
  std::string SearchSymbols(const std::string& prefix, int limit) const;

  mutable std::mutex mutex;
  SymbolStore symbol_store;
  StringPool string_pool;
  BakeOrchestrator bake_orchestrator;
  QuerySystem query_system;
  std::vector<std::string> indexed_files;
};

}  // namespace qel
