// End to end through the engine with the real C and C++ handlers and the real compiler.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/compiler_profile.h"
#include "engine/preprocessor.h"
#include "engine/qel_engine.h"
#include "fifo_test_util.h"
#include "preprocess_test_util.h"

namespace qel {
namespace {

constexpr const char* kCSource =
    "#include <stddef.h>\n"                                                      // 1
    "#include \"local.h\"\n"                                                     // 2
    "#define DECLARE_GETTER(name, value) int get_##name(void) { return value; }\n"  // 3
    "#define LIMIT 40\n"                                                         // 4
    "\n"                                                                         // 5
    "DECLARE_GETTER(limit, LIMIT)\n"                                             // 6
    "\n"                                                                         // 7
    "static int clamp(int v) {\n"                                                // 8
    "  return v > LIMIT ? LIMIT : v;\n"                                          // 9
    "}\n"                                                                        // 10
    "\n"                                                                         // 11
    "#ifdef QEL_FEATURE\n"                                                       // 12
    "int feature_fn(void) { return LOCAL_ONE; }\n"                               // 13
    "#endif\n";                                                                  // 14

constexpr const char* kCppSource =
    "#include <cstddef>\n"                                // 1
    "#define METHOD(n) int n() const { return 0; }\n"     // 2
    "namespace demo {\n"                                  // 3
    "class Widget {\n"                                    // 4
    " public:\n"                                          // 5
    "  METHOD(width)\n"                                   // 6
    "  int height() const;\n"                             // 7
    "};\n"                                                // 8
    "}  // namespace demo\n"                              // 9
    "\n"                                                  // 10
    "int demo_free(int x) { return x; }\n";               // 11

class PreprocessedBakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CompilerProfile::Detect(), nullptr);
    scratch_.Write("local.h", "#define LOCAL_ONE 1\nint from_local_header(void);\n");
    c_file_ = scratch_.Write("widget.c", kCSource);
    cpp_file_ = scratch_.Write("widget.cpp", kCppSource);
    engine_->Initialize();
  }

  // "Kind start-end" of every symbol of that name, in store order.
  std::vector<std::string> Found(const std::string& name) const {
    std::vector<std::string> found;
    for (const SymbolEntry& entry : engine_->Lookup(name))
      found.push_back(entry.kind + " " + std::to_string(entry.start_line) + "-" +
                      std::to_string(entry.end_line));
    return found;
  }

  // "Kind start" only: where a directive ends is the handlers' business.
  std::vector<std::string> Starts(const std::string& name) const {
    std::vector<std::string> found;
    for (const SymbolEntry& entry : engine_->Lookup(name))
      found.push_back(entry.kind + " " + std::to_string(entry.start_line));
    return found;
  }

  using Lines = std::vector<std::string>;

  testing::ScratchDir scratch_{"qel_pp_bake_"};
  testing::ScopedBatchDir batches_;
  std::unique_ptr<QelEngine> engine_ = std::make_unique<QelEngine>();
  std::string c_file_;
  std::string cpp_file_;
};

TEST_F(PreprocessedBakeTest, SymbolsReportSourceLinesOfExpandedCode) {
  ASSERT_TRUE(engine_->bake_orchestrator.preprocess_config.enabled);
  PreprocessConfig config;
  config.enabled = true;
  config.defines = {"QEL_FEATURE"};
  engine_->SetPreprocessConfig(config);
  ASSERT_EQ(engine_->IndexLocalFiles({c_file_, cpp_file_}), 2);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 2u);

  // C: a function that only exists after expansion, a plain one after the includes, and
  // one that the configured define switched on.
  EXPECT_EQ(Found("get_limit"), Lines{"FunctionNode 6-6"});
  EXPECT_EQ(Found("clamp"), Lines{"FunctionNode 8-10"});
  EXPECT_EQ(Found("feature_fn"), Lines{"FunctionNode 13-13"});
  // C++: a class and a method made by a macro, a function after the class.
  EXPECT_EQ(Found("Widget"), Lines{"ClassNode 4-8"});
  EXPECT_EQ(Found("width"), Lines{"FunctionNode 6-6"});
  EXPECT_EQ(Found("demo_free"), Lines{"FunctionNode 11-11"});

  // The preprocessor consumed the directives, and header lines never reach a file.
  for (const char* gone : {"DECLARE_GETTER", "LIMIT", "METHOD", "LOCAL_ONE",
                           "from_local_header", "size_t", "stddef.h", "cstddef"})
    EXPECT_TRUE(Found(gone).empty()) << gone;
  EXPECT_EQ(Found(c_file_), Lines{"FileNode 0-0"});
  EXPECT_EQ(Found(cpp_file_), Lines{"FileNode 0-0"});
}

