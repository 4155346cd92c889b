// The code graph: flat symbol and edge arrays, hash indices by name id, and a
// sorted lower-case index for name search. Between full builds, removed records lie
// dead where they were and added ones are indexed in levels of their own, so the
// answers are read through LiveList and the search delta as well as the base.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/append_levels.h"
#include "core/file_runs.h"
#include "core/gram_index.h"
#include "core/id_set.h"
#include "core/index_map.h"
#include "core/live_list.h"
#include "core/lookup_maps.h"
#include "core/search_delta.h"
#include "core/page_buffer.h"
#include "core/string_pool.h"
#include "core/types.h"

namespace qel {

// Lowers A-Z only; other bytes (0x80 and up included) pass through, so results never
// depend on the host process's locale. The search index and every query that reads
// it must use this same mapping.
std::string LowerAscii(std::string_view text);

class SymbolStore {
 public:
  using IndexList = qel::IndexList;
  using IndexMap = qel::IndexMap;
  using SymbolList = LiveList<CSymbol>;
  using EdgeList = LiveList<BakedEdge>;

  SymbolStore();
  // Copies point their search entries into their own search_text.
  SymbolStore(const SymbolStore& other) { *this = other; }
  SymbolStore& operator=(const SymbolStore& other);
  SymbolStore(SymbolStore&&) noexcept = default;
  SymbolStore& operator=(SymbolStore&&) noexcept = default;

  // Appends without touching the indices; throws std::length_error rather than let
  // the count reach 2^32.
  uint32_t AddSymbol(const CSymbol& symbol);
  uint32_t AddEdge(const BakedEdge& edge);

  // Every index is built aside and put in place only once it is whole, so a rebuild
  // that throws leaves the indices as they were.
  // The name, edge and file indices over every record; the search index is left as it is.
  void RebuildIndices();
  void Clear();
  void Reserve(uint64_t symbol_count, uint64_t edge_count);

  // The records of some files that lie below a mark (records added after it are kept).
  struct Removal {
    std::span<const StringId> files;
    uint64_t symbols_below = 0;
    uint64_t edges_below = 0;
  };
  // Drops the removal's records and takes in every record added since the last commit,
  // keeping the order of the rest, so that every answer is that of a store built anew
  // from the kept records and then the added ones. Decides between an update, which
  // marks the dropped records dead where they lie and indexes only what was added, and
  // a full build over the live records that moves them together (see store_commit.cpp).
  // When it throws, the records and every answer are as they were.
  void Commit(const StringPool& pool, const Removal& removal);

  // Unknown keys give an empty list. Lists stay valid until the store next changes.
  SymbolList LookupByNameId(StringId name_id) const;
  // Where the lowest position of the name's lists is held (a record that may lie dead);
  // null for a name no record bears. Positions of the base lie below every level's, so
  // a name the base holds reads no level.
  const uint32_t* FirstNamed(StringId name_id) const;
  EdgeList EdgesFrom(StringId id) const;
  EdgeList EdgesTo(StringId id) const;
  // The symbols whose file_id is the id.
  SymbolList LookupByFileId(StringId file_id) const;
  // A lookup started ahead of asking for it, in two steps: the buckets of the base map,
  // of every level and of the level-key table, then, once those have arrived, the lists
  // they point to in the base map and in the levels that hold the key. Pipelined runs
  // them for many keys so that their cache misses overlap; lookups give the same lists
  // with or without them.
  using Lookup = AppendLevels::Map;
  void StartLookup(Lookup map, StringId key) const;
  void ContinueLookup(Lookup map, StringId key) const;
  // Every non-zero file id that a live symbol carries, ascending: in first-interned order.
  std::span<const StringId> FileIds() const { return file_ids; }

  // Unchecked: the index must come from this store's own lists.
  const CSymbol& GetSymbol(uint32_t index) const { return symbols[index]; }
  const BakedEdge& GetEdge(uint32_t index) const { return edges[index]; }

  // Live records.
  uint32_t SymbolCount() const { return static_cast<uint32_t>(symbols.size() - dead_symbols_); }
  uint32_t EdgeCount() const { return static_cast<uint32_t>(edges.size() - dead_edges_); }
  // Whether some record lies dead in the arrays, waiting for the next full build.
  bool HoldsDead() const { return dead_symbols_ != 0 || dead_edges_ != 0; }

  // The search index alone, from the name index, over every record.
  void BuildSearchIndex(const StringPool& pool);
  // The query must already be lowered with LowerAscii; results are first_symbol values
  // in index order, at most limit.
  std::vector<uint32_t> SearchByPrefix(std::string_view query, int32_t limit) const;
  std::vector<uint32_t> SearchBySubstring(std::string_view query, int32_t limit) const;

  // Removal of every record of the files, and every index brought up to date: one Commit.
  void RemoveFile(StringId file_id, const StringPool& pool);
  void RemoveFiles(std::span<const StringId> gone_files, const StringPool& pool);

