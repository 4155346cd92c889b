/*
 * Tests BakeOrchestrator: its static helpers for take order, worker count, language detection and
 * bounded parsing, and BakeLocalFiles, which reads and parses files on worker threads and merges
 * their records into a SymbolStore and StringPool. Graph bundles one orchestrator with the store
 * and pool it fills, and Table gives the per-language handler set to register before baking. Many
 * cases check that the store, the edges and the pool's arena bytes follow list order alone,
 * whatever the worker count. Others cover failures and rollback, re-baking and removal, Initialize
 * and Release, and preprocessing through a detected compiler, where lines must map back to the
 * source file.
 */
#include "engine/bake_orchestrator.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/string_pool.h"
#include "core/symbol_store.h"
#include "engine/compiler_profile.h"
#include "engine_test_util.h"
#include "fifo_test_util.h"

namespace qel {
namespace {

using testing::FillTestCppTable;
using testing::FillTestCTable;
using testing::RenderStore;
using testing::TempDir;

// The orchestrator holds ten 8 KiB tables; keep it off the stack.
struct Graph {
  std::unique_ptr<BakeOrchestrator> orchestrator = std::make_unique<BakeOrchestrator>();
  // Kept across calls to Bake, so a later bake adds to what an earlier one left.
  SymbolStore store;
  StringPool pool;

  // Four threads unless a case asks otherwise; returns what BakeLocalFiles returns, the count of
  // files baked.
  int Bake(const std::vector<std::string>& paths, unsigned threads = 4) {
    return orchestrator->BakeLocalFiles(paths, store, pool, threads);
  }
  std::vector<std::string> Rendered() const { return RenderStore(store, pool); }
  // With no handlers registered, a baked file gives only its own path record, as the first bake
  // cases show.
  HandlerSet& Table(BakeOrchestrator::Language language) {
    return orchestrator->handler_sets[language];
  }
};

// True when every handler slot of the set is null.
bool TableEmpty(const HandlerSet& set) {
  for (NodeHandler handler : set.handlers) {
    if (handler != nullptr) return false;
  }
  return true;
}

// Here the large files come first by falling size, 400 at index 1 and at 6 before 300 at 4, and
// then the small ones follow in list order: 0, 2, 3, 5, 7.
TEST(BakeOrchestratorOrder, LargeFilesComeFirstThenTheRestInListOrder) {
  struct Case {
    std::vector<uint64_t> sizes;
    unsigned workers;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      // 1/64 of 1,000 bytes on 2 workers: 15 bytes and more are large; ties keep list order.
      {{5, 400, 5, 5, 300, 5, 400, 0}, 2, {1, 6, 4, 0, 2, 3, 5, 7}},
      {{10, 10, 10}, 8, {0, 1, 2}},  // all large, all of one size
      {{}, 4, {}},
      {{0, 0}, 1, {0, 1}},  // nothing to weigh: list order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BakeOrchestrator::TakeOrder(c.sizes, c.workers), c.expected);
  }
}

// Zero threads still gives one worker; otherwise the result is the smaller of threads and paths,
// so 8 threads over 3 paths give 3.
TEST(BakeOrchestratorRanges, WorkerCountIsTheSmallerOfThreadsAndPaths) {
  EXPECT_EQ(BakeOrchestrator::WorkerCount(0, 5), 1u);
  EXPECT_EQ(BakeOrchestrator::WorkerCount(1, 5), 1u);
  EXPECT_EQ(BakeOrchestrator::WorkerCount(8, 1), 1u);
  EXPECT_EQ(BakeOrchestrator::WorkerCount(8, 3), 3u);
  EXPECT_EQ(BakeOrchestrator::WorkerCount(4, 10), 4u);
}

// Extensions match without regard to case, except that .C means C while .H means C++. Only the
// last extension counts, so x.c.orig is not source. A dot in a directory name does not count, and
// a bare .c is a C file.
TEST(BakeOrchestratorDetectLang, ExtensionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Main.CPP", "cpp"},    {"a/b/c.H", "cpp"},        {"x.C", "c"},
      {"x.c", "c"},           {"x.cxx", "cpp"},          {"x.cc", "cpp"},
      {"x.h", "cpp"},         {"x.hpp", "cpp"},          {"x.hxx", "cpp"},
      {"x.py", "python"},     {"x.java", "java"},        {"X.JAVA", "java"},
      {"x.js", "javascript"}, {"x.mjs", "javascript"},   {"x.cjs", "javascript"},
      {"x.jsx", "javascript"}, {"x.ts", "typescript"},   {"x.mts", "typescript"},
      {"x.tsx", "tsx"},       {"x.rs", "rust"},          {"x.go", "go"},
      {"x.cs", "csharp"},     {".c", "c"},               {"archive.tar.gz", ""},
      {"Makefile", ""},       {"dir.d/file", ""},        {"src.d/Makefile", ""},
      {"name.", ""},          {"", ""},                  {"x.javas", ""},
      {"x.c.orig", ""},       {"README.md", ""},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(BakeOrchestrator::DetectLang(path), key) << path;
  }
}

TEST(BakeOrchestratorBake, CountsBakedFilesOnly) {
  TempDir dir;
  Graph g;
  const std::string readable = dir.Write("one.c", "int x;\n");
  const std::string empty = dir.Write("empty.c", "");
  const std::string readme = dir.Write("README.md", "# hi\n");
  std::filesystem::create_directories(dir.Path() + "/folder.c");
  const std::vector<std::string> paths = {readable, dir.Missing("gone.c"), readme, empty,
                                          dir.Path() + "/folder.c"};
  // The readable and the empty .c file are baked. The missing path, the .md file and the directory
  // named folder.c are not counted, and with no compiler set nothing is preprocessed.
  EXPECT_EQ(g.Bake(paths), 2);
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + readable + " " + readable + " 0-0 sig= parent=",
                              "11 " + empty + " " + empty + " 0-0 sig= parent="}));
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 2u);
  EXPECT_EQ(g.orchestrator->bake_stats.preprocessed_files.load(), 0u);
}

