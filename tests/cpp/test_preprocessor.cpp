#include "engine/preprocessor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/preprocessor_compiler_run.h"
#include "engine/preprocessor_macro_leaks.h"
#include "fifo_test_util.h"
#include "preprocess_test_util.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseFileSource = "const char* base = __BASE_FILE__;\n";

// Every test works in a directory of its own, with batch files in a private directory.
// Runs listed files in the order planned from their #include lines alone, so that the
// macros a file's own text defines reach the files listed after it.
struct PlannedOrderOnly {
  bool was = detail::SetOwnMacroOrderForTesting(false);
  ~PlannedOrderOnly() { detail::SetOwnMacroOrderForTesting(was); }
};

class PreprocessorTest : public ::testing::Test {
 protected:
  void SetUp() override { old_cwd_ = fs::current_path(); }
  void TearDown() override { fs::current_path(old_cwd_); }

  static void SetTmpDir(const std::string& dir) { testing::ScopedBatchDir::Point(dir); }

  // Writes a file under the test directory and returns its absolute path.
  std::string Write(const std::string& relative, std::string_view content) {
    return scratch_.Write(relative, content);
  }

  std::vector<std::string> BatchFilesLeft() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(batch_dir_))
      if (entry.path().filename().string().rfind("qel_batch_", 0) == 0)
        names.push_back(entry.path().filename().string());
    return names;
  }

  static PreprocessConfig Enabled(std::size_t batch_size = 50) {
    PreprocessConfig settings;
    settings.enabled = true;
    settings.batch_size = batch_size;
    return settings;
  }

  static std::uint64_t Counter() { return Preprocessor::s_batch_counter.load(); }

  static PreprocessMap GccBatch(const std::vector<std::string>& paths,
                                const PreprocessConfig& settings = Enabled()) {
    return Preprocessor::PreprocessBatch(paths, settings, CompilerProfile::kGcc, false);
  }

  // Files whose text names the batch file that included them.
  std::vector<std::string> WriteBaseFileSources(const std::string& prefix, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i)
      files.push_back(Write(prefix + std::to_string(i) + ".c", kBaseFileSource));
    return files;
  }

  testing::ScratchDir scratch_{"qel_pp_test_"};
  testing::ScopedBatchDir batches_;
  const fs::path& root_ = scratch_.path();
  const fs::path& batch_dir_ = batches_.path();
  fs::path old_cwd_;
};

