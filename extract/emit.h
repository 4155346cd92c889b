// The emission rules every language handler shares: node text, signature text,
// standard and include emission, push children, line numbers, and bounded scans.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "core/types.h"
#include "extract/baker.h"

namespace qel::emit {

// Space, tab, line feed, carriage return: every language's trim set starts with these.
inline constexpr std::string_view kBaseTrim = " \t\n\r";

// Source bytes of a present node; empty for a missing node or a range outside source.
std::string_view NodeText(TSNode node, std::string_view source);

inline bool Is(TSNode node, std::string_view type) {
  return !ts_node_is_null(node) && type == ts_node_type(node);
}
// As Is, for named nodes only: keeps keyword tokens that share a kind name out.
inline bool IsNamed(TSNode node, std::string_view type) {
  return Is(node, type) && ts_node_is_named(node);
}
// The grammar's id of a field name, 0 when it has none. Remembered per thread, since the
// grammar's own lookup compares the name with every field name it has.
TSFieldId FieldId(const TSLanguage* language, std::string_view field);
inline TSNode Field(TSNode node, std::string_view field) {
  if (ts_node_is_null(node)) return node;
  return ts_node_child_by_field_id(node, FieldId(ts_node_language(node), field));
}
inline std::string_view FieldText(TSNode node, std::string_view field, std::string_view source) {
  return NodeText(Field(node, field), source);
}

// Bytes from decl's start up to body's start with trailing trim characters removed;
// empty when body is missing or does not start after decl inside source.
std::string_view SignatureText(TSNode decl, TSNode body, std::string_view source,
                               std::string_view trim);

// text less its trailing characters that belong to trim.
std::string_view TrimEnd(std::string_view text, std::string_view trim);

inline int32_t StartLine(TSNode node) {
  return static_cast<int32_t>(ts_node_start_point(node).row + 1);
}
inline int32_t EndLine(TSNode node) {
  return static_cast<int32_t>(ts_node_end_point(node).row + 1);
}

// One entry per child (named and anonymous), last child first, so siblings
// come off the stack in source order. A missing node pushes nothing.
void PushChildren(TSNode node, StringId parent_id, std::vector<StackEntry>& stack);
// As PushChildren, less the child skip.
void PushChildrenExcept(TSNode node, TSNode skip, StringId parent_id,
                        std::vector<StackEntry>& stack);
inline void PushNode(TSNode node, StringId parent_id, std::vector<StackEntry>& stack) {
  if (!ts_node_is_null(node)) stack.push_back(StackEntry{node, parent_id});
}

// Tree cursors kept per thread and lent out last in, first out, so that walks and
// scans move one onto their node instead of allocating a cursor each time.
// LendThreadCursor sets the next free cursor on node; ReturnThreadCursors(n) takes back
// every cursor lent since ThreadCursorsLent() was n.
TSTreeCursor* LendThreadCursor(TSNode node);
size_t ThreadCursorsLent();
void ReturnThreadCursors(size_t lent);

// Calls visit(args...); a visitor that returns bool asks to go on by returning true.
template <typename Visit, typename... Args>
bool VisitGoesOn(Visit& visit, Args... args) {
  if constexpr (std::is_same_v<std::invoke_result_t<Visit&, Args...>, bool>) {
    return visit(args...);
  } else {
    visit(args...);
    return true;
  }
}

// One of the thread's cursors, lent on first use and returned with its scope; after
// the first node, On moves it onto the next.
class LentCursor {
 public:
  LentCursor() = default;
  ~LentCursor() {
    if (cursor_ != nullptr) ReturnThreadCursors(lent_before_);
  }
  LentCursor(const LentCursor&) = delete;
  LentCursor& operator=(const LentCursor&) = delete;

  TSTreeCursor* On(TSNode node) {
    if (cursor_ == nullptr) {
      lent_before_ = ThreadCursorsLent();
      cursor_ = LendThreadCursor(node);
    } else {
      ts_tree_cursor_reset(cursor_, node);
    }
    return cursor_;
  }

 private:
  size_t lent_before_ = 0;
  TSTreeCursor* cursor_ = nullptr;
};

// Nodes with fewer children are read by index: ts_node_child(i) steps from the first
// child each time, yet over a short run that costs less than a cursor's moves.
inline constexpr uint32_t kIndexedChildren = 8;

// Calls visit(child) for the first count children of node (count at most
// ts_node_child_count), in source order; cursor serves the wide nodes. A visitor
// returning bool ends the loop by returning false.
template <typename Visit>
void ForEachChildOf(TSNode node, uint32_t count, LentCursor& cursor, Visit&& visit) {
  if (count < kIndexedChildren) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!VisitGoesOn(visit, ts_node_child(node, i))) return;
    }
    return;
  }
  TSTreeCursor* at = cursor.On(node);
  if (!ts_tree_cursor_goto_first_child(at)) return;
  uint32_t i = 0;
  do {
    if (!VisitGoesOn(visit, ts_tree_cursor_current_node(at))) return;
  } while (++i < count && ts_tree_cursor_goto_next_sibling(at));
}

