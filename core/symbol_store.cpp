#include "core/symbol_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/name_search.h"

namespace qel {

namespace {

// Indices are 32-bit and the count itself must fit as well.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max();

template <typename Record>
uint32_t Append(PageVector<Record>& records, const Record& record, const char* what) {
  if (records.size() >= kMaxRecords) throw std::length_error(what);
  records.push_back(record);
  return static_cast<uint32_t>(records.size() - 1);
}

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendLowerAscii(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(LowerByte(c));
}

// A search entry while the index is sorted: where its lowered name starts in the
// scratch text, and the name's first eight lowered bytes, the first one highest and
// zero-padded, so that comparing heads compares those bytes as unsigned values with a
// shorter name first. Most comparisons end at the heads.
struct SortItem {
  uint64_t head = 0;
  uint32_t at = 0;
  uint32_t first_symbol = 0;
};

constexpr size_t kGatherAhead = 8;

// text is NUL-terminated.
uint64_t HeadOf(const char* text) {
  uint64_t head = 0;
  for (size_t n = 0; n < 8 && text[n] != '\0'; ++n) {
    head |= uint64_t{static_cast<unsigned char>(text[n])} << (56 - 8 * n);
  }
  return head;
}

// Lowered names back to back, each NUL-terminated, compared by their sort items.
struct ItemLess {
  const char* text;
  bool operator()(const SortItem& a, const SortItem& b) const {
    if (a.head != b.head) return a.head < b.head;
    // A head with a zero last byte holds the whole name: the names are equal.
    const int order = (a.head & 0xFF) == 0 ? 0 : std::strcmp(text + a.at + 8, text + b.at + 8);
    return order != 0 ? order < 0 : a.first_symbol < b.first_symbol;
  }
};

}  // namespace

const IndexList SymbolStore::s_empty;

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
  file_index = other.file_index;
  file_ids = other.file_ids;
  search_index = other.search_index;
  search_text = other.search_text;
  search_grams = other.search_grams;
  PointInto(search_index, other.search_text.data(), search_text.data());
  full_build_share = other.full_build_share;
  commits = other.commits;
  base_symbols_ = other.base_symbols_;
  base_edges_ = other.base_edges_;
  dead_symbols_ = other.dead_symbols_;
  dead_edges_ = other.dead_edges_;
  levels_ = other.levels_;
  search_delta_ = other.search_delta_;
  tied_names_ = other.tied_names_;
  symbol_runs_ = other.symbol_runs_;
  edge_runs_ = other.edge_runs_;
  return *this;
}

uint32_t SymbolStore::AddSymbol(const CSymbol& symbol) {
  return Append(symbols, symbol, "qel::SymbolStore: symbol count would reach 2^32");
}

uint32_t SymbolStore::AddEdge(const BakedEdge& edge) {
  return Append(edges, edge, "qel::SymbolStore: edge count would reach 2^32");
}

void SymbolStore::Install(LookupMaps& built) noexcept {
  name_index = std::move(built.name_index);
  from_index = std::move(built.from_index);
  to_index = std::move(built.to_index);
  file_index = std::move(built.file_index);
}

void SymbolStore::Install(SearchIndices& built) noexcept {
  search_index.swap(built.entries);
  search_text.swap(built.text);
  search_grams = std::move(built.grams);
  tied_names_.swap(built.tied);
  search_delta_.clear();
}

void SymbolStore::ResetUpdates(uint32_t base_symbols, uint32_t base_edges) noexcept {
  base_symbols_ = base_symbols;
  base_edges_ = base_edges;
  levels_.clear();
}

void SymbolStore::RebuildIndices() {
  const RecordRuns all_symbols = Everything(symbols.size());
  const RecordRuns all_edges = Everything(edges.size());
  LookupMaps lookup = BuildLookupMaps(symbols.data(), all_symbols, 0, edges.data(), all_edges, 0);
  PageVector<StringId> live_files = LiveFileIds(lookup.file_index, symbols.data());
  FileRuns symbol_runs = FileRuns::OfKept(symbols.data(), all_symbols);
  FileRuns edge_runs = FileRuns::OfKept(edges.data(), all_edges);
  Install(lookup);
  file_ids.swap(live_files);
  symbol_runs_.swap(symbol_runs);
  edge_runs_.swap(edge_runs);
  ResetUpdates(static_cast<uint32_t>(symbols.size()), static_cast<uint32_t>(edges.size()));
}

void SymbolStore::Clear() {
  symbols.clear();
  edges.clear();
  name_index.clear();
  from_index.clear();
  to_index.clear();
  file_index.clear();
  file_ids.clear();
  search_index.clear();
  search_text.clear();
  search_grams.clear();
  tied_names_.clear();
  dead_symbols_ = 0;
  dead_edges_ = 0;
  search_delta_.clear();
  symbol_runs_.clear();
  edge_runs_.clear();
  ResetUpdates(0, 0);
}

void SymbolStore::Reserve(uint64_t symbol_count, uint64_t edge_count) {
  if (symbol_count > symbols.capacity()) symbols.reserve(symbol_count);
  if (edge_count > edges.capacity()) edges.reserve(edge_count);
}

