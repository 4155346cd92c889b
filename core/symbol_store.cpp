#include "core/symbol_store.h"

#include <string.h>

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

const IndexList& ListOf(const IndexMap& map, uint32_t key) {
  const IndexList* list = map.Find(key);
  return list == nullptr ? SymbolStore::s_empty : *list;
}

size_t SlotHash(uint32_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// First occurrence of query in text. glibc's memmem is many times faster than a
// first-byte scan when the query's first byte is common.
const char* Find(std::string_view text, std::string_view query) {
  return static_cast<const char*>(memmem(text.data(), text.size(), query.data(), query.size()));
}

}  // namespace

IndexMap& IndexMap::operator=(const IndexMap& other) {
  if (this == &other) return *this;
  indices_ = other.indices_;
  entries_ = other.entries_;
  slots_ = other.slots_;
  // The copied lists still point into other's array.
  for (Entry& entry : entries_) {
    const auto offset = static_cast<size_t>(entry.list.begin() - other.indices_.data());
    entry.list = IndexList(indices_.data() + offset, static_cast<uint32_t>(entry.list.size()));
  }
  return *this;
}

uint32_t& IndexMap::SlotOf(uint32_t key) {
  const size_t mask = slots_.size() - 1;
  for (size_t at = SlotHash(key, mask);; at = (at + 1) & mask) {
    uint32_t& slot = slots_[at];
    if (slot == 0 || entries_[slot - 1].key == key) return slot;
  }
}

void IndexMap::Grow() {
  slots_.assign(slots_.size() * 2, 0);
  for (size_t e = 0; e < entries_.size(); ++e) SlotOf(entries_[e].key) = static_cast<uint32_t>(e + 1);
}

const IndexList* IndexMap::Find(uint32_t key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t at = SlotHash(key, mask);; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if (entries_[slot - 1].key == key) return &entries_[slot - 1].list;
  }
}

void IndexMap::clear() {
  indices_.clear();
  entries_.clear();
  slots_.clear();
}

const IndexList SymbolStore::s_empty;

namespace {

void AppendLowerAscii(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  AppendLowerAscii(lowered, text);
  return lowered;
}

SymbolStore::SymbolStore() = default;

SymbolStore& SymbolStore::operator=(const SymbolStore& other) {
  if (this == &other) return *this;
  symbols = other.symbols;
  edges = other.edges;
  name_index = other.name_index;
  from_index = other.from_index;
  to_index = other.to_index;
  search_index = other.search_index;
  search_text = other.search_text;
  for (SearchEntry& entry : search_index) {
    const auto offset = static_cast<size_t>(entry.lower_name.data() - other.search_text.data());
    entry.lower_name = std::string_view(search_text.data() + offset, entry.lower_name.size());
  }
  return *this;
}

uint32_t SymbolStore::AddSymbol(const CSymbol& symbol) {
  return Append(symbols, symbol, "qel::SymbolStore: symbol count would reach 2^32");
}

uint32_t SymbolStore::AddEdge(const BakedEdge& edge) {
  return Append(edges, edge, "qel::SymbolStore: edge count would reach 2^32");
}

void SymbolStore::RebuildIndices() {
  name_index.Build(SymbolCount(), [this](uint32_t i) { return symbols[i].name_id; });
  from_index.Build(EdgeCount(), [this](uint32_t j) { return edges[j].from_id; });
  to_index.Build(EdgeCount(), [this](uint32_t j) { return edges[j].to_id; });
}

void SymbolStore::Clear() {
  symbols.clear();
  edges.clear();
  name_index.clear();
  from_index.clear();
  to_index.clear();
  search_index.clear();
  search_text.clear();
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
  search_text.clear();
  size_t text_length = 0;
  for (const auto& [name_id, list] : name_index) {
    if (name_id != 0 && !list.empty()) text_length += pool.Resolve(name_id).size() + 1;
  }
  // Lowered in key order into a scratch text, sorted, then laid out again in index
  // order, so that a substring search is one pass over one text.
  std::string scratch;
  scratch.reserve(text_length);
  search_index.reserve(name_index.size());
  for (const auto& [name_id, list] : name_index) {
    if (name_id == 0 || list.empty()) continue;
    const std::string_view name = pool.Resolve(name_id);
    if (name.empty()) continue;
    const size_t at = scratch.size();
    AppendLowerAscii(scratch, name);
    search_index.push_back(
        SearchEntry{std::string_view(scratch).substr(at, name.size()), name_id, list.front()});
  }
  // string_view compares as unsigned bytes, a proper prefix first.
  std::sort(search_index.begin(), search_index.end(),
            [](const SearchEntry& a, const SearchEntry& b) { return a.lower_name < b.lower_name; });
  search_text.reserve(text_length);
  for (SearchEntry& entry : search_index) {
    const size_t at = search_text.size();
    search_text.insert(search_text.end(), entry.lower_name.begin(), entry.lower_name.end());
    search_text.push_back('\0');
    entry.lower_name = std::string_view(search_text.data() + at, entry.lower_name.size());
  }
}

std::vector<uint32_t> SymbolStore::SearchByPrefix(std::string_view query, int32_t limit) const {
  std::vector<uint32_t> hits;
  if (search_index.empty() || query.empty() || limit < 1) return hits;
  auto it = std::lower_bound(
      search_index.begin(), search_index.end(), query,
      [](const SearchEntry& entry, std::string_view q) { return entry.lower_name < q; });
  for (; it != search_index.end(); ++it) {
    if (hits.size() >= static_cast<size_t>(limit)) break;
    if (!it->lower_name.starts_with(query)) break;
    hits.push_back(it->first_symbol);
  }
  return hits;
}

std::vector<uint32_t> SymbolStore::SearchBySubstring(std::string_view query,
                                                     int32_t limit) const {
  std::vector<uint32_t> hits;
  // Names hold no NUL byte, so a query with one is contained in none.
  if (search_index.empty() || query.empty() || limit < 1 ||
      query.find('\0') != std::string_view::npos) {
    return hits;
  }
  // The separators are NULs, so a match never spans two names.
  const std::string_view text(search_text.data(), search_text.size());
  auto entry = search_index.begin();
  size_t from = 0;
  while (hits.size() < static_cast<size_t>(limit)) {
    const char* at = Find(text.substr(from), query);
    if (at == nullptr) break;
    // The last entry that starts at or before the match holds it.
    entry = std::upper_bound(entry, search_index.end(), at,
                             [](const char* p, const SearchEntry& e) {
                               return p < e.lower_name.data();
                             }) - 1;
    hits.push_back(entry->first_symbol);
    from = static_cast<size_t>(entry->lower_name.data() - text.data()) + entry->lower_name.size() + 1;
    ++entry;
  }
  return hits;
}

void SymbolStore::RemoveFile(StringId file_id) { RemoveFiles(std::span(&file_id, 1)); }

void SymbolStore::RemoveFiles(std::span<const StringId> file_ids) {
  std::vector<StringId> gone(file_ids.begin(), file_ids.end());
  std::sort(gone.begin(), gone.end());
  const auto removed = [&gone](StringId file_id) {
    return std::binary_search(gone.begin(), gone.end(), file_id);
  };
  std::erase_if(symbols, [&](const CSymbol& s) { return removed(s.file_id); });
  std::erase_if(edges, [&](const BakedEdge& e) { return removed(e.file_id); });
  RebuildIndices();
}

}  // namespace qel