// Calls visit(child, index) for the children with index below cap, in order;
// a visitor returning bool ends the loop by returning false.
template <typename Visit>
void ForEachChild(TSNode node, uint32_t cap, Visit&& visit) {
  if (ts_node_is_null(node)) return;
  const uint32_t n = std::min(ts_node_child_count(node), cap);
  if (n == 0) return;
  LentCursor cursor;
  uint32_t i = 0;
  ForEachChildOf(node, n, cursor, [&](TSNode child) { return VisitGoesOn(visit, child, i++); });
}

// As ForEachChild over the named children only; cap and index count named children.
template <typename Visit>
void ForEachNamedChild(TSNode node, uint32_t cap, Visit&& visit) {
  uint32_t named = 0;
  ForEachChild(node, UINT32_MAX, [&](TSNode child, uint32_t) {
    if (!ts_node_is_named(child)) return true;
    if (named >= cap) return false;
    return VisitGoesOn(visit, child, named++);
  });
}

// The first of the first cap named children for which match(child) holds; null when none.
template <typename Match>
TSNode FindNamedChild(TSNode node, uint32_t cap, Match&& match) {
  TSNode found{};
  ForEachNamedChild(node, cap, [&](TSNode child, uint32_t) {
    if (!match(child)) return true;
    found = child;
    return false;
  });
  return found;
}

// Calls visit(child, index) for the children with index below cap, last first;
// a visitor returning bool ends the loop by returning false.
template <typename Visit>
void ForEachChildReverse(TSNode node, uint32_t cap, Visit&& visit) {
  if (ts_node_is_null(node)) return;
  const uint32_t n = std::min(ts_node_child_count(node), cap);
  for (uint32_t i = n; i-- > 0;) {
    if (!VisitGoesOn(visit, ts_node_child(node, i), i)) break;
  }
}

// Which nodes of a scan reach its visitor. kBranches serves visitors that find
// nothing in a leaf: the children of a node whose children are all leaves are then
// counted against the cap without being read one by one.
enum class ScanLeaves : uint8_t { kVisit, kBranches };
// Which children a bounded scan puts on its stack.
enum class ScanChildren : uint8_t { kNamed, kAll };
// A visitor may also answer with a step: skip the children, descend, descend into
// the first child alone (of the kind the scan puts on its stack), or end the scan.
enum class ScanStep : uint8_t { kSkip, kDescend, kFirstChild, kStop };

// The thread's scan stack: every scan uses the run above the length it found, so
// nested scans share one buffer and no scan allocates once the buffer has grown.
std::vector<TSNode>& ThreadScanStack();

// Bounded pre-order scan: takes at most max_nodes nodes from its own stack.
// visit(node) returns true (or kDescend) to have the node's children scanned too,
// named children only unless children is kAll; kStop ends the scan at once.
template <typename Visit>
void Scan(TSNode root, uint32_t max_nodes, ScanChildren children,
          Visit&& visit, ScanLeaves leaves = ScanLeaves::kVisit) {
  if (ts_node_is_null(root)) return;
  std::vector<TSNode>& pending = ThreadScanStack();
  const size_t base = pending.size();
  // The run above base is this scan's, whatever ends it.
  struct Restore {
    std::vector<TSNode>& stack;
    size_t size;
    ~Restore() { stack.resize(size); }
  } restore{pending, base};
  pending.push_back(root);
  // One cursor for the whole scan, moved onto each wide node it descends into.
  LentCursor cursor;
  const bool all = children == ScanChildren::kAll;
  uint64_t taken = 0;
  while (pending.size() > base && taken < max_nodes) {
    const TSNode node = pending.back();
    pending.pop_back();
    ++taken;
    ScanStep step;
    if constexpr (std::is_same_v<decltype(visit(node)), ScanStep>) {
      step = visit(node);
    } else {
      step = visit(node) ? ScanStep::kDescend : ScanStep::kSkip;
    }
    if (step == ScanStep::kStop) return;
    if (step == ScanStep::kSkip) continue;
    if (step == ScanStep::kFirstChild) {
      const TSNode first = all ? ts_node_child(node, 0) : ts_node_named_child(node, 0);
      if (!ts_node_is_null(first)) pending.push_back(first);
      continue;
    }
    const uint32_t child_count = ts_node_child_count(node);
    if (child_count == 0 || (!all && ts_node_named_child_count(node) == 0)) continue;
    // A node counts itself among its descendants, so this holds when no child has
    // children: they would come next in pre-order, each a leaf.
    if (leaves == ScanLeaves::kBranches && ts_node_descendant_count(node) == child_count + 1) {
      taken += all ? child_count : ts_node_named_child_count(node);
      continue;
    }
    const size_t mark = pending.size();
    ForEachChildOf(node, child_count, cursor, [&](TSNode child) {
      if (all || ts_node_is_named(child)) pending.push_back(child);
    });
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
  }
}