// Only regular files are read: a FIFO without a writer would hold the worker, and a
// device such as /dev/zero would be read until the size limit.
TEST(BakeOrchestratorBake, FifoAndDevicesAreSkippedWithoutBlocking) {
  TempDir dir;
  Graph g;
  const std::string readable = dir.Write("one.c", "int x;\n");
  const std::string fifo = dir.Path() + "/pipe.c";
  // Needs a filesystem that can hold FIFOs; otherwise the case is skipped.
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  const std::string device = dir.Path() + "/null.c";
  // A symlink with a .c name that leads to a character device, so only the file type shows it is
  // not a regular file.
  std::filesystem::create_symlink("/dev/null", device);
  // Stays -1 if the bake never returns inside the helper's wait.
  int baked = -1;
  EXPECT_TRUE(testing::FinishesWithoutAWriter(
      fifo, [&] { baked = g.Bake({fifo, device, readable}, 1); }));
  EXPECT_EQ(baked, 1);
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + readable + " " + readable + " 0-0 sig= parent="}));
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 1u);
}

TEST(BakeOrchestratorBake, EmptyListKeepsThePreviousStatistics) {
  TempDir dir;
  Graph g;
  ASSERT_EQ(g.Bake({dir.Write("a.c", "int a;\n")}), 1);
  // An empty list bakes nothing and leaves bake_stats as the previous bake set them.
  EXPECT_EQ(g.Bake({}), 0);
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 1u);
}

TEST(BakeOrchestratorBake, FileOfFourGibibytesIsSkipped) {
  TempDir dir;
  Graph g;
  const std::string huge = dir.Write("huge.c", "");
  const int fd = ::open(huge.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Growing the file to 2^32 bytes makes it sparse, taking no disk space; where that fails the
  // case is skipped.
  const bool sized = ::ftruncate(fd, off_t{1} << 32) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "no sparse 4 GiB file here";
  EXPECT_EQ(g.Bake({huge, dir.Write("small.c", "int s;\n")}), 1);
  // Only small.c's path record is in the store.
  EXPECT_EQ(g.store.symbols.size(), 1u);
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 1u);
}

// 24 bytes that send the JavaScript and TSX grammars' error recovery into a search of
// many millions of steps (found by fuzzing; an unbounded parse ran for over ten minutes).
constexpr std::string_view kRunawayParse = "x^f[x^f[^^^f[xf[^^x^^x);";

// Frees tree-sitter parsers through unique_ptr.
struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
// Frees parse trees through unique_ptr, so Tree can hold ParseSource's result.
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

TEST(BakeOrchestratorParse, RunawayParseGivesNoTreeAndTheParserStartsAfresh) {
  const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  for (const TSLanguage* language : {tree_sitter_tsx(), tree_sitter_javascript()}) {
    ts_parser_set_language(parser.get(), language);
    // A null result is how ParseSource reports a parse cut off by its budget.
    EXPECT_EQ(Tree(BakeOrchestrator::ParseSource(parser.get(), kRunawayParse)), nullptr);
    // Not the rest of the cancelled parse: the next text is read from its own start.
    const Tree tree(BakeOrchestrator::ParseSource(parser.get(), "const a = f(1);\n"));
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree.get());
    EXPECT_FALSE(ts_node_has_error(root));
    // One top-level statement, parsed without error, shows no state was left from the runaway
    // text.
    EXPECT_EQ(ts_node_child_count(root), 1u);
  }
}

TEST(BakeOrchestratorParse, BudgetGrowsWithTheText) {
  std::string source;
  for (int i = 0; i < 20000; ++i) {
    // About 20,000 lines of valid source, so a fixed step budget would cut it short.
    source += "function f" + std::to_string(i) + "(a, b) { return g(a[b], b ^ a); }\n";
  }
  const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ts_parser_set_language(parser.get(), tree_sitter_javascript());
  const Tree tree(BakeOrchestrator::ParseSource(parser.get(), source));
  ASSERT_NE(tree, nullptr);
  // Every function is parsed, so the budget scaled with the text's length.
  EXPECT_EQ(ts_node_named_child_count(ts_tree_root_node(tree.get())), 20000u);
}