const CompilerProfile* const kRealProfiles[] = {&CompilerProfile::kGcc,
                                                &CompilerProfile::kClang};

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Source line of the first kept line containing `needle`, or -1.
int LineOf(const PreprocessResult& result, std::string_view needle) {
  const std::vector<std::string> lines = TextLines(result.text);
  for (std::size_t i = 0; i < lines.size() && i < result.line_map.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return result.line_map[i];
  return -1;
}

void ExpectWellFormed(const PreprocessResult& result) {
  const auto newlines =
      static_cast<std::size_t>(std::count(result.text.begin(), result.text.end(), '\n'));
  EXPECT_EQ(newlines, result.line_map.size());
  if (!result.text.empty()) {
    EXPECT_EQ(result.text.back(), '\n');
  }
  EXPECT_EQ(result.text.find('\r'), std::string::npos);
}

// Number N of the batch file qel_batch_N that a __BASE_FILE__ expansion named, or -1.
long BatchNumberIn(const PreprocessResult& result) {
  const std::size_t at = result.text.find("qel_batch_");
  if (at == std::string::npos) return -1;
  return std::strtol(result.text.c_str() + at + 10, nullptr, 10);
}

TEST_F(PreprocessorTest, DisabledOrEmptyRunsNoCompiler) {
  const std::string file = Write("a.c", "int a;\n");
  const std::uint64_t before = Counter();
  EXPECT_TRUE(GccBatch({file}, PreprocessConfig{}).empty());
  EXPECT_TRUE(GccBatch({}).empty());
  EXPECT_EQ(Counter(), before);
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, RealCompilersGiveSourceLinesAndExpandedMacros) {
  Write("local.h", "#define LOCAL_VALUE 21\nint from_header;\n");
  const std::string source =
      "#include \"local.h\"\n"           // 1
      "#define TWICE(x) ((x) * 2)\n"     // 2
      "\n"                               // 3
      "int after(void) {\n"              // 4
      "  return TWICE(LOCAL_VALUE);\n"   // 5
      "}\n"                              // 6
      "#line 10\n"                       // 7
      "int ten;\n"                       // 10
      "int eleven;\n"                    // 11
      "int twelve;\n";                   // 12
  const std::string c_file = Write("main.c", source);
  const std::string cpp_file = Write("main.h", source);
  for (const CompilerProfile* profile : kRealProfiles) {
    for (const bool is_cpp : {false, true}) {
      SCOPED_TRACE(std::string(profile->c_compiler) + (is_cpp ? " c++" : " c"));
      const std::string& file = is_cpp ? cpp_file : c_file;
      const PreprocessMap map =
          Preprocessor::PreprocessBatch({file}, Enabled(), *profile, is_cpp);
      ASSERT_EQ(map.size(), 1u);
      const PreprocessResult& result = map.at(file);
      ExpectWellFormed(result);
      EXPECT_EQ(result.text.find("from_header"), std::string::npos);
      EXPECT_EQ(result.text.find("#define"), std::string::npos);
      EXPECT_EQ(LineOf(result, "int after(void) {"), 4);
      EXPECT_EQ(LineOf(result, "return ((21) * 2);"), 5);
      EXPECT_EQ(LineOf(result, "int ten;"), 10);
      EXPECT_EQ(LineOf(result, "int eleven;"), 11);
      EXPECT_EQ(LineOf(result, "int twelve;"), 12);
    }
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, BatchSizesZeroAndOneRunEachFileAlone) {
  const std::vector<std::string> files = WriteBaseFileSources("f", 3);
  for (const std::size_t batch_size : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(batch_size);
    const std::uint64_t before = Counter();
    const PreprocessMap map = GccBatch(files, Enabled(batch_size));
    ASSERT_EQ(map.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(BatchNumberIn(map.at(files[i])), static_cast<long>(before + i));
    EXPECT_EQ(Counter(), before + 3);
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, HundredTwentyFilesMakeBatchesOfFiftyFiftyTwenty) {
  const std::vector<std::string> files = WriteBaseFileSources("many/f", 120);
  const std::uint64_t before = Counter();
  const PreprocessMap map = GccBatch(files);
  ASSERT_EQ(map.size(), 120u);
  std::map<long, int> files_per_batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const long number = BatchNumberIn(map.at(files[i]));
    EXPECT_EQ(number, static_cast<long>(before + i / 50)) << files[i];
    ++files_per_batch[number];
  }
  const long first = static_cast<long>(before);
  EXPECT_EQ(files_per_batch, (std::map<long, int>{{first, 50}, {first + 1, 50}, {first + 2, 20}}));
  EXPECT_EQ(Counter(), before + 3);
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, ListedFileIncludedByAnotherKeepsItsOwnLines) {
  const std::string a = Write("pair/a.c", "int a_first;\n#include \"b.c\"\nint a_after;\n");
  const std::string b = Write("pair/b.c", "int b_one;\nint b_two;\n");
  for (const CompilerProfile* profile : kRealProfiles) {
    SCOPED_TRACE(profile->c_compiler);
    const PreprocessMap map = Preprocessor::PreprocessBatch({a, b}, Enabled(), *profile, false);
    ASSERT_EQ(map.size(), 2u);
    const PreprocessResult& ra = map.at(a);
    const PreprocessResult& rb = map.at(b);
    EXPECT_EQ(ra.text, "int a_first;\nint a_after;\n");
    EXPECT_EQ(ra.line_map, (std::vector<std::int32_t>{1, 3}));
    // Filled inside a's expansion; its own include line expands it again and adds nothing.
    EXPECT_EQ(rb.text, "int b_one;\nint b_two;\n");
    EXPECT_EQ(rb.line_map, (std::vector<std::int32_t>{1, 2}));
  }
}

// A file's non-blank lines with their source lines: what its records are made of.
// Blank lines differ with what the compiler skipped (an include, a definition).
using OwnLines = std::vector<std::pair<std::int32_t, std::string>>;

OwnLines Own(const PreprocessResult& result) {
  OwnLines own;
  const std::vector<std::string> lines = TextLines(result.text);
  for (std::size_t i = 0; i < lines.size() && i < result.line_map.size(); ++i)
    if (lines[i].find_first_not_of(" \t") != std::string::npos)
      own.emplace_back(result.line_map[i], lines[i]);
  return own;
}

std::map<std::string, OwnLines> OwnOfEach(const PreprocessMap& map) {
  std::map<std::string, OwnLines> out;
  for (const auto& [path, result] : map) out[path] = Own(result);
  return out;
}

// Whatever an earlier file of the batch defined, itself or through headers, a file's
// entry is that of a run of its own, in either order; a file nothing leaks into keeps its
// batch, so the batch takes one run.
TEST_F(PreprocessorTest, MacrosOfEarlierFilesDoNotReachLaterOnes) {
  const PlannedOrderOnly planned;
  const std::string feature_a =
      Write("leak/a.c", "#define FEATURE_X 1\nint a_fn(void) { return FEATURE_X; }\n");
  const std::string feature_b = Write(
      "leak/b.c",
      "#ifdef FEATURE_X\nint b_with_x(void) { return 1; }\n#else\nint b_without_x(void) "
      "{ return 0; }\n#endif\n");
  Write("leak/rename.h", "#ifndef RENAME_H\n#define RENAME_H\n#define api_call hi_api_call\n"
                         "#endif\n");
  const std::string renames = Write("leak/uses_rename.c", "#include \"rename.h\"\nint api_call(void);\n");
  const std::string plain = Write("leak/plain.c", "int api_call(void);\nint api_len;\n");
  const std::string guarded =
      Write("leak/guarded.h", "#ifndef GUARDED_H\n#define GUARDED_H\nint g_mode = MODE;\n#endif\n");
  const std::string includer =
      Write("leak/includer.c", "#define MODE 2\n#include \"guarded.h\"\nint includer_fn(void);\n");
  const std::string unrelated = Write("leak/unrelated.c", "int unrelated_fn(void);\n");
  // A guarded header whose macros follow what the including file defined first.
  Write("leak/width.h", "#ifndef WIDTH_H\n#define WIDTH_H\n#ifdef WANT_WIDE\n#define WIDTH 64\n"
                        "#else\n#define WIDTH 32\n#endif\n#endif\n");
  const std::string wide =
      Write("leak/wide.c", "#define WANT_WIDE\n#include \"width.h\"\nint wide = WIDTH;\n");
  const std::string narrow = Write("leak/narrow.c", "#include \"width.h\"\nint narrow = WIDTH;\n");
  // A function-like macro that the later file only passes by name.
  const std::string doubles =
      Write("leak/doubles.c", "#define twice(x) ((x) * 2)\nint doubles_fn(void);\n");
  const std::string passes =
      Write("leak/passes.c", "#define APPLY(f, v) f(v)\nint passed = APPLY(twice, 3);\n");
  // A header's guard tested before the header is included: no leak when the guard is the
  // header's own, as a run of the file alone includes it there; any other test still is.
  Write("leak/config.h", "// config\n#ifndef CONFIG_H\n#define CONFIG_H\n#define CONFIG_WIDTH 16\n"
                         "#endif\n");
  const std::string config_user =
      Write("leak/config_user.c", "#include \"config.h\"\nint user_fn(void);\n");
  const std::string tests_guard = Write(
      "leak/tests_guard.c",
      "#ifndef CONFIG_H\n#include \"config.h\"\n#endif\n#if !defined(CONFIG_H) /* again */\n\n"
      "#  include \"config.h\"\n#endif\nint tested = CONFIG_WIDTH;\n");
  const std::string tests_other = Write(
      "leak/tests_other.c", "#ifndef CONFIG_WIDTH\n#include \"config.h\"\n#endif\nint other = CONFIG_WIDTH;\n");
  const std::string tests_unread = Write(
      "leak/tests_unread.c", "#ifdef NEVER_SET\n#ifndef CONFIG_H\n#include \"config.h\"\n#endif\n"
      "#endif\nint gated = CONFIG_WIDTH;\n");
  const std::string tests_more = Write(
      "leak/tests_more.c", "#ifndef CONFIG_H\n#define EXTRA_WIDTH 8\n#include \"config.h\"\n#endif\n"
      "int more = EXTRA_WIDTH;\n");
  // An #undef of a name that nothing defined changes nothing; one of a name an earlier
  // file defined does.
  Write("leak/unlog.h", "#ifndef UNLOG_H\n#define UNLOG_H\n#undef log\n#endif\n");
  const std::string unlog_user = Write("leak/unlog_user.c", "#include \"unlog.h\"\nint unlog;\n");
  const std::string uses_log = Write("leak/uses_log.c", "double log(double);\n");
  const std::string defines_log = Write("leak/defines_log.c", "#define log my_log\nint dlog;\n");
  // Names in a group the run did not read were never looked up; the names that chose the
  // group were, an #elif's and those of a line that continues a directive too. A group
  // that could have been read without printing (its line starts with a macro) is no
  // proof.
  const std::string gated_use = Write(
      "leak/gated_use.c", "#ifdef NEVER_SET\nint gated_x = FEATURE_X;\n#endif\nint gated_fn(void);\n");
  const std::string elif_use = Write(
      "leak/elif_use.c", "#ifdef NEVER_SET\nint never;\n#elif defined(FEATURE_X)\nint elif_x;\n"
      "#else\nint elif_plain;\n#endif\n");
  const std::string continued_use = Write(
      "leak/continued_use.c", "#if !defined(NEVER_SET) && \\\n    !defined(FEATURE_X)\n"
      "int continued_plain;\n#endif\nint continued_fn(void);\n");
  const std::string defines_wrap = Write("leak/defines_wrap.c", "#define WRAP(x)\nint dwrap;\n");
  const std::string wrap_use =
      Write("leak/wrap_use.c", "#ifndef NEVER_SET\nWRAP(int wrapped;)\n#endif\nint wrap_fn(void);\n");
  // A header that names the earlier file's macro only outside its directives defines
  // the same wherever it is included.
  Write("leak/minmax.h", "#ifndef MINMAX_H\n#define MINMAX_H\n#define LIMIT 8\n"
                         "int clamp(int min, int max);\n#endif\n");
  const std::string defines_min =
      Write("leak/defines_min.c", "#define min(a, b) a\n#include \"minmax.h\"\nint early = LIMIT;\n");
  const std::string limit_user = Write("leak/limit_user.c", "#include \"minmax.h\"\nint late = LIMIT;\n");
  // A listed header that another one reaches through an unlisted header runs first.
  Write("leak/inc/mid.h", "#include \"leaf.h\"\nint mid;\n");
  const std::string leaf = Write("leak/inc/leaf.h", "#ifndef LEAF_H\n#define LEAF_H\nint leaf_fn(void);\n#endif\n");
  const std::string top = Write("leak/top.h", "#include \"inc/mid.h\"\nint top;\n");
  // A header that includes another only when the earlier file's own macro is set: a run
  // of the later file alone never reaches the inner header.
  Write("leak/outer.h", "#ifndef OUTER_H\n#define OUTER_H\n#ifdef WANT_EXTRA\n#include \"extra.h\"\n"
                        "#endif\nint outer_fn(void);\n#endif\n");
  Write("leak/extra.h", "#ifndef EXTRA_H\n#define EXTRA_H\n#define EXTRA_ON 1\n#endif\n");
  const std::string wants_extra =
      Write("leak/wants_extra.c", "#define WANT_EXTRA 1\n#include \"outer.h\"\nint wants;\n");
  const std::string tests_extra = Write(
      "leak/tests_extra.c", "#include \"outer.h\"\n#ifdef EXTRA_ON\nint with_extra;\n#else\n"
      "int without_extra;\n#endif\n");
  // A header that names the earlier file's macro, but not in the conditions of its
  // #include: that include is taken for the later file too.
  Write("leak/feat.h", "#ifndef FEAT_H\n#define FEAT_H\n#ifdef WANT_GNU\n#define USE_GNU 1\n#endif\n"
                       "#ifndef NO_DEFS\n#include \"defs.h\"\n#endif\n#endif\n");
  Write("leak/defs.h", "#ifndef DEFS_H\n#define DEFS_H\n#define LIKELY(x) (x)\n#endif\n");
  const std::string wants_gnu =
      Write("leak/wants_gnu.c", "#define WANT_GNU\n#include \"feat.h\"\nint gnu;\n");
  const std::string uses_likely =
      Write("leak/uses_likely.c", "#include \"feat.h\"\nint likely = LIKELY(2);\n");
  // Guarded headers whose comments start each line with '#', as Boost's do: the guard
  // still holds the header's includes, which count wherever the header is read.
  Write("leak/pp_cat.h", "# /* Copyright\n#  * notice\n#  */\n#\n# ifndef PP_CAT_H\n# define PP_CAT_H\n"
                         "# define PP_CAT(a, b) a ## b\n# endif\n");
  Write("leak/pp_enum.h", "# /* Revised */\n# ifndef PP_ENUM_H\n# define PP_ENUM_H\n"
                          "# include \"pp_cat.h\"\n# define PP_NAME(n) PP_CAT(enum_, n)\n# endif\n");
  const std::string cat_user = Write("leak/cat_user.c", "#include \"pp_cat.h\"\nint cat_user;\n");
  const std::string tests_cat_guard = Write(
      "leak/tests_cat_guard.c", "#ifndef PP_CAT_H\n#include \"pp_cat.h\"\n#endif\nint PP_CAT(tested_, cat);\n");
  const std::string enum_user =
      Write("leak/enum_user.c", "#include \"pp_enum.h\"\nint PP_NAME(two);\n");
  // A header that names the earlier file's macro only in a macro's body defines the same
  // wherever it is included.
  Write("leak/body.h", "#ifndef BODY_H\n#define BODY_H\n#define SCALED(x) ((x) * SCALE)\n"
                       "#define BODY_LIMIT 4\n#endif\n");
  const std::string defines_scale =
      Write("leak/defines_scale.c", "#define SCALE 3\n#include \"body.h\"\nint early = SCALED(1);\n");
  const std::string body_user = Write("leak/body_user.c", "#include \"body.h\"\nint late = BODY_LIMIT;\n");
  // Two headers with one guard: whichever comes first hides the other.
  Write("leak/x/dict.h", "#ifndef DICT_H\n#define DICT_H\n#define DICT_OK 0\n#endif\n");
  Write("leak/y/dict.h", "#ifndef DICT_H\n#define DICT_H\n#define DICT_ERR 1\n#endif\n");
  const std::string x_one = Write("leak/x/one.c", "#include \"dict.h\"\nint one = DICT_OK;\n");
  const std::string x_two = Write("leak/x/two.c", "#include \"dict.h\"\nint two = DICT_OK;\n");
  const std::string y_other =
      Write("leak/y/other.c", "#include \"dict.h\"\nint other = DICT_ERR;\n");
  // A guarded header's macro that expands __COUNTER__ counts on from the earlier file.
  Write("leak/counter.h", "#ifndef COUNTER_H\n#define COUNTER_H\n#define NEXT_ID __COUNTER__\n"
                          "#define NEXT_TWICE (NEXT_ID + NEXT_ID)\n#endif\n");
  const std::string counts_first =
      Write("leak/counts_first.c", "#include \"counter.h\"\nint first_id = NEXT_ID;\n");
  const std::string counts_later = Write(
      "leak/counts_later.c", "#include \"counter.h\"\n#if NEXT_TWICE == 1\nint ids_from_zero;\n#else\n"
      "int ids_counted_on;\n#endif\n");
  // A guarded header's macro whose body names what the earlier file defined after it.
  Write("leak/name.h", "#ifndef NAME_H\n#define NAME_H\n#define MAKE_NAME y_name\n#endif\n");
  const std::string defines_y =
      Write("leak/defines_y.c", "#include \"name.h\"\n#define y_name a_defined_y\nint dy;\n");
  const std::string name_user = Write("leak/name_user.c", "#include \"name.h\"\nint MAKE_NAME(void);\n");
  // A header whose macro follows the including file's macro through another header's.
  Write("leak/wsel.h", "#ifndef WSEL_H\n#define WSEL_H\n#ifdef WANT_WIDE\n#define USE_WIDE 1\n"
                       "#endif\n#endif\n");
  Write("leak/wval.h", "#ifndef WVAL_H\n#define WVAL_H\n#include \"wsel.h\"\n#ifdef USE_WIDE\n"
                       "#define WVAL wide_val\n#else\n#define WVAL narrow_val\n#endif\n#endif\n");
  const std::string narrow_via = Write("leak/narrow_via.c", "#include \"wval.h\"\nint WVAL;\n");
  const std::string wide_via =
      Write("leak/wide_via.c", "#define WANT_WIDE\n#include \"wval.h\"\nint WVAL;\n");
  const std::string late_wide =
      Write("leak/late_wide.c", "#include \"wval.h\"\n#define WANT_WIDE\nint WVAL;\n");
  // ... and one whose #include follows it so: a run of the later file alone never reaches
  // the header that defines the macro it uses.
  Write("leak/nsel.h", "#ifndef NSEL_H\n#define NSEL_H\n#ifndef NO_WIDE\n#define HAS_WIDE 1\n"
                       "#endif\n#endif\n");
  Write("leak/pick.h", "#ifndef PICK_H\n#define PICK_H\n#include \"nsel.h\"\n#ifdef HAS_WIDE\n"
                       "#include \"wdefs.h\"\n#endif\n#endif\n");
  Write("leak/wdefs.h", "#ifndef WDEFS_H\n#define WDEFS_H\n#define WDEF wide_def\n#endif\n");
  const std::string picks = Write("leak/picks.c", "#include \"pick.h\"\nint picks;\n");
  const std::string no_wide =
      Write("leak/no_wide.c", "#define NO_WIDE\n#include \"pick.h\"\nint WDEF;\n");
  // A header's macro outside the conditionals that test the including file's macro is
  // the same wherever the header is read.
  Write("leak/feat2.h", "#ifndef FEAT2_H\n#define FEAT2_H\n#ifdef WANT_GNU\n#define USE_GNU2 1\n"
                        "#endif\n#define FEAT_VERSION 7\n#endif\n");
  const std::string feat_plain = Write("leak/feat_plain.c", "#include \"feat2.h\"\nint plain;\n");
  const std::string feat_gnu = Write(
      "leak/feat_gnu.c", "#define WANT_GNU\n#include \"feat2.h\"\nint version = FEAT_VERSION;\n");
  // A macro that one header defines, tested by another that an earlier file read: with
  // the other header or without it, before it or after it.
  Write("leak/cfgw.h", "#ifndef CFGW_H\n#define CFGW_H\n#define WANT_WIDER\n#endif\n");
  Write("leak/wider.h", "#ifndef WIDER_H\n#define WIDER_H\n#ifdef WANT_WIDER\n#define WIDER wider_val\n"
                        "#else\n#define WIDER plain_val\n#endif\n#endif\n");
  const std::string plain_first = Write("leak/plain_first.c", "#include \"wider.h\"\nint WIDER;\n");
  const std::string cfg_later =
      Write("leak/cfg_later.c", "#include \"cfgw.h\"\n#include \"wider.h\"\nint WIDER;\n");
  const std::string cfg_after =
      Write("leak/cfg_after.c", "#include \"wider.h\"\n#include \"cfgw.h\"\nint WIDER;\n");
  // A header's conditional define, tested where the later file reads the header, or
  // skipped where an earlier file read it, under a macro from another header.
  Write("leak/sysf.h", "#ifndef SYSF_H\n#define SYSF_H\n#define FEATURE_A 1\n#endif\n");
  Write("leak/cfga.h", "#ifndef CFGA_H\n#define CFGA_H\n#if defined(FEATURE_A)\n#define HAVE_A 1\n"
                       "#endif\n#endif\n");
  const std::string sysf_first = Write("leak/sysf_first.c", "#include \"sysf.h\"\nint first_fn;\n");
  const std::string cfga_user = Write(
      "leak/cfga_user.c", "#include \"cfga.h\"\n#if HAVE_A\nint with_a;\n#else\nint without_a;\n#endif\n");
  const std::string cfga_early = Write("leak/cfga_early.c", "#include \"cfga.h\"\nint early_fn;\n");
  const std::string sysf_cfga = Write(
      "leak/sysf_cfga.c", "#include \"sysf.h\"\n#include \"cfga.h\"\n#if HAVE_A\nint with_a;\n#else\n"
      "int without_a;\n#endif\n");
  // A header's define that the later file's own macro chooses, behind an #include that
  // the run cannot show taken, as the header was read before.
  Write("leak/xdefs.h", "#ifndef XDEFS_H\n#define XDEFS_H\n#ifdef WANT_X\n#define X_ZERO(p) zero_x(p)\n"
                        "#endif\n#endif\n");
  const std::string x_plain = Write("leak/x_plain.c", "#include \"xdefs.h\"\nint plain_fn;\n");
  const std::string x_wants = Write(
      "leak/x_wants.c", "#define WANT_X\n#ifdef __GNUC__\n#include \"xdefs.h\"\n#endif\nint wants = X_ZERO(0);\n");
  // Two headers that one #include line reaches, which an earlier file read the other way
  // round.
  Write("leak/tfeat.h", "#ifndef TFEAT_H\n#define TFEAT_H\n#define TFEAT\n#endif\n");
  Write("leak/tcfg.h", "#ifndef TCFG_H\n#define TCFG_H\n#ifdef TFEAT\n#define TVAL feat_val\n#else\n"
                       "#define TVAL plain_val\n#endif\n#endif\n");
  Write("leak/ttop.h", "#ifndef TTOP_H\n#define TTOP_H\n#include \"tfeat.h\"\n#include \"tcfg.h\"\n#endif\n");
  const std::string t_first =
      Write("leak/t_first.c", "#include \"tcfg.h\"\n#include \"tfeat.h\"\nint t_first;\n");
  const std::string t_user = Write("leak/t_user.c", "#include \"ttop.h\"\nint TVAL;\n");
  // ... and one that the later file reads itself, whose conditional tests what a header
  // an earlier file read would have defined under the later file's macro.
  Write("leak/ufeat.h", "#ifndef UFEAT_H\n#define UFEAT_H\n#ifdef WANT_U\n#define USE_U 1\n#endif\n#endif\n");
  Write("leak/usched.h", "#ifndef USCHED_H\n#define USCHED_H\n#include \"ufeat.h\"\n#ifdef USE_U\n"
                         "#define U_ZERO(p) zero_u(p)\n#endif\n#endif\n");
  const std::string u_plain = Write("leak/u_plain.c", "#include \"ufeat.h\"\nint u_plain;\n");
  const std::string u_wants =
      Write("leak/u_wants.c", "#define WANT_U\n#include \"usched.h\"\nint wants = U_ZERO(0);\n");
  // A define two levels down from the one the file uses, not taken in a header without a
  // guard, under a header that an earlier file read before a third one's macro chose it.
  Write("leak/vfeat.h", "#ifndef VFEAT_H\n#define VFEAT_H\n#ifdef WANT_V\n#define USE_V 1\n#endif\n#endif\n");
  Write("leak/vbits.h", "#ifdef USE_V\n#define V_FLAG 1\n#endif\n");
  Write("leak/vsys.h", "#ifndef VSYS_H\n#define VSYS_H\n#include \"vfeat.h\"\n#include \"vbits.h\"\n#endif\n");
  Write("leak/vcfg.h", "#ifndef VCFG_H\n#define VCFG_H\n#include \"vsys.h\"\n#ifdef V_FLAG\n#define HAVE_V 1\n"
                       "#endif\n#ifdef HAVE_V\n#define v_sync(f) v_range(f)\n#else\n#define v_sync(f) v_full(f)\n"
                       "#endif\n#endif\n");
  Write("leak/vwant.h", "#ifndef VWANT_H\n#define VWANT_H\n#define WANT_V\n#endif\n");
  const std::string v_plain = Write("leak/v_plain.c", "#include \"vcfg.h\"\nint v_plain;\n");
  const std::string v_mid = Write("leak/v_mid.c", "#include \"vwant.h\"\nint v_mid;\n");
  const std::string v_user =
      Write("leak/v_user.c", "#include \"vwant.h\"\n#include \"vcfg.h\"\nint v = v_sync(0);\n");
  // ... and a header that defines the macro, then includes the header it chooses.
  Write("leak/wfeat.h", "#ifndef WFEAT_H\n#define WFEAT_H\n#ifdef WANT_W\n#define USE_W 1\n#endif\n#endif\n");
  Write("leak/wwant.h", "#ifndef WWANT_H\n#define WWANT_H\n#define WANT_W\n#include \"wfeat.h\"\n#endif\n");
  Write("leak/wcfg.h", "#ifndef WCFG_H\n#define WCFG_H\n#include \"wfeat.h\"\n#ifdef USE_W\n"
                       "#define w_sync(f) w_range(f)\n#else\n#define w_sync(f) w_full(f)\n#endif\n#endif\n");
  const std::string w_plain = Write("leak/w_plain.c", "#include \"wcfg.h\"\nint w_plain;\n");
  const std::string w_mid = Write("leak/w_mid.c", "#include \"wwant.h\"\nint w_mid;\n");
  const std::string w_user =
      Write("leak/w_user.c", "#include \"wwant.h\"\n#include \"wcfg.h\"\nint w = w_sync(0);\n");
  // A define whose condition comes out alike through the side the later file's macro does
  // not touch; and one whose needed #ifndef held at its own line, though the header
  // defined that name before the define.
  Write("leak/sfeat.h", "#ifndef SFEAT_H\n#define SFEAT_H\n#ifdef WANT_S\n#define S_EXTRA 1\n#endif\n"
                        "#define S_LEVEL 3\n#endif\n");
  Write("leak/scfg.h", "#ifndef SCFG_H\n#define SCFG_H\n#include \"sfeat.h\"\n"
                       "#if defined(S_EXTRA) || S_LEVEL >= 2\n#define S_MODE s_on\n#endif\n#endif\n");
  const std::string s_plain = Write("leak/s_plain.c", "#include \"scfg.h\"\nint s_plain;\n");
  const std::string s_user =
      Write("leak/s_user.c", "#define WANT_S\n#include \"scfg.h\"\nint m = S_MODE;\n");
  Write("leak/xonce.h", "#ifndef XONCE_H\n#define XONCE_H\n#ifndef X_ONCE\n#define X_ONCE 1\n"
                        "#ifdef WANT_XO\n#define XO xo_wide\n#endif\n#endif\n#endif\n");
  const std::string xo_plain = Write("leak/xo_plain.c", "#include \"xonce.h\"\nint xo_plain;\n");
  const std::string xo_wants =
      Write("leak/xo_wants.c", "#define WANT_XO\n#include \"xonce.h\"\nint XO;\n");
  // An earlier listed file's macro that the later file's header tests, where a header the
  // later file includes only may bring that file in: behind a test the run did not take,
  // or behind #if 0, as headers list what they might include for dependency scanners.
  const std::string dmc = Write("leak/dmc.h", "#ifndef DMC_H\n#define DMC_H\n#define NO_PF 1\n#endif\n");
  Write("leak/selc.h", "#ifndef SELC_H\n#define SELC_H\n#ifdef NEVER_DMC\n#include \"dmc.h\"\n#endif\n"
                       "#endif\n");
  Write("leak/selz.h", "#ifndef SELZ_H\n#define SELZ_H\n#if 0\n#include \"dmc.h\"\n#endif\n#endif\n");
  std::string preq[2];
  for (const int z : {0, 1}) {
    const std::string sel = z == 0 ? "selc" : "selz";
    Write("leak/pcfg_" + sel + ".h", "#ifndef PCFG_" + sel + "\n#define PCFG_" + sel +
                                         "\n#include \"" + sel + ".h\"\n#ifndef NO_PF\n#define HAS_PF\n"
                                         "#endif\n#ifdef HAS_PF\n#define CAN_MP 1\n#endif\n#endif\n");
    preq[z] = Write("leak/preq_" + sel + ".h",
                    "#include \"pcfg_" + sel + ".h\"\n#if defined(CAN_MP)\nint with_mp;\n#else\n"
                    "int without_mp;\n#endif\n");
  }
  // A define in a header without a guard that the later file reads itself, under a name a
  // guarded feature header sets from the later file's macro, which an earlier file read
  // without it.
  Write("leak/ffeat.h", "#ifndef FFEAT_H\n#define FFEAT_H\n#ifdef WANT_F\n#define USE_F 1\n#endif\n#endif\n");
  Write("leak/fbits.h", "#ifdef USE_F\n#define F_FLAG 1\n#endif\n");
  Write("leak/fcfg.h", "#ifndef FCFG_H\n#define FCFG_H\n#include \"fbits.h\"\n#ifdef F_FLAG\n#define HAVE_F 1\n"
                       "#endif\n#endif\n");
  const std::string f_plain = Write("leak/f_plain.c", "#include \"ffeat.h\"\nint f_plain;\n");
  const std::string f_user = Write(
      "leak/f_user.c", "#define WANT_F\n#include \"ffeat.h\"\n#include \"fcfg.h\"\n#if HAVE_F\nint f_with;\n"
      "#else\nint f_without;\n#endif\n");
  // A feature header's change that a run of the later file alone does not make, as its
  // condition rests on the earlier file's macro: the value before it stands there, and
  // leads to the same outcome. The #undef in that branch changes nothing, yet is taken.
  Write("leak/gfeat.h", "#ifndef GFEAT_H\n#define GFEAT_H\n#ifdef WANT_G\n#undef G_ISO\n#define G_ISO 1\n"
                        "#endif\n#if !defined(G_ISO) || defined(WANT_G)\n#define G_MISC 1\n#endif\n#endif\n");
  Write("leak/gend.h", "#ifndef GEND_H\n#define GEND_H\n#include \"gfeat.h\"\n#ifdef G_MISC\n"
                       "#define G_ORDER 1234\n#endif\n#endif\n");
  Write("leak/gwant.h", "#ifndef GWANT_H\n#define GWANT_H\n#define WANT_G\n#endif\n");
  const std::string g_wants =
      Write("leak/g_wants.c", "#include \"gwant.h\"\n#include \"gend.h\"\nint g_wants;\n");
  const std::string g_plain = Write("leak/g_plain.c", "#include \"gend.h\"\nint g_order = G_ORDER;\n");
  // A macro that the later file's own reading of a header without a guard defines, under a
  // name a guarded header it reads sets first.
  Write("leak/nstd.h", "#ifdef N_NEED\n#undef NIL\n#define NIL ((void *)0)\n#endif\n#undef N_NEED\n");
  Write("leak/nstr.h", "#ifndef NSTR_H\n#define NSTR_H\n#define N_NEED\n#include \"nstd.h\"\n#endif\n");
  const std::string n_user = Write("leak/n_user.c", "#include \"nstr.h\"\nvoid *nil = NIL;\n");
  // A header without a guard read for one name or another, as <stddef.h> is: where the
  // later file reads it without asking for the macro, the #undef and the #define after it
  // that the run did not take there would leave the macro as the use sees it anyway.
  Write("leak/mstd.h", "#if !defined(_MSTD_H) || defined(M_NEED_SIZE) || defined(M_NEED_NIL)\n"
                       "#if !defined(M_NEED_SIZE) && !defined(M_NEED_NIL)\n#define _MSTD_H\n#endif\n"
                       "#if defined(_MSTD_H) || defined(M_NEED_SIZE)\ntypedef unsigned long msize;\n#endif\n"
                       "#undef M_NEED_SIZE\n#endif\n#if defined(_MSTD_H) || defined(M_NEED_NIL)\n#undef MNIL\n"
                       "#ifdef __GNUG__\n#define MNIL __null\n#else\n#define MNIL ((void *)0)\n#endif\n#endif\n"
                       "#undef M_NEED_NIL\n");
  Write("leak/mlib.h", "#ifndef MLIB_H\n#define MLIB_H\n#define M_NEED_SIZE\n#define M_NEED_NIL\n"
                       "#include \"mstd.h\"\n#endif\n");
  Write("leak/mty.h", "#ifndef MTY_H\n#define MTY_H\n#define M_NEED_SIZE\n#include \"mstd.h\"\n#endif\n");
  Write("leak/mio.h", "#ifndef MIO_H\n#define MIO_H\n#define M_NEED_NIL\n#include \"mstd.h\"\n#endif\n");
  const std::string m_early = Write("leak/m_early.c", "#include \"mlib.h\"\nint m_early;\n");
  const std::string m_late =
      Write("leak/m_late.c", "#include \"mlib.h\"\n#include \"mio.h\"\n#include \"mty.h\"\nvoid *q = MNIL;\n");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string needle;   // in the last file's entry, in either order
    std::string absent;   // never in it
    std::uint64_t runs_in_order = 0;  // compiler runs the list in order takes; 0: unchecked
  };
  const Case cases[] = {
      {"a file's own define", {feature_a, feature_b}, "b_without_x", "b_with_x"},
      {"renaming header the later file does not include", {renames, plain}, "int api_call",
       "hi_api_call"},
      {"listed header already included by an earlier file", {includer, guarded},
       "g_mode = MODE", "g_mode = 2"},
      {"header shaped by the including file", {wide, narrow}, "narrow = 32", "narrow = 64"},
      {"function-like macro passed by name", {doubles, passes}, "passed = twice(3)", "* 2"},
      {"header's own guard tested before including it", {config_user, tests_guard},
       "tested = 16", "CONFIG_WIDTH", 1},
      {"other macro of the header tested before including it", {config_user, tests_other},
       "other = 16", "CONFIG_WIDTH", 2},
      {"guard test in a group not read", {config_user, tests_unread}, "gated = CONFIG_WIDTH",
       "gated = 16", 2},
      {"guard test holding more than the include", {config_user, tests_more}, "more = 8",
       "EXTRA_WIDTH;", 2},
      {"#undef of a name nothing defined", {unlog_user, uses_log}, "double log(", "my_log", 1},
      {"#undef of a name an earlier file defined", {defines_log, unlog_user, uses_log},
       "double log(", "my_log", 2},
      {"use in a group not read", {feature_a, gated_use}, "int gated_fn", "gated_x", 1},
      {"#elif after a group not read", {feature_a, elif_use}, "int elif_plain", "elif_x", 2},
      {"directive continued into a group not read", {feature_a, continued_use},
       "int continued_plain", "NEVER_SET", 2},
      {"group read that printed nothing", {defines_wrap, wrap_use}, "WRAP(int wrapped;)",
       "NEVER_SET", 2},
      {"listed header reached through an unlisted one", {top, leaf}, "int leaf_fn", "int mid", 1},
      {"header naming the macro outside its directives", {defines_min, limit_user},
       "int late = 8", "LIMIT", 1},
      {"header's conditional include taken for an earlier file", {wants_extra, tests_extra},
       "int without_extra", "with_extra;", 2},
      {"header's include whose conditions test no listed file's macro", {wants_gnu, uses_likely},
       "likely = (2)", "LIKELY", 1},
      {"guard after lines that start with '#' only", {cat_user, enum_user}, "int enum_two",
       "PP_NAME", 1},
      {"such a header's guard tested before including it", {cat_user, tests_cat_guard},
       "int tested_cat", "PP_CAT", 1},
      {"header naming the macro only in a macro's body", {defines_scale, body_user},
       "int late = 4", "BODY_LIMIT", 1},
      {"headers that share a guard", {x_one, y_other, x_two}, "int two = 0", "DICT_OK", 2},
      {"header's macro that expands __COUNTER__", {counts_first, counts_later},
       "int ids_from_zero", "ids_counted_on", 2},
      {"header's macro whose body names the earlier file's macro", {defines_y, name_user},
       "int y_name(void)", "a_defined_y", 2},
      {"header shaped by the including file through another header", {narrow_via, wide_via},
       "int wide_val", "narrow_val", 2},
      {"file's macro set after the header it shapes is included", {narrow_via, late_wide},
       "int narrow_val", "wide_val", 1},
      {"header's include shaped so through another header", {picks, no_wide}, "int WDEF;",
       "wide_def", 2},
      {"header's macro outside the conditionals the file's macro shapes", {feat_plain, feat_gnu},
       "version = 7", "FEAT_VERSION", 1},
      {"header skipped by its guard, shaped by the later file's header", {plain_first, cfg_later},
       "int wider_val", "plain_val", 2},
      {"header skipped by its guard, shaped by a header the later file includes first",
       {cfg_after, cfg_later}, "int wider_val", "plain_val", 2},
      {"header read by the later file, shaped by an earlier file's header",
       {sysf_first, cfga_user}, "int without_a", "with_a", 2},
      {"header's conditional define not taken for an earlier file", {cfga_early, sysf_cfga},
       "int with_a", "without_a", 2},
      {"header's define the file's own macro chooses, behind a conditional #include",
       {x_plain, x_wants}, "zero_x(0)", "X_ZERO", 2},
      {"headers one #include reaches, read the other way round by an earlier file",
       {t_first, t_user}, "int feat_val", "plain_val", 2},
      {"header the file reads itself, shaped by its macro through a header read before",
       {u_plain, u_wants}, "zero_u(0)", "U_ZERO", 2},
      {"define two levels down, not taken in a header without a guard read before",
       {v_plain, v_mid, v_user}, "v_range(0)", "v_full"},
      {"header's macro set before it includes the header the macro chooses",
       {w_plain, w_mid, w_user}, "w_range(0)", "w_full"},
      {"header's condition that comes out alike through what the file's macro does not touch",
       {s_plain, s_user}, "m = s_on", "S_MODE", 1},
      {"header's define under an #ifndef that held where it stood", {xo_plain, xo_wants},
       "int xo_wide", "int XO", 2},
      {"earlier file's macro that a header tests, behind an #include not taken", {dmc, preq[0]},
       "int with_mp", "without_mp", 2},
      {"earlier file's macro that a header tests, behind #if 0", {dmc, preq[1]}, "int with_mp",
       "without_mp", 2},
      {"header without a guard that the later file reads, shaped through a feature header",
       {f_plain, f_user}, "int f_with", "f_without", 2},
      {"feature header's change that a run of the later file alone does not make",
       {g_wants, g_plain}, "g_order = 1234", "G_ORDER", 1},
      {"macro the later file's own reading of a header without a guard defines",
       {unrelated, n_user}, "nil = ((void *)0)", "NIL", 1},
      {"header without a guard whose untaken #undef and #define leave the macro as used",
       {m_early, m_late}, "q = ((void *)0)", "MNIL", 1},
  };
  for (const CompilerProfile* profile : kRealProfiles) {
    SCOPED_TRACE(profile->c_compiler);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::map<std::string, OwnLines> alone;
      for (const std::string& file : c.files)
        alone[file] = Own(Preprocessor::PreprocessBatch({file}, Enabled(), *profile, false).at(file));
      for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        std::vector<std::string> list = c.files;
        if (reversed) std::reverse(list.begin(), list.end());
        const std::uint64_t before = Counter();
        const PreprocessMap map = Preprocessor::PreprocessBatch(list, Enabled(), *profile, false);
        if (!reversed && c.runs_in_order != 0) {
          EXPECT_EQ(Counter() - before, c.runs_in_order);
        }
        EXPECT_EQ(OwnOfEach(map), alone);
        const std::string& text = map.at(c.files.back()).text;
        EXPECT_NE(text.find(c.needle), std::string::npos) << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
      }
    }
    // A name the command line defined is undefined by the earlier file's header only.
    PreprocessConfig log_defined = Enabled();
    log_defined.defines = {"log=cli_log"};
    const PreprocessMap undefined =
        Preprocessor::PreprocessBatch({unlog_user, uses_log}, log_defined, *profile, false);
    EXPECT_NE(undefined.at(uses_log).text.find("double cli_log("), std::string::npos)
        << undefined.at(uses_log).text;
    const std::uint64_t before = Counter();
    const PreprocessMap kept = Preprocessor::PreprocessBatch({feature_b, unrelated, renames, feature_a},
                                                             Enabled(), *profile, false);
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(Counter(), before + 1);
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// Where a text's #define and #undef lines stand, and what the conditionals around each
// test: continued conditions in full, earlier branches too, and the guard's test only
// when the first conditional is no guard.
TEST_F(PreprocessorTest, MacroLinesKnowTheirPlacesAndConditions) {
  using preprocess::MacroLines;
  const std::string guarded =
      "// header\n#ifndef G_H\n#define G_H\n#define PLAIN 1\n#if defined(A) && \\\n"
      "    defined(B)\n# define BOTH 1\n#elif C\n#undef BOTH\n#endif\n#define MULTI(x) \\\n"
      "  (x)\n#define AFTER 2\n#endif\n";
  const std::string unguarded = "#ifndef X\n#define Y 1\n#endif\n#ifdef Q\n#endif\n";
  using Names = std::vector<std::string>;
  const struct {
    const std::string* text;
    std::int64_t line;
    const char* name;
    std::optional<Names> conditions;  // nullopt: no such directive there
  } cases[] = {
      {&guarded, 3, "G_H", Names{}},       {&guarded, 4, "PLAIN", Names{}},
      {&guarded, 7, "BOTH", Names{"A", "B"}}, {&guarded, 9, "BOTH", Names{"A", "B", "C"}},
      {&guarded, 11, "MULTI", Names{}},    {&guarded, 13, "AFTER", Names{}},
      {&guarded, 4, "OTHER", std::nullopt}, {&guarded, 5, "BOTH", std::nullopt},
      {&unguarded, 2, "Y", Names{"X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.line));
    MacroLines macros;
    preprocess::IncludeLines(*c.text, nullptr, &macros);
    const std::uint32_t list = macros.At(c.line, c.name);
    if (!c.conditions) {
      EXPECT_EQ(list, MacroLines::kNone);
      continue;
    }
    ASSERT_NE(list, MacroLines::kNone);
    EXPECT_EQ(macros.lists[list].names, *c.conditions);
  }
  // What each branch's lines need: an #elif's lines the #if false and their own condition
  // true, while the #if's lines still need it true.
  MacroLines macros;
  preprocess::IncludeLines(guarded, nullptr, &macros);
  const auto needs = [&](std::int64_t line, const char* name) {
    std::vector<std::pair<std::string, bool>> out;
    for (const std::uint32_t need : macros.lists[macros.At(line, name)].needs) {
      std::string expr = macros.branches[need].expr;
      std::erase(expr, ' ');
      out.emplace_back(std::move(expr), macros.branches[need].want);
    }
    return out;
  };
  const std::string both = "defined(A)&&\\\ndefined(B)";
  using Needs = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(needs(7, "BOTH"), (Needs{{"!definedG_H", true}, {both, true}}));
  EXPECT_EQ(needs(9, "BOTH"), (Needs{{"!definedG_H", true}, {both, false}, {"C", true}}));
}

// A file whose text names a macro that another listed file's own text defines runs before
// that file, and so needs no run of its own.
TEST_F(PreprocessorTest, FileUsingAnotherFilesMacroRunsBeforeIt) {
  const std::vector<std::string> files = {
      Write("users/definer.c", "#define HALF(x) ((x) / 2)\nint definer;\n"),
      Write("users/user.c", "int user = HALF(4);\n"),
      Write("users/other.c", "int other;\n"),
  };
  std::map<std::string, OwnLines> alone;
  for (const std::string& file : files) alone[file] = Own(GccBatch({file}).at(file));
  for (const bool planned_only : {false, true}) {
    SCOPED_TRACE(planned_only ? "planned order" : "users first");
    std::optional<PlannedOrderOnly> planned;
    if (planned_only) planned.emplace();
    const std::uint64_t before = Counter();
    const PreprocessMap map = GccBatch(files);
    EXPECT_EQ(Counter() - before, planned_only ? 2u : 1u);
    EXPECT_EQ(OwnOfEach(map), alone);
  }
}

// A system header is read once per run, in the state the first file that reaches it left:
// the file that defines a macro before it, unlike the others, runs after them and alone
// again, instead of leaving every later file to run alone.
TEST_F(PreprocessorTest, FileThatSetsUpASystemHeaderOtherwiseRunsLast) {
  Write("order/sys/qsys.h", "#ifndef QSYS_H\n#define QSYS_H\n#ifdef WANT_Q\n#define Q_MODE 2\n#else\n"
                            "#define Q_MODE 1\n#endif\n#endif\n");
  const std::vector<std::string> files = {
      Write("order/odd.c", "#define WANT_Q\n#include <qsys.h>\nint odd = Q_MODE;\n"),
      Write("order/a.c", "#include <qsys.h>\nint a = Q_MODE;\n"),
      Write("order/b.c", "#include <qsys.h>\nint b = Q_MODE;\n"),
  };
  PreprocessConfig settings = Enabled();
  settings.include_paths = {fs::path(files[1]).parent_path().string() + "/sys"};
  std::map<std::string, OwnLines> alone;
  for (const std::string& file : files)
    alone[file] = Own(GccBatch({file}, settings).at(file));
  const std::uint64_t before = Counter();
  const PreprocessMap map = GccBatch(files, settings);
  EXPECT_EQ(Counter() - before, 2u);
  EXPECT_EQ(OwnOfEach(map), alone);
  EXPECT_NE(map.at(files[0]).text.find("odd = 2"), std::string::npos) << map.at(files[0]).text;
}

// A small tree of files that define, undefine and test macros, share guarded headers and
// include one another: under every batch size and order, each file's entry is that of the
// one-file batches.
TEST_F(PreprocessorTest, EntriesDoNotDependOnTheBatch) {
  Write("tree/common.h", "#ifndef COMMON_H\n#define COMMON_H\n#define SQUARE(x) ((x) * (x))\n"
                         "typedef int common_t;\n#endif\n");
  Write("tree/config.h", "#pragma once\n#define LEVEL 3\n#define NAME(n) level_##n\n");
  const std::vector<std::string> files = {
      Write("tree/one.c", "#include \"common.h\"\n#define LOCAL 1\nint one = SQUARE(LOCAL);\n"),
      Write("tree/two.c", "#include \"config.h\"\nint NAME(two) = LEVEL;\n#undef LEVEL\n"),
      Write("tree/three.c", "#ifdef LOCAL\nint three_local;\n#endif\nint three = LEVEL;\n"
                            "common_t NAME(three);\n"),
      Write("tree/four.c", "#include \"common.h\"\n#include \"config.h\"\n"
                           "int four = SQUARE(LEVEL);\n"),
      Write("tree/five.c", "#include \"one.c\"\nint five = LOCAL + 1;\n"),
      Write("tree/common.h.c", "#include \"common.h\"\nint sq = SQUARE(2);\n"),
      Write("tree/six.c", "#define SQUARE(x) (x)\nint six = SQUARE(6);\n"),
  };
  std::map<std::string, OwnLines> alone;
  for (const auto& [path, own] : OwnOfEach(GccBatch(files, Enabled(1)))) alone[path] = own;
  ASSERT_EQ(alone.size(), files.size());
  const std::vector<std::string> reversed(files.rbegin(), files.rend());
  const std::vector<std::string> shuffled = {files[4], files[2], files[6], files[0], files[5],
                                       files[3], files[1]};
  for (const std::size_t size : {1, 2, 50}) {
    for (const auto* order : {&files, &reversed, &shuffled}) {
      SCOPED_TRACE("batch size " + std::to_string(size) + ", order " +
                   std::to_string(order == &files ? 0 : order == &reversed ? 1 : 2));
      EXPECT_EQ(OwnOfEach(GccBatch(*order, Enabled(size))), alone);
    }
  }
}

// So many files that the first file's macro reached run again in parts at once; each
// still gets the entry of a run of its own.
TEST_F(PreprocessorTest, ManyFilesReachedRunAgainInPartsAtOnce) {
  const PlannedOrderOnly planned;
  std::vector<std::string> files = {Write("parts/a/first.c", "#define SHARED 1\nint first;\n")};
  for (const char* dir : {"a", "b", "c"}) {
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::string(dir) + std::to_string(i);
      files.push_back(Write("parts/" + std::string(dir) + "/f" + std::to_string(i) + ".c",
                            "#ifdef SHARED\nint with_" + n + ";\n#else\nint without_" + n +
                                ";\n#endif\n"));
    }
  }
  std::map<std::string, OwnLines> alone;
  for (const auto& [path, own] : OwnOfEach(GccBatch(files, Enabled(1)))) alone[path] = own;
  ASSERT_EQ(alone.size(), files.size());
  // Suspect files run by themselves at once on idle cores, and those that find none in
  // parts after the run; with no early runs, all of them do.
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "early" : "in parts only");
    const bool was = detail::SetEarlyRerunsForTesting(early);
    const std::uint64_t before = Counter();
    const PreprocessMap map = GccBatch(files);
    detail::SetEarlyRerunsForTesting(was);
    EXPECT_EQ(OwnOfEach(map), alone);
    EXPECT_EQ(map.at(files.back()).text.find("with_c7"), std::string::npos);
    if (!early) {
      // The first run, then a part for each idle core, four at most.
      const std::uint64_t parts = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
      EXPECT_EQ(Counter() - before, 1 + parts);
    } else {
      EXPECT_LE(Counter() - before, 1 + files.size());
    }
  }
}

// A file that includes itself, by name or as __FILE__, keeps the lines after the inner
// pass, batched or alone.
TEST_F(PreprocessorTest, SelfIncludingFileKeepsEveryLine) {
  const std::string first = Write("self/first.c", "int first_fn(void);\n");
  for (const std::string_view spelled : {"\"twice.c\"", "__FILE__"}) {
    SCOPED_TRACE(std::string(spelled));
    const std::string twice = Write(
        "self/twice.c", "#ifndef SECOND_PASS\n#define SECOND_PASS\nint before_include_fn(void);\n"
                        "#include " + std::string(spelled) + "\nint after_include_fn(void);\n"
                        "#else\nint inner_fn(void);\n#endif\n");
    for (const CompilerProfile* profile : kRealProfiles) {
      SCOPED_TRACE(profile->c_compiler);
      for (const std::size_t size : {1, 50}) {
        const PreprocessMap map =
            Preprocessor::PreprocessBatch({first, twice}, Enabled(size), *profile, false);
        ASSERT_EQ(map.count(twice), 1u);
        const PreprocessResult& result = map.at(twice);
        EXPECT_EQ(LineOf(result, "before_include_fn"), 3);
        EXPECT_EQ(LineOf(result, "inner_fn"), 7);
        EXPECT_EQ(LineOf(result, "after_include_fn"), 5);
        ExpectWellFormed(result);
      }
    }
  }
}

TEST_F(PreprocessorTest, ListedFileExpandedAgainByALaterBatchKeepsOneCopy) {
  const std::string a = Write("later/a.c", "int a_first;\n#include \"b.c\"\nint a_after;\n");
  const std::string b = Write("later/b.c", "int b_one;\nint b_two;\n");
  PreprocessConfig settings = Enabled();
  settings.batch_size = 1;  // a and b in batches of their own
  for (const CompilerProfile* profile : kRealProfiles) {
    SCOPED_TRACE(profile->c_compiler);
    const PreprocessMap map = Preprocessor::PreprocessBatch({a, b}, settings, *profile, false);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(a).text, "int a_first;\nint a_after;\n");
    // Filled inside a's batch; its own batch expands it again and is not added.
    EXPECT_EQ(map.at(b).text, "int b_one;\nint b_two;\n");
    EXPECT_EQ(map.at(b).line_map, (std::vector<std::int32_t>{1, 2}));
  }
}

