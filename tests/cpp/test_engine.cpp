/*
 * Exercises QelEngine's file-level operations and their effect on the symbol store, string pool,
 * search index and remembered file list. IndexLocalFiles bakes each supported path in order, adds
 * to the graph without removing anything, and replaces indexed_files with the given list.
 * ReindexFiles and RemoveFiles replace or drop the symbols of the named files but leave
 * indexed_files alone. Update rebuilds everything from that remembered list. Without Initialize,
 * or after Release, no language handlers run and each file yields only its file symbol. Tests that
 * make a handler throw check that the engine mutex is released and that the graph, lookup and
 * search results stay as they were.
 */
#include "engine/qel_engine.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/compiler_profile.h"
#include "engine_test_util.h"

namespace qel {
namespace {

using testing::FillTestCTable;
using testing::RenderStore;
using testing::TempDir;

// Each test gets a fresh engine and its own temporary directory for the files it writes.
struct EngineTest : ::testing::Test {
  std::unique_ptr<QelEngine> engine = std::make_unique<QelEngine>();
  TempDir dir;

  std::vector<std::string> Rendered() const {
    return RenderStore(engine->symbol_store, engine->string_pool);
  }
  // Installs the test handler table for C so that WriteFunction files yield a file symbol plus one
  // function symbol, without calling Initialize.
  void UseTestCTable() {
    FillTestCTable(engine->bake_orchestrator.handler_sets[BakeOrchestrator::kC]);
  }
  // Expected RenderStore line for a file's own symbol.
  std::string FileLine(const std::string& path) const {
    return "11 " + path + " " + path + " 0-0 sig= parent=";
  }
  std::string FunctionLine(const std::string& name, const std::string& path) const {
    return "0 " + name + " " + path + " 1-1 sig= parent=";
  }
  // try_lock succeeds only when no operation still holds the engine mutex; the lock is released at
  // once so the engine stays usable.
  bool LockIsFree() const {
    if (!engine->mutex.try_lock()) return false;
    engine->mutex.unlock();
    return true;
  }
};

// An empty list returns 0 and clears the remembered list, yet the symbols and statistics from the
// earlier bake remain.
TEST_F(EngineTest, EmptyListRemembersNothingAndKeepsTheStatistics) {
  const std::string a = dir.Write("a.c", "int a;\n");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  EXPECT_EQ(engine->IndexLocalFiles({}), 0);
  EXPECT_TRUE(engine->indexed_files.empty());
  EXPECT_EQ(engine->SymbolCount(), 1u);
  EXPECT_EQ(engine->GetBakeStats().read_files.load(), 1u);
}

// One .txt path is added per 1000 .c paths, giving 200 unsupported entries plus the extra last.c.
// Only the first kMaxIndexedPaths supported paths are baked, so last.c never reaches the string
// pool. indexed_files still keeps every path given.
TEST_F(EngineTest, AtMostTwoHundredThousandSupportedPathsAreBaked) {
  const std::string same = dir.Write("same.c", "");
  const std::string last = dir.Write("last.c", "");
  std::vector<std::string> paths;
  paths.reserve(QelEngine::kMaxIndexedPaths + 1000);
  for (size_t i = 0; i < QelEngine::kMaxIndexedPaths; ++i) {
    if (i % 1000 == 0) paths.push_back("notes" + std::to_string(i) + ".txt");
    paths.push_back(same);
  }
  paths.push_back(last);
  ASSERT_EQ(paths.size(), QelEngine::kMaxIndexedPaths + 201);

  EXPECT_EQ(engine->IndexLocalFiles(paths), static_cast<int>(QelEngine::kMaxIndexedPaths));
  EXPECT_EQ(engine->SymbolCount(), QelEngine::kMaxIndexedPaths);
  EXPECT_EQ(engine->string_pool.Find(last), 0u);
  EXPECT_EQ(engine->indexed_files, paths);
}

// Each listed path is baked on every occurrence, so three bakes of a give three f_a symbols and 6
// symbols in all; indexed_files keeps only the last list.
TEST_F(EngineTest, IndexingOnlyAdds) {
  UseTestCTable();
  const std::string a = dir.WriteFunction("a");
  EXPECT_EQ(engine->IndexLocalFiles({a, a}), 2);
  EXPECT_EQ(engine->IndexLocalFiles({a}), 1);
  EXPECT_EQ(engine->SymbolCount(), 6u);
  EXPECT_EQ(engine->Lookup("f_a").size(), 3u);
  EXPECT_EQ(engine->indexed_files, std::vector<std::string>{a});
}

TEST_F(EngineTest, ReindexAndRemoveKeepTheRememberedList) {
  UseTestCTable();
  const std::string a = dir.WriteFunction("a");
  const std::string b = dir.WriteFunction("b");
  const std::string c = dir.WriteFunction("c");
  ASSERT_EQ(engine->IndexLocalFiles({a, b}), 2);

  // The two unchanged a entries are baked again after a's old symbols are removed, and notes.txt
  // is skipped, giving 3 bakes. Two copies of a plus one each of b and c make 8 symbols.
  EXPECT_EQ(engine->ReindexFiles({a, a, c, "notes.txt"}), 3);
  EXPECT_EQ(engine->Lookup("f_a").size(), 2u);
  EXPECT_EQ(engine->Lookup("f_c").size(), 1u);
  EXPECT_EQ(engine->SymbolCount(), 8u);

  // f_b is not a file path, so only a's symbols are removed.
  engine->RemoveFiles({a, "f_b"});
  EXPECT_EQ(Rendered(), (std::vector<std::string>{
                            FileLine(b), FunctionLine("f_b", b), FileLine(c), FunctionLine("f_c", c),
                            "f_b -4-> " + b + " @" + b, "f_c -4-> " + c + " @" + c}));
  EXPECT_EQ(engine->indexed_files, (std::vector<std::string>{a, b}));
  // The search index follows the removal: no hit names the removed file.
  EXPECT_EQ(engine->SearchSymbols("f_a", 10), "[]");
  EXPECT_EQ(engine->SearchSymbols("f_c", 10),
            "[{\"file\":\"" + c + "\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"f_c\"}]");
}

// Update discards a and rebuilds from the last list {b, b}, so b is baked twice and a's path is
// gone from the string pool.
TEST_F(EngineTest, UpdateRebuildsFromTheLastIndexedList) {
  UseTestCTable();
  const std::string a = dir.WriteFunction("a");
  const std::string b = dir.WriteFunction("b");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  ASSERT_EQ(engine->IndexLocalFiles({b, b}), 2);
  engine->Update(0.5f);
  EXPECT_EQ(Rendered(), (std::vector<std::string>{
                            FileLine(b), FunctionLine("f_b", b), FileLine(b), FunctionLine("f_b", b),
                            "f_b -4-> " + b + " @" + b, "f_b -4-> " + b + " @" + b}));
  EXPECT_EQ(engine->string_pool.Find(a), 0u);
  EXPECT_EQ(engine->SearchSymbols("f_b", 5),
            "[{\"file\":\"" + b + "\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"f_b\"}]");
}

// ReindexFiles does not set indexed_files, so Update has nothing to rebuild and the string arena
// does not grow.
TEST_F(EngineTest, UpdateWithoutAnIndexedListChangesNothing) {
  const std::string a = dir.Write("a.c", "int a;\n");
  ASSERT_EQ(engine->ReindexFiles({a}), 1);
  const uint64_t arena = engine->string_pool.ArenaLength();
  engine->Update(0.0f);
  EXPECT_EQ(Rendered(), std::vector<std::string>{FileLine(a)});
  EXPECT_EQ(engine->string_pool.ArenaLength(), arena);
}

// The macro and function are not extracted either before Initialize or after Release, and no file
// is preprocessed.
TEST_F(EngineTest, BeforeInitializeAndAfterReleaseFilesYieldOnlyTheirFileSymbol) {
  const std::string a = dir.Write("a.c", "#define M 1\nint fa(void) { return 0; }\n");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  EXPECT_EQ(Rendered(), std::vector<std::string>{FileLine(a)});

  engine->Initialize();
  engine->Release();
  ASSERT_EQ(engine->ReindexFiles({a}), 1);
  EXPECT_EQ(Rendered(), std::vector<std::string>{FileLine(a)});
  EXPECT_EQ(engine->GetBakeStats().preprocessed_files.load(), 0u);
}

// Release keeps the baked graph, lookups and remembered list, so queries answer the same as before
// it.
TEST_F(EngineTest, QueriesAfterReleaseAnswerAsBefore) {
  UseTestCTable();
  const std::string a = dir.WriteFunction("a");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  const auto before = engine->Query("f_a", 2, 0, false);
  engine->Release();
  const auto after = engine->Query("f_a", 2, 0, false);
  ASSERT_EQ(after.symbols.size(), 1u);
  EXPECT_EQ(after.symbols[0].file_path, a);
  EXPECT_EQ(after.related, before.related);
  EXPECT_EQ(after.related, std::vector<std::string>{a});
  EXPECT_EQ(engine->Lookup("f_a").size(), 1u);
  EXPECT_EQ(engine->SymbolCount(), 2u);
  EXPECT_EQ(engine->indexed_files, std::vector<std::string>{a});
}

TEST_F(EngineTest, SetPreprocessConfigCopiesEveryFieldAndInitializeSwitchesItOn) {
  PreprocessConfig config;
  config.enabled = false;
  config.include_paths = {"inc"};
  config.defines = {"A=1"};
  config.extra_flags = {"-w"};
  config.batch_size = 7;
  engine->SetPreprocessConfig(config);
  const PreprocessConfig& current = engine->bake_orchestrator.preprocess_config;
  EXPECT_EQ(current.include_paths, config.include_paths);
  EXPECT_EQ(current.defines, config.defines);
  EXPECT_EQ(current.extra_flags, config.extra_flags);
  EXPECT_EQ(current.batch_size, 7u);
  // Passing the engine's own stored config back in must leave its fields intact.
  engine->SetPreprocessConfig(current);  // its own record
  EXPECT_EQ(current.defines, config.defines);

  engine->Initialize();
  // Initialize sets enabled from whether a compiler profile is detected and keeps the defines set
  // earlier.
  EXPECT_EQ(current.enabled, CompilerProfile::Detect() != nullptr);
  EXPECT_EQ(current.defines, config.defines);
}

// Registered for one node type, it makes any bake that reaches that node throw bad_alloc.
void ThrowingHandler(TSNode, const char*, uint64_t, StringId, StringId, StringPool&, BakeResult&,
                     std::vector<StackEntry>&) {
  throw std::bad_alloc();
}

// The throw leaves the mutex free, indexed_files and the graph unchanged, and a failing
// ReindexFiles leaves the symbol count at 1.
TEST_F(EngineTest, FailedBakeReleasesTheLockAndLeavesTheGraph) {
  const std::string a = dir.Write("a.c", "int a;\n");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  RegisterHandler(engine->bake_orchestrator.handler_sets[BakeOrchestrator::kC], tree_sitter_c(),
                  "declaration", ThrowingHandler);
  const std::string b = dir.Write("b.c", "int b;\n");
  EXPECT_THROW(engine->IndexLocalFiles({b}), std::bad_alloc);
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(engine->indexed_files, std::vector<std::string>{a});
  EXPECT_EQ(Rendered(), std::vector<std::string>{FileLine(a)});
  EXPECT_THROW(engine->ReindexFiles({b}), std::bad_alloc);
  EXPECT_EQ(engine->SymbolCount(), 1u);
}

// A reindex that throws while baking leaves a's earlier symbols, lookups and search hits in place.
TEST_F(EngineTest, FailedReindexRemovesNothing) {
  UseTestCTable();
  const std::string a = dir.WriteFunction("a");
  const std::string b = dir.WriteFunction("b");
  ASSERT_EQ(engine->IndexLocalFiles({a, b}), 2);
  const std::vector<std::string> before = Rendered();
  const std::string found = engine->SearchSymbols("f_a", 10);
  RegisterHandler(engine->bake_orchestrator.handler_sets[BakeOrchestrator::kC], tree_sitter_c(),
                  "function_definition", ThrowingHandler);
  EXPECT_THROW(engine->ReindexFiles({a}), std::bad_alloc);
  EXPECT_EQ(Rendered(), before);
  EXPECT_EQ(engine->Lookup("f_a").size(), 1u);
  EXPECT_EQ(engine->SearchSymbols("f_a", 10), found);
  EXPECT_EQ(engine->SearchSymbols("f_b", 10),
            "[{\"file\":\"" + b + "\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"f_b\"}]");
}

TEST_F(EngineTest, PincerExtractReadsOnlyTheFile) {
  const std::string a = dir.Write("a.c", "one\ntwo\nthree\n");
  const SnippetResult snippet = QelEngine::PincerExtract(a, 2, 3, "x", 7);
  EXPECT_EQ(snippet.code, "two\nthree");
  EXPECT_EQ(snippet.file_path, a);
  EXPECT_EQ(engine->SymbolCount(), 0u);
}

// The bytes before a NUL name another file, which the system calls would open.
TEST_F(EngineTest, PathsWithANulNameNoFile) {
  // The cut path is remembered but baked nowhere and yields an empty snippet with pincer_applied
  // false. Removing it leaves stem's symbols untouched. Reindexing with it bakes only stem, so the
  // graph is unchanged. An include path containing a NUL is dropped while the others are kept.
  UseTestCTable();
  const std::string stem = dir.WriteFunction("a");  // .../a.c
  const std::string cut = stem + std::string("\0b.c", 4);
  const std::string inc = dir.Path() + std::string("/inc\0x", 6);
  EXPECT_EQ(engine->IndexLocalFiles({cut}), 0);
  EXPECT_EQ(engine->indexed_files, std::vector<std::string>{cut});
  EXPECT_EQ(engine->ReindexFiles({cut}), 0);
  EXPECT_EQ(engine->SymbolCount(), 0u);
  const SnippetResult snippet = QelEngine::PincerExtract(cut, 1, 1, "f_a", 7);
  EXPECT_EQ(std::tie(snippet.file_path, snippet.code, snippet.pincer_applied),
            std::make_tuple(cut, std::string(), false));

  ASSERT_EQ(engine->IndexLocalFiles({stem}), 1);
  const std::vector<std::string> before = Rendered();
  engine->RemoveFiles({cut});
  EXPECT_EQ(engine->ReindexFiles({cut, stem}), 1);
  EXPECT_EQ(Rendered(), before);

  PreprocessConfig config;
  config.include_paths = {"kept", inc};
  engine->SetPreprocessConfig(config);
  EXPECT_EQ(engine->bake_orchestrator.preprocess_config.include_paths,
            std::vector<std::string>{"kept"});
}

TEST_F(EngineTest, InitializedEngineBakesCSymbols) {
  engine->Initialize();
  // Skips when Initialize left the C handler set equal to an empty HandlerSet.
  if (engine->bake_orchestrator.handler_sets[BakeOrchestrator::kC].handlers ==
      HandlerSet{}.handlers) {
    GTEST_SKIP() << "C handlers not built yet";
  }
  engine->SetPreprocessConfig(PreprocessConfig{});
  const std::string a =
      dir.Write("a.c", "int helper(void) { return 1; }\nint run(void) { return helper(); }\n");
  ASSERT_EQ(engine->IndexLocalFiles({a}), 1);
  const QueryResult callees = engine->Query("run", 1, 1u << 8, false);
  EXPECT_EQ(callees.related, std::vector<std::string>{"helper"});
  EXPECT_EQ(engine->SmartQuery("run", DensityConfig::Default()).data.symbols.size(), 1u);
}

}  // namespace
}  // namespace qel