TEST(BakeOrchestratorBake, FileWhoseParseRunsAwayIsSkipped) {
  TempDir dir;
  Graph g;
  const std::string runaway = dir.Write("runaway.tsx", std::string(kRunawayParse));
  const std::string plain = dir.Write("plain.tsx", "const a = 1;\n");
  // The runaway file yields no tree and is neither counted nor stored.
  EXPECT_EQ(g.Bake({runaway, plain}, 1), 1);
  EXPECT_EQ(g.Rendered(),
            (std::vector<std::string>{"11 " + plain + " " + plain + " 0-0 sig= parent="}));
}

TEST(BakeOrchestratorBake, StoreOrderFollowsInputWhateverTheWorkerCount) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back(dir.Write("f" + n + ".c", "#define M" + n + " 1\nint g" + n +
                                                  "(void) { return 0; }\nint h" + n +
                                                  "(void) { return g" + n + "(); }\n"));
    // Missing files are added after f0, f4 and f8 and text files after f0, f5 and f10; neither
    // kind is baked.
    if (i % 4 == 0) paths.push_back(dir.Missing("missing" + n + ".c"));
    if (i % 5 == 0) paths.push_back(dir.Write("notes" + n + ".txt", "text"));
  }
  paths.push_back(paths.front());  // the same file again, at the end

  std::vector<std::string> reference;
  // The first thread count's result is the reference and every other count must render the same
  // lines.
  for (unsigned threads : {1u, 2u, 3u, 4u, 7u, 64u}) {
    Graph g;
    FillTestCTable(g.Table(BakeOrchestrator::kC));
    // Twelve baked: eleven files plus f0 again at the end.
    EXPECT_EQ(g.Bake(paths, threads), 12) << threads;
    if (reference.empty()) {
      reference = g.Rendered();
      continue;
    }
    EXPECT_EQ(g.Rendered(), reference) << threads << " workers";
  }
  // Seven rendered lines for each of the twelve baked copies.
  ASSERT_EQ(reference.size(), 12u * 4 + 12u * 3);
  EXPECT_EQ(reference[0], "11 " + paths[0] + " " + paths[0] + " 0-0 sig= parent=");
  // A #define node ends past its line feed.
  EXPECT_EQ(reference[1], "5 M0 " + paths[0] + " 1-2 sig= parent=");
  EXPECT_EQ(reference[2], "0 g0 " + paths[0] + " 2-2 sig= parent=");
}

// Slots are merged while later workers still run, each through a table built by its
// worker; the shared ids, and so the pool's bytes, must still follow the input order alone.
TEST(BakeOrchestratorMerge, SharedIdsAndPoolBytesDoNotDependOnTheWorkerCount) {
  TempDir dir;
  // Baked alone first, so shared0 is already in the pool when the list bakes.
  const std::string earlier = dir.Write("earlier.c", "int shared0(void) { return 0; }\n");
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    const std::string n = std::to_string(i);
    // Names met first in a later range, names from earlier ranges, and the earlier bake's.
    paths.push_back(dir.Write("f" + n + ".c", "int own" + n + "(void) { return shared" +
                                                  std::to_string(i / 3) + "(); }\nint shared" +
                                                  std::to_string(i % 4) + ";\n"));
  }
  struct Outcome {
    std::vector<CSymbol> symbols;
    std::vector<BakedEdge> edges;
    std::vector<char> arena;
  };
  // Each call builds a new Graph, bakes earlier.c on one worker, then bakes the list on the given
  // number of threads and copies out the records and the arena.
  const auto bake = [&](unsigned threads) {
    Graph g;
    // The C handlers, for their Calls edges and their variables.
    handlers::RegisterCommonHandlers(g.Table(BakeOrchestrator::kC),
                                     const_cast<TSLanguage*>(tree_sitter_c()));
    EXPECT_EQ(g.Bake({earlier}, 1), 1);
    EXPECT_EQ(g.Bake(paths, threads), 11) << threads;
    return Outcome{{g.store.symbols.begin(), g.store.symbols.end()},
                   {g.store.edges.begin(), g.store.edges.end()},
                   {g.pool.arena.begin(), g.pool.arena.end()}};
  };
  const Outcome reference = bake(1);
  // A record-by-record merge interns a text when a record first names it: taking each
  // file's symbols, then its edges (they carry its file id), new ids only ascend.
  std::vector<bool> met(reference.arena.size(), false);
  StringId last_new = 0;
  const auto meet = [&](StringId id) {
    // Id 0 and ids already met are passed over; each newly met id must exceed the last new one.
    if (id == 0 || met[id]) return;
    met[id] = true;
    EXPECT_GT(id, last_new);
    last_new = id;
  };
  size_t edge = 0;
  // Walks each run of symbols with one file id, then the edges carrying that file id, in the same
  // order the merge takes them.
  for (size_t i = 0; i < reference.symbols.size();) {
    const StringId file = reference.symbols[i].file_id;
    for (; i < reference.symbols.size() && reference.symbols[i].file_id == file; ++i) {
      const CSymbol& s = reference.symbols[i];
      for (StringId id : {s.name_id, s.file_id, s.signature_id, s.parent_id}) meet(id);
    }
    for (; edge < reference.edges.size() && reference.edges[edge].file_id == file; ++edge) {
      const BakedEdge& e = reference.edges[edge];
      for (StringId id : {e.from_id, e.to_id, e.file_id}) meet(id);
    }
  }
  // Every edge was reached, so the edges also follow file order.
  EXPECT_EQ(edge, reference.edges.size());
  // Compares the named fields only.
  const auto same_symbol = [](const CSymbol& a, const CSymbol& b) {
    return a.name_id == b.name_id && a.file_id == b.file_id && a.kind == b.kind &&
           a.start_line == b.start_line && a.end_line == b.end_line &&
           a.signature_id == b.signature_id && a.parent_id == b.parent_id;
  };
  const auto same_edge = [](const BakedEdge& a, const BakedEdge& b) {
    return a.from_id == b.from_id && a.to_id == b.to_id && a.file_id == b.file_id &&
           a.relation == b.relation;
  };
  // 11 threads gives one worker per file.
  for (unsigned threads : {2u, 3u, 4u, 7u, 11u}) {
    const Outcome outcome = bake(threads);
    EXPECT_TRUE(std::equal(outcome.symbols.begin(), outcome.symbols.end(),
                           reference.symbols.begin(), reference.symbols.end(), same_symbol))
        << threads << " workers";
    EXPECT_TRUE(std::equal(outcome.edges.begin(), outcome.edges.end(), reference.edges.begin(),
                           reference.edges.end(), same_edge))
        << threads << " workers";
    // The arena must match byte for byte, not just the records that point into it.
    EXPECT_EQ(outcome.arena, reference.arena) << threads << " workers";
  }
}

