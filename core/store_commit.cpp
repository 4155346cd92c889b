// Where a commit is decided and carried out. A commit that changes a small share of the
// graph is an update: the removed records are marked dead where they lie, the added ones
// get a level of lookup maps of their own, and only the search entries of the names
// involved change. Once the records outside the last full build pass
// full_build_share of the graph, or when nothing is built yet, the commit is a full
// build over the live records instead, which moves them together (the compaction).
// Either way everything that can fail comes first, and nothing is changed until it has.

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "core/name_search.h"
#include "core/symbol_store.h"

namespace qel {

namespace {

// The runs of records that stay: the live ones, less those below `below` whose file is
// in gone (sorted).
template <typename Record>
RecordRuns KeptRuns(const PageVector<Record>& records, uint64_t below,
                    const std::vector<StringId>& gone, bool holds_dead) {
  if (gone.empty() && !holds_dead) return Everything(records.size());
  const size_t mark = static_cast<size_t>(std::min<uint64_t>(below, records.size()));
  RecordRuns runs;
  size_t begin = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const bool drop = IsDead(records[i]) ||
                      (i < mark && std::binary_search(gone.begin(), gone.end(), records[i].file_id));
    if (!drop) continue;
    if (begin < i) runs.emplace_back(begin, i);
    begin = i + 1;
  }
  if (begin < records.size()) runs.emplace_back(begin, records.size());
  return runs;
}

// Moves the runs' records together at the front and drops the rest: no allocation.
template <typename Record>
void Compact(PageVector<Record>& records, const RecordRuns& runs) noexcept {
  size_t out = 0;
  for (const auto& [begin, end] : runs) {
    if (out != begin) std::memmove(records.data() + out, records.data() + begin,
                                   (end - begin) * sizeof(Record));
    out += end - begin;
  }
  records.resize(out);
}

template <typename Record>
void KillRuns(PageVector<Record>& records, const FileRuns& runs,
              std::span<const uint32_t> which, uint64_t& dead) noexcept {
  for (uint32_t at : which) {
    const FileRuns::Run& run = runs.runs()[at];
    for (uint32_t i = run.begin; i < run.end; ++i) MarkDead(records[i]);
    dead += run.end - run.begin;
  }
}

uint64_t RecordsOf(const FileRuns& runs, std::span<const uint32_t> which) {
  uint64_t count = 0;
  for (uint32_t at : which) count += runs.runs()[at].end - runs.runs()[at].begin;
  return count;
}

// The position ranges of the dying runs, ascending, for asking whether a position dies.
class DyingRanges {
 public:
  DyingRanges(const FileRuns& runs, std::span<const uint32_t> which) {
    ranges_.reserve(which.size());
    for (uint32_t at : which) ranges_.emplace_back(runs.runs()[at].begin, runs.runs()[at].end);
  }
  bool Holds(uint32_t position) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), position,
                               [](uint32_t p, const auto& range) { return p < range.first; });
    return it != ranges_.begin() && position < std::prev(it)->second;
  }
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [begin, end] : ranges_) {
      for (uint32_t i = begin; i < end; ++i) visit(i);
    }
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

}  // namespace

struct SymbolStore::Update {
  std::vector<uint32_t> dying_symbol_runs;
  std::vector<uint32_t> dying_edge_runs;
  AppendLevels::Plan levels;
  SearchDelta search_delta;
  bool search_delta_changes = false;
  // Base entries that take a new first symbol (kDeadEntry: the name lost its last one)
  // where they lie.
  std::vector<std::pair<size_t, uint32_t>> moved_entries;
  // Runs of base entries that share a lower name, with their (first symbol, name id)
  // pairs in their new order. The pairs move within the run while the names stay put:
  // the names are equal, so the run's text and grams do not change.
  struct TiedRun {
    size_t begin = 0;
    std::vector<std::pair<uint32_t, StringId>> pairs;
  };
  std::vector<TiedRun> tied_runs;
  // File ids that lose every live symbol, and those that gain one; both sorted.
  std::vector<StringId> losing_files;
  std::vector<StringId> gaining_files;
  std::vector<FileRuns::Run> symbol_runs;
  std::vector<FileRuns::Run> edge_runs;
};

