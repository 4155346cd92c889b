// The compiler families that can preprocess C and C++ sources: their executable names,
// how to build a preprocessing command, and how to read their line markers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct PreprocessConfig;
struct CompilerProfile;

// An executable and its arguments. Each argument reaches the process exactly as written:
// the command is started directly, never through a shell.
struct CompilerCommand {
  std::string executable;
  std::vector<std::string> arguments;  // without the executable itself
};

using BuildCommandFn = CompilerCommand (*)(const std::string& file,
                                           const CompilerProfile& profile,
                                           const PreprocessConfig& settings, bool is_cpp);

// `line` is given without its newline; `length` bytes are read from it.
using ParseLineMarkerFn = bool (*)(const char* line, std::size_t length,
                                   std::int64_t& out_line, std::string& out_file);

struct CompilerProfile {
  const char* c_compiler;
  const char* cpp_compiler;
  BuildCommandFn build_command;
  ParseLineMarkerFn parse_line_marker;

  static const CompilerProfile kGcc;
  static const CompilerProfile kClang;
  static const CompilerProfile kMsvc;

  // gcc when it is on the search path, else clang, else null. Never kMsvc.
  static const CompilerProfile* Detect();
};

// <compiler> -E -I<path>... -D<define>... <extra flags>... <file>
CompilerCommand BuildGccCommand(const std::string& file, const CompilerProfile& profile,
                                const PreprocessConfig& settings, bool is_cpp);

// cl /E /TP|/TC /I<path>... /D<define>... <extra flags>... <file>
CompilerCommand BuildMsvcCommand(const std::string& file, const CompilerProfile& profile,
                                 const PreprocessConfig& settings, bool is_cpp);

// `# <number> "<file>" [flags]`
bool ParseGccLineMarker(const char* line, std::size_t length, std::int64_t& out_line,
                        std::string& out_file);

// `#line <number> "<file>"`
bool ParseMsvcLineMarker(const char* line, std::size_t length, std::int64_t& out_line,
                         std::string& out_file);

}  // namespace qel