TEST(BakeOrchestratorBake, MergeSkipsRecordsWithIdsOutsideTheWorkerPool) {
  TempDir dir;
  Graph g;
  RegisterHandler(g.Table(BakeOrchestrator::kC), tree_sitter_c(), "declaration",
                  [](TSNode, const char*, uint64_t, StringId file_id, StringId, StringPool&,
                     BakeResult& out, std::vector<StackEntry>&) {
                    // Far past the end of the worker's pool.
                    constexpr StringId kFar = 1u << 30;
                    out.symbols.push_back(BakedSymbol{kFar, file_id, SymbolKind::Variable, 1, 1});
                    out.symbols.push_back(
                        BakedSymbol{file_id, file_id, SymbolKind::Variable, 1, 1, kFar, 0});
                    out.edges.push_back(BakedEdge{file_id, kFar, file_id, RelationKind::Calls});
                    out.edges.push_back(BakedEdge{file_id, file_id, file_id, RelationKind::Calls});
                  });
  const std::string path = dir.Write("a.c", "int x;\n");
  EXPECT_EQ(g.Bake({path}), 1);
  // Both symbols name kFar, as name or as parent, and so does one edge; all three are dropped,
  // leaving the path record and the edge that names only the file.
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + path + " " + path + " 0-0 sig= parent=",
                              path + " -8-> " + path + " @" + path}));
}

void ThrowingHandler(TSNode, const char*, uint64_t, StringId, StringId, StringPool&, BakeResult&,
                     std::vector<StackEntry>&) {
  // Throws on the first declaration it meets, so any file with one fails.
  throw std::runtime_error("worker failed");
}