void SymbolStore::Commit(const StringPool& pool, const Removal& removal) {
  std::vector<StringId> gone(removal.files.begin(), removal.files.end());
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  const auto symbol_mark = static_cast<uint32_t>(std::min<uint64_t>(removal.symbols_below, symbols.size()));
  const auto edge_mark = static_cast<uint32_t>(std::min<uint64_t>(removal.edges_below, edges.size()));
  const uint32_t indexed_symbols =
      levels_.levels().empty() ? base_symbols_ : levels_.levels().back().symbols_end;
  const uint32_t indexed_edges =
      levels_.levels().empty() ? base_edges_ : levels_.levels().back().edges_end;

  std::vector<uint32_t> dying_symbols = symbol_runs_.Dying(gone, symbol_mark);
  std::vector<uint32_t> dying_edges = edge_runs_.Dying(gone, edge_mark);
  // An update takes in exactly what was added since the indexed records, and removes
  // only from those.
  const bool in_step = symbol_mark == indexed_symbols && edge_mark == indexed_edges;
  if (!in_step || WantsFullBuild(RecordsOf(symbol_runs_, dying_symbols) +
                                 RecordsOf(edge_runs_, dying_edges))) {
    BuildWhole(pool, KeptRuns(symbols, symbol_mark, gone, dead_symbols_ != 0),
               KeptRuns(edges, edge_mark, gone, dead_edges_ != 0));
    return;
  }
  Update update = PlanUpdate(pool, symbol_mark, edge_mark, gone, std::move(dying_symbols),
                             std::move(dying_edges));
  symbol_runs_.Reserve(update.symbol_runs.size());
  edge_runs_.Reserve(update.edge_runs.size());
  if (file_ids.size() + update.gaining_files.size() > file_ids.capacity()) {
    file_ids.reserve(std::max(file_ids.size() + update.gaining_files.size(),
                              2 * file_ids.capacity()));
  }
  Apply(update);
}

bool SymbolStore::WantsFullBuild(uint64_t dying_records) const {
  const uint64_t base = uint64_t{base_symbols_} + base_edges_;
  if (base == 0) return true;
  const uint64_t total = symbols.size() + edges.size();
  const uint64_t outside = total - base + dead_symbols_ + dead_edges_ + dying_records;
  return static_cast<double>(outside) > full_build_share * static_cast<double>(total);
}

void SymbolStore::BuildWhole(const StringPool& pool, const RecordRuns& symbol_runs,
                             const RecordRuns& edge_runs) {
  LookupMaps lookup =
      BuildLookupMaps(symbols.data(), symbol_runs, 0, edges.data(), edge_runs, 0);
  SearchIndices search = BuildSearch(CountOf(symbol_runs), lookup.name_index, pool, nullptr);
  PageVector<StringId> live_files = LiveFileIds(lookup.file_index, nullptr);
  FileRuns new_symbol_runs = FileRuns::OfKept(symbols.data(), symbol_runs);
  FileRuns new_edge_runs = FileRuns::OfKept(edges.data(), edge_runs);
  // Nothing below can fail: the old indices go with the locals.
  Compact(symbols, symbol_runs);
  Compact(edges, edge_runs);
  Install(lookup);
  Install(search);
  file_ids.swap(live_files);
  symbol_runs_.swap(new_symbol_runs);
  edge_runs_.swap(new_edge_runs);
  dead_symbols_ = 0;
  dead_edges_ = 0;
  ResetUpdates(static_cast<uint32_t>(symbols.size()), static_cast<uint32_t>(edges.size()));
  ++commits.full_builds;
}