// A backslash is a character of a file's name, which the include line carries as it is
// and the compilers' markers echo escaped; the file the slash would name is another.
TEST_F(PreprocessorTest, BackslashIsACharacterOfTheName) {
  const std::string slashed = Write("sub/f.c", "int slash_f;\n");
  const std::string backslashed = Write("sub\\f.c", "int back_f;\n");
  const std::string doubled = Write("two\\\\back.c", "int doubled;\n");
  Write("src\\rel.c", "int rel_back;\n");
  Write("src/rel.c", "int rel_slash;\n");
  fs::current_path(root_);
  const std::map<std::string, std::string> own = {{slashed, "int slash_f;\n"},
                                                  {backslashed, "int back_f;\n"},
                                                  {doubled, "int doubled;\n"},
                                                  {"src\\rel.c", "int rel_back;\n"},
                                                  {"src/rel.c", "int rel_slash;\n"}};
  std::vector<std::string> list;
  for (const auto& [path, text] : own) list.push_back(path);
  for (const CompilerProfile* profile : kRealProfiles) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(profile->c_compiler) + (reversed ? " reversed" : ""));
      std::vector<std::string> order = list;
      if (reversed) std::reverse(order.begin(), order.end());
      const PreprocessMap map = Preprocessor::PreprocessBatch(order, Enabled(), *profile, false);
      ASSERT_EQ(map.size(), own.size());
      for (const auto& [path, text] : own) {
        EXPECT_EQ(map.at(path).text, text) << path;
        EXPECT_EQ(map.at(path).line_map, (std::vector<std::int32_t>{1})) << path;
      }
    }
  }
}