TEST(BakeOrchestratorFailure, WorkerExceptionReachesTheCallerAndNothingIsMerged) {
  TempDir dir;
  Graph g;
  FillTestCTable(g.Table(BakeOrchestrator::kC));
  const std::string first = dir.Write("first.c", "int f(void) { return 1; }\n");
  // A successful first bake whose state must survive the failing one.
  ASSERT_EQ(g.Bake({first}), 1);
  const std::vector<std::string> before = g.Rendered();
  const uint64_t arena = g.pool.ArenaLength();

  RegisterHandler(g.Table(BakeOrchestrator::kC), tree_sitter_c(), "declaration",
                  ThrowingHandler);
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir.Write("ok" + std::to_string(i) + ".c", "int ok(void) { return 0; }\n"));
  }
  // Only bad.c has a declaration; the ok files hold only a function definition, so one worker
  // fails, partway through the list.
  paths.insert(paths.begin() + 5, dir.Write("bad.c", "int bad;\n"));
  EXPECT_THROW(
      {
        try {
          g.Bake(paths, 4);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "worker failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(g.Rendered(), before);
  EXPECT_EQ(g.pool.ArenaLength(), arena);
  EXPECT_EQ(g.store.LookupByNameId(g.pool.Find("f")).size(), 1u);
  // ok0.c, which comes before the failing file in the list, was not interned either: nothing of
  // the failed bake was merged.
  EXPECT_EQ(g.pool.Find(paths[0]), 0u);
}

// In a child process whose address space leaves room for a few thread stacks only,
// so that starting the workers fails part-way.
TEST(BakeOrchestratorFailure, ThreadStartFailureJoinsTheStartedWorkers) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizers need the address space this test takes away";
#else
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) paths.push_back(dir.Write(std::to_string(i) + ".c", "int x;\n"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Graph g;
    size_t pages = 0;
    // Reads the process's current size in pages; the cap is that size plus 40 MiB, too little for
    // stacks for all 64 workers.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (40u << 20);
    const rlimit cap{limit, limit};
    // Exit codes tell the parent what happened: 3 if the cap could not be set, 0 for a
    // system_error leaving an empty store and arena length 1, 2 if something was merged, 4 for any
    // other exception, 1 if the bake returned.
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    int code = 1;
    try {
      g.Bake(paths, 64);
    } catch (const std::system_error&) {
      code = g.store.symbols.empty() && g.pool.ArenaLength() == 1 ? 0 : 2;
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  // Passes only if the child exited normally with code 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended abnormally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Emits edges to ids that point into the middle of an interned text: below the worker
// pool's arena length, so the merge takes them, yet never issued by its map.
void UnissuedIdHandler(TSNode, const char*, uint64_t, StringId file_id, StringId,
                       StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  // Each edge's target is base plus 1 to 100, an offset inside this 204-byte text rather than an
  // id the pool handed out.
  const StringId base = pool.Intern(std::string(200, 'x') + "tail");
  for (StringId offset = 1; offset <= 100; ++offset) {
    out.edges.push_back(BakedEdge{file_id, base + offset, file_id, RelationKind::Calls});
  }
}

TEST(BakeOrchestratorMerge, ManyUnissuedIdsFromOneWorkerAreMergedAsTheirTexts) {
  TempDir dir;
  Graph g;
  RegisterHandler(g.Table(BakeOrchestrator::kC), tree_sitter_c(), "function_definition",
                  UnissuedIdHandler);
  const std::string a = dir.Write("a.c", "int f(void) { return 1; }\n");
  ASSERT_EQ(g.Bake({a}, 1), 1);
  ASSERT_EQ(g.store.edges.size(), 100u);
  // base + 1 skips one x, giving 199 x's and the tail; base + 100 gives 100 x's and the tail.
  EXPECT_EQ(g.pool.Resolve(g.store.edges.front().to_id), std::string(199, 'x') + "tail");
  EXPECT_EQ(g.pool.Resolve(g.store.edges.back().to_id), std::string(100, 'x') + "tail");
}

TEST(BakeOrchestratorFailure, RollBackRestoresStoreAndPool) {
  TempDir dir;
  Graph g;
  FillTestCTable(g.Table(BakeOrchestrator::kC));
  ASSERT_EQ(g.Bake({dir.Write("a.c", "int a(void) { return 0; }\n")}), 1);
  const std::vector<std::string> before = g.Rendered();
  // The id map's size and a's id are taken before the mark so the rollback can be checked against
  // them.
  const size_t entries = g.pool.id_map.size();
  const StringId a = g.pool.Find("a");

  // The mark is taken before the additions and passed to RollBackGraph after them.
  const auto mark = BakeOrchestrator::MarkGraph(g.store, g.pool);
  const StringId extra = g.pool.Intern("extra");
  // One new text, two symbols and one edge are added after the mark, one of them reusing a's
  // existing id.
  g.store.AddSymbol(CSymbol{extra, extra, SymbolKind::Function, 1, 2, 0, 0});
  g.store.AddSymbol(CSymbol{a, extra, SymbolKind::Function, 1, 2, 0, 0});
  g.store.AddEdge(BakedEdge{a, extra, extra, RelationKind::Calls});
  BakeOrchestrator::RollBackGraph(g.store, g.pool, mark);

  // Records, map entries and the arena all return to the marked state, so interning extra again
  // hands out its old id.
  EXPECT_EQ(g.Rendered(), before);
  EXPECT_EQ(g.pool.id_map.size(), entries);
  EXPECT_EQ(g.pool.Find("extra"), 0u);
  EXPECT_EQ(g.pool.Intern("extra"), extra);  // the arena ends where it ended before
  EXPECT_EQ(g.store.LookupByNameId(a).size(), 1u);
  EXPECT_EQ(g.store.EdgesFrom(a).size(), 1u);  // its DefinedIn edge only
}

// a.c and b.c baked; c.c written but not baked.
struct BakeOrchestratorRebake : ::testing::Test {
  TempDir dir;
  Graph g;
  std::string a = dir.WriteFunction("a");
  std::string b = dir.WriteFunction("b");
  std::string c = dir.WriteFunction("c");

  void SetUp() override {
    FillTestCTable(g.Table(BakeOrchestrator::kC));
    ASSERT_EQ(g.Bake({a, b}), 2);
  }
};

// Listing a twice bakes it twice and counts 3 with c; the missing path is not counted. a's old
// records are removed once, so b's move to the front.
TEST_F(BakeOrchestratorRebake, RemovesKnownPathsOnceAndBakesTheWholeList) {
  g.pool.Intern(c);  // known to the pool only as a name, never as a file
  EXPECT_EQ(g.orchestrator->RebakeFiles({a, a, c, dir.Missing("never.c")}, g.store, g.pool), 3);
  const std::vector<std::string> lines = g.Rendered();
  const auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("0 f_a " + a + " 1-1 sig= parent="), 2);
  EXPECT_EQ(count("0 f_b " + b + " 1-1 sig= parent="), 1);
  EXPECT_EQ(count("0 f_c " + c + " 1-1 sig= parent="), 1);
  // b keeps its place in front of the re-baked files.
  EXPECT_EQ(lines[0], "11 " + b + " " + b + " 0-0 sig= parent=");
  EXPECT_EQ(g.store.LookupByNameId(g.pool.Find("f_a")).size(), 2u);
}

TEST_F(BakeOrchestratorRebake, RemoveFilesLeavesUnknownAndNameOnlyPaths) {
  const std::vector<std::string> before = g.Rendered();
  // f_a is known only as a symbol name and never.c not at all, so removing them changes nothing.
  g.orchestrator->RemoveFiles({"f_a", dir.Missing("never.c")}, g.store, g.pool);
  EXPECT_EQ(g.Rendered(), before);

  // Removing a path listed twice removes its records once; b's records stay.
  g.orchestrator->RemoveFiles({a, a}, g.store, g.pool);
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + b + " " + b + " 0-0 sig= parent=",
                              "0 f_b " + b + " 1-1 sig= parent=",
                              "f_b -4-> " + b + " @" + b}));
  EXPECT_TRUE(g.store.LookupByNameId(g.pool.Find("f_a")).empty());
}

