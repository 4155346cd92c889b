// End to end through the engine with the real C and C++ handlers and the real compiler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/compiler_profile.h"
#include "engine/preprocessor.h"
#include "engine/qel_engine.h"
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

}  // namespace
}  // namespace qel