TEST_F(PreprocessorTest, UnopenablePathGetsNoEntry) {
  const std::string good = Write("good.c", "int good;\n");
  const std::string missing = (root_ / "missing.c").string();
  const PreprocessMap map = GccBatch({good, missing});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(good).text, "int good;\n");
  EXPECT_TRUE(GccBatch({missing}).empty());
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// The compiler ends a batch at the first include it cannot open and would wait on a
// FIFO, so such paths stay out of the batch and the files after them keep their entries.
// Empty files stay out too (they would yield no text), and with them the pseudo-files
// of /proc, which report no size.
TEST_F(PreprocessorTest, PathsThatAreNotReadableFilesStayOutOfTheBatch) {
  const std::string first = Write("first.c", "int first;\n");
  const std::string last = Write("last.c", "int last;\n");
  const std::string fifo = (root_ / "pipe.c").string();
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  fs::create_directories(root_ / "folder.c");
  const std::vector<std::string> list = {first, (root_ / "missing.c").string(), fifo,
                                         (root_ / "folder.c").string(), Write("empty.c", ""),
                                         "/proc/self/status", last};
  PreprocessMap map;
  EXPECT_TRUE(testing::FinishesWithoutAWriter(fifo, [&] { map = GccBatch(list); }));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(first).text, "int first;\n");
  EXPECT_EQ(map.at(last).text, "int last;\n");
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// gcc ends a run at the first header it cannot find. The files open at that point (the
// listed file and a listed header it was expanding) get no entry; the files the run never
// reached run again, so k such files cost k + 1 runs.
TEST_F(PreprocessorTest, FilesCutShortGetNoEntryAndTheRestRunAgain) {
  const std::string f0 = Write("cut/f0.c", "int f0;\n");
  const std::string h = Write("cut/h.h", "int h_before;\n#include \"gone.h\"\nint h_after;\n");
  const std::string f1 = Write("cut/f1.c", "int f1_before;\n#include \"h.h\"\nint f1_after;\n");
  const std::string f2 = Write("cut/f2.c", "\n#define F2 2\nint f2 = F2;\n");
  const std::string f3 = Write("cut/f3.c", "#include \"gone.h\"\nint f3;\n");
  // Its text does not show that the compiler will take the include.
  const std::string g = Write("cut/g.c", "#ifndef NOT_SET\n#include \"gone.h\"\n#endif\nint g;\n");
  const std::string f4 = Write("cut/f4.c", "int f4;\n");
  // Its guard starts after an #include line, and still holds the rest of the text.
  const std::string late = Write("cut/late.h",
                                 "#include \"h2.h\"\n#ifndef LATE_H\n#define LATE_H\n"
                                 "#include \"gone.h\"\n#endif\n");
  Write("cut/h2.h", "int h2;\n");
  const std::string f5 = Write("cut/f5.c", "#include \"late.h\"\nint f5;\n");
  const std::uint64_t before = Counter();
  const PreprocessMap map = GccBatch({f0, f1, f2, h, f3, g, f5, late, f4});
  // h, f1 (through h), f3, late.h and f5 (through late.h) include gone.h outside
  // conditionals but a guard, so each runs alone beside the batch of the rest; that run
  // is cut inside g, and f4 runs again.
  EXPECT_EQ(Counter(), before + 7);
  std::set<std::string> keys;
  for (const auto& [path, result] : map) keys.insert(path);
  EXPECT_EQ(keys, (std::set<std::string>{f0, f2, f4}));
  EXPECT_EQ(map.at(f2).text, "\n\nint f2 = 2;\n");
  EXPECT_EQ(map.at(f2).line_map, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(map.at(f4).line_map, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(BatchFilesLeft().empty());
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names that another process's batches, a stale file or a link hold are passed over for
// the next counter value, and what they hold or point to is never touched.
TEST_F(PreprocessorTest, ExistingBatchNamesAndLinksArePassedOver) {
  const std::vector<std::string> files = WriteBaseFileSources("e", 3);
  const std::uint64_t before = Counter();
  const auto batch_name = [&](std::uint64_t offset) {
    return batch_dir_ / ("qel_batch_" + std::to_string(before + offset) + ".c");
  };
  std::ofstream(batch_name(0)) << "#include \"/nowhere\"\n";
  const fs::path dangling_target = root_ / "dangling_target.c";
  fs::create_symlink(dangling_target, batch_name(1));
  const std::string target = Write("link_target.c", "int planted;\n");
  fs::create_symlink(target, batch_name(3));

  const PreprocessMap map = GccBatch(files, Enabled(1));
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(BatchNumberIn(map.at(files[0])), static_cast<long>(before + 2));
  EXPECT_EQ(BatchNumberIn(map.at(files[1])), static_cast<long>(before + 4));
  EXPECT_EQ(BatchNumberIn(map.at(files[2])), static_cast<long>(before + 5));
  EXPECT_EQ(Counter(), before + 6);

  EXPECT_EQ(Slurp(batch_name(0)), "#include \"/nowhere\"\n");
  EXPECT_TRUE(fs::is_symlink(batch_name(1)));
  EXPECT_FALSE(fs::exists(dangling_target));
  EXPECT_EQ(Slurp(target), "int planted;\n");
  EXPECT_EQ(BatchFilesLeft().size(), 3u);
}

TEST_F(PreprocessorTest, BatchIsSkippedOnlyWhenEveryNameItTriesIsTaken) {
  const std::string file = Write("a.c", "int a;\n");
  const std::uint64_t before = Counter();
  for (int i = 0; i < kBatchNameTries; ++i)
    std::ofstream(batch_dir_ / ("qel_batch_" + std::to_string(before + i) + ".c"));
  EXPECT_TRUE(GccBatch({file}).empty());
  EXPECT_EQ(Counter(), before + kBatchNameTries);
  const PreprocessMap map = GccBatch({file});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(file).text, "int a;\n");
  EXPECT_EQ(BatchFilesLeft().size(), static_cast<std::size_t>(kBatchNameTries));
}

// #line near the top of a positive 32-bit line, and past it: the lines whose number
// leaves 1 ..= INT32_MAX are not placed, and the next good marker places lines again.
TEST_F(PreprocessorTest, LineNumbersStayPositiveThirtyTwoBit) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::pair<std::string, int>> lines;  // kept line text, source line
  };
  const Case cases[] = {
      {"count runs past the top", "int low;\n#line 2147483646\nint a;\nint b;\nint c;\nint d;\n",
       {{"int low;", 1}, {"int a;", 2147483646}, {"int b;", 2147483647}}},
      {"gap past the top, then back", "#line 2147483647\nint top;\n\n\n\n\n\n\n\n\n\nint far;\n"
       "#line 20\nint twenty;\n",
       {{"int top;", 2147483647}, {"int twenty;", 20}}},
      {"number past the top", "#line 4294967295\nint wraps;\n#line 7\nint seven;\n",
       {{"int seven;", 7}}},
      {"line zero", "#line 0\nint zero;\n#line 3\nint three;\n", {{"int three;", 3}}},
  };
  for (const CompilerProfile* profile : kRealProfiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile->c_compiler) + ": " + c.name);
      const std::string file = Write("lines.c", c.source);
      const PreprocessMap map = Preprocessor::PreprocessBatch({file}, Enabled(), *profile, false);
      ASSERT_EQ(map.size(), 1u);
      const PreprocessResult& result = map.at(file);
      ExpectWellFormed(result);
      std::vector<std::pair<std::string, int>> kept;
      const std::vector<std::string> lines = TextLines(result.text);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_GE(result.line_map[i], 1);
        if (!lines[i].empty()) kept.emplace_back(lines[i], result.line_map[i]);
      }
      EXPECT_EQ(kept, c.lines);
    }
  }
}