// Tables start empty. Initialize takes the compiler from Detect and turns preprocessing on only
// when one was found; Release empties the tables, drops the compiler, clears the defines, sets
// batch size to 50 and zeroes the stats.
TEST(BakeOrchestratorLifecycle, TablesAreEmptyUntilInitializeAndAfterRelease) {
  Graph g;
  for (const HandlerSet& set : g.orchestrator->handler_sets) EXPECT_TRUE(TableEmpty(set));
  g.orchestrator->preprocess_config.defines = {"X"};
  g.orchestrator->preprocess_config.batch_size = 3;
  g.orchestrator->Initialize();
  EXPECT_EQ(g.orchestrator->compiler, CompilerProfile::Detect());
  EXPECT_EQ(g.orchestrator->preprocess_config.enabled, g.orchestrator->compiler != nullptr);

  g.orchestrator->bake_stats.read_files = 5;
  g.orchestrator->Release();
  for (const HandlerSet& set : g.orchestrator->handler_sets) EXPECT_TRUE(TableEmpty(set));
  EXPECT_EQ(g.orchestrator->compiler, nullptr);
  EXPECT_FALSE(g.orchestrator->preprocess_config.enabled);
  EXPECT_TRUE(g.orchestrator->preprocess_config.defines.empty());
  EXPECT_EQ(g.orchestrator->preprocess_config.batch_size, 50u);
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 0u);
}

TEST(BakeOrchestratorLifecycle, InitializeFillsTheCTableWithTheCHandlers) {
  Graph g;
  g.orchestrator->Initialize();
  // Skips when Initialize registered no C handlers.
  if (TableEmpty(g.Table(BakeOrchestrator::kC))) GTEST_SKIP() << "C handlers not built yet";
  TempDir dir;
  // Off so the source is parsed as written, without depending on a compiler.
  g.orchestrator->preprocess_config.enabled = false;
  const std::string path =
      dir.Write("a.c", "struct point { int x; };\nint area(void) { return 0; }\n");
  ASSERT_EQ(g.Bake({path}), 1);
  // More than the file's path record, so the registered handlers ran.
  EXPECT_GT(g.store.symbols.size(), 1u);
  EXPECT_FALSE(g.store.LookupByNameId(g.pool.Find("area")).empty());
}

// What a bake leaves behind that must not depend on how its files were shared out.
struct BakeOutcome {
  std::vector<std::string> rendered;
  std::vector<char> arena;
  uint32_t preprocessed = 0;
  uint32_t read = 0;
  // Two outcomes are equal when all four fields match.
  bool operator==(const BakeOutcome&) const = default;
};

// Builds a new Graph with C, C++ and Python handlers. A batch size of 3 splits the list into
// several preprocessing batches. The count Bake returns is ignored.
BakeOutcome BakeWith(const std::vector<std::string>& paths, unsigned threads,
                     const CompilerProfile* compiler) {
  Graph g;
  handlers::RegisterCommonHandlers(g.Table(BakeOrchestrator::kC),
                                   const_cast<TSLanguage*>(tree_sitter_c()));
  handlers::RegisterCppHandlers(g.Table(BakeOrchestrator::kCpp),
                                const_cast<TSLanguage*>(tree_sitter_cpp()));
  handlers::RegisterPythonHandlers(g.Table(BakeOrchestrator::kPython),
                                   const_cast<TSLanguage*>(tree_sitter_python()));
  g.orchestrator->compiler = compiler;
  g.orchestrator->preprocess_config.enabled = compiler != nullptr;
  g.orchestrator->preprocess_config.batch_size = 3;
  g.Bake(paths, threads);
  const BakeStats& stats = g.orchestrator->bake_stats;
  return BakeOutcome{g.Rendered(), {g.pool.arena.begin(), g.pool.arena.end()},
                     stats.preprocessed_files.load(), stats.read_files.load()};
}

