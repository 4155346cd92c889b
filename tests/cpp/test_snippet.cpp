/*
 * Checks QuerySystem::PincerExtract against files written to a per-test temporary directory. The
 * function reads the 1-based, clamped line range start..end. A range of at most 2 × radius + 5
 * lines comes back whole. A longer range keeps only lines within radius of a hit, that is, a line
 * where the target text is directly followed by "(". Overlapping windows merge, each gap becomes a
 * "// ..." line, lines are joined by line feeds with none after the last, and a range with no hit
 * keeps its first 2 × radius lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/query_system.h"
#include "fifo_test_util.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class Pincer : public ::testing::Test {
 protected:
  // The directory name combines the random seed and the test name so tests do not share files;
  // TearDown removes it with everything written.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qel_pincer_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the bytes unchanged, so carriage returns reach the file exactly as given.
  std::string Write(std::string_view bytes, const char* name = "src.c") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // n lines "line <i>"; the listed indices call foo instead.
  static std::vector<std::string> Source(int n, std::initializer_list<int> calls) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i));
    // Indices are 0-based, so index i is line i + 1 in the 1-based ranges passed to Extract.
    for (int i : calls) lines[i] = "  foo(" + std::to_string(i) + ");";
    return lines;
  }

  std::string WriteLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return Write(text);
  }

  // Lines lo..hi-1, each followed by a line feed.
  static std::string Run(const std::vector<std::string>& lines, int lo, int hi) {
    std::string out;
    for (int i = lo; i < hi; ++i) out += lines[i] + "\n";
    return out;
  }

  // The defaults match the worked examples: target "foo" and radius 7.
  static SnippetResult Extract(const std::string& path, int32_t start, int32_t end,
                               std::string_view target = "foo", int32_t radius = 7) {
    return QuerySystem::PincerExtract(path, start, end, target, radius);
  }

  fs::path dir_;
};

TEST_F(Pincer, WorkedExamples) {
  {
    const auto lines = Source(40, {20, 25});
    const SnippetResult r = Extract(WriteLines(lines), 1, 40);
    EXPECT_EQ(r.code, "// ...\n" + Run(lines, 13, 33) + "// ...");
    EXPECT_TRUE(r.pincer_applied);
  }
  {
    const auto lines = Source(40, {38});
    const SnippetResult r = Extract(WriteLines(lines), 1, 40);
    EXPECT_EQ(r.code, "// ...\n" + Run(lines, 31, 39) + lines[39]);
    EXPECT_TRUE(r.pincer_applied);
  }
  {
    const auto lines = Source(40, {2});
    const SnippetResult r = Extract(WriteLines(lines), 1, 40);
    EXPECT_EQ(r.code, Run(lines, 0, 10) + "// ...");
  }
}

TEST_F(Pincer, SeparateWindowsEachGetAMarker) {
  const auto lines = Source(60, {10, 40});
  const SnippetResult r = Extract(WriteLines(lines), 1, 60, "foo", 2);
  EXPECT_EQ(r.code, "// ...\n" + Run(lines, 8, 13) + "// ...\n" + Run(lines, 38, 43) + "// ...");
}

TEST_F(Pincer, MissingFileEchoesTheArguments) {
  // A missing file still echoes the path and the requested range, with empty code and no pincer
  // applied.
  const SnippetResult r =
      QuerySystem::PincerExtract((dir_ / "absent.c").string(), 3, 9, "foo", 7);
  EXPECT_EQ(r.file_path, (dir_ / "absent.c").string());
  EXPECT_EQ(r.start_line, 3);
  EXPECT_EQ(r.end_line, 9);
  EXPECT_EQ(r.code, "");
  EXPECT_FALSE(r.pincer_applied);
}

// A FIFO without a writer would hold the caller; only regular files are read.
TEST_F(Pincer, FifoAndDirectoryGiveEmptyCode) {
  const std::string fifo = (dir_ / "pipe.c").string();
  if (!testing::MakeFifo(fifo)) GTEST_SKIP() << "no FIFO here";
  for (const std::string& path : {fifo, dir_.string()}) {
    SCOPED_TRACE(path);
    SnippetResult r;
    EXPECT_TRUE(testing::FinishesWithoutAWriter(fifo, [&] { r = Extract(path, 1, 3); }));
    EXPECT_EQ(r.file_path, path);
    EXPECT_EQ(r.code, "");
    EXPECT_FALSE(r.pincer_applied);
  }
}

TEST_F(Pincer, RangeIsClampedToTheFile) {
  const std::string path = Write("a\nb\nc\n");
  struct Case {
    int32_t start;
    int32_t end;
    const char* code;
  };
  // start below 1 is raised to 1, and end beyond the file is lowered to its last line. An empty or
  // reversed range gives empty code, and in every case start_line and end_line echo the request
  // unclamped.
  for (const Case& c : {Case{1, 3, "a\nb\nc"}, Case{2, 2, "b"}, Case{3, 2, ""}, Case{0, 2, "a\nb"},
                        Case{-50, 1, "a"}, Case{2, 1000, "b\nc"}, Case{4, 9, ""},
                        Case{0, 0, ""}}) {
    const SnippetResult r = Extract(path, c.start, c.end);
    EXPECT_EQ(r.code, c.code) << c.start << ".." << c.end;
    EXPECT_FALSE(r.pincer_applied);
    EXPECT_EQ(r.start_line, c.start);
    EXPECT_EQ(r.end_line, c.end);
  }
}

TEST_F(Pincer, SmallRangesComeBackWhole) {
  const auto lines = Source(20, {});
  const std::string path = WriteLines(lines);
  // Nineteen lines do not exceed 2 × 7 + 5 = 19, so they come back whole.
  const SnippetResult nineteen = Extract(path, 1, 19);
  EXPECT_EQ(nineteen.code, Run(lines, 0, 18) + lines[18]);
  EXPECT_FALSE(nineteen.pincer_applied);
  // Twenty lines are cut; with no hit the first 2 x radius lines are kept.
  const SnippetResult twenty = Extract(path, 1, 20);
  EXPECT_EQ(twenty.code, Run(lines, 0, 13) + lines[13]);
  EXPECT_FALSE(twenty.pincer_applied);
}

TEST_F(Pincer, HitNeedsTheNameDirectlyBeforeAParenthesis) {
  auto lines = Source(30, {});
  lines[5] = "x = my_foo(1);";  // tail of a longer identifier: a hit
  lines[20] = "foo (2);";       // space: not a hit
  lines[25] = "foo";            // no parenthesis: not a hit
  const SnippetResult r = Extract(WriteLines(lines), 1, 30, "foo", 1);
  EXPECT_EQ(r.code, "// ...\n" + Run(lines, 4, 7) + "// ...");
}

TEST_F(Pincer, EmptyTargetHitsEveryParenthesis) {
  auto lines = Source(30, {});
  lines[3] = "bar()";
  lines[27] = "(";
  // With an empty target any "(" is a hit, and radius 0 keeps each hit line alone between markers.
  const SnippetResult r = Extract(WriteLines(lines), 1, 30, "", 0);
  EXPECT_EQ(r.code, "// ...\n" + lines[3] + "\n// ...\n" + lines[27] + "\n// ...");
}

TEST_F(Pincer, RadiusZeroKeepsOnlyHitLinesAndJoinsAdjacentOnes) {
  const auto lines = Source(10, {0, 4, 5, 9});
  const SnippetResult r = Extract(WriteLines(lines), 1, 10, "foo", 0);
  EXPECT_EQ(r.code, lines[0] + "\n// ...\n" + lines[4] + "\n" + lines[5] + "\n// ...\n" + lines[9]);
  EXPECT_TRUE(r.pincer_applied);
}

TEST_F(Pincer, NegativeRadiusLeavesOnlyMarkers) {
  const auto lines = Source(10, {2, 6});
  const std::string path = WriteLines(lines);
  // Radius -1 makes every window empty, leaving only the markers for the gaps: with two hits,
  // three markers.
  const SnippetResult with_hits = Extract(path, 1, 10, "foo", -1);
  EXPECT_EQ(with_hits.code, "// ...\n// ...\n// ...");
  EXPECT_TRUE(with_hits.pincer_applied);

  // Without a hit, the first 2 × -1 lines are kept, which is none.
  const SnippetResult no_hit = Extract(path, 1, 10, "bar", -1);
  EXPECT_EQ(no_hit.code, "");
  EXPECT_FALSE(no_hit.pincer_applied);

  // 2 x -2 + 5 = 1: a single line is still returned whole.
  EXPECT_EQ(Extract(path, 3, 3, "foo", -2).code, lines[2]);
  EXPECT_EQ(Extract(path, 3, 4, "foo", -2).code, "// ...\n// ...");
}

TEST_F(Pincer, ExtremeRadiiDoNotOverflow) {
  const auto lines = Source(30, {15});
  const std::string path = WriteLines(lines);
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t min = std::numeric_limits<int32_t>::min();
  // Radius max keeps all 30 lines whole, with no overflow in the whole-range test.
  EXPECT_EQ(Extract(path, 1, 30, "foo", max).code, Run(lines, 0, 29) + lines[29]);
  EXPECT_FALSE(Extract(path, 1, 30, "foo", max).pincer_applied);
  // Radius min leaves empty windows, so one hit yields only the two markers around it.
  const SnippetResult r = Extract(path, 1, 30, "foo", min);
  EXPECT_EQ(r.code, "// ...\n// ...");
  EXPECT_TRUE(r.pincer_applied);
  EXPECT_EQ(Extract(path, 1, 30, "none", min).code, "");
  // Radius that passes the whole-range test only in 64 bits.
  EXPECT_EQ(Extract(path, 1, 30, "foo", max / 2 + 1).code, Run(lines, 0, 29) + lines[29]);
}

TEST_F(Pincer, CarriageReturnsStayAndFinalLineFeedAddsNoLine) {
  // A carriage return stays part of its line. A final line feed ends the last line without
  // starting another, so an empty file and a lone line feed both give empty code.
  EXPECT_EQ(Extract(Write("a\r\nb\r\n"), 1, 10).code, "a\r\nb\r");
  EXPECT_EQ(Extract(Write("a\nlast"), 1, 10).code, "a\nlast");
  EXPECT_EQ(Extract(Write("a\n\nb\n"), 1, 10).code, "a\n\nb");
  EXPECT_EQ(Extract(Write(""), 1, 10).code, "");
  EXPECT_EQ(Extract(Write("\n"), 1, 10).code, "");
  EXPECT_EQ(Extract(Write("\n\n"), 2, 2).code, "");
}

TEST_F(Pincer, LastLineWithoutLineFeedCanBeAHit) {
  std::string text;
  for (int i = 0; i < 29; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "foo(end)";
  const SnippetResult r = Extract(Write(text), 1, 100, "foo", 1);
  EXPECT_EQ(r.code, "// ...\nline 28\r\nfoo(end)");
}

}  // namespace
}  // namespace qel