TEST_F(PreprocessedBakeTest, DisabledByConfigThenInitializeSwitchesItOnAgain) {
  PreprocessConfig off;
  off.enabled = false;
  engine_->SetPreprocessConfig(off);
  ASSERT_EQ(engine_->IndexLocalFiles({c_file_}), 1);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 0u);
  EXPECT_TRUE(Found("get_limit").empty());
  EXPECT_EQ(Starts("LIMIT"), Lines{"MacroNode 4"});

  engine_->Initialize();
  EXPECT_TRUE(engine_->bake_orchestrator.preprocess_config.enabled);
  ASSERT_EQ(engine_->ReindexFiles({c_file_}), 1);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 1u);
  EXPECT_EQ(Found("get_limit"), Lines{"FunctionNode 6-6"});
  EXPECT_TRUE(Found("LIMIT").empty());
}

TEST_F(PreprocessedBakeTest, FileThatFailsToPreprocessIsReadFromDisk) {
  // The compiler stops at the missing header; the file is baked from its own text.
  const std::string broken = scratch_.Write(
      "broken.c", "#include \"nowhere.h\"\n#define RAW 1\nint raw_fn(void) { return RAW; }\n");
  ASSERT_EQ(engine_->IndexLocalFiles({broken}), 1);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 0u);
  EXPECT_EQ(engine_->GetBakeStats().read_files.load(), 1u);
  EXPECT_EQ(Found("raw_fn"), Lines{"FunctionNode 3-3"});
  EXPECT_EQ(Starts("RAW"), Lines{"MacroNode 2"});
}

// Stands in for a compiler that fails part-way: gcc's output up to the first line that
// holds "stop_here", then a non-zero exit.
CompilerCommand StoppingGccCommand(const std::string& file, const CompilerProfile&,
                                   const PreprocessConfig&, bool is_cpp) {
  return {"sh",
          {"-c", "$1 -E \"$2\" | sed '/stop_here/q'; exit 1", "sh", is_cpp ? "g++" : "gcc", file}};
}
const CompilerProfile kStoppingGcc{"gcc", "g++", &StoppingGccCommand, &ParseGccLineMarker};