// A tree of small and large files in three orders of one list, with and without
// preprocessing (listed headers that several batches expand, a missing header, a path
// listed twice): each order gives one graph for 1, 2 and 8 workers, and the graph follows
// the order.
TEST(BakeOrchestratorBalance, EachOrderGivesOneGraphWhateverTheWorkerCount) {
  TempDir dir;
  std::vector<std::string> sorted;
  std::string large;
  for (int i = 0; i < 400; ++i)
    large += "int big" + std::to_string(i) + "(void) { return shared(); }\n";
  // The 400 functions make this file large next to the rest, which TakeOrder sends first.
  sorted.push_back(dir.Write("a/large.c", "#include \"../h/common.h\"\n" + large));
  sorted.push_back(dir.Write("h/common.h", "#pragma once\n#define ONE 1\nint shared(void);\n"));
  sorted.push_back(
      dir.Write("h/other.hpp", "#include \"common.h\"\nclass Other { int x = ONE; };\n"));
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    const std::string include = i % 3 == 0 ? "#include \"../h/common.h\"\n"
                                : i % 7 == 0 ? "#include \"gone/missing.h\"\n" : "";
    sorted.push_back(dir.Write("b/f" + n + ".c", include + "int own" + n + "(void) { return " +
                                                    (i % 3 == 0 ? "ONE" : "shared()") +
                                                    "; }\n"));
    if (i % 5 == 0)
      sorted.push_back(dir.Write("p/m" + n + ".py", "def py" + n + "():\n    pass\n"));
  }
  sorted.push_back(sorted[3]);  // listed twice
  std::sort(sorted.begin(), sorted.end());

  std::vector<std::string> shuffled = sorted;
  for (size_t i = 0; i < shuffled.size(); ++i)
    std::swap(shuffled[i], shuffled[(i * 7 + 3) % shuffled.size()]);
  std::vector<std::string> largest = sorted;
  // Stable, so files of equal size keep their sorted order.
  std::stable_sort(largest.begin(), largest.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::file_size(a) > std::filesystem::file_size(b);
  });

  testing::ScopedBatchDir batches;
  // Without preprocessing first, then with the detected compiler; when none is detected both
  // passes run without preprocessing and the checks behind compiler != nullptr are passed over.
  for (const CompilerProfile* compiler : {static_cast<const CompilerProfile*>(nullptr),
                                          CompilerProfile::Detect()}) {
    std::vector<BakeOutcome> per_order;
    for (const auto* order : {&sorted, &shuffled, &largest}) {
      const BakeOutcome one = BakeWith(*order, 1, compiler);
      EXPECT_EQ(BakeWith(*order, 2, compiler), one);
      EXPECT_EQ(BakeWith(*order, 8, compiler), one);
      per_order.push_back(one);
    }
    // Different orders give different graphs, so the graph follows the list order.
    EXPECT_NE(per_order[0].rendered, per_order[1].rendered);
    EXPECT_NE(per_order[0].rendered, per_order[2].rendered);
    if (compiler != nullptr) {
      EXPECT_GT(per_order[0].preprocessed, 0u);
      EXPECT_GT(per_order[0].read, 0u);  // the files with the missing header
    }
  }
}

// A source whose macro and blank run make preprocessed and source lines differ.
constexpr const char* kPreprocessedSource =
    "#define TWICE(x) ((x) * 2)\n"
    "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
    "int c_only_%s(void) { return TWICE(3); }\n";

// Puts the suffix into the function's name; the 256-byte buffer holds the text for short suffixes.
std::string SourceNamed(const char* suffix) {
  char text[256];
  std::snprintf(text, sizeof text, kPreprocessedSource, suffix);
  return text;
}

// Batch files go to a directory of this process's own, so that other test processes
// drawing the same batch numbers cannot take them.
struct BakeOrchestratorPreprocess : ::testing::Test {
  testing::ScopedBatchDir batches;
  TempDir dir;
  Graph g;
  // May be null, in which case the tests that need a compiler skip.
  const CompilerProfile* compiler = CompilerProfile::Detect();

  void SetUp() override {
    FillTestCTable(g.Table(BakeOrchestrator::kC));
    FillTestCppTable(g.Table(BakeOrchestrator::kCpp));
    // On from the start; each case may still clear the compiler.
    g.orchestrator->preprocess_config.enabled = true;
    g.orchestrator->compiler = compiler;
  }
};

