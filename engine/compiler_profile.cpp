/*
 * Defines the three compiler profiles, each pairing executable names with a command builder and a
 * line-marker parser, and picks one by probing the search path. The builders put the
 * preprocess-only switch first, then the include paths, defines and extra flags from the settings,
 * and the source file last. The two marker parsers check only their own prefix and then share one
 * reader for the number and the quoted file name that follow it.
 */
#include "engine/compiler_profile.h"

#include <limits>
#include <string_view>

#include "engine/preprocessor.h"

namespace qel {

namespace {

// Each prefix is joined to its value with no space, so "-I" and "inc" give "-Iinc". Extra flags
// are copied as they are, after all includes and defines.
void AppendSettings(CompilerCommand& command, std::string_view include_option,
                    std::string_view define_option, const PreprocessConfig& settings) {
  for (const std::string& path : settings.include_paths)
    command.arguments.push_back(std::string(include_option) + path);
  for (const std::string& define : settings.defines)
    command.arguments.push_back(std::string(define_option) + define);
  for (const std::string& flag : settings.extra_flags) command.arguments.push_back(flag);
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a base-10 number the way strtol does (leading white space, optional sign,
// saturating on overflow), without reading past `end`. Null when no digit is found.
const char* ReadLong(const char* at, const char* end, std::int64_t& out) {
  while (at < end && IsCSpace(*at)) ++at;
  bool negative = false;
  if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
  const char* digits = at;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool saturated = false;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    const int digit = *at - '0';
    // This tests value * 10 + digit > kMax without overflowing. Once saturated, later digits are
    // still consumed but not added, so the returned pointer lands past every digit:
    // "99999999999999999999" yields kMax, and with a minus sign the minimum.
    if (value > (kMax - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  // A sign with no digit after it, as in "-x", counts as no number.
  if (at == digits) return nullptr;
  if (saturated) {
    out = negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  } else {
    out = negative ? -value : value;
  }
  return at;
}

// The common tail of both marker forms: number, space, quoted file name.
bool ParseMarkerFrom(const char* line, std::size_t length, std::size_t number_at,
                     std::int64_t& out_line, std::string& out_file) {
  const char* end = line + length;
  std::int64_t number = 0;
  const char* at = ReadLong(line + number_at, end, number);
  if (at == nullptr) return false;
  // Exactly one space and then a quote must follow the number: "# 12 \"a.c\"" parses, while "# 12"
  // and "# 12  \"a.c\"" are rejected.
  if (end - at < 2 || at[0] != ' ' || at[1] != '"') return false;
  const std::string_view rest(at + 2, static_cast<std::size_t>(end - (at + 2)));
  out_line = number;
  // The name runs up to the next quote, or to the end of the line when there is none; anything
  // after it, such as gcc's flags, is ignored.
  out_file.assign(rest.substr(0, rest.find('"')));
  return true;
}

}  // namespace

// gcc and clang share the gcc-form builder and parser and differ only in executable names.
const CompilerProfile CompilerProfile::kGcc{"gcc", "g++", &BuildGccCommand,
                                            &ParseGccLineMarker};
const CompilerProfile CompilerProfile::kClang{"clang", "clang++", &BuildGccCommand,
                                              &ParseGccLineMarker};
const CompilerProfile CompilerProfile::kMsvc{"cl", "cl", &BuildMsvcCommand,
                                             &ParseMsvcLineMarker};

const CompilerProfile* CompilerProfile::Detect() {
  // Only the c_compiler name is probed; the C++ name is assumed to come with it.
  if (CommandExists(kGcc.c_compiler)) return &kGcc;
  if (CommandExists(kClang.c_compiler)) return &kClang;
  return nullptr;
}

CompilerCommand BuildGccCommand(const std::string& file, const CompilerProfile& profile,
                                const PreprocessConfig& settings, bool is_cpp) {
  CompilerCommand command;
  command.executable = is_cpp ? profile.cpp_compiler : profile.c_compiler;
  command.arguments.push_back("-E");
  AppendSettings(command, "-I", "-D", settings);
  command.arguments.push_back(file);
  return command;
}

CompilerCommand BuildMsvcCommand(const std::string& file, const CompilerProfile& profile,
                                 const PreprocessConfig& settings, bool is_cpp) {
  CompilerCommand command;
  // The same executable serves both languages; /TP or /TC picks C++ or C.
  command.executable = profile.c_compiler;
  command.arguments.push_back("/E");
  command.arguments.push_back(is_cpp ? "/TP" : "/TC");
  AppendSettings(command, "/I", "/D", settings);
  command.arguments.push_back(file);
  return command;
}

bool ParseGccLineMarker(const char* line, std::size_t length, std::int64_t& out_line,
                        std::string& out_file) {
  if (length < 2 || line[0] != '#' || line[1] != ' ') return false;
  // The number starts right after the two-byte "# " prefix.
  return ParseMarkerFrom(line, length, 2, out_line, out_file);
}

bool ParseMsvcLineMarker(const char* line, std::size_t length, std::int64_t& out_line,
                         std::string& out_file) {
  if (length < 6 || std::string_view(line, 6) != "#line ") return false;
  // The number starts right after the six-byte "#line " prefix.
  return ParseMarkerFrom(line, length, 6, out_line, out_file);
}

}  // namespace qel
