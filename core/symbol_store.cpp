#include "core/symbol_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace qel {

namespace {

// Indices are 32-bit and the count itself must fit as well.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max();

template <typename Record>
uint32_t Append(std::vector<Record>& records, const Record& record, const char* what) {
  if (records.size() >= kMaxRecords) throw std::length_error(what);
  records.push_back(record);
  return static_cast<uint32_t>(records.size() - 1);
}

const SymbolStore::IndexList& ListOf(const SymbolStore::IndexMap& map, uint32_t key) {
  auto it = map.find(key);
  return it == map.end() ? SymbolStore::s_empty : it->second;
}

void PrepareMap(SymbolStore::IndexMap& map, size_t expected_keys) {
  map.clear();
  map.reserve(expected_keys);
}

}  // namespace

const SymbolStore::IndexList SymbolStore::s_empty;

std::string LowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

SymbolStore::SymbolStore() {
  name_index.max_load_factor(1.0f);
  from_index.max_load_factor(1.0f);
  to_index.max_load_factor(1.0f);
}

uint32_t SymbolStore::AddSymbol(const CSymbol& symbol) {
  return Append(symbols, symbol, "qel::SymbolStore: symbol count would reach 2^32");
}

uint32_t SymbolStore::AddEdge(const BakedEdge& edge) {
  return Append(edges, edge, "qel::SymbolStore: edge count would reach 2^32");
}

void SymbolStore::RebuildIndices() {
  PrepareMap(name_index, symbols.size());
  PrepareMap(from_index, edges.size());
  PrepareMap(to_index, edges.size());
  const uint32_t symbol_count = SymbolCount();
  for (uint32_t i = 0; i < symbol_count; ++i) name_index[symbols[i].name_id].push_back(i);
  const uint32_t edge_count = EdgeCount();
  for (uint32_t j = 0; j < edge_count; ++j) {
    from_index[edges[j].from_id].push_back(j);
    to_index[edges[j].to_id].push_back(j);
  }
}

void SymbolStore::Clear() {
  symbols.clear();
  edges.clear();
  name_index.clear();
  from_index.clear();
  to_index.clear();
  search_index.clear();
}

void SymbolStore::Reserve(uint64_t symbol_count, uint64_t edge_count) {
  if (symbol_count > symbols.capacity()) symbols.reserve(symbol_count);
  if (edge_count > edges.capacity()) edges.reserve(edge_count);
}

const SymbolStore::IndexList& SymbolStore::LookupByNameId(StringId name_id) const {
  return ListOf(name_index, name_id);
}

const SymbolStore::IndexList& SymbolStore::EdgesFrom(StringId id) const {
  return ListOf(from_index, id);
}

const SymbolStore::IndexList& SymbolStore::EdgesTo(StringId id) const {
  return ListOf(to_index, id);
}

void SymbolStore::BuildSearchIndex(const StringPool& pool) {
  search_index.clear();
  search_index.reserve(name_index.size());
  for (const auto& [name_id, list] : name_index) {
    if (name_id == 0 || list.empty()) continue;
    const std::string_view name = pool.Resolve(name_id);
    if (name.empty()) continue;
    search_index.push_back(SearchEntry{LowerAscii(name), name_id, list.front()});
  }
  // std::string compares as unsigned bytes, a proper prefix first.
  std::sort(search_index.begin(), search_index.end(),
            [](const SearchEntry& a, const SearchEntry& b) { return a.lower_name < b.lower_name; });
}

std::vector<uint32_t> SymbolStore::SearchByPrefix(std::string_view query, int32_t limit) const {
  std::vector<uint32_t> hits;
  if (search_index.empty() || query.empty() || limit < 1) return hits;
  auto it = std::lower_bound(
      search_index.begin(), search_index.end(), query,
      [](const SearchEntry& entry, std::string_view q) { return entry.lower_name < q; });
  for (; it != search_index.end(); ++it) {
    if (hits.size() >= static_cast<size_t>(limit)) break;
    if (!std::string_view(it->lower_name).starts_with(query)) break;
    hits.push_back(it->first_symbol);
  }
  return hits;
}

std::vector<uint32_t> SymbolStore::SearchBySubstring(std::string_view query,
                                                     int32_t limit) const {
  std::vector<uint32_t> hits;
  if (search_index.empty() || query.empty() || limit < 1) return hits;
  for (const SearchEntry& entry : search_index) {
    if (hits.size() >= static_cast<size_t>(limit)) break;
    if (entry.lower_name.find(query) != std::string::npos) hits.push_back(entry.first_symbol);
  }
  return hits;
}

void SymbolStore::RemoveFile(StringId file_id) {
  std::erase_if(symbols, [file_id](const CSymbol& s) { return s.file_id == file_id; });
  std::erase_if(edges, [file_id](const BakedEdge& e) { return e.file_id == file_id; });
  RebuildIndices();
}

}  // namespace qel
