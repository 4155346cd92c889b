/*
 * SymbolBaker walks one syntax tree depth-first on a thread-local explicit stack. Each popped node
 * goes to the handler registered for its kind, or, if there is none, its children are pushed.
 * Handlers append symbols and edges to the BakeResult and may push more entries themselves.
 * BakeSystem copies baked records into a SymbolStore, and RegisterHandler fills the table the walk
 * reads.
 */
#include "extract/baker.h"

#include "core/symbol_store.h"
#include "extract/emit.h"

namespace qel {

BakeResult SymbolBaker::BakeFile(TSNode root, std::string_view source, std::string_view path,
                                 StringPool& pool) const {
  BakeResult out;
  BakeFileInto(root, source, path, pool, out);
  return out;
}

void SymbolBaker::BakeFileInto(TSNode root, std::string_view source, std::string_view path,
                               StringPool& pool, BakeResult& out) const {
  // The thread's walk stack keeps its room from file to file; a bake that ended in an
  // exception may have left entries behind.
  thread_local std::vector<StackEntry> stack;
  stack.clear();

  const StringId file_id = pool.Intern(path);
  // The file's own record uses the interned path as both its name and its file, with every line
  // and id field zero.
  out.symbols.push_back(BakedSymbol{file_id, file_id, SymbolKind::File, 0, 0, 0, 0});

  emit::PushChildren(root, 0, stack);
  uint64_t taken = 0;
  // When the cap is hit, the entries still on the stack are abandoned; the next call clears them.
  while (!stack.empty() && taken < kMaxEntries) {
    const StackEntry entry = stack.back();
    stack.pop_back();
    ++taken;
    const TSSymbol kind = ts_node_symbol(entry.node);
    NodeHandler handler = nullptr;
    // A kind at or above kSlots never has a handler, so its subtree is still walked through the
    // else branch.
    if (handler_set != nullptr && kind < HandlerSet::kSlots) handler = handler_set->handlers[kind];
    if (handler != nullptr) {
      handler(entry.node, source.data(), source.size(), file_id, entry.parent_id, pool, out,
              stack);
    } else {
      emit::PushChildren(entry.node, entry.parent_id, stack);
    }
  }
}

uint32_t BakeSystem::CreateSymbol(SymbolStore& store, const BakedSymbol& s) {
  return store.AddSymbol(
      CSymbol{s.name_id, s.file_id, s.kind, s.start_line, s.end_line, s.signature_id, s.parent_id});
}

uint32_t BakeSystem::CreateEdge(SymbolStore& store, const BakedEdge& edge) {
  return store.AddEdge(edge);
}

void RegisterHandler(HandlerSet& set, const TSLanguage* language, std::string_view node_type,
                     NodeHandler handler) {
  const TSSymbol id = ts_language_symbol_for_name(
      language, node_type.data(), static_cast<uint32_t>(node_type.size()), true);
  // tree-sitter returns 0 for a name the grammar lacks, so unknown names and ids beyond the table
  // are ignored without error.
  if (id >= 1 && id < HandlerSet::kSlots) set.handlers[id] = handler;
}

}  // namespace qel
