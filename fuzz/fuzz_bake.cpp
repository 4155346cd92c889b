// Parses arbitrary bytes as the bake workers do and bakes them with one grammar and its
// handler table (QEL_FUZZ_GRAMMAR picks both). The source is copied into a buffer of exactly its size so that any handler
// read outside the text is an ASan report, and every id the bake hands back must be a
// string the worker pool issued.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "engine/bake_orchestrator.h"
#include "extract/baker.h"
#include "extract/handlers/registry.h"

namespace {

using RegisterFn = void (*)(qel::HandlerSet&, TSLanguage*);

struct Grammar {
  const TSLanguage* (*language)();
  RegisterFn fill;
};

constexpr Grammar kGrammars[] = {
    {tree_sitter_c, qel::handlers::RegisterCommonHandlers},
    {tree_sitter_cpp, qel::handlers::RegisterCppHandlers},
    {tree_sitter_c_sharp, qel::handlers::RegisterCSharpHandlers},
    {tree_sitter_go, qel::handlers::RegisterGoHandlers},
    {tree_sitter_java, qel::handlers::RegisterJavaHandlers},
    {tree_sitter_javascript, qel::handlers::RegisterJsHandlers},
    {tree_sitter_python, qel::handlers::RegisterPythonHandlers},
    {tree_sitter_rust, qel::handlers::RegisterRustHandlers},
    {tree_sitter_typescript, qel::handlers::RegisterTsHandlers},
    {tree_sitter_tsx, qel::handlers::RegisterTsxHandlers},
};
static_assert(QEL_FUZZ_GRAMMAR >= 0 && QEL_FUZZ_GRAMMAR < 10);
constexpr Grammar kGrammar = kGrammars[QEL_FUZZ_GRAMMAR];
constexpr std::string_view kPath = "fuzz/input.src";

void Check(bool holds) {
  if (!holds) std::abort();
}

// A valid id is 0 or the offset just past a NUL inside the arena.
bool IsIssued(const qel::StringPool& pool, qel::StringId id) {
  return id == 0 || (id < pool.ArenaLength() && pool.arena[id - 1] == '\0');
}

void CheckResult(const qel::BakeResult& result, const qel::StringPool& pool,
                 std::string_view source) {
  Check(!result.symbols.empty());
  const qel::BakedSymbol& file = result.symbols.front();
  const qel::StringId file_id = pool.Find(kPath);
  Check(file.kind == qel::SymbolKind::File && file.name_id == file_id &&
        file.file_id == file_id && file.start_line == 0 && file.end_line == 0);
  int64_t rows = 1;
  for (char c : source) rows += c == '\n';
  for (size_t i = 1; i < result.symbols.size(); ++i) {
    const qel::BakedSymbol& s = result.symbols[i];
    Check(s.file_id == file_id && s.kind <= qel::SymbolKind::Unknown &&
          s.kind != qel::SymbolKind::File);
    Check(s.name_id != 0 && IsIssued(pool, s.name_id) && IsIssued(pool, s.signature_id) &&
          IsIssued(pool, s.parent_id));
    Check(s.start_line >= 1 && s.start_line <= rows && s.end_line >= 1 && s.end_line <= rows);
  }
  for (const qel::BakedEdge& e : result.edges) {
    const auto relation = static_cast<int32_t>(e.relation);
    // Handlers emit forward relations only.
    Check(relation >= 0 && relation <= 12 && relation % 2 == 0);
    Check(e.file_id == file_id && IsIssued(pool, e.from_id) && IsIssued(pool, e.to_id));
  }
}

struct Fixture {
  Fixture() : set(std::make_unique<qel::HandlerSet>()) {
    kGrammar.fill(*set, const_cast<TSLanguage*>(kGrammar.language()));
    baker.handler_set = set.get();
  }
  std::unique_ptr<qel::HandlerSet> set;
  qel::SymbolBaker baker;
};

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::unique_ptr<char[]> buffer(new char[size]);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  const std::string_view source(buffer.get(), size);

  // A parser per input, as a bake worker has one per range: a parser kept across inputs
  // holds on to its buffers, and each input would then look like a leak to check.
  const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ts_parser_set_language(parser.get(), kGrammar.language());
  const std::unique_ptr<TSTree, TreeDeleter> tree(
      qel::BakeOrchestrator::ParseSource(parser.get(), source));
  if (!tree) return 0;
  qel::StringPool pool;
  const qel::BakeResult result =
      fixture.baker.BakeFile(ts_tree_root_node(tree.get()), source, kPath, pool);
  CheckResult(result, pool, source);
  return 0;
}
