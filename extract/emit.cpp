#include "extract/emit.h"

namespace qel::emit {

std::string_view NodeText(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start >= end || end > source.size()) return {};
  return source.substr(start, end - start);
}

std::string_view SignatureText(TSNode decl, TSNode body, std::string_view source,
                               std::string_view trim) {
  if (ts_node_is_null(body) || ts_node_is_null(decl)) return {};
  const uint32_t s = ts_node_start_byte(decl);
  const uint32_t b = ts_node_start_byte(body);
  if (s >= b || b > source.size()) return {};
  return TrimEnd(source.substr(s, b - s), trim);
}

std::string_view TrimEnd(std::string_view text, std::string_view trim) {
  while (!text.empty() && trim.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

void PushChildren(TSNode node, StringId parent_id, std::vector<StackEntry>& stack) {
  if (ts_node_is_null(node) || ts_node_child_count(node) == 0) return;
  // Forward with a cursor (ts_node_child(i) is linear in i), then reverse the run.
  // One cursor per thread: a fresh one would cost an allocation for every node pushed.
  thread_local OwnedCursor thread_cursor;
  TSTreeCursor* cursor = thread_cursor.On(node);
  const size_t mark = stack.size();
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      stack.push_back(StackEntry{ts_tree_cursor_current_node(cursor), parent_id});
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
}

void SortUnique(std::vector<std::string_view>& texts) {
  // string_view compares with char_traits<char>, which orders as unsigned bytes.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

StringId Emitter::DeclareLines(std::string_view name, SymbolKind kind, int32_t start, int32_t end,
                               StringId signature, StringId parent, bool member_of) {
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
  Edge(file_id, t, RelationKind::Includes);
  return t;
}

}  // namespace qel::emit
