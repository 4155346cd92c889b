/*
 * Every engine operation takes the one mutex and then hands the shared symbol_store and
 * string_pool to bake_orchestrator (indexing, rebaking, removing) or to query_system (reads).
 * Before any path list reaches the orchestrator, paths containing a NUL byte are dropped.
 * IndexLocalFiles records its whole list in indexed_files, and Update later clears the store and
 * pool and bakes that list again.
 */
#include "engine/qel_engine.h"

#include <algorithm>
#include <iterator>

namespace qel {

using Guard = std::lock_guard<std::mutex>;

namespace {

// No file has a NUL byte in its name, and the system calls would read the path only up
// to it, opening another file; such a path names nothing.
bool NamesNoFile(const std::string& path) { return path.find('\0') != std::string::npos; }

// paths without those that name no file; a copy only when there are some.
const std::vector<std::string>& FilePaths(const std::vector<std::string>& paths,
                                          std::vector<std::string>& kept) {
  // When no path has to be dropped, the caller's own vector is returned and nothing is copied.
  // Otherwise the result is kept, which belongs to the caller and is used within the same
  // statement.
  if (std::none_of(paths.begin(), paths.end(), NamesNoFile)) return paths;
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(kept),
               [](const std::string& path) { return !NamesNoFile(path); });
  return kept;
}

}  // namespace

QelEngine::QelEngine() = default;
QelEngine::~QelEngine() = default;

void QelEngine::Initialize() {
  const Guard guard(mutex);
  bake_orchestrator.Initialize();
}

void QelEngine::Update(float) {
  const Guard guard(mutex);
  // With nothing indexed yet, the store and pool are left as they are rather than cleared.
  if (indexed_files.empty()) return;
  symbol_store.Clear();
  string_pool.Clear();
  IndexLocalFilesNoLock(indexed_files);
}

void QelEngine::Release() {
  const Guard guard(mutex);
  bake_orchestrator.Release();
}

int QelEngine::IndexLocalFiles(const std::vector<std::string>& paths) {
  const Guard guard(mutex);
  return IndexLocalFilesNoLock(paths);
}

int QelEngine::IndexLocalFilesNoLock(const std::vector<std::string>& paths) {
  std::vector<std::string> accepted;
  accepted.reserve(std::min(paths.size(), kMaxIndexedPaths));
  for (const std::string& path : paths) {
    // Once kMaxIndexedPaths are accepted the loop stops, so later paths are never examined.
    if (accepted.size() >= kMaxIndexedPaths) break;
    // A path is baked only when the orchestrator finds a language for it.
    if (!NamesNoFile(path) && !BakeOrchestrator::DetectLang(path).empty()) {
      accepted.push_back(path);
    }
  }
  // The list is remembered only once the call can no longer fail.
  std::vector<std::string> remembered;
  // The full list is remembered, not just the accepted paths, so a later Update filters it again.
  // When Update passes indexed_files itself, no copy or swap happens.
  if (&paths != &indexed_files) remembered = paths;
  const int baked = bake_orchestrator.BakeLocalFiles(accepted, symbol_store, string_pool);
  // The swap happens only after BakeLocalFiles has returned, so if that call throws, indexed_files
  // keeps the previous list.
  if (&paths != &indexed_files) indexed_files.swap(remembered);
  return baked;
}

int QelEngine::ReindexFiles(const std::vector<std::string>& paths) {
  const Guard guard(mutex);
  std::vector<std::string> kept;
  // Unlike IndexLocalFiles, this path neither checks languages nor caps the count; only
  // NUL-containing paths are dropped.
  return bake_orchestrator.RebakeFiles(FilePaths(paths, kept), symbol_store, string_pool);
}

void QelEngine::RemoveFiles(const std::vector<std::string>& paths) {
  const Guard guard(mutex);
  std::vector<std::string> kept;
  bake_orchestrator.RemoveFiles(FilePaths(paths, kept), symbol_store, string_pool);
}

void QelEngine::SetPreprocessConfig(const PreprocessConfig& config) {
  const Guard guard(mutex);
  PreprocessConfig& current = bake_orchestrator.preprocess_config;
  current.enabled = config.enabled;
  // When config is the orchestrator's own object, the vector copies would be self-assignments and
  // are skipped. Only include_paths is filtered.
  if (&config != &current) {
    std::vector<std::string> kept;
    current.include_paths = FilePaths(config.include_paths, kept);
    current.defines = config.defines;
    current.extra_flags = config.extra_flags;
  }
  current.batch_size = config.batch_size;
}

const BakeStats& QelEngine::GetBakeStats() const {
  { const Guard guard(mutex); }
  return bake_orchestrator.bake_stats;
}

QueryResult QelEngine::Query(const std::string& name, int bfs_depth, uint32_t filter,
                             bool reverse) const {
  const Guard guard(mutex);
  return query_system.Query(name, bfs_depth, filter, reverse, symbol_store, string_pool);
}

SmartQueryResult QelEngine::SmartQuery(const std::string& name,
                                       const DensityConfig& config) const {
  const Guard guard(mutex);
  return query_system.SmartQuery(name, config, symbol_store, string_pool);
}

std::vector<SymbolEntry> QelEngine::Lookup(const std::string& name) const {
  const Guard guard(mutex);
  return query_system.Lookup(name, symbol_store, string_pool);
}

size_t QelEngine::SymbolCount() const {
  const Guard guard(mutex);
  return symbol_store.SymbolCount();
}

SnippetResult QelEngine::PincerExtract(const std::string& file_path, int start_line,
                                       int end_line, const std::string& target_name,
                                       int radius) {
  // Static and unlocked because it reads no engine state. A NUL path returns the inputs unchanged,
  // with no text and a false flag.
  if (NamesNoFile(file_path)) return SnippetResult{file_path, start_line, end_line, {}, false};
  return QuerySystem::PincerExtract(file_path, start_line, end_line, target_name, radius);
}

}  // namespace qel
