/*
 * Checks the compiler profiles for GCC, Clang and MSVC, and the free functions they point to.
 * Detect picks a profile from the compilers found on the PATH, and CommandExists looks a name up
 * there without running a shell. Each profile's build_command turns a PreprocessConfig and a
 * source path into an executable plus a list of arguments. Its parse_line_marker reads the line
 * markers in preprocessed output and returns a line number and a file name. The line-marker tests
 * pin down exactly which text is accepted, including clamping on overflow and a strict length
 * bound.
 */
#include "engine/compiler_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/preprocessor.h"

namespace qel {
namespace {

// Clang reuses GCC's command builder and marker parser and differs only in its executable names;
// MSVC uses "cl" for both languages.
TEST(CompilerProfileTest, ProfilesNameTheirCompilersAndFunctions) {
  EXPECT_STREQ(CompilerProfile::kGcc.c_compiler, "gcc");
  EXPECT_STREQ(CompilerProfile::kGcc.cpp_compiler, "g++");
  EXPECT_EQ(CompilerProfile::kGcc.build_command, &BuildGccCommand);
  EXPECT_EQ(CompilerProfile::kGcc.parse_line_marker, &ParseGccLineMarker);
  EXPECT_STREQ(CompilerProfile::kClang.c_compiler, "clang");
  EXPECT_STREQ(CompilerProfile::kClang.cpp_compiler, "clang++");
  EXPECT_EQ(CompilerProfile::kClang.build_command, &BuildGccCommand);
  EXPECT_EQ(CompilerProfile::kClang.parse_line_marker, &ParseGccLineMarker);
  EXPECT_STREQ(CompilerProfile::kMsvc.c_compiler, "cl");
  EXPECT_STREQ(CompilerProfile::kMsvc.cpp_compiler, "cl");
  EXPECT_EQ(CompilerProfile::kMsvc.build_command, &BuildMsvcCommand);
  EXPECT_EQ(CompilerProfile::kMsvc.parse_line_marker, &ParseMsvcLineMarker);
}

// The assertion makes this test depend on gcc being installed, and in that case GCC is chosen.
TEST(CompilerProfileTest, DetectPrefersGccWhichIsInstalledHere) {
  ASSERT_TRUE(CommandExists("gcc"));
  EXPECT_EQ(CompilerProfile::Detect(), &CompilerProfile::kGcc);
}

TEST(CompilerProfileTest, CommandExistsSearchesThePathWithoutAShell) {
  EXPECT_TRUE(CommandExists("gcc"));
  EXPECT_TRUE(CommandExists("clang"));
  EXPECT_FALSE(CommandExists(nullptr));
  EXPECT_FALSE(CommandExists(""));
  EXPECT_FALSE(CommandExists("qel-no-such-compiler"));

  // The probe file is removed first, so a leftover from an earlier run cannot make the final check
  // fail.
  const std::filesystem::path probe =
      std::filesystem::temp_directory_path() / "qel_command_exists_probe";
  std::filesystem::remove(probe);
  const std::string hostile = "gcc; touch " + probe.string();
  // Text with shell separators or command substitution must count as a missing command and must
  // never be executed, which the probe file's absence confirms.
  EXPECT_FALSE(CommandExists(hostile.c_str()));
  EXPECT_FALSE(CommandExists(("$(touch " + probe.string() + ")").c_str()));
  EXPECT_FALSE(std::filesystem::exists(probe));
}

// Each entry carries spaces, semicolons or shell syntax, to show that it is passed through as a
// single argument, unsplit and unescaped.
PreprocessConfig HostileSettings() {
  PreprocessConfig settings;
  settings.include_paths = {"inc", "dir with space", "a;b"};
  settings.defines = {"NAME", "VALUE=x y", "CMD=; touch /tmp/x"};
  settings.extra_flags = {"-std=c11", "-Wno-x $(id)"};
  return settings;
}

TEST(CompilerProfileTest, GccCommandKeepsEveryEntryOneArgument) {
  const PreprocessConfig settings = HostileSettings();
  // The expected order is -E, then the -I entries, the -D entries and the extra flags verbatim,
  // and finally the source path, even though it contains a space.
  const std::vector<std::string> tail = {"-E",           "-Iinc",
                                         "-Idir with space", "-Ia;b",
                                         "-DNAME",       "-DVALUE=x y",
                                         "-DCMD=; touch /tmp/x", "-std=c11",
                                         "-Wno-x $(id)", "/src/a b.c"};
  struct Case {
    const CompilerProfile* profile;
    bool is_cpp;
    const char* executable;
  };
  const Case cases[] = {{&CompilerProfile::kGcc, false, "gcc"},
                        {&CompilerProfile::kGcc, true, "g++"},
                        {&CompilerProfile::kClang, false, "clang"},
                        {&CompilerProfile::kClang, true, "clang++"}};
  for (const Case& c : cases) {
    const CompilerCommand command =
        c.profile->build_command("/src/a b.c", *c.profile, settings, c.is_cpp);
    // Only is_cpp chooses between the C and C++ executables; the argument list is the same for
    // both.
    EXPECT_EQ(command.executable, c.executable);
    EXPECT_EQ(command.arguments, tail) << c.executable;
  }
}

TEST(CompilerProfileTest, GccCommandWithDefaultSettings) {
  const CompilerCommand command =
      BuildGccCommand("x.c", CompilerProfile::kGcc, PreprocessConfig{}, false);
  EXPECT_EQ(command.executable, "gcc");
  // With an empty config only -E and the source path remain.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"-E", "x.c"}));
}

TEST(CompilerProfileTest, MsvcCommandSelectsTheLanguageByOption) {
  const PreprocessConfig settings = HostileSettings();
  const std::vector<std::string> options = {
      "/Iinc",       "/Idir with space", "/Ia;b",    "/DNAME",       "/DVALUE=x y",
      "/DCMD=; touch /tmp/x", "-std=c11", "-Wno-x $(id)", "C:\\src\\a.c"};
  for (const bool is_cpp : {false, true}) {
    const CompilerCommand command =
        BuildMsvcCommand("C:\\src\\a.c", CompilerProfile::kMsvc, settings, is_cpp);
    EXPECT_EQ(command.executable, "cl");
    // MSVC selects the language with /TP or /TC right after /E, where GCC-style profiles switch
    // executables instead; extra flags are passed unchanged.
    std::vector<std::string> expected = {"/E", is_cpp ? "/TP" : "/TC"};
    expected.insert(expected.end(), options.begin(), options.end());
    EXPECT_EQ(command.arguments, expected);
  }
}

struct MarkerCase {
  ParseLineMarkerFn parse;
  std::string line;
  bool accepted;
  std::int64_t number;
  std::string file;
};

TEST(CompilerProfileTest, LineMarkerTable) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const ParseLineMarkerFn gcc = &ParseGccLineMarker;
  const ParseLineMarkerFn msvc = &ParseMsvcLineMarker;
  // GCC form: "#", then spaces or tabs, a signed integer, exactly one space and a quote. The file
  // name ends at the next quote or at the end of the line, and a backslash does not escape it.
  // Overflow clamps to the int64 limits. MSVC form: lowercase "#line", whitespace, digits,
  // whitespace and a quoted name, with trailing text allowed.
  const MarkerCase cases[] = {
      // Accepted GCC forms.
      {gcc, "# 1 \"a.c\"", true, 1, "a.c"},
      {gcc, "# 10 \"/src/dir/a b.c\" 1 3", true, 10, "/src/dir/a b.c"},
      {gcc, "# 0 \"<built-in>\"", true, 0, "<built-in>"},
      {gcc, "#  7 \"x.c\"", true, 7, "x.c"},
      {gcc, "# \t7 \"x.c\"", true, 7, "x.c"},
      {gcc, "# -3 \"x.c\"", true, -3, "x.c"},
      {gcc, "# +4 \"x.c\"", true, 4, "x.c"},
      {gcc, "# 5 \"unterminated", true, 5, "unterminated"},
      {gcc, "# 5 \"\"", true, 5, ""},
      {gcc, "# 5 \"a\\\"b\" 2", true, 5, "a\\"},
      {gcc, "# 5 \"C:\\\\dir\\\\a.c\"", true, 5, "C:\\\\dir\\\\a.c"},
      {gcc, "# 99999999999999999999 \"x\"", true, kMax, "x"},
      {gcc, "# -99999999999999999999 \"x\"", true, kMin, "x"},
      // Refused GCC forms.
      {gcc, "", false, 0, ""},
      {gcc, "#", false, 0, ""},
      {gcc, "# ", false, 0, ""},
      {gcc, "#1 \"a.c\"", false, 0, ""},
      {gcc, "# \"a.c\"", false, 0, ""},
      {gcc, "# x1 \"a.c\"", false, 0, ""},
      {gcc, "# - \"a.c\"", false, 0, ""},
      {gcc, "# 1", false, 0, ""},
      {gcc, "# 1 ", false, 0, ""},
      {gcc, "# 1 a.c", false, 0, ""},
      {gcc, "# 1  \"a.c\"", false, 0, ""},
      {gcc, "# 1\t\"a.c\"", false, 0, ""},
      {gcc, "# 1x \"a.c\"", false, 0, ""},
      {gcc, "#line 1 \"a.c\"", false, 0, ""},
      {gcc, "#pragma once", false, 0, ""},
      {gcc, "int x = 1;", false, 0, ""},
      {gcc, " # 1 \"a.c\"", false, 0, ""},
      // Accepted MSVC forms.
      {msvc, "#line 1 \"a.c\"", true, 1, "a.c"},
      {msvc, "#line 12 \"C:\\\\src\\\\a.c\"", true, 12, "C:\\\\src\\\\a.c"},
      {msvc, "#line  3 \"a.c\" trailing", true, 3, "a.c"},
      // Refused MSVC forms.
      {msvc, "#line", false, 0, ""},
      {msvc, "#line ", false, 0, ""},
      {msvc, "#line \"a.c\"", false, 0, ""},
      {msvc, "#line 1 a.c", false, 0, ""},
      {msvc, "#LINE 1 \"a.c\"", false, 0, ""},
      {msvc, "# 1 \"a.c\"", false, 0, ""},
      {msvc, "#line1 \"a.c\"", false, 0, ""},
  };
  for (const MarkerCase& c : cases) {
    // Both outputs start with sentinel values; they are only compared when the case expects
    // acceptance and gets it.
    std::int64_t number = -12345;
    std::string file = "untouched";
    const bool accepted = c.parse(c.line.data(), c.line.size(), number, file);
    EXPECT_EQ(accepted, c.accepted) << c.line;
    if (!c.accepted || !accepted) continue;
    EXPECT_EQ(number, c.number) << c.line;
    EXPECT_EQ(file, c.file) << c.line;
  }
}

TEST(CompilerProfileTest, LineMarkerReadsOnlyTheGivenLength) {
  // The buffer continues past the given length, as a line inside a larger read does.
  const std::string buffer = "# 12 \"a.c\" 1\n# 3 \"b.c\"";
  std::int64_t number = 0;
  std::string file;
  // Four bytes cover just "# 12", with no space or quote yet, so the line is refused even though
  // the buffer goes on.
  EXPECT_FALSE(ParseGccLineMarker(buffer.data(), 4, number, file));  // "# 12"
  EXPECT_FALSE(ParseGccLineMarker(buffer.data(), 5, number, file));  // "# 12 "
  // Eight bytes end at `# 12 "a.`. An unterminated name is accepted, so the file comes out as
  // "a.".
  ASSERT_TRUE(ParseGccLineMarker(buffer.data(), 8, number, file));   // "# 12 \"a."
  EXPECT_EQ(number, 12);
  EXPECT_EQ(file, "a.");
  const std::string digits = "# 123";
  // Only "# 1" is read, so the remaining digits cannot help the line pass.
  EXPECT_FALSE(ParseGccLineMarker(digits.data(), 3, number, file));  // "# 1"

  const std::string msvc = "#line 7 \"x.c\"";
  EXPECT_FALSE(ParseMsvcLineMarker(msvc.data(), 5, number, file));
  ASSERT_TRUE(ParseMsvcLineMarker(msvc.data(), 11, number, file));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(file, "x.");
}

}  // namespace
}  // namespace qel