template <typename Record>
LiveList<Record> SymbolStore::ListOf(const Record* records, bool may_hold_dead,
                                     const IndexMap& base, AppendLevels::Map map,
                                     IndexMap LookupMaps::*level_map, uint32_t key) const {
  LiveList<Record> list(records, may_hold_dead);
  const IndexList* in_base = base.Find(key);
  list.Add(in_base);
  // A key the base holds says itself whether a level does too, so most lookups of a
  // large graph, whose records mostly lie in the base, read no level at all.
  if (in_base != nullptr && !in_base->later()) return list;
  const std::span<const AppendLevel> levels = levels_.levels();
  for (uint32_t holding = levels_.Holding(map, key); holding != 0; holding &= holding - 1) {
    list.Add((levels[static_cast<size_t>(std::countr_zero(holding))].maps.*level_map).Find(key));
  }
  return list;
}

SymbolStore::SymbolList SymbolStore::LookupByNameId(StringId name_id) const {
  return ListOf(symbols.data(), dead_symbols_ != 0, name_index, AppendLevels::kName,
                &LookupMaps::name_index, name_id);
}

const IndexMap& SymbolStore::BaseMap(Lookup map) const {
  switch (map) {
    case AppendLevels::kFrom: return from_index;
    case AppendLevels::kTo: return to_index;
    case AppendLevels::kFile: return file_index;
    default: return name_index;
  }
}

void SymbolStore::StartLookup(Lookup map, StringId key) const {
  BaseMap(map).PrefetchBucket(key);
  levels_.PrefetchHolding(map, key);
  // Which levels hold the key is not known yet; their buckets are few and small.
  for (const AppendLevel& level : levels_.levels()) level.Maps()[map]->PrefetchBucket(key);
}

void SymbolStore::ContinueLookup(Lookup map, StringId key) const {
  BaseMap(map).PrefetchLists(key);
  const std::span<const AppendLevel> levels = levels_.levels();
  if (levels.empty()) return;
  for (uint32_t holding = levels_.Holding(map, key); holding != 0; holding &= holding - 1) {
    levels[static_cast<size_t>(std::countr_zero(holding))].Maps()[map]->PrefetchLists(key);
  }
}

const uint32_t* SymbolStore::FirstNamed(StringId name_id) const {
  if (const IndexList* in_base = name_index.Find(name_id); in_base != nullptr) {
    return in_base->begin();
  }
  const uint32_t holding = levels_.Holding(AppendLevels::kName, name_id);
  if (holding == 0) return nullptr;
  const IndexList* lowest =
      levels_.levels()[static_cast<size_t>(std::countr_zero(holding))].maps.name_index.Find(
          name_id);
  return lowest != nullptr && !lowest->empty() ? lowest->begin() : nullptr;
}

SymbolStore::EdgeList SymbolStore::EdgesFrom(StringId id) const {
  return ListOf(edges.data(), dead_edges_ != 0, from_index, AppendLevels::kFrom,
                &LookupMaps::from_index, id);
}

SymbolStore::EdgeList SymbolStore::EdgesTo(StringId id) const {
  return ListOf(edges.data(), dead_edges_ != 0, to_index, AppendLevels::kTo, &LookupMaps::to_index,
                id);
}

SymbolStore::SymbolList SymbolStore::LookupByFileId(StringId file_id) const {
  return ListOf(symbols.data(), dead_symbols_ != 0, file_index, AppendLevels::kFile,
                &LookupMaps::file_index, file_id);
}