TEST_F(PreprocessorTest, LongLinesAreAssembledAcrossReads) {
  std::string declaration = "int v0";
  for (int i = 1; i < 4000; ++i) declaration += ", v" + std::to_string(i);
  declaration += ";";
  ASSERT_GT(declaration.size(), 3u * 8192u);
  const std::string file = Write("long.c", "#define X 1\n" + declaration + "\nint tail = X;\n");
  const PreprocessMap map = GccBatch({file});
  const PreprocessResult& result = map.at(file);
  ExpectWellFormed(result);
  const std::vector<std::string> lines = TextLines(result.text);
  // The directive's line stays as a blank line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], declaration);
  EXPECT_EQ(lines[2], "int tail = 1;");
  EXPECT_EQ(result.line_map, (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(PreprocessorTest, SettingsReachTheCompilerAsSingleArguments) {
  // A shell would create these: relative ones in the working directory (root_).
  const fs::path touched = root_ / "touched";
  const fs::path touched_relative = root_ / "qel_touched";
  const bool tmp_x_existed = fs::exists("/tmp/x");
  fs::current_path(root_);
  Write("inc dir; touch qel_touched/hdr.h", "#define FROM_HEADER 7\n");
  Write("inc $(touch qel_touched)/other.h", "#define FROM_OTHER 8\n");
  const std::string file = Write(
      "args.c",
      "#include \"hdr.h\"\n#include \"other.h\"\n"
      "int h = FROM_HEADER + FROM_OTHER;\nSHELLY\nSPACED\nFLAGGED\n");
  PreprocessConfig settings = Enabled();
  settings.include_paths = {(root_ / "inc dir; touch qel_touched").string(),
                            (root_ / "inc $(touch qel_touched)").string()};
  settings.defines = {"SHELLY=; touch /tmp/x", "SPACED=a b  c"};
  settings.extra_flags = {"-DFLAGGED=`touch " + touched.string() + "` | touch " +
                          touched.string()};
  for (const CompilerProfile* profile : kRealProfiles) {
    SCOPED_TRACE(profile->c_compiler);
    const PreprocessMap map = Preprocessor::PreprocessBatch({file}, settings, *profile, false);
    ASSERT_EQ(map.size(), 1u);
    const PreprocessResult& result = map.at(file);
    EXPECT_EQ(LineOf(result, "int h = 7 + 8;"), 3);
    EXPECT_EQ(LineOf(result, "; touch /tmp/x"), 4);
    EXPECT_EQ(LineOf(result, "a b c"), 5);
    EXPECT_EQ(LineOf(result, "`touch"), 6);
  }
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_FALSE(fs::exists(touched_relative));
  if (!tmp_x_existed) {
    EXPECT_FALSE(fs::exists("/tmp/x"));
  }
}

TEST_F(PreprocessorTest, PathsThatBreakAnIncludeLineStayOutOfBatches) {
  const std::string good = Write("good.c", "int good;\n");
  const std::vector<std::string> unsafe = {
      Write("q\"uote.c", "int quote;\n"),
      Write("line\nfeed.c", "int feed;\n"),
      Write("carriage\rreturn.c", "int carriage;\n"),
      Write("x.c\"\n#include \"inject.c", "int injected;\n"),
      // clang would read the closing quote as escaped, and trigraphs make "??/" a
      // backslash and "??=" a number sign.
      Write("trailing\\", "int trailing;\n"),
      Write("tri?\?=graph.c", "int trigraph;\n"),
  };
  Write("x.c", "int x_part;\n");
  Write("inject.c", "int inject_part;\n");

  std::vector<std::string> list = {good};
  list.insert(list.end(), unsafe.begin(), unsafe.end());
  const std::uint64_t before = Counter();
  const PreprocessMap map = GccBatch(list);
  EXPECT_EQ(Counter(), before + 1);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(good).text, "int good;\n");

  EXPECT_TRUE(GccBatch(unsafe).empty());
  EXPECT_EQ(Counter(), before + 1);
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, RelativePathsNameTheWorkingDirectoryFile) {
  Write("work/src/rel.c", "int rel_fn(void);\n");
  // A stranger's file where the batch file's own directory would resolve the name.
  fs::create_directories(batch_dir_ / "src");
  std::ofstream(batch_dir_ / "src/rel.c") << "# 1 \"src/rel.c\"\nint planted;\n";
  fs::current_path(root_ / "work");
  for (const std::string relative : {"src/rel.c", "./src/rel.c"}) {
    SCOPED_TRACE(relative);
    const PreprocessMap map = GccBatch({relative});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(relative).text, "int rel_fn(void);\n");
    EXPECT_EQ(map.at(relative).line_map, (std::vector<std::int32_t>{1}));
  }
}

TEST_F(PreprocessorTest, CompilerThatCannotStartLeavesNoBatchFile) {
  const CompilerProfile missing{"qel-no-such-compiler", "qel-no-such-compiler++",
                                &BuildGccCommand, &ParseGccLineMarker};
  const std::string a = Write("a.c", "int a;\n");
  const std::string b = Write("b.c", "int b;\n");
  const std::uint64_t before = Counter();
  EXPECT_TRUE(Preprocessor::PreprocessBatch({a, b}, Enabled(1), missing, false).empty());
  EXPECT_EQ(Counter(), before + 2);
  EXPECT_TRUE(BatchFilesLeft().empty());
}

TEST_F(PreprocessorTest, NoUsableTemporaryDirectoryGivesAnEmptyMap) {
  const std::string file = Write("a.c", "int a;\n");
  const std::string not_a_dir = Write("plain_file", "x");
  for (const std::string& dir : {(root_ / "does_not_exist").string(), not_a_dir}) {
    SetTmpDir(dir);
    PreprocessMap map;
    EXPECT_NO_THROW(map = GccBatch({file}));
    EXPECT_TRUE(map.empty());
  }
}

TEST_F(PreprocessorTest, ConcurrentBatchesUseTheirOwnFiles) {
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 30;
  std::vector<std::vector<std::string>> lists(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kFilesEach; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      lists[t].push_back(Write("conc/" + name + ".c", "int " + name + ";\n" +
                                                         std::string(kBaseFileSource)));
    }
  std::vector<PreprocessMap> maps(kThreads);
  const std::uint64_t before = Counter();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { maps[t] = GccBatch(lists[t], Enabled(7)); });
  }
  EXPECT_EQ(Counter(), before + kThreads * 5);
  std::set<long> numbers;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(maps[t].size(), static_cast<std::size_t>(kFilesEach));
    std::set<long> mine;
    for (int i = 0; i < kFilesEach; ++i) {
      const PreprocessResult& result = maps[t].at(lists[t][i]);
      EXPECT_EQ(LineOf(result, "int t" + std::to_string(t) + "_" + std::to_string(i) + ";"), 1);
      mine.insert(BatchNumberIn(result));
    }
    EXPECT_EQ(mine.size(), 5u);
    numbers.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * 5));
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// Output that the real compilers never print (carriage returns, a missing final newline,
// MSVC markers) comes from `cat` over a prepared file; it ignores the batch file.
std::string g_canned_output;