// One batch whose runs stop at missing headers (gcc ends there, clang goes on) or where a
// stand-in compiler gives up: every declaration is kept, each file whose output was cut
// short is read whole from disk, and the files after it are preprocessed by a new run.
TEST_F(PreprocessedBakeTest, FilesCutShortByAFailedRunAreReadWholeAndTheRestRunAgain) {
  const std::string missing_mid = scratch_.Write(
      "cut/mid.c",
      "int before(void) { return 1; }\n#include \"project/missing_config.h\"\n"
      "int after(void) { return 2; }\n");
  const std::string missing_first = scratch_.Write(
      "cut/first.c", "#include \"absent.h\"\n#define FIRST_RAW 1\nint first_fn(void);\n");
  const std::string missing_last = scratch_.Write(
      "cut/last.c", "int last_fn(void);\n#define LAST_RAW 1\n#include \"absent.h\"\n");
  const std::string good = scratch_.Write(
      "cut/good.c", "#define GOOD_VALUE 5\n\nint good_fn(void) { return GOOD_VALUE; }\n");
  const std::string stops = scratch_.Write(
      "cut/stops.c", "int stop_before(void);\n#define STOP_RAW 1\nint stop_here;\n"
                     "int stop_after(void);\n");
  struct Case {
    const char* name;
    const CompilerProfile* compiler;
    std::vector<std::string> list;
    uint32_t preprocessed;
    std::vector<std::pair<std::string, Lines>> expected;
  };
  const Lines none;
  const Lines good_fn{"FunctionNode 3"};
  const Case cases[] = {
      {"gcc: missing header mid-file", &CompilerProfile::kGcc, {missing_mid, good}, 1,
       {{"before", {"FunctionNode 1"}}, {"after", {"FunctionNode 3"}}, {"good_fn", good_fn},
        {"GOOD_VALUE", none}}},
      {"clang goes on past a missing header", &CompilerProfile::kClang, {missing_mid, good}, 2,
       {{"before", {"FunctionNode 1"}}, {"after", {"FunctionNode 3"}}, {"good_fn", good_fn},
        {"GOOD_VALUE", none}}},
      {"gcc: failing first and last files", &CompilerProfile::kGcc,
       {missing_first, good, missing_last}, 1,
       {{"first_fn", {"FunctionNode 3"}}, {"FIRST_RAW", {"MacroNode 2"}},
        {"last_fn", {"FunctionNode 1"}}, {"LAST_RAW", {"MacroNode 2"}}, {"good_fn", good_fn},
        {"GOOD_VALUE", none}}},
      // The rerun starts at good.c, whose lines still map to its own.
      {"compiler exits non-zero part-way", &kStoppingGcc, {stops, good}, 1,
       {{"stop_before", {"FunctionNode 1"}}, {"STOP_RAW", {"MacroNode 2"}},
        {"stop_after", {"FunctionNode 4"}}, {"good_fn", good_fn}, {"GOOD_VALUE", none}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_unique<QelEngine>();
    engine_->Initialize();
    engine_->bake_orchestrator.compiler = c.compiler;
    ASSERT_EQ(engine_->IndexLocalFiles(c.list), static_cast<int>(c.list.size()));
    const BakeStats& stats = engine_->GetBakeStats();
    EXPECT_EQ(stats.preprocessed_files.load(), c.preprocessed);
    EXPECT_EQ(stats.read_files.load(), c.list.size() - c.preprocessed);
    for (const auto& [name, lines] : c.expected) EXPECT_EQ(Starts(name), lines) << name;
  }
}

// Under batch size 1 the second spelling's batch holds no file of its own: its entry comes
// from the first batch, however the batches finish.
TEST_F(PreprocessedBakeTest, OneFileUnderTwoSpellingsGetsOneCopyOfItsLinesEach) {
  const std::string absolute = scratch_.Write(
      "twice/dup.c", "#define DUP 1\nint dup_fn(void) { return DUP; }\n");
  const std::string between = scratch_.Write("between.c", "#define B 2\nint b_fn(void);\n");
  for (const std::size_t batch_size : {50, 1}) {
    SCOPED_TRACE(batch_size);
    engine_ = std::make_unique<QelEngine>();
    engine_->Initialize();
    PreprocessConfig settings;
    settings.enabled = true;
    settings.batch_size = batch_size;
    engine_->SetPreprocessConfig(settings);
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    ASSERT_EQ(engine_->IndexLocalFiles({"twice/dup.c", between, absolute}), 3);
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 3u);
    std::vector<std::string> files;
    for (const SymbolEntry& entry : engine_->Lookup("dup_fn")) {
      EXPECT_EQ(entry.start_line, 2);
      files.push_back(entry.file_path);
    }
    EXPECT_EQ(files, (Lines{"twice/dup.c", absolute}));
    EXPECT_TRUE(Found("DUP").empty());
    EXPECT_EQ(Starts("b_fn"), Lines{"FunctionNode 2"});
  }
}

// gcc would wait forever to open the FIFO that a listed file includes; past the
// (shortened) silence bound its run is killed, the file is baked from disk, and the
// other file of the batch keeps its preprocessed text.
TEST_F(PreprocessedBakeTest, FileThatStallsTheCompilerIsReadFromDisk) {
  const testing::ScopedRunLimits limits;
  const std::string fifo = (scratch_.path() / "pipe.h").string();
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  const std::string stalls = scratch_.Write(
      "stalls.c", "#define STALL_RAW 1\nint stall_fn(void);\n#include \"pipe.h\"\n");
  int indexed = 0;
  EXPECT_TRUE(testing::FinishesWithoutAWriter(
      fifo, [&] { indexed = engine_->IndexLocalFiles({c_file_, stalls}); },
      std::chrono::seconds(30)));
  EXPECT_EQ(indexed, 2);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 1u);
  EXPECT_EQ(engine_->GetBakeStats().read_files.load(), 1u);
  EXPECT_EQ(Found("get_limit"), Lines{"FunctionNode 6-6"});
  EXPECT_EQ(Starts("stall_fn"), Lines{"FunctionNode 2"});
  EXPECT_EQ(Starts("STALL_RAW"), Lines{"MacroNode 1"});
}