PageVector<StringId> SymbolStore::LiveFileIds(const IndexMap& files, const CSymbol* records) {
  PageVector<StringId> ids;
  ids.reserve(files.size());
  files.ForEach([&](uint32_t file_id, const IndexList& list) {
    if (file_id == 0) return;
    for (uint32_t at : list) {
      if (records != nullptr && IsDead(records[at])) continue;
      ids.push_back(file_id);
      return;
    }
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

void SymbolStore::BuildSearchIndex(const StringPool& pool) {
  // The search index is built from the name index, which must then cover every record.
  if (!levels_.levels().empty()) RebuildIndices();
  SearchIndices search = BuildSearch(symbols.size(), name_index, pool, symbols.data());
  Install(search);
}

SymbolStore::SearchIndices SymbolStore::BuildSearch(size_t symbol_count, const IndexMap& names,
                                                    const StringPool& pool,
                                                    const CSymbol* records) {
  SearchIndices built;
  PageVector<SearchEntry>& search_index = built.entries;
  PageVector<char>& search_text = built.text;
  // Names by their first symbol, which is the order in which they first appear. The
  // sort receives them in this order, so names equal once lowered always come out in
  // the same order for the same store.
  PageVector<StringId> name_at(symbol_count, 0);
  names.ForEach([&name_at, records](uint32_t name_id, const IndexList& list) {
    if (name_id == 0) return;
    for (uint32_t at : list) {
      if (records != nullptr && IsDead(records[at])) continue;
      name_at[at] = name_id;
      return;
    }
  });
  // The pool holds names roughly in this order too, so these reads run mostly forward.
  size_t text_length = 0;
  size_t name_count = 0;
  for (StringId& name_id : name_at) {
    if (name_id == 0) continue;
    const size_t length = pool.Resolve(name_id).size();
    if (length == 0) {
      name_id = 0;
      continue;
    }
    text_length += length + 1;
    ++name_count;
  }
  // Lowered first into a scratch text in that order, then laid out again in index order.
  PageVector<char> scratch(text_length);
  PageVector<SortItem> items;
  items.reserve(name_count);
  char* out = scratch.data();
  for (uint32_t i = 0; i < name_at.size(); ++i) {
    if (name_at[i] == 0) continue;
    char* const begin = out;
    for (char c : pool.Resolve(name_at[i])) *out++ = LowerByte(c);
    *out++ = '\0';
    items.push_back(SortItem{HeadOf(begin), static_cast<uint32_t>(begin - scratch.data()), i});
  }
  std::sort(items.begin(), items.end(), ItemLess{scratch.data()});
  // Laid out in index order, so that a substring search is one pass over one text.
  search_text.resize(text_length);
  search_index.reserve(items.size());
  out = search_text.data();
  for (size_t k = 0; k < items.size(); ++k) {
    // Index order visits the scratch text at random; fetching ahead hides the misses.
    if (k + kGatherAhead < items.size()) {
      __builtin_prefetch(scratch.data() + items[k + kGatherAhead].at);
      __builtin_prefetch(&name_at[items[k + kGatherAhead].first_symbol]);
    }
    const SortItem& item = items[k];
    const std::string_view lowered(scratch.data() + item.at);
    std::memcpy(out, lowered.data(), lowered.size() + 1);
    search_index.push_back(SearchEntry{std::string_view(out, lowered.size()),
                                       name_at[item.first_symbol], item.first_symbol});
    out += lowered.size() + 1;
  }
  // The names that share their lower name with a neighbour.
  for (size_t k = 1; k < search_index.size(); ++k) {
    if (search_index[k].lower_name != search_index[k - 1].lower_name) continue;
    built.tied.Insert(search_index[k - 1].name_id);
    built.tied.Insert(search_index[k].name_id);
  }
  // Built once the scratch buffers of the entries are gone, which keeps the peak down.
  scratch = PageVector<char>();
  items = PageVector<SortItem>();
  name_at = PageVector<StringId>();
  built.grams.Build(search_index);
  return built;
}

std::vector<uint32_t> SymbolStore::SearchByPrefix(std::string_view query, int32_t limit) const {
  if (query.empty() || limit < 1) return {};
  const auto most = static_cast<size_t>(limit);
  const auto first = [this](const SearchEntry& entry) { return LiveFirst(entry); };
  std::vector<SearchHit> base;
  std::vector<SearchHit> added;
  MatchPrefix(search_index, query, most, first, base);
  MatchPrefix(search_delta_.entries(), query, most, first, added);
  return MergeHits(base, added, most);
}

std::vector<uint32_t> SymbolStore::SearchBySubstring(std::string_view query,
                                                     int32_t limit) const {
  // Names hold no NUL byte, so a query with one is contained in none.
  if (query.empty() || limit < 1 || query.find('\0') != std::string_view::npos) return {};
  const auto most = static_cast<size_t>(limit);
  const auto first = [this](const SearchEntry& entry) { return LiveFirst(entry); };
  std::vector<SearchHit> base;
  std::vector<SearchHit> added;
  if (!search_index.empty()) {
    const GramIndex::Blocks blocks = search_grams.Candidates(query);
    uint32_t begin = 0;
    uint32_t end = 0;
    while (base.size() < most && GramIndex::NextRun(blocks, end, begin, end)) {
      const size_t begin_entry = size_t{begin} * GramIndex::kBlockEntries;
      const size_t end_entry =
          std::min(search_index.size(), size_t{end} * GramIndex::kBlockEntries);
      MatchSubstring(search_index, begin_entry, end_entry, query, most, first, base);
    }
  }
  // The added entries are few: a plain scan.
  const std::span<const SearchEntry> delta = search_delta_.entries();
  MatchSubstring(delta, 0, delta.size(), query, most, first, added);
  return MergeHits(base, added, most);
}

uint32_t SymbolStore::LiveFirst(const SearchEntry& entry) const {
  if (entry.first_symbol == kDeadEntry || !IsDead(symbols[entry.first_symbol])) {
    return entry.first_symbol;
  }
  // A removal left the entry behind: the name's first live symbol is found here.
  for (uint32_t at : LookupByNameId(entry.name_id)) return at;
  return kDeadEntry;
}

bool SymbolStore::TiedName(StringId name_id) const {
  return tied_names_.Contains(name_id) || search_delta_.Tied(name_id);
}

void SymbolStore::RemoveFile(StringId file_id, const StringPool& pool) {
  RemoveFiles(std::span(&file_id, 1), pool);
}

void SymbolStore::RemoveFiles(std::span<const StringId> gone_files, const StringPool& pool) {
  Commit(pool, Removal{gone_files, symbols.size(), edges.size()});
}

}  // namespace qel
