/*
 * Tools the language handlers share while a file is baked: slicing node text, looking up field ids
 * with a per-thread memo, cutting a declaration's signature, pushing children onto the walk stack
 * in source order, and a per-thread pool of tree cursors. Cursors are lent with LendThreadCursor
 * and handed back by rolling the pool back to a mark taken earlier from ThreadCursorsLent. Emitter
 * interns names in the pool and appends symbols, along with their DefinedIn, MemberOf or Includes
 * edges, to the BakeResult.
 */
#include "extract/emit.h"

#include <array>
#include <deque>

namespace qel::emit {

std::string_view NodeText(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  // An empty or inverted range, or one running past the given source, gives an empty view rather
  // than an out-of-range slice.
  if (start >= end || end > source.size()) return {};
  return source.substr(start, end - start);
}

TSFieldId FieldId(const TSLanguage* language, std::string_view field) {
  // Direct-mapped on the text's address (handlers pass literals); an entry counts only
  // when its language and its name text both match, so a reused buffer cannot alias.
  struct Entry {
    const TSLanguage* language = nullptr;
    std::string_view name;
    TSFieldId id = 0;
  };
  thread_local std::array<Entry, 512> memo{};
  const uintptr_t key = reinterpret_cast<uintptr_t>(field.data()) ^
                        (reinterpret_cast<uintptr_t>(language) >> 4);
  // Folding in higher bits spreads the addresses of nearby literals across the 512 slots.
  Entry& entry = memo[(key ^ (key >> 9)) % memo.size()];
  // Matching on the text as well as the address means a collision or a reused buffer only costs a
  // fresh lookup.
  if (entry.language == language && entry.name == field) return entry.id;
  const TSFieldId id =
      ts_language_field_id_for_name(language, field.data(), static_cast<uint32_t>(field.size()));
  // The grammar's own copy of the name outlives the memo; a name it lacks is not kept.
  if (id != 0) entry = Entry{language, ts_language_field_name_for_id(language, id), id};
  return id;
}

std::string_view SignatureText(TSNode decl, TSNode body, std::string_view source,
                               std::string_view trim) {
  if (ts_node_is_null(body) || ts_node_is_null(decl)) return {};
  const uint32_t s = ts_node_start_byte(decl);
  const uint32_t b = ts_node_start_byte(body);
  // The signature runs from the declaration's start to the body's start. For `int f(int x) {` with
  // trim " ", it is `int f(int x)`.
  if (s >= b || b > source.size()) return {};
  return TrimEnd(source.substr(s, b - s), trim);
}

std::string_view TrimEnd(std::string_view text, std::string_view trim) {
  while (!text.empty() && trim.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

void PushChildrenExcept(TSNode node, TSNode skip, StringId parent_id,
                        std::vector<StackEntry>& stack) {
  if (ts_node_is_null(node)) return;
  const uint32_t count = ts_node_child_count(node);
  if (count == 0) return;
  // Forward, then reverse the run. A null skip has no id, which no child has.
  LentCursor cursor;
  const size_t mark = stack.size();
  ForEachChildOf(node, count, cursor, [&](TSNode child) {
    if (child.id != skip.id) stack.push_back(StackEntry{child, parent_id});
  });
  // Children a, b, c are pushed as a, b, c and then reversed to c, b, a, so a pops first and the
  // walk follows source order.
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
}

void PushChildren(TSNode node, StringId parent_id, std::vector<StackEntry>& stack) {
  PushChildrenExcept(node, TSNode{}, parent_id, stack);
}

namespace {

// The cursors a thread lends; a deque keeps lent cursors in place as it grows.
struct CursorPool {
  // A deque's push_back leaves existing elements where they are, so pointers handed out earlier
  // stay valid.
  std::deque<TSTreeCursor> cursors;
  size_t used = 0;
  ~CursorPool() {
    for (TSTreeCursor& cursor : cursors) ts_tree_cursor_delete(&cursor);
  }
};

CursorPool& ThreadCursors() {
  thread_local CursorPool pool;
  return pool;
}

}  // namespace

TSTreeCursor* LendThreadCursor(TSNode node) {
  CursorPool& pool = ThreadCursors();
  // Cursors past the used mark are reset to the new node and reused; a new one is created only
  // when every cursor is lent.
  if (pool.used == pool.cursors.size()) {
    pool.cursors.push_back(ts_tree_cursor_new(node));
  } else {
    ts_tree_cursor_reset(&pool.cursors[pool.used], node);
  }
  return &pool.cursors[pool.used++];
}

size_t ThreadCursorsLent() { return ThreadCursors().used; }

void ReturnThreadCursors(size_t lent) {
  CursorPool& pool = ThreadCursors();
  // A mark above the current count is ignored. Returned cursors stay allocated for reuse until the
  // thread exits.
  if (lent < pool.used) pool.used = lent;
}

std::vector<TSNode>& ThreadScanStack() {
  thread_local std::vector<TSNode> stack;
  return stack;
}

void SortUnique(std::vector<std::string_view>& texts) {
  // string_view compares with char_traits<char>, which orders as unsigned bytes.
  std::sort(texts.begin(), texts.end());
  // unique removes only adjacent repeats, which is why the sort must come first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

StringId Emitter::DeclareLines(std::string_view name, SymbolKind kind, int32_t start, int32_t end,
                               StringId signature, StringId parent, bool member_of) {
  // An empty name emits nothing and returns 0. A parent of 0 likewise gets no MemberOf edge.
  if (name.empty()) return 0;
  const StringId n = pool.Intern(name);
  out.symbols.push_back(BakedSymbol{n, file_id, kind, start, end, signature, parent});
  Edge(n, file_id, RelationKind::DefinedIn);
  if (member_of && parent != 0) Edge(n, parent, RelationKind::MemberOf);
  return n;
}

StringId Emitter::Declare(std::string_view name, SymbolKind kind, TSNode lines, StringId signature,
                          StringId parent, bool member_of) {
  return DeclareLines(name, kind, StartLine(lines), EndLine(lines), signature, parent, member_of);
}

StringId Emitter::Include(std::string_view text, TSNode lines) {
  if (text.empty()) return 0;
  const StringId t = pool.Intern(text);
  out.symbols.push_back(
      BakedSymbol{t, file_id, SymbolKind::Include, StartLine(lines), EndLine(lines), 0, 0});
  // The edge runs from the file to the included text, the opposite direction of DefinedIn.
  Edge(file_id, t, RelationKind::Includes);
  return t;
}

}  // namespace qel::emit
