#include "core/query_system.h"

#include "core/density.h"
#include "core/id_set.h"

#include <array>

namespace qel {

namespace {

constexpr std::array<std::string_view, 13> kKindLabels = {
    "FunctionNode", "ClassNode",     "ClassNode",   "EnumNode",      "VariableNode",
    "MacroNode",    "AliasNode",     "IncludeNode", "NamespaceNode", "ConceptNode",
    "InterfaceNode", "FileNode",     "Unknown",
};

// A neighbour as the walk first reached it; symbol is the index of its first
// symbol, or kNoSymbol.
struct Reached {
  StringId name_id;
  RelationKind relation;
  int32_t depth;
  uint32_t symbol;
};

constexpr uint32_t kNoSymbol = ~uint32_t{0};

// How many records ahead of use a prefetch is issued.
constexpr size_t kPrefetchAhead = 8;

std::string Text(const StringPool& pool, StringId id) {
  return id == 0 ? std::string() : std::string(pool.Resolve(id));
}

bool Selected(uint32_t filter, RelationKind relation) {
  if (filter == 0) return true;
  const auto value = static_cast<uint32_t>(relation);
  return value < 32 && (filter >> value & 1u) != 0;
}

// Breadth-first walk from start, one depth at a time, appending each newly reached
// name to reached in discovery order. The edge lists of a whole depth are looked up
// together (Pipelined) before any is scanned, and edge records are prefetched ahead of
// the scan, so the cache misses of neighbouring lookups overlap instead of waiting on
// each other.
void Walk(const SymbolStore& store, StringId start, int32_t bfs_depth, uint32_t filter,
          bool reverse, std::vector<Reached>& reached) {
  if (bfs_depth < 1 || store.edges.empty() || start == 0) return;
  IdSet visited;
  visited.Insert(start);
  std::vector<StringId> level{start};
  std::vector<StringId> next;
  std::vector<SymbolStore::EdgeList> lists;
  for (int32_t depth = 1; !level.empty(); ++depth) {
    lists.clear();
    Pipelined(store, reverse ? AppendLevels::kTo : AppendLevels::kFrom,
              level.size(), [&](size_t i) { return level[i]; },
              [&](size_t i) {
                SymbolStore::EdgeList list =
                    reverse ? store.EdgesTo(level[i]) : store.EdgesFrom(level[i]);
                if (list.parts().empty()) return;
                for (const IndexList& part : list.parts()) __builtin_prefetch(part.begin());
                lists.push_back(list);
              });
    // Each part's records lie in a region of their own: a level's at the arrays' end.
    for (const SymbolStore::EdgeList& list : lists) {
      for (const IndexList& part : list.parts()) __builtin_prefetch(&store.GetEdge(part.front()));
    }
    next.clear();
    for (const SymbolStore::EdgeList& list : lists) {
      // The edge is read anyway, so dead ones are passed over here rather than by the list.
      for (const IndexList& part : list.parts()) {
        for (size_t i = 0; i < part.size(); ++i) {
          if (i + kPrefetchAhead < part.size()) {
            __builtin_prefetch(&store.GetEdge(part[i + kPrefetchAhead]));
          }
          const BakedEdge& edge = store.GetEdge(part[i]);
          if (list.may_hold_dead() && IsDead(edge)) continue;
          if (!Selected(filter, edge.relation)) continue;
          const StringId neighbour = reverse ? edge.from_id : edge.to_id;
          if (!visited.Insert(neighbour)) continue;
          if (visited.size() > QuerySystem::kMaxVisited) return;
          const RelationKind relation =
              reverse ? InverseRelation(edge.relation) : edge.relation;
          reached.push_back({neighbour, relation, depth, kNoSymbol});
          if (depth < bfs_depth) next.push_back(neighbour);
        }
      }
    }
    level.swap(next);
  }
}

// Resolves what the walk reached into result texts: every name goes to on_name, and
// names that bear a symbol also get a RelatedSymbol from their first symbol. The
// symbol lookups run first as one batch and records and texts are prefetched ahead
// of use, for the same reason as in Walk.
template <typename OnName>
void Report(std::vector<Reached>& reached, const SymbolStore& store, const StringPool& pool,
            std::vector<RelatedSymbol>& related_symbols, OnName on_name) {
  size_t bearing = 0;
  // The first position each name's lists hold, which is the first live one unless it
  // lies dead; that is checked below, once the records have been fetched.
  std::vector<const uint32_t*> firsts(reached.size());
  Pipelined(store, AppendLevels::kName, reached.size(),
            [&](size_t i) { return reached[i].name_id; },
            [&](size_t i) {
              firsts[i] = store.FirstNamed(reached[i].name_id);
              if (firsts[i] != nullptr) __builtin_prefetch(firsts[i]);
            });
  for (size_t i = 0; i < reached.size(); ++i) {
    if (firsts[i] == nullptr) continue;
    reached[i].symbol = *firsts[i];
    ++bearing;
  }
  // Ids are arena offsets, so a text can be prefetched without resolving it.
  const char* arena = pool.arena.data();
  for (const Reached& r : reached) {
    __builtin_prefetch(arena + r.name_id);
    if (r.symbol != kNoSymbol) __builtin_prefetch(&store.GetSymbol(r.symbol));
  }
  if (store.HoldsDead()) {
    // Names whose first record a removal left dead: their first live ones, looked up
    // together as well.
    std::vector<size_t> dead;
    for (size_t i = 0; i < reached.size(); ++i) {
      if (reached[i].symbol != kNoSymbol && IsDead(store.GetSymbol(reached[i].symbol))) {
        dead.push_back(i);
      }
    }
    Pipelined(store, AppendLevels::kName, dead.size(),
              [&](size_t j) { return reached[dead[j]].name_id; },
              [&](size_t j) {
                Reached& r = reached[dead[j]];
                const SymbolStore::SymbolList symbols = store.LookupByNameId(r.name_id);
                if (symbols.empty()) {
                  r.symbol = kNoSymbol;
                  --bearing;
                  return;
                }
                r.symbol = symbols.front();
                __builtin_prefetch(&store.GetSymbol(r.symbol));
              });
  }
  related_symbols.reserve(related_symbols.size() + bearing);
  for (size_t i = 0; i < reached.size(); ++i) {
    if (i + kPrefetchAhead < reached.size() && reached[i + kPrefetchAhead].symbol != kNoSymbol) {
      const CSymbol& ahead = store.GetSymbol(reached[i + kPrefetchAhead].symbol);
      __builtin_prefetch(arena + ahead.file_id);
      __builtin_prefetch(arena + ahead.signature_id);
    }
    Reached& r = reached[i];
    const std::string_view name = pool.Resolve(r.name_id);
    on_name(r.name_id, name);
    if (r.symbol == kNoSymbol) continue;
    const CSymbol& s = store.GetSymbol(r.symbol);
    related_symbols.push_back(RelatedSymbol{std::string(name),
                                            std::string(QuerySystem::KindToString(s.kind)),
                                            std::string(pool.Resolve(s.file_id)),
                                            s.start_line,
                                            s.end_line,
                                            Text(pool, s.signature_id),
                                            r.relation,
                                            r.depth});
  }
}

// The Lookup of a name whose id the caller already found.
std::vector<SymbolEntry> EntriesFor(std::string_view name, StringId name_id,
                                    const SymbolStore& store, const StringPool& pool) {
  std::vector<SymbolEntry> entries;
  if (name_id == 0) return entries;
  const SymbolStore::SymbolList indices = store.LookupByNameId(name_id);
  // An upper bound: counting the live ones would read every record twice.
  size_t most = 0;
  for (const IndexList& part : indices.parts()) most += part.size();
  entries.reserve(most);
  for (uint32_t index : indices) {
    const CSymbol& s = store.GetSymbol(index);
    entries.push_back(SymbolEntry{std::string(QuerySystem::KindToString(s.kind)),
                                  std::string(name),
                                  Text(pool, s.parent_id),
                                  std::string(pool.Resolve(s.file_id)),
                                  s.start_line,
                                  s.end_line,
                                  Text(pool, s.signature_id),
                                  {}});
  }
  return entries;
}

}  // namespace

RelationKind InverseRelation(RelationKind relation) {
  const auto value = static_cast<int32_t>(relation);
  if (value < 0 || value > 13) return relation;
  return static_cast<RelationKind>(value ^ 1);
}

std::string_view QuerySystem::KindToString(SymbolKind kind) {
  const auto value = static_cast<size_t>(kind);
  return value < kKindLabels.size() ? kKindLabels[value] : kKindLabels.back();
}

SymbolKind QuerySystem::StringToKind(std::string_view label) {
  if (label == "ClassNode") return SymbolKind::Class;
  for (size_t value = 0; value + 1 < kKindLabels.size(); ++value) {
    if (kKindLabels[value] == label) return static_cast<SymbolKind>(value);
  }
  return SymbolKind::Unknown;
}

std::vector<SymbolEntry> QuerySystem::Lookup(std::string_view name, const SymbolStore& store,
                                             const StringPool& pool) const {
  return EntriesFor(name, pool.Find(name), store, pool);
}

QueryResult QuerySystem::Query(std::string_view name, int32_t bfs_depth, uint32_t filter,
                               bool reverse, const SymbolStore& store,
                               const StringPool& pool) const {
  QueryResult result;
  const StringId start = pool.Find(name);
  result.symbols = EntriesFor(name, start, store, pool);
  std::vector<Reached> reached;
  Walk(store, start, bfs_depth, filter, reverse, reached);
  result.related.reserve(reached.size());
  Report(reached, store, pool, result.related_symbols,
         [&](StringId, std::string_view text) { result.related.emplace_back(text); });
  return result;
}

SmartQueryResult QuerySystem::SmartQuery(std::string_view name, const DensityConfig& config,
                                         const SymbolStore& store,
                                         const StringPool& pool) const {
  SmartQueryResult result;
  QueryResult& data = result.data;
  const StringId start = pool.Find(name);
  data.symbols = EntriesFor(name, start, store, pool);
  const SymbolKind kind =
      data.symbols.empty() ? SymbolKind::Unknown : StringToKind(data.symbols.front().kind);
  IdSet seen;
  auto merge_name = [&](StringId id, std::string_view text) {
    if (seen.Insert(id)) data.related.emplace_back(text);
  };
  std::vector<Reached> reached;
  auto pass = [&](int32_t depth) {
    for (const bool reverse : {false, true}) {
      reached.clear();
      Walk(store, start, depth, kSemanticRelations, reverse, reached);
      Report(reached, store, pool, data.related_symbols, merge_name);
    }
  };
  pass(1);
  int32_t passes = 1;
  if (data.related_symbols.size() == 1) {
    pass(2);
    passes = 2;
  }
  std::erase_if(data.related_symbols, [&config](const RelatedSymbol& r) {
    const int64_t span = int64_t{r.end_line} - r.start_line;
    if (span < 1) return false;
    if (span > config.goldilocks_max) return true;
    return r.relation == RelationKind::CalledBy && span < config.goldilocks_min;
  });
  result.density = DensityEvaluator::Evaluate(kind, data.related_symbols, config);
  result.density.expansions_used = passes;
  return result;
}

}  // namespace qel
