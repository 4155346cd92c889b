#include "core/query_system.h"

#include "core/density.h"

#include <array>
#include <limits>
#include <utility>

namespace qel {

namespace {

constexpr std::array<std::string_view, 13> kKindLabels = {
    "FunctionNode", "ClassNode",     "ClassNode",   "EnumNode",      "VariableNode",
    "MacroNode",    "AliasNode",     "IncludeNode", "NamespaceNode", "ConceptNode",
    "InterfaceNode", "FileNode",     "Unknown",
};

// Open-addressing set of 32-bit ids; grows by doubling, so a walk allocates
// O(log visited) times rather than once per visited name.
class IdSet {
 public:
  IdSet() : slots_(64, kEmpty) {}

  // True when id was not yet present.
  bool Insert(uint32_t id) {
    if (id == kEmpty) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
    } else {
      if ((size_ + 1) * 2 > slots_.size()) Grow();
      if (!Place(slots_, id)) return false;
    }
    ++size_;
    return true;
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

  static size_t Slot(uint32_t id, size_t mask) {
    return (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull >> 32) & mask;
  }
  static bool Place(std::vector<uint32_t>& slots, uint32_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t i = Slot(id, mask);; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == kEmpty) {
        slots[i] = id;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, kEmpty);
    for (uint32_t id : slots_) {
      if (id != kEmpty) Place(bigger, id);
    }
    slots_.swap(bigger);
  }

  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  bool has_empty_key_ = false;
};

struct Pending {
  StringId name_id;
  int32_t depth;
};

std::string Text(const StringPool& pool, StringId id) {
  return id == 0 ? std::string() : std::string(pool.Resolve(id));
}

RelatedSymbol Related(const CSymbol& s, std::string name, RelationKind relation, int32_t depth,
                      const StringPool& pool) {
  return RelatedSymbol{std::move(name),
                       std::string(QuerySystem::KindToString(s.kind)),
                       std::string(pool.Resolve(s.file_id)),
                       s.start_line,
                       s.end_line,
                       Text(pool, s.signature_id),
                       relation,
                       depth};
}

bool Selected(uint32_t filter, RelationKind relation) {
  if (filter == 0) return true;
  const auto value = static_cast<uint32_t>(relation);
  return value < 32 && (filter >> value & 1u) != 0;
}

// Breadth-first walk from start. Each reported neighbour is passed to on_name in
// discovery order; those bearing a symbol also get a RelatedSymbol appended.
template <typename OnName>
void Walk(const SymbolStore& store, const StringPool& pool, StringId start, int32_t bfs_depth,
          uint32_t filter, bool reverse, std::vector<RelatedSymbol>& related_symbols,
          OnName on_name) {
  if (bfs_depth < 1 || store.edges.empty() || start == 0) return;
  IdSet visited;
  visited.Insert(start);
  std::vector<Pending> queue{{start, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const Pending current = queue[head];
    const auto& edge_list =
        reverse ? store.EdgesTo(current.name_id) : store.EdgesFrom(current.name_id);
    for (uint32_t edge_index : edge_list) {
      const BakedEdge& edge = store.GetEdge(edge_index);
      if (!Selected(filter, edge.relation)) continue;
      const StringId neighbour = reverse ? edge.from_id : edge.to_id;
      if (!visited.Insert(neighbour)) continue;
      if (visited.size() > QuerySystem::kMaxVisited) return;
      on_name(neighbour);
      const int32_t depth = current.depth + 1;
      const auto& symbols = store.LookupByNameId(neighbour);
      if (!symbols.empty()) {
        const RelationKind relation = reverse ? InverseRelation(edge.relation) : edge.relation;
        related_symbols.push_back(Related(store.GetSymbol(symbols.front()),
                                          std::string(pool.Resolve(neighbour)), relation, depth,
                                          pool));
      }
      if (depth < bfs_depth) queue.push_back({neighbour, depth});
    }
  }
}

// The Lookup of a name whose id the caller already found.
std::vector<SymbolEntry> EntriesFor(std::string_view name, StringId name_id,
                                    const SymbolStore& store, const StringPool& pool) {
  std::vector<SymbolEntry> entries;
  if (name_id == 0) return entries;
  const auto& indices = store.LookupByNameId(name_id);
  entries.reserve(indices.size());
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
  Walk(store, pool, start, bfs_depth, filter, reverse, result.related_symbols,
       [&](StringId id) { result.related.emplace_back(pool.Resolve(id)); });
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
  auto merge_name = [&](StringId id) {
    if (seen.Insert(id)) data.related.emplace_back(pool.Resolve(id));
  };
  auto pass = [&](int32_t depth) {
    Walk(store, pool, start, depth, kSemanticRelations, false, data.related_symbols, merge_name);
    Walk(store, pool, start, depth, kSemanticRelations, true, data.related_symbols, merge_name);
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
