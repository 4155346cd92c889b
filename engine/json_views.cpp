// The engine's JSON listings of files and symbols.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/qel_engine.h"

namespace qel {
namespace {

using Json = nlohmann::json;
using Guard = std::lock_guard<std::mutex>;

// The last path element on a POSIX system; a backslash does not separate.
std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// out = path with every backslash read as a slash; out keeps its buffer.
void AssignWithSlashes(std::string& out, std::string_view path) {
  out.assign(path);
  std::replace(out.begin(), out.end(), '\\', '/');
}

// The exact path when a symbol carries it, else the first file (in id order) whose
// slash-normalised path contains the slash-normalised text; 0 when none does.
StringId FindFile(const SymbolStore& store, const StringPool& pool, const std::string& path) {
  const StringId exact = pool.Find(path);
  if (exact != 0 && !store.LookupByFileId(exact).empty()) return exact;
  std::string wanted;
  AssignWithSlashes(wanted, path);
  std::string slashed;
  for (StringId id : store.FileIds()) {
    std::string_view candidate = pool.Resolve(id);
    // Most paths hold no backslash and are searched as they are.
    if (candidate.find('\\') != std::string_view::npos) {
      AssignWithSlashes(slashed, candidate);
      candidate = slashed;
    }
    if (candidate.find(wanted) != std::string_view::npos) return id;
  }
  return 0;
}

std::string Kind(SymbolKind kind) { return std::string(QuerySystem::KindToString(kind)); }

std::string Text(const StringPool& pool, StringId id) { return std::string(pool.Resolve(id)); }

}  // namespace

std::string QelEngine::GetFileTree() const {
  const Guard guard(mutex);
  Json files = Json::array();
  for (StringId id : symbol_store.FileIds()) {
    const std::string_view path = string_pool.Resolve(id);
    files.push_back(Json{{"name", std::string(FileNamePart(path))}, {"path", std::string(path)}});
  }
  return files.dump();
}

std::string QelEngine::GetFileSymbols(const std::string& path) const {
  const Guard guard(mutex);
  Json symbols = Json::array();
  const StringId file_id = FindFile(symbol_store, string_pool, path);
  if (file_id == 0) return symbols.dump();
  for (uint32_t index : symbol_store.LookupByFileId(file_id)) {
    const CSymbol& symbol = symbol_store.GetSymbol(index);
    symbols.push_back(Json{{"kind", Kind(symbol.kind)},
                           {"line", symbol.start_line},
                           {"name", Text(string_pool, symbol.name_id)}});
  }
  return symbols.dump();
}

std::string QelEngine::SearchSymbols(const std::string& prefix, int limit) const {
  const Guard guard(mutex);
  const std::string lowered = LowerAscii(prefix);
  std::vector<uint32_t> hits = symbol_store.SearchByPrefix(lowered, limit);
  if (static_cast<int64_t>(hits.size()) < limit) {
    const std::unordered_set<uint32_t> seen(hits.begin(), hits.end());
    for (uint32_t index : symbol_store.SearchBySubstring(lowered, limit)) {
      if (static_cast<int64_t>(hits.size()) >= limit) break;
      if (!seen.contains(index)) hits.push_back(index);
    }
  }
  Json found = Json::array();
  for (uint32_t index : hits) {
    const CSymbol& symbol = symbol_store.GetSymbol(index);
    found.push_back(Json{{"file", Text(string_pool, symbol.file_id)},
                         {"kind", Kind(symbol.kind)},
                         {"line", symbol.start_line},
                         {"name", Text(string_pool, symbol.name_id)}});
  }
  return found.dump();
}

}  // namespace qel