template <typename Visit>
void ScanNamed(TSNode root, uint32_t max_nodes, Visit&& visit) {
  Scan(root, max_nodes, ScanChildren::kNamed, std::forward<Visit>(visit));
}

// Is(node, type) for every node of a scan: a kind's name depends on its symbol alone,
// so each symbol's name is compared once.
class KindTest {
 public:
  explicit KindTest(std::string_view type) : type_(type) {}
  bool operator()(TSNode node) {
    if (ts_node_is_null(node)) return false;
    const TSSymbol symbol = ts_node_symbol(node);
    if (symbol >= known_.size()) return Is(node, type_);
    if (known_[symbol] == kUnknown) known_[symbol] = Is(node, type_) ? kYes : kNo;
    return known_[symbol] == kYes;
  }

 private:
  enum : uint8_t { kUnknown, kNo, kYes };
  std::string_view type_;
  std::array<uint8_t, 512> known_{};
};

// Callee texts of the call_type nodes met by a bounded pre-order scan over every
// child of body (body is the first of max_nodes), in source order, duplicates kept.
// callee(call) gives the call's callee text, empty for none, as it must be for a call
// without children: leaves are counted, never handed to callee.
template <typename Callee>
std::vector<std::string_view> CollectCalls(TSNode body, uint32_t max_nodes,
                                           std::string_view call_type, Callee&& callee) {
  std::vector<std::string_view> calls;
  KindTest is_call(call_type);
  // A call without children has no callee, so leaves are only counted.
  Scan(
      body, max_nodes, ScanChildren::kAll,
      [&](TSNode node) {
        if (!is_call(node)) return true;
        const std::string_view name = callee(node);
        if (!name.empty()) calls.push_back(name);
        return true;
      },
      ScanLeaves::kBranches);
  return calls;
}

// Ascending unsigned-byte order without duplicates.
void SortUnique(std::vector<std::string_view>& texts);

// What a handler needs to append records for one file.
struct Emitter {
  Emitter(const char* source_data, uint64_t source_length, StringId file, StringPool& string_pool,
          BakeResult& result)
      : source(source_data, source_length), file_id(file), pool(string_pool), out(result) {}

  std::string_view Text(TSNode node) const { return NodeText(node, source); }
  std::string_view FieldText(TSNode node, std::string_view field) const {
    return NodeText(Field(node, field), source);
  }
  StringId Signature(TSNode decl, TSNode body, std::string_view trim = kBaseTrim) {
    return pool.Intern(SignatureText(decl, body, source, trim));
  }

  // Standard emission: symbol, DefinedIn, and MemberOf when member_of and parent != 0.
  // Returns the interned name, 0 (and appends nothing) when the name is empty.
  StringId Declare(std::string_view name, SymbolKind kind, TSNode lines, StringId signature,
                   StringId parent, bool member_of = true);
  // Symbol with explicit lines, otherwise as Declare.
  StringId DeclareLines(std::string_view name, SymbolKind kind, int32_t start, int32_t end,
                        StringId signature, StringId parent, bool member_of = true);
  // Include emission: Include symbol and one Includes edge from the file.
  StringId Include(std::string_view text, TSNode lines);

  void Edge(StringId from, StringId to, RelationKind relation) {
    out.edges.push_back(BakedEdge{from, to, file_id, relation});
  }
  // Edge to an interned target text; an empty target appends nothing.
  void Edge(StringId from, std::string_view target, RelationKind relation) {
    if (!target.empty()) Edge(from, pool.Intern(target), relation);
  }
  void Edges(StringId from, const std::vector<std::string_view>& targets, RelationKind relation) {
    for (std::string_view t : targets) Edge(from, t, relation);
  }

  std::string_view source;
  StringId file_id;
  StringPool& pool;
  BakeResult& out;
};

}  // namespace qel::emit