// A gcc and a g++ that stall on every run: once two runs of a call are killed, over C
// and C++ batches alike, the call starts no more (only runs that other workers had
// started already go on), and every file is baked from disk. A batch of C files alone
// first asks gcc for its search directories: that question and the batch's run are the
// two.
TEST_F(PreprocessedBakeTest, StallingCompilerStopsPreprocessingForTheCall) {
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(300),
                                        std::chrono::milliseconds(10000));
  const std::string pids = (scratch_.path() / "pids").string();
  for (const char* name : {"gcc", "g++"}) {
    const std::string stand_in =
        scratch_.Write("bin/" + std::string(name), "#!/bin/sh\necho $$ >> '" + pids +
                                                       "'\nexec sleep 600\n");
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  }
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", ((scratch_.path() / "bin").string() + ":" + saved).c_str(), 1);
  PreprocessConfig settings;
  settings.enabled = true;
  settings.batch_size = 1;
  engine_->SetPreprocessConfig(settings);
  std::vector<std::string> files = {c_file_, cpp_file_};
  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i) {
    files.push_back(scratch_.Write("c" + std::to_string(i) + ".c", "int c_fn(void);\n"));
    files.push_back(scratch_.Write("p" + std::to_string(i) + ".cpp", "int cpp_fn();\n"));
  }
  const int indexed = engine_->IndexLocalFiles(files);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(indexed, static_cast<int>(files.size()));
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 0u);
  EXPECT_EQ(Starts("LIMIT"), Lines{"MacroNode 4"});  // from the text on disk
  std::ifstream in(pids);
  unsigned started = 0;
  for (long pid; in >> pid;) ++started;
  EXPECT_GE(started, static_cast<unsigned>(kStoppedRunsPerCall));
  EXPECT_LE(started, std::thread::hardware_concurrency() + kStoppedRunsPerCall);
  EXPECT_LT(started, files.size());

  std::filesystem::remove(pids);
  engine_ = std::make_unique<QelEngine>();
  engine_->Initialize();
  settings.batch_size = 50;
  engine_->SetPreprocessConfig(settings);
  std::vector<std::string> c_files;
  for (const std::string& file : files)
    if (file.ends_with(".c")) c_files.push_back(file);
  ::setenv("PATH", ((scratch_.path() / "bin").string() + ":" + saved).c_str(), 1);
  EXPECT_EQ(engine_->IndexLocalFiles(c_files), static_cast<int>(c_files.size()));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(engine_->GetBakeStats().preprocessed_files.load(), 0u);
  std::ifstream again(pids);
  started = 0;
  for (long pid; again >> pid;) ++started;
  EXPECT_EQ(started, static_cast<unsigned>(kStoppedRunsPerCall));
}

// Out of file descriptors for a batch file: the bake fails with the system's error and
// the graph stays as it was, rather than baking the files unpreprocessed.
TEST_F(PreprocessedBakeTest, OutOfFileDescriptorsFailsTheBakeAndKeepsTheGraph) {
  ASSERT_EQ(engine_->IndexLocalFiles({cpp_file_}), 1);
  const size_t symbols = engine_->SymbolCount();
  EXPECT_EQ(testing::SystemErrorWithFreeFds(0, [&] { engine_->IndexLocalFiles({c_file_}); }),
            EMFILE);
  EXPECT_EQ(engine_->SymbolCount(), symbols);
  EXPECT_TRUE(Found("get_limit").empty());
  ASSERT_EQ(engine_->IndexLocalFiles({c_file_}), 1);
  EXPECT_EQ(Found("get_limit"), Lines{"FunctionNode 6-6"});
}

}  // namespace
}  // namespace qel