CompilerCommand CatCommand(const std::string&, const CompilerProfile&, const PreprocessConfig&,
                           bool) {
  return {"cat", {g_canned_output}};
}

TEST_F(PreprocessorTest, OutputLinesAreRoutedByMarkers) {
  const CompilerProfile canned_gcc{"cat", "cat", &CatCommand, &ParseGccLineMarker};
  const CompilerProfile canned_msvc{"cat", "cat", &CatCommand, &ParseMsvcLineMarker};
  // Only a readable file with some text goes into a batch; the cases below name it
  // /src/p.c, and the canned output stands in for whatever it holds.
  const std::string path = Write("src/p.c", "int p;\n");
  std::string backslashed = path;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const auto named = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"/src/p.c", path},
                                   {"\\src\\p.c", backslashed}}) {
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    const char* name;
    const CompilerProfile* profile;
    std::string output;
    bool has_entry;
    std::string text;
    std::vector<std::int32_t> line_map;
  };
  const Case cases[] = {
      {"crlf", &canned_gcc, "# 1 \"/src/p.c\"\r\nint a;\r\nint b;\r\r\n", true,
       "int a;\nint b;\n", {1, 2}},
      {"no final newline", &canned_gcc, "# 3 \"/src/p.c\"\nint a;\nint b;\r", true,
       "int a;\nint b;\n", {3, 4}},
      {"final piece is not a marker", &canned_gcc, "# 1 \"/src/p.c\"\nint a;\n# 9 \"/src/p.c\"",
       true, "int a;\n# 9 \"/src/p.c\"\n", {1, 2}},
      {"unknown files and lines before a marker dropped", &canned_gcc,
       "int dropped;\n# 1 \"/src/p.c\"\nint a;\n# 1 \"/usr/include/stdio.h\" 1\nint hidden;\n"
       "# 7 \"/src/p.c\" 2\nint c;\n",
       true, "int a;\nint c;\n", {1, 7}},
      // Spelled with backslashes, the marker names another file.
      {"backslash marker", &canned_gcc, "# 2 \"\\src\\p.c\"\nint a;\n", false, "", {}},
      {"escaped slash is not a backslash", &canned_gcc, "# 2 \"\\/src/p.c\"\nint a;\n", false,
       "", {}},
      // Lines whose number leaves 1 ..= INT32_MAX are not placed; the next marker that
      // gives a good number places lines again.
      {"count runs past the top", &canned_gcc,
       "# 2147483646 \"/src/p.c\"\nint a;\nint b;\nint c;\n# 5 \"/src/p.c\"\nint d;\n", true,
       "int a;\nint b;\nint d;\n", {2147483646, 2147483647, 5}},
      {"numbers out of range", &canned_gcc,
       "# 2147483648 \"/src/p.c\"\nint a;\n# 0 \"/src/p.c\"\nint b;\n# -3 \"/src/p.c\"\nint c;\n"
       "# 4294967297 \"/src/p.c\"\nint d;\n# 99999999999999999999 \"/src/p.c\"\nint e;\n"
       "# -99999999999999999999 \"/src/p.c\"\nint f;\n# 3 \"/src/p.c\"\nint g;\n",
       true, "int g;\n", {3}},
      {"nothing placed", &canned_gcc, "# 4294967296 \"/src/p.c\"\nint a;\n", true, "", {}},
      {"msvc number out of range", &canned_msvc, "#line 4294967297 \"/src/p.c\"\nint a;\n", true,
       "", {}},
      {"marker only", &canned_gcc, "# 1 \"/src/p.c\"\n", true, "", {}},
      {"never named", &canned_gcc, "int a;\nint b", false, "", {}},
      {"msvc markers", &canned_msvc, "#line 5 \"/src/p.c\"\r\nint a;\r\n# 1 \"/src/p.c\"\nint b;",
       true, "int a;\n# 1 \"/src/p.c\"\nint b;\n", {5, 6, 7}},
  };
  g_canned_output = (root_ / "canned.txt").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(g_canned_output, std::ios::binary | std::ios::trunc) << named(c.output);
    const PreprocessMap map = Preprocessor::PreprocessBatch({path}, Enabled(), *c.profile, false);
    ASSERT_EQ(map.count(path), c.has_entry ? 1u : 0u);
    if (!c.has_entry) continue;
    EXPECT_EQ(map.at(path).text, named(c.text));
    EXPECT_EQ(map.at(path).line_map, c.line_map);
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// A gcc run, but the batch that includes g_failing_file names an executable that does
// not exist.
std::string g_failing_file;

