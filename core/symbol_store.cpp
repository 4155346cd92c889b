#include "core/symbol_store.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"

namespace qel {

namespace {

// Below this many edges RebuildIndices builds its maps one after the other.
constexpr uint32_t kConcurrentBuildRecords = 1u << 16;

// Indices are 32-bit and the count itself must fit as well.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max();

template <typename Record>
uint32_t Append(PageVector<Record>& records, const Record& record, const char* what) {
  if (records.size() >= kMaxRecords) throw std::length_error(what);
  records.push_back(record);
  return static_cast<uint32_t>(records.size() - 1);
}

const IndexList& ListOf(const IndexMap& map, uint32_t key) {
  const IndexList* list = map.Find(key);
  return list == nullptr ? SymbolStore::s_empty : *list;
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
  lists_ = other.lists_;
  buckets_ = other.buckets_;
  // The copied lists still point into other's array.
  for (IndexList& list : lists_) list.data_ = indices_.data() + (list.data_ - other.indices_.data());
  return *this;
}

IndexMap::KeyNumbering::KeyNumbering(uint32_t record_count) {
  size_t capacity = 16;
  while (capacity < 1024 && capacity < 2 * size_t{record_count}) capacity *= 2;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
}

uint32_t IndexMap::KeyNumbering::Add(uint32_t key) {
  // At most half the slots are used, so probe runs stay short.
  if ((keys_.size() + 1) * 2 > slots_.size()) {
    PageVector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    --shift_;
    for (const Slot& slot : old) {
      if (slot.number_plus_one == 0) continue;
      size_t at = Home(slot.key);
      while (slots_[at].number_plus_one != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }
  size_t at = Home(key);
  while (slots_[at].number_plus_one != 0) at = (at + 1) & mask_;
  keys_.push_back(key);
  slots_[at] = Slot{key, static_cast<uint32_t>(keys_.size())};
  return static_cast<uint32_t>(keys_.size() - 1);
}

size_t IndexMap::BucketOf(uint32_t key) const {
  // The high half of a multiplicative hash, scaled to the bucket count.
  const uint64_t hash = (key * 0x9E3779B97F4A7C15ull) >> 32;
  return static_cast<size_t>((hash * lists_.size()) >> 32);
}

void IndexMap::Lay(uint32_t count, const KeyNumbering& numbering,
                   std::span<uint32_t> number_of) {
  const std::span<const uint32_t> keys = numbering.keys();
  const size_t key_count = keys.size();
  // Lists back to back in key-number order, each ascending: next[n] is where key n's
  // next record goes, so after the fill it is where the list ends.
  PageVector<uint32_t> next(key_count, 0);
  for (uint32_t n : number_of) ++next[n];
  uint32_t running = 0;
  for (uint32_t& n : next) running += std::exchange(n, running);
  indices_.resize(count);
  for (uint32_t i = 0; i < count; ++i) indices_[next[number_of[i]]++] = i;

  // One bucket per key. Counting each bucket's size, then filling from the back, leaves
  // the lists of a bucket in key-number order.
  lists_.resize(key_count);
  buckets_.assign(key_count + 1, 0);
  for (uint32_t key : keys) ++buckets_[BucketOf(key) + 1];
  for (size_t b = 1; b <= key_count; ++b) buckets_[b] += buckets_[b - 1];
  for (size_t n = key_count; n-- > 0;) {
    const uint32_t begin = n == 0 ? 0 : next[n - 1];
    IndexList& list = lists_[--buckets_[BucketOf(keys[n]) + 1]];
    list = IndexList(indices_.data() + begin, next[n] - begin);
    list.key_ = keys[n];
  }
  // buckets_[b + 1] now holds where bucket b starts.
  for (size_t b = 0; b < key_count; ++b) buckets_[b] = buckets_[b + 1];
  buckets_[key_count] = static_cast<uint32_t>(key_count);
}

const IndexList* IndexMap::Find(uint32_t key) const {
  if (lists_.empty()) return nullptr;
  const size_t bucket = BucketOf(key);
  const uint32_t end = buckets_[bucket + 1];
  for (uint32_t at = buckets_[bucket]; at < end; ++at) {
    if (lists_[at].key_ == key) return &lists_[at];
  }
  return nullptr;
}

void IndexMap::clear() {
  indices_.clear();
  lists_.clear();
  buckets_.clear();
}

const IndexList SymbolStore::s_empty;

namespace {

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
    if ((a.head & 0xFF) == 0) return false;
    return std::strcmp(text + a.at + 8, text + b.at + 8) < 0;
  }
};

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
  file_index = other.file_index;
  file_ids = other.file_ids;
  search_index = other.search_index;
  search_text = other.search_text;
  search_grams = other.search_grams;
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

struct SymbolStore::LookupIndices {
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  IndexMap file_index;
  PageVector<StringId> file_ids;
};

struct SymbolStore::SearchIndices {
  PageVector<SearchEntry> entries;
  PageVector<char> text;
  GramIndex grams;
};

namespace {

using Runs = std::vector<std::pair<size_t, size_t>>;

Runs Everything(size_t count) { return count == 0 ? Runs{} : Runs{{0, count}}; }

// The runs of records that stay when those below `below` whose file is in gone (sorted)
// go. A file's records lie together, so there are few runs.
template <typename Record>
Runs KeptRuns(const PageVector<Record>& records, uint64_t below,
              const std::vector<StringId>& gone) {
  if (gone.empty()) return Everything(records.size());
  const size_t mark = static_cast<size_t>(std::min<uint64_t>(below, records.size()));
  Runs runs;
  size_t begin = 0;
  for (size_t i = 0; i < mark; ++i) {
    if (!std::binary_search(gone.begin(), gone.end(), records[i].file_id)) continue;
    if (begin < i) runs.emplace_back(begin, i);
    begin = i + 1;
  }
  if (begin < records.size()) runs.emplace_back(begin, records.size());
  return runs;
}

size_t CountOf(const Runs& runs) {
  size_t count = 0;
  for (const auto& [begin, end] : runs) count += end - begin;
  return count;
}

// Kept record i for i = 0, 1, 2 ..., one call each in that order, as IndexMap::Build
// makes them.
template <typename Record>
class RunReader {
 public:
  RunReader(const Record* records, const Runs& runs)
      : records_(records), runs_(runs), at_(runs.empty() ? 0 : runs.front().first) {}
  const Record& operator()(uint32_t) {
    while (at_ == runs_[run_].second) at_ = runs_[++run_].first;
    return records_[at_++];
  }

 private:
  const Record* records_;
  const Runs& runs_;
  size_t run_ = 0;
  size_t at_;
};

// Moves the runs' records together at the front and drops the rest: no allocation.
template <typename Record>
void Compact(PageVector<Record>& records, const Runs& runs) noexcept {
  size_t out = 0;
  for (const auto& [begin, end] : runs) {
    if (out != begin) std::memmove(records.data() + out, records.data() + begin,
                                   (end - begin) * sizeof(Record));
    out += end - begin;
  }
  records.resize(out);
}

}  // namespace

SymbolStore::LookupIndices SymbolStore::BuildLookup(const Runs& symbol_runs,
                                                    const Runs& edge_runs) const {
  const auto symbol_count = static_cast<uint32_t>(CountOf(symbol_runs));
  const auto edge_count = static_cast<uint32_t>(CountOf(edge_runs));
  const auto symbol_at = [&] { return RunReader<CSymbol>(symbols.data(), symbol_runs); };
  const auto edge_at = [&] { return RunReader<BakedEdge>(edges.data(), edge_runs); };
  LookupIndices built;
  const std::function<void()> builds[] = {
      [&] {
        built.name_index.Build(symbol_count, [at = symbol_at()](uint32_t i) mutable {
          return at(i).name_id;
        });
      },
      [&] {
        built.file_index.Build(symbol_count, [at = symbol_at()](uint32_t i) mutable {
          return at(i).file_id;
        });
        built.file_ids.reserve(built.file_index.size());
        built.file_index.ForEach([&](uint32_t file_id, const IndexList&) {
          if (file_id != 0) built.file_ids.push_back(file_id);
        });
        std::sort(built.file_ids.begin(), built.file_ids.end());
      },
      [&] {
        built.from_index.Build(edge_count, [at = edge_at()](uint32_t j) mutable {
          return at(j).from_id;
        });
      },
      [&] {
        built.to_index.Build(edge_count, [at = edge_at()](uint32_t j) mutable {
          return at(j).to_id;
        });
      },
  };
  // The maps share nothing but the records they read, so a large store builds them at
  // once.
  const size_t tasks = edge_count < kConcurrentBuildRecords ? 1 : std::size(builds);
  RunTasks(tasks, [&](size_t task) {
    for (size_t b = task; b < std::size(builds); b += tasks) builds[b]();
  });
  return built;
}

void SymbolStore::Install(LookupIndices& built) noexcept {
  name_index = std::move(built.name_index);
  from_index = std::move(built.from_index);
  to_index = std::move(built.to_index);
  file_index = std::move(built.file_index);
  file_ids.swap(built.file_ids);
}

void SymbolStore::Install(SearchIndices& built) noexcept {
  search_index.swap(built.entries);
  search_text.swap(built.text);
  search_grams = std::move(built.grams);
}

void SymbolStore::RebuildIndices() {
  LookupIndices lookup = BuildLookup(Everything(symbols.size()), Everything(edges.size()));
  Install(lookup);
}

void SymbolStore::Commit(const StringPool& pool, const Removal& removal) {
  std::vector<StringId> gone(removal.files.begin(), removal.files.end());
  std::sort(gone.begin(), gone.end());
  const Runs symbol_runs = KeptRuns(symbols, removal.symbols_below, gone);
  const Runs edge_runs = KeptRuns(edges, removal.edges_below, gone);
  LookupIndices lookup = BuildLookup(symbol_runs, edge_runs);
  SearchIndices search = BuildSearch(CountOf(symbol_runs), lookup.name_index, pool);
  // Nothing below can fail: the old indices go with the locals.
  Compact(symbols, symbol_runs);
  Compact(edges, edge_runs);
  Install(lookup);
  Install(search);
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

const SymbolStore::IndexList& SymbolStore::LookupByFileId(StringId file_id) const {
  return ListOf(file_index, file_id);
}

void SymbolStore::BuildSearchIndex(const StringPool& pool) {
  SearchIndices search = BuildSearch(symbols.size(), name_index, pool);
  Install(search);
}

SymbolStore::SearchIndices SymbolStore::BuildSearch(size_t symbol_count, const IndexMap& names,
                                                    const StringPool& pool) {
  SearchIndices built;
  PageVector<SearchEntry>& search_index = built.entries;
  PageVector<char>& search_text = built.text;
  // Names by their first symbol, which is the order in which they first appear. The
  // sort receives them in this order, so names equal once lowered always come out in
  // the same order for the same store.
  PageVector<StringId> name_at(symbol_count, 0);
  names.ForEach([&name_at](uint32_t name_id, const IndexList& list) {
    if (name_id != 0 && !list.empty()) name_at[list.front()] = name_id;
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
  // Built once the scratch buffers of the entries are gone, which keeps the peak down.
  scratch = PageVector<char>();
  items = PageVector<SortItem>();
  name_at = PageVector<StringId>();
  built.grams.Build(search_index);
  return built;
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
  const size_t most = static_cast<size_t>(limit);
  const GramIndex::Blocks blocks = search_grams.Candidates(query);
  uint32_t begin = 0;
  uint32_t end = 0;
  while (hits.size() < most && GramIndex::NextRun(blocks, end, begin, end)) {
    const size_t first = size_t{begin} * GramIndex::kBlockEntries;
    const size_t last = std::min(search_index.size(), size_t{end} * GramIndex::kBlockEntries);
    SearchEntries(first, last, query, most, hits);
  }
  return hits;
}

void SymbolStore::SearchEntries(size_t first, size_t last, std::string_view query, size_t limit,
                                std::vector<uint32_t>& hits) const {
  // The entries' names lie back to back in search_text, each followed by a NUL byte, so
  // a match never spans two names.
  const char* const start = search_index[first].lower_name.data();
  const std::string_view back = search_index[last - 1].lower_name;
  const std::string_view text(start, static_cast<size_t>(back.data() + back.size() + 1 - start));
  auto entry = search_index.begin() + static_cast<ptrdiff_t>(first);
  const auto stop = search_index.begin() + static_cast<ptrdiff_t>(last);
  size_t from = 0;
  while (hits.size() < limit) {
    const char* at = Find(text.substr(from), query);
    if (at == nullptr) break;
    // The last entry that starts at or before the match holds it.
    entry = std::upper_bound(entry, stop, at,
                             [](const char* p, const SearchEntry& e) {
                               return p < e.lower_name.data();
                             }) - 1;
    hits.push_back(entry->first_symbol);
    from = static_cast<size_t>(entry->lower_name.data() - start) + entry->lower_name.size() + 1;
    ++entry;
  }
}

void SymbolStore::RemoveFile(StringId file_id, const StringPool& pool) {
  RemoveFiles(std::span(&file_id, 1), pool);
}

void SymbolStore::RemoveFiles(std::span<const StringId> gone_files, const StringPool& pool) {
  Commit(pool, Removal{gone_files, symbols.size(), edges.size()});
}

}  // namespace qel