SymbolStore::Update SymbolStore::PlanUpdate(const StringPool& pool, uint32_t symbol_mark,
                                            uint32_t edge_mark,
                                            const std::vector<StringId>& gone,
                                            std::vector<uint32_t> dying_symbol_runs,
                                            std::vector<uint32_t> dying_edge_runs) const {
  Update update;
  update.levels = levels_.Prepare(symbols, symbol_mark, edges, edge_mark);
  update.symbol_runs = FileRuns::Of<CSymbol>(symbols, symbol_mark);
  update.edge_runs = FileRuns::Of<BakedEdge>(edges, edge_mark);
  const DyingRanges dying(symbol_runs_, dying_symbol_runs);

  // Each added name with its first added position.
  std::vector<std::pair<StringId, uint32_t>> added_first;
  added_first.reserve(symbols.size() - symbol_mark);
  for (uint32_t i = symbol_mark; i < symbols.size(); ++i) {
    added_first.emplace_back(symbols[i].name_id, i);
  }
  std::sort(added_first.begin(), added_first.end());
  added_first.erase(std::unique(added_first.begin(), added_first.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    added_first.end());
  // The names whose entry may change: every added one, and those of dying records that
  // share their lower name with another entry. Any other entry keeps a first symbol that
  // dies, and LiveFirst passes over it when the entry is read.
  std::vector<StringId> names;
  dying.ForEach([&](uint32_t i) {
    if (TiedName(symbols[i].name_id)) names.push_back(symbols[i].name_id);
  });
  for (const auto& [name_id, first] : added_first) names.push_back(name_id);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // The name's first live symbol before this update, and after it.
  const auto firsts = [&](StringId name_id) {
    std::optional<uint32_t> old_first;
    std::optional<uint32_t> new_first;
    for (uint32_t at : LookupByNameId(name_id)) {
      if (!old_first) old_first = at;
      if (!dying.Holds(at)) {
        new_first = at;
        break;
      }
    }
    if (!new_first) {
      auto it = std::lower_bound(added_first.begin(), added_first.end(),
                                 std::pair<StringId, uint32_t>{name_id, 0});
      if (it != added_first.end() && it->first == name_id) new_first = it->second;
    }
    return std::pair{old_first, new_first};
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<StringId> dropped;
  std::vector<SearchDelta::Added> added;
  // (base entry, its new first symbol) of names that share their lower name.
  std::vector<std::pair<size_t, uint32_t>> tied;
  for (StringId name_id : names) {
    if (name_id == 0) continue;
    const auto [old_first, new_first] = firsts(name_id);
    if (old_first == new_first) continue;
    const std::string_view text = pool.Resolve(name_id);
    if (text.empty()) continue;
    std::string lowered = LowerAscii(text);
    if (FindEntry(search_delta_.entries(), lowered, name_id) != kNone) {
      dropped.push_back(name_id);
      if (new_first) added.push_back(SearchDelta::Added{std::move(lowered), name_id, *new_first});
      continue;
    }
    // A name of the base keeps its entry there and takes the new first symbol where it
    // lies, so that the names of a file reindexed as it was never leave the base.
    const size_t base_at = FindEntry(search_index, lowered, name_id);
    if (base_at == kNone) {
      if (new_first) added.push_back(SearchDelta::Added{std::move(lowered), name_id, *new_first});
      continue;
    }
    const uint32_t first = new_first ? *new_first : kDeadEntry;
    if (Tied(search_index, base_at)) {
      tied.emplace_back(base_at, first);
    } else {
      update.moved_entries.emplace_back(base_at, first);
    }
  }
  // A delta entry that an added one joins in lower name may keep a first symbol that a
  // removal left dead; it orders as the live one would, since records are only ever
  // appended: every entry that could come between the two is newer than both.

  // Names equal once lowered are ordered by first symbol, the dead ones last.
  std::sort(tied.begin(), tied.end());
  for (size_t i = 0; i < tied.size();) {
    const auto [begin, end] = EqualRun(search_index, tied[i].first);
    Update::TiedRun run{begin, {}};
    run.pairs.reserve(end - begin);
    for (size_t at = begin; at < end; ++at) {
      run.pairs.emplace_back(search_index[at].first_symbol, search_index[at].name_id);
    }
    for (; i < tied.size() && tied[i].first < end; ++i) {
      run.pairs[tied[i].first - begin].first = tied[i].second;
    }
    std::sort(run.pairs.begin(), run.pairs.end());
    update.tied_runs.push_back(std::move(run));
  }
  if (!dropped.empty() || !added.empty()) {
    update.search_delta = search_delta_.With(dropped, added);
    update.search_delta_changes = true;
  }

  // Files that lose every live symbol, and files that gain one.
  std::vector<StringId> gaining;
  for (const FileRuns::Run& run : update.symbol_runs) {
    if (run.file_id != 0) gaining.push_back(run.file_id);
  }
  std::sort(gaining.begin(), gaining.end());
  gaining.erase(std::unique(gaining.begin(), gaining.end()), gaining.end());
  std::set_difference(gone.begin(), gone.end(), gaining.begin(), gaining.end(),
                      std::back_inserter(update.losing_files));
  update.gaining_files = std::move(gaining);

  update.dying_symbol_runs = std::move(dying_symbol_runs);
  update.dying_edge_runs = std::move(dying_edge_runs);
  return update;
}

void SymbolStore::MarkLaterKeys(const AppendLevel& level) noexcept {
  const std::array<IndexMap*, AppendLevels::kMapCount> base = {&name_index, &from_index,
                                                               &to_index, &file_index};
  const auto maps = level.Maps();
  for (size_t m = 0; m < AppendLevels::kMapCount; ++m) {
    maps[m]->ForEach([&](uint32_t key, const IndexList&) { base[m]->MarkLater(key); });
  }
}

void SymbolStore::Apply(Update& update) noexcept {
  KillRuns(symbols, symbol_runs_, update.dying_symbol_runs, dead_symbols_);
  KillRuns(edges, edge_runs_, update.dying_edge_runs, dead_edges_);
  symbol_runs_.Kill(update.dying_symbol_runs);
  edge_runs_.Kill(update.dying_edge_runs);
  for (const auto& [at, first] : update.moved_entries) search_index[at].first_symbol = first;
  for (const Update::TiedRun& run : update.tied_runs) {
    for (size_t k = 0; k < run.pairs.size(); ++k) {
      search_index[run.begin + k].first_symbol = run.pairs[k].first;
      search_index[run.begin + k].name_id = run.pairs[k].second;
    }
  }
  const bool adds_level = update.levels.adds;
  levels_.Install(update.levels);
  if (adds_level) MarkLaterKeys(levels_.levels().back());
  if (update.search_delta_changes) search_delta_.swap(update.search_delta);
  // In place, within the room Commit made.
  for (StringId id : update.losing_files) {
    const auto at = std::lower_bound(file_ids.begin(), file_ids.end(), id);
    if (at != file_ids.end() && *at == id) file_ids.erase(at);
  }
  for (StringId id : update.gaining_files) {
    const auto at = std::lower_bound(file_ids.begin(), file_ids.end(), id);
    if (at == file_ids.end() || *at != id) file_ids.insert(at, id);
  }
  symbol_runs_.Append(update.symbol_runs);
  edge_runs_.Append(update.edge_runs);
  ++commits.updates;
}

}  // namespace qel