CompilerCommand FailingGccCommand(const std::string& file, const CompilerProfile&,
                                  const PreprocessConfig& settings, bool is_cpp) {
  std::ifstream in(file);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  if (!g_failing_file.empty() && content.find('"' + g_failing_file + '"') != std::string::npos)
    return {"qel-no-such-compiler", {file}};
  return BuildGccCommand(file, CompilerProfile::kGcc, settings, is_cpp);
}

using SortedEntries = std::map<std::string, std::pair<std::string, std::vector<std::int32_t>>>;

SortedEntries Sorted(const PreprocessMap& map) {
  SortedEntries entries;
  for (const auto& [path, result] : map) entries[path] = {result.text, result.line_map};
  return entries;
}

SortedEntries JoinAll(const std::vector<std::string>& list, BatchGroup& group) {
  PreprocessMap map;
  for (std::size_t b = 0; b < group.batch_count(); ++b)
    for (auto& [index, result] : group.Join(b)) map.try_emplace(list[index], std::move(result));
  return Sorted(map);
}

// Listed headers that several batches expand, each expansion with text of its own; a
// file listed twice, a missing file and a batch whose compiler cannot start. Each entry is
// the file's own, never an expansion inside another file; batches run last to first, or
// all at once on threads of their own, give exactly the one-after-another result.
TEST_F(PreprocessorTest, BatchesRunInAnyOrderGiveTheOneAfterAnotherResult) {
  const std::string x = Write("ov/x.c", "int x_own;\n");
  const std::string h1 = Write("ov/h1.h", "int h1 = __INCLUDE_LEVEL__ + FROM;\n");
  const std::string h2 =
      Write("ov/h2.h", "#ifndef H2\n#define H2\n#include \"h1.h\"\nint h2 = FROM;\n#endif\n");
  const std::string b =
      Write("ov/b.c", "#define FROM 'b'\n#include \"h1.h\"\nint b_own;\n#undef FROM\n");
  const std::string c =
      Write("ov/c.c", "#define FROM 'c'\nint c_own;\n#include \"h2.h\"\n#undef FROM\n");
  const std::string a = Write(
      "ov/a.c", "#define FROM 'a'\n#include \"h2.h\"\nint a_own;\n#include \"h1.h\"\n#undef FROM\n");
  const std::string missing = (root_ / "ov/missing.c").string();
  // Include lines x, b, c, h2, a, h1, x.
  const std::vector<std::string> list = {x, b, c, missing, h2, a, h1, x};
  std::vector<std::size_t> members(list.size());
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = i;
  const CompilerProfile failing{"gcc", "g++", &FailingGccCommand, &ParseGccLineMarker};
  struct Case {
    std::size_t batch_size;
    std::string failing;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {1, h2, {x, b, c, a, h1}},  // h2's own batch fails; c's expansion of it is c's
      // c and h2 in the failing batch: a's later batch does not fill h2
      {2, c, {x, b, a, h1}},
      {2, "", {x, b, c, h2, a, h1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("batch_size " + std::to_string(test.batch_size) + ", failing " + test.failing);
    g_failing_file = test.failing;
    const PreprocessConfig settings = Enabled(test.batch_size);
    const SortedEntries serial =
        Sorted(Preprocessor::PreprocessBatch(list, settings, failing, false));
    std::set<std::string> keys;
    for (const auto& [path, entry] : serial) keys.insert(path);
    EXPECT_EQ(keys, test.keys);
    EXPECT_EQ(serial.at(h1).first, "int h1 = 1 + FROM;\n");
    if (keys.contains(h2)) {
      EXPECT_EQ(LineOf(PreprocessResult{serial.at(h2).first, serial.at(h2).second}, "int h2"), 4);
      EXPECT_NE(serial.at(h2).first.find("h2 = FROM"), std::string::npos);
    }

    BatchGroup backwards(list, members, settings, failing, false);
    for (std::size_t k = backwards.batch_count(); k-- > 0;) backwards.Run(k);
    EXPECT_EQ(JoinAll(list, backwards), serial);

    BatchGroup at_once(list, members, settings, failing, false);
    {
      std::vector<std::jthread> threads;
      for (std::size_t k = 0; k < at_once.batch_count(); ++k)
        threads.emplace_back([&at_once, k] { at_once.Run(k); });
    }
    EXPECT_EQ(JoinAll(list, at_once), serial);
    EXPECT_TRUE(BatchFilesLeft().empty());
  }
  g_failing_file.clear();
}

TEST_F(PreprocessorTest, PreprocessFileKeepsTheFilesOwnLines) {
  Write("one/dep.h", "#define DEP 3\nint dep_decl;\n");
  const std::string file =
      Write("one/single.c", "#include \"dep.h\"\nint uses = DEP;\n#line 20\nint twenty;\n");
  for (const CompilerProfile* profile : kRealProfiles) {
    SCOPED_TRACE(profile->c_compiler);
    const PreprocessResult result = Preprocessor::PreprocessFile(file, Enabled(), *profile, false);
    ExpectWellFormed(result);
    EXPECT_EQ(result.text.find("dep_decl"), std::string::npos);
    EXPECT_EQ(LineOf(result, "int uses = 3;"), 2);
    EXPECT_EQ(LineOf(result, "int twenty;"), 20);
  }
  EXPECT_TRUE(Preprocessor::PreprocessFile(file, PreprocessConfig{}, CompilerProfile::kGcc, false)
                  .text.empty());
  EXPECT_TRUE(
      Preprocessor::PreprocessFile("", Enabled(), CompilerProfile::kGcc, false).text.empty());
}

TEST_F(PreprocessorTest, PreprocessFileFailuresGiveEmptyResults) {
  const std::string broken = Write("broken.c", "#include \"nowhere.h\"\nint a;\n");
  const PreprocessResult failed =
      Preprocessor::PreprocessFile(broken, Enabled(), CompilerProfile::kGcc, false);
  EXPECT_TRUE(failed.text.empty());
  EXPECT_TRUE(failed.line_map.empty());
  const CompilerProfile missing{"qel-no-such-compiler", "qel-no-such-compiler",
                                &BuildGccCommand, &ParseGccLineMarker};
  const std::string file = Write("fine.c", "int a;\n");
  EXPECT_TRUE(Preprocessor::PreprocessFile(file, Enabled(), missing, false).text.empty());
}

TEST_F(PreprocessorTest, PreprocessFileNeverTakesThePathForAnOption) {
  Write("-dash.c", "int dash;\n");
  fs::current_path(root_);
  const PreprocessResult result =
      Preprocessor::PreprocessFile("-dash.c", Enabled(), CompilerProfile::kGcc, false);
  EXPECT_EQ(result.text, "int dash;\n");
  EXPECT_EQ(result.line_map, (std::vector<std::int32_t>{1}));
}

// gcc's output passed on line by line until a line holding "stall_here"; then the
// stand-in runs g_stall_then, whose output goes on to the reader, and never ends.
std::string g_stall_then;

CompilerCommand StallingGccCommand(const std::string& file, const CompilerProfile&,
                                   const PreprocessConfig&, bool) {
  return {"sh",
          {"-c",
           "gcc -E \"$1\" | while IFS= read -r line; do printf '%s\\n' \"$line\";"
           " case $line in *stall_here*) eval \"$2\";; esac; done",
           "sh", file, g_stall_then}};
}

// Whether the process is gone (or dead and waiting for its parent), waiting a little for
// a kill to land.
bool Ended(long pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run that stalls, silent or not, is killed with every process it started once it
// passes its (here shortened) bounds. The files it finished keep their text, the one it
// was in is read from disk, and the files it never reached run alone, where one that
// stalls again is read from disk too; after the second stopped run the call starts no
// more, and what is left is read from disk.
TEST_F(PreprocessorTest, StalledRunsAreKilledWholeAndTheirFilesReadFromDisk) {
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(2500));
  const std::string good1 = Write("stall/good1.c", "int good1;\n");
  const std::string good2 = Write("stall/good2.c", "int good2;\n");
  const std::string stalls = Write("stall/stalls.c", "int before;\nint stall_here;\nint after;\n");
  const std::string fifo = (root_ / "stall/pipe.h").string();
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  const std::string includes_fifo = Write("stall/includes.c", "int a;\n#include \"pipe.h\"\n");
  const std::string pids = (root_ / "pids").string();
  const CompilerProfile stalling{"sh", "sh", &StallingGccCommand, &ParseGccLineMarker};
  struct Case {
    const char* name;
    const CompilerProfile* profile;
    std::string staller;
    std::string then;         // for the stand-in
    bool replace_by_fifo;     // the staller becomes a FIFO once the batch is planned
    bool good2_preprocessed;  // false: the call had stopped two runs before reaching it
  };
  const Case cases[] = {
      {"stand-in goes silent part-way", &stalling, stalls,
       "sleep 600 & echo $! >> '" + pids + "'; wait", false, true},
      {"stand-in never stops printing", &stalling, stalls,
       "sh -c 'echo $$ >> \"$0\"; while :; do echo tick; sleep 0.05; done' '" + pids + "'",
       false, true},
      // What it includes is no regular file, so it runs alone from the start.
      {"gcc opens a FIFO that a listed file includes", &CompilerProfile::kGcc, includes_fifo, "",
       false, true},
      {"listed file becomes a FIFO after planning", &CompilerProfile::kGcc,
       Write("stall/swapped.c", "int swapped;\n"), "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_stall_then = c.then;
    const std::vector<std::string> list = {good1, c.staller, good2};
    const std::vector<std::size_t> members = {0, 1, 2};
    const PreprocessConfig settings = Enabled();
    BatchGroup group(list, members, settings, *c.profile, false);
    ASSERT_EQ(group.batch_count(), 1u);
    if (c.replace_by_fifo) {
      fs::remove(c.staller);
      ASSERT_TRUE(testing::MakeFifo(c.staller));
    }
    std::map<std::size_t, std::string> texts;
    const std::string& guarded = c.replace_by_fifo ? c.staller : fifo;
    const auto run = [&] {
      group.Run(0);
      for (auto& [index, result] : group.Join(0)) texts[index] = result.text;
    };
    EXPECT_TRUE(testing::FinishesWithoutAWriter(guarded, run, std::chrono::seconds(30)));
    std::map<std::size_t, std::string> expected = {{0, "int good1;\n"}};
    if (c.good2_preprocessed) expected[2] = "int good2;\n";
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(BatchFilesLeft().empty());
    // No process is left holding the FIFO open for reading, once the kills have landed.
    int writer = -1;
    for (int tries = 0; tries < 200; ++tries) {
      if (writer >= 0) ::close(writer);
      writer = ::open(guarded.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0) ::close(writer);
  }
  std::ifstream in(pids);
  int recorded = 0;
  for (long pid; in >> pid; ++recorded) EXPECT_TRUE(Ended(pid)) << pid;
  EXPECT_EQ(recorded, 2);
  g_stall_then.clear();
}

// A stand-in compiler: g_script run by sh, with the batch file as $1 and the first file
// it includes as $path.
std::string g_script;

CompilerCommand ScriptCommand(const std::string& file, const CompilerProfile&,
                              const PreprocessConfig&, bool) {
  return {"sh",
          {"-c", "path=$(sed -n 's/^#include \"\\(.*\\)\"$/\\1/p' \"$1\" | head -n 1); " + g_script,
           "sh", file}};
}

const CompilerProfile kScripted{"sh", "sh", &ScriptCommand, &ParseGccLineMarker};

std::vector<long> RecordedPids(const std::string& file) {
  std::vector<long> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

long MaxRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A compiler that prints without end is killed, with its group, once its output passes
// the bound; the file it was in is read from disk, and what it printed is not kept past
// the bound.
TEST_F(PreprocessorTest, EndlessOutputIsStoppedAtItsBound) {
  constexpr std::uint64_t kBound = 16 << 20;
  // Without the output bound the run would go on for a minute, at hundreds of MB a second.
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(5000),
                                        std::chrono::milliseconds(60000), kBound);
  const std::string file = Write("endless/endless.c", "int endless;\n");
  const std::string other = Write("endless/other.c", "int other;\n");
  const std::string pids = (root_ / "pids").string();
  g_script = "echo $$ >> '" + pids + "'; printf '# 1 \"%s\" 1\\n' \"$path\"; "
             "exec yes 'int forever_fn(void);'";
  // One file alone, and a batch, whose output is read on a thread of its own.
  for (const std::vector<std::string>& list : {std::vector{file}, std::vector{file, other}}) {
    SCOPED_TRACE(list.size());
    std::filesystem::remove(pids);
    const long rss_before = MaxRssKb();
    const PreprocessMap map = Preprocessor::PreprocessBatch(list, Enabled(), kScripted, false);
    EXPECT_TRUE(map.empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers hold freed blocks back for a while, so only the plain build measures this.
    EXPECT_LT(MaxRssKb() - rss_before, 8 * static_cast<long>(kBound >> 10));
#else
    (void)rss_before;
#endif
    const std::vector<long> started = RecordedPids(pids);
    ASSERT_FALSE(started.empty());
    if (list.size() == 1) {
      EXPECT_EQ(started.size(), 1u);
    }
    for (const long pid : started) EXPECT_TRUE(Ended(pid)) << pid;
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// A compiler that stalls on every run: after the second run it has killed, a call starts
// no more, whatever its batches; every file is read from disk.
TEST_F(PreprocessorTest, StallsStopPreprocessingAfterTwoKilledRuns) {
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(300),
                                        std::chrono::milliseconds(10000));
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i)
    files.push_back(Write("stalls/f" + std::to_string(i) + ".c", "int f;\n"));
  const std::string pids = (root_ / "pids").string();
  g_script = "echo $$ >> '" + pids + "'; exec sleep 600";
  for (const std::size_t size : {1, 3, 50}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(pids);
    EXPECT_TRUE(Preprocessor::PreprocessBatch(files, Enabled(size), kScripted, false).empty());
    const std::vector<long> started = RecordedPids(pids);
    EXPECT_EQ(started.size(), static_cast<std::size_t>(kStoppedRunsPerCall));
    for (const long pid : started) EXPECT_TRUE(Ended(pid)) << pid;
  }
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// Output that keeps coming, a line at a time, is not silence, however long the run takes
// beyond the silence bound.
TEST_F(PreprocessorTest, SlowButSteadyOutputIsNotSilence) {
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(20000));
  const std::string file = Write("steady/steady.c", "int steady_fn(void);\n");
  g_script = "printf '# 0 \"%s\"\\n' \"$1\"; for i in 1 2 3 4 5 6 7 8; do echo; sleep 0.3; done; "
             "printf '# 1 \"%s\" 1\\nint steady_fn(void);\\n# 2 \"%s\" 2\\n' \"$path\" \"$1\"";
  const PreprocessMap map = Preprocessor::PreprocessBatch({file}, Enabled(), kScripted, false);
  ASSERT_EQ(map.count(file), 1u);
  EXPECT_EQ(map.at(file).text, "int steady_fn(void);\n");
}

// A run over several files that settles none of them (here it prints nothing at all)
// leaves each to run by itself, instead of to be read from disk.
TEST_F(PreprocessorTest, RunThatSettlesNoFileLeavesEachToRunAlone) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i)
    files.push_back(Write("none/f" + std::to_string(i) + ".c",
                          "int f" + std::to_string(i) + "_fn(void);\n"));
  g_script = "[ \"$(grep -c '^#include' \"$1\")\" -gt 1 ] && exit 0; "
             "printf '# 0 \"%s\"\\n# 1 \"%s\" 1\\n' \"$1\" \"$path\"; cat \"$path\"; "
             "printf '# 2 \"%s\" 2\\n' \"$1\"";
  const PreprocessMap map = Preprocessor::PreprocessBatch(files, Enabled(), kScripted, false);
  ASSERT_EQ(map.size(), files.size());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(map.at(files[i]).text, "int f" + std::to_string(i) + "_fn(void);\n");
  EXPECT_TRUE(BatchFilesLeft().empty());
}

// Output read aside: a failure in what takes it kills the compiler at once instead of
// leaving the reading thread to wait out the run's bounds.
TEST_F(PreprocessorTest, FailureWhileOutputIsReadAsideKillsTheCompiler) {
  const testing::ScopedRunLimits limits(std::chrono::milliseconds(600000),
                                        std::chrono::milliseconds(600000));
  const std::string pids = (root_ / "pids").string();
  std::optional<preprocess::ChildProcess> child = preprocess::Start(
      {"sh", {"-c", "echo $$ > '" + pids + "'; echo started; exec sleep 600"}}, 0);
  ASSERT_TRUE(child.has_value());
  std::string taken;
  EXPECT_THROW(preprocess::ReadAllAside(*child,
                                        [&](std::string_view text) {
                                          taken.append(text);
                                          throw std::runtime_error("cannot take it");
                                        }),
               std::runtime_error);
  EXPECT_EQ(taken, "started\n");
  const std::vector<long> started = RecordedPids(pids);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Ended(started[0]));
}

// Out of file descriptors for the batch file or for the pipe: the call fails with the
// system's error instead of quietly leaving the files unpreprocessed, and leaves no file
// or descriptor behind.
TEST_F(PreprocessorTest, OutOfFileDescriptorsThrows) {
  const std::string file = Write("a.c", "int a;\n");
  const int open_before = testing::OpenFds();
  for (const int free_fds : {0, 1}) {
    SCOPED_TRACE(free_fds);
    EXPECT_EQ(testing::SystemErrorWithFreeFds(free_fds, [&] { GccBatch({file}); }), EMFILE);
    EXPECT_EQ(testing::OpenFds(), open_before);
    EXPECT_TRUE(BatchFilesLeft().empty());
  }
  EXPECT_EQ(GccBatch({file}).at(file).text, "int a;\n");
}

}  // namespace
}  // namespace qel