  // A full build starts once the records outside the last one (appended since, or lying
  // dead) pass this share of all records. Tests lower it to reach the boundary.
  double full_build_share = 0.125;

  // How the commits so far were carried out.
  struct CommitCounts {
    uint64_t full_builds = 0;
    uint64_t updates = 0;
  };
  CommitCounts commits;


  // Page-mapped, as every large buffer that is freed while the workers run: a freed
  // heap block of some MB makes the allocator keep that much at the top of each
  // worker's arena from then on.
  PageVector<CSymbol> symbols;
  PageVector<BakedEdge> edges;
  // The lookup maps of the last full build, over the records below base_symbols and
  // base_edges; what was appended since is in the levels.
  IndexMap name_index;
  IndexMap from_index;
  IndexMap to_index;
  IndexMap file_index;
  // The file ids of live symbols but 0, ascending.
  PageVector<StringId> file_ids;
  // The search entries of the last full build, in entry order. An entry's first_symbol
  // may be a dead record since then (see tied_names_), or kDeadEntry.
  PageVector<SearchEntry> search_index;
  // Every entry's lower_name, in index order, each followed by a NUL byte.
  PageVector<char> search_text;
  // Which blocks of search entries may hold a substring query.
  GramIndex search_grams;

  static const IndexList s_empty;

 private:
  struct SearchIndices;
  struct Update;

  // Over the records of the runs, numbered from 0 as if they lay back to back; names'
  // first symbols skip dead records when records is given.
  static SearchIndices BuildSearch(size_t symbol_count, const IndexMap& names,
                                   const StringPool& pool, const CSymbol* records);
  void Install(LookupMaps& built) noexcept;
  void Install(SearchIndices& built) noexcept;
  // The full build over the kept runs, which then lie back to back.
  void BuildWhole(const StringPool& pool, const RecordRuns& symbol_runs,
                  const RecordRuns& edge_runs);
  void ResetUpdates(uint32_t base_symbols, uint32_t base_edges) noexcept;
  bool WantsFullBuild(uint64_t dying_records) const;
  Update PlanUpdate(const StringPool& pool, uint32_t symbol_mark, uint32_t edge_mark,
                    const std::vector<StringId>& gone, std::vector<uint32_t> dying_symbol_runs,
                    std::vector<uint32_t> dying_edge_runs) const;
  void Apply(Update& update) noexcept;
  // Marks the base lists of the level's keys, so that lookups of other keys pass the
  // levels by without reading their filters.
  void MarkLaterKeys(const AppendLevel& level) noexcept;
  // The first live symbol of the entry's name, or kDeadEntry.
  uint32_t LiveFirst(const SearchEntry& entry) const;
  // Whether the name shares its lower name with another entry of the base or the delta.
  bool TiedName(StringId name_id) const;
  const IndexMap& BaseMap(Lookup map) const;
  template <typename Record>
  LiveList<Record> ListOf(const Record* records, bool may_hold_dead, const IndexMap& base,
                          AppendLevels::Map map, IndexMap LookupMaps::*level_map,
                          uint32_t key) const;
  // The non-zero keys of files that have a live record, ascending.
  static PageVector<StringId> LiveFileIds(const IndexMap& files, const CSymbol* records);

  uint32_t base_symbols_ = 0;
  uint32_t base_edges_ = 0;
  uint64_t dead_symbols_ = 0;
  uint64_t dead_edges_ = 0;
  AppendLevels levels_;
  SearchDelta search_delta_;
  // The names that share their lower name with another entry of the search index (a
  // few per thousand). Such entries are ordered by first symbol, so theirs is kept exact
  // on every change; any other entry's first symbol is checked when it is read, and a
  // removal leaves it as it is.
  IdSet tied_names_;
  FileRuns symbol_runs_;
  FileRuns edge_runs_;
};

// Calls ask(i) for i = 0 .. count - 1 in order, with the lookup of key_at(i) started
// ahead of it, so that a whole level of a walk looks its keys up at once.
template <typename KeyAt, typename Ask>
void Pipelined(const SymbolStore& store, SymbolStore::Lookup map, size_t count, KeyAt key_at,
               Ask ask) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < count && i < 2 * kAhead; ++i) store.StartLookup(map, key_at(i));
  for (size_t i = 0; i < count && i < kAhead; ++i) store.ContinueLookup(map, key_at(i));
  for (size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) store.StartLookup(map, key_at(i + 2 * kAhead));
    if (i + kAhead < count) store.ContinueLookup(map, key_at(i + kAhead));
    ask(i);
  }
}

struct SymbolStore::SearchIndices {
  PageVector<SearchEntry> entries;
  PageVector<char> text;
  GramIndex grams;
  IdSet tied;
};

}  // namespace qel