TEST_F(BakeOrchestratorPreprocess, LinesAreMappedBackToTheSourceFile) {
  if (compiler == nullptr) GTEST_SKIP() << "no compiler on the search path";
  const std::string c = dir.Write("a.c", SourceNamed("a"));
  // Only the C++ compiler defines __cplusplus, so the header shows which one ran.
  const std::string h = dir.Write("b.h",
                                  "#ifdef __cplusplus\n"
                                  "int cpp_side(void) { return 1; }\n"
                                  "#else\n"
                                  "int c_side(void) { return 1; }\n"
                                  "#endif\n");
  const std::string other = dir.Write("notes.py", "x = 1\n");
  // Two workers, three files: the .c and .h are preprocessed, while the .py file is only read.
  ASSERT_EQ(g.Bake({c, h, other}, 2), 3);

  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + c + " " + c + " 0-0 sig= parent=",
                              "0 c_only_a " + c + " 22-22 sig= parent=",
                              "11 " + h + " " + h + " 0-0 sig= parent=",
                              "0 cpp_side " + h + " 2-2 sig= parent=",
                              "11 " + other + " " + other + " 0-0 sig= parent=",
                              "c_only_a -4-> " + c + " @" + c,
                              "cpp_side -4-> " + h + " @" + h}));
  EXPECT_EQ(g.orchestrator->bake_stats.preprocessed_files.load(), 2u);
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 1u);
}

TEST_F(BakeOrchestratorPreprocess, PathListedTwiceBakesThePreprocessedTextTwice) {
  if (compiler == nullptr) GTEST_SKIP() << "no compiler on the search path";
  const std::string c = dir.Write("a.c", SourceNamed("a"));
  // The same preprocessed text is baked once per listing, so two files count and two are
  // preprocessed.
  ASSERT_EQ(g.Bake({c, c}, 1), 2);
  const std::string file = "11 " + c + " " + c + " 0-0 sig= parent=";
  const std::string function = "0 c_only_a " + c + " 22-22 sig= parent=";
  const std::string edge = "c_only_a -4-> " + c + " @" + c;
  // All symbol lines come before all edge lines, each in list order.
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{file, function, file, function, edge, edge}));
  EXPECT_EQ(g.orchestrator->bake_stats.preprocessed_files.load(), 2u);
}

// The compiler stops a batch at the first include it cannot open, and would wait on a
// FIFO; such paths stay out of the batch so that the files after them are still
// preprocessed.
TEST_F(BakeOrchestratorPreprocess, UnreadablePathsDoNotSpoilTheirBatch) {
  if (compiler == nullptr) GTEST_SKIP() << "no compiler on the search path";
  const std::string a = dir.Write("a.c", SourceNamed("a"));
  const std::string b = dir.Write("b.c", SourceNamed("b"));
  const std::string fifo = dir.Path() + "/pipe.c";
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  const std::string folder = dir.Path() + "/folder.c";
  std::filesystem::create_directories(folder);
  int baked = -1;
  EXPECT_TRUE(testing::FinishesWithoutAWriter(
      fifo, [&] { baked = g.Bake({a, dir.Missing("gone.c"), fifo, folder, b}, 1); }));
  // The missing path, the FIFO and the directory are dropped; a and b are both preprocessed, so
  // neither has a TWICE record.
  EXPECT_EQ(baked, 2);
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + a + " " + a + " 0-0 sig= parent=",
                              "0 c_only_a " + a + " 22-22 sig= parent=",
                              "11 " + b + " " + b + " 0-0 sig= parent=",
                              "0 c_only_b " + b + " 22-22 sig= parent=",
                              "c_only_a -4-> " + a + " @" + a,
                              "c_only_b -4-> " + b + " @" + b}));
  EXPECT_EQ(g.orchestrator->bake_stats.preprocessed_files.load(), 2u);
}

TEST_F(BakeOrchestratorPreprocess, NothingIsPreprocessedWithoutACompiler) {
  // With no compiler, files are read and parsed as written even though preprocessing is enabled.
  g.orchestrator->compiler = nullptr;  // enabled stays true
  const std::string c = dir.Write("a.c", SourceNamed("a"));
  ASSERT_EQ(g.Bake({c}), 1);
  EXPECT_EQ(g.Rendered(), (std::vector<std::string>{
                              "11 " + c + " " + c + " 0-0 sig= parent=",
                              "5 TWICE " + c + " 1-2 sig= parent=",
                              "0 c_only_a " + c + " 22-22 sig= parent=",
                              "TWICE -4-> " + c + " @" + c,
                              "c_only_a -4-> " + c + " @" + c}));
  EXPECT_EQ(g.orchestrator->bake_stats.preprocessed_files.load(), 0u);
  EXPECT_EQ(g.orchestrator->bake_stats.read_files.load(), 1u);
}

// The merge waits for the next file in list order while workers settle files. When that
// file is the last of the bake to settle, the merge must still see it: many short bakes
// make the last file's settle land at every point of the merge's wait.
TEST(BakeOrchestratorMerge, MergeSeesTheLastFileToSettle) {
  TempDir dir;
  const std::vector<std::string> paths = {dir.Write("a.c", "int a;\n"),
                                          dir.Write("b.c", "int b(void) { return 0; }\n")};
  Graph g;
  FillTestCTable(g.Table(BakeOrchestrator::kC));
  // Each round bakes into a new store and pool with the same orchestrator, so state it keeps
  // between bakes is exercised too.
  for (int round = 0; round < 20000; ++round) {
    SymbolStore store;
    StringPool pool;
    ASSERT_EQ(g.orchestrator->BakeLocalFiles(paths, store, pool, 2), 2) << round;
  }
}

}  // namespace
}  // namespace qel
