// Real files in a private temporary directory, a tiny C handler table that does not
// depend on the C language unit, and a text rendering of a whole store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "core/symbol_store.h"
#include "extract/baker.h"
#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "preprocess_test_util.h"

namespace qel::testing {

// A private directory under the system's temporary directory, removed with the object.
class TempDir : public ScratchDir {
 public:
  TempDir() : ScratchDir("qel_engine_test_") {}

  // A path inside the directory that does not exist.
  std::string Missing(const std::string& name) const { return (path() / name).string(); }
  std::string Path() const { return path().string(); }
  // <stem>.c holding one function named f_<stem> on line 1.
  // The underscore keeps searched names from matching the random directory name.
  std::string WriteFunction(const std::string& stem) const {
    return Write(stem + ".c", "int f_" + stem + "(void) { return 0; }\n");
  }
};

// C table: every function definition becomes a Function named by its declarator's
// identifier, every #define a Macro; each with a DefinedIn edge to the file.
inline void EmitDeclared(std::string_view name, SymbolKind kind, TSNode node, StringId file_id,
                         StringPool& pool, BakeResult& out) {
  if (name.empty()) return;
  const StringId id = pool.Intern(name);
  out.symbols.push_back(
      BakedSymbol{id, file_id, kind, emit::StartLine(node), emit::EndLine(node), 0, 0});
  out.edges.push_back(BakedEdge{id, file_id, file_id, RelationKind::DefinedIn});
}

inline void TestFunctionHandler(TSNode node, const char* source, uint64_t length, StringId file_id,
                                StringId, StringPool& pool, BakeResult& out,
                                std::vector<StackEntry>&) {
  const std::string_view text(source, length);
  const TSNode name = emit::Field(emit::Field(node, "declarator"), "declarator");
  EmitDeclared(emit::NodeText(name, text), SymbolKind::Function, node, file_id, pool, out);
}

inline void TestMacroHandler(TSNode node, const char* source, uint64_t length, StringId file_id,
                             StringId, StringPool& pool, BakeResult& out,
                             std::vector<StackEntry>&) {
  const std::string_view text(source, length);
  EmitDeclared(emit::FieldText(node, "name", text), SymbolKind::Macro, node, file_id, pool, out);
}

inline void FillTestCTable(HandlerSet& set) {
  RegisterHandler(set, tree_sitter_c(), "function_definition", TestFunctionHandler);
  RegisterHandler(set, tree_sitter_c(), "preproc_def", TestMacroHandler);
  RegisterHandler(set, tree_sitter_c(), "preproc_function_def", TestMacroHandler);
}

inline void FillTestCppTable(HandlerSet& set) {
  RegisterHandler(set, tree_sitter_cpp(), "function_definition", TestFunctionHandler);
  RegisterHandler(set, tree_sitter_cpp(), "preproc_def", TestMacroHandler);
  RegisterHandler(set, tree_sitter_cpp(), "preproc_function_def", TestMacroHandler);
}

// One line per symbol ("kind name file start-end") and per edge, in store order.
inline std::vector<std::string> RenderStore(const SymbolStore& store, const StringPool& pool) {
  std::vector<std::string> lines;
  for (const CSymbol& s : store.symbols) {
    lines.push_back(std::to_string(static_cast<int>(s.kind)) + " " +
                    std::string(pool.Resolve(s.name_id)) + " " +
                    std::string(pool.Resolve(s.file_id)) + " " + std::to_string(s.start_line) +
                    "-" + std::to_string(s.end_line) + " sig=" +
                    std::string(pool.Resolve(s.signature_id)) +
                    " parent=" + std::string(pool.Resolve(s.parent_id)));
  }
  for (const BakedEdge& e : store.edges) {
    lines.push_back(std::string(pool.Resolve(e.from_id)) + " -" +
                    std::to_string(static_cast<int>(e.relation)) + "-> " +
                    std::string(pool.Resolve(e.to_id)) + " @" +
                    std::string(pool.Resolve(e.file_id)));
  }
  return lines;
}

}  // namespace qel::testing
