/*
 * Helpers that pick apart lines of a compiler's preprocessed output: the file name inside a line
 * marker, the flags after it, `#define`/`#undef` lines, line ends and base names. Each function
 * keeps no state. Apart from MarkerPath, which builds a new string, the results are views into the
 * caller's line and live only as long as it does.
 */
#include "engine/preprocessor_markers.h"

#include <algorithm>

#include "engine/preprocessor_batch_file.h"

namespace qel::preprocess {

std::string MarkerPath(std::string_view name) {
#ifdef _WIN32
  return Normalise(name);
#else
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only `\\` and `\"` lose their backslash; for example `a\\b\"c` becomes `a\b"c`. A backslash
    // before any other character, or at the very end, is kept.
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == '"'))
      ++i;
    out.push_back(name[i]);
  }
  return out;
#endif
}

MarkerFlags ReadMarkerFlags(std::string_view line) {
  MarkerFlags flags;
  const std::size_t open = line.find('"');
  if (open == std::string_view::npos) return flags;
  // With `# 12 "a.h" 2 3` the name spans the first two quotes, and the rest ` 2 3` sets leave and
  // system.
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return flags;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) break;
    rest.remove_prefix(digits);
    // The last token has no space after it, so find returns npos and min clamps the length to what
    // is left.
    const std::size_t length = std::min(rest.find(' '), rest.size());
    const std::string_view flag = rest.substr(0, length);
    // Tokens other than 1, 2 and 3 are skipped. A line with fewer than two quotes gives all flags
    // false.
    if (flag == "1") flags.enter = true;
    if (flag == "2") flags.leave = true;
    if (flag == "3") flags.system = true;
    rest.remove_prefix(length);
  }
  return flags;
}

namespace {

bool IsNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '$';
}

}  // namespace

bool ReadMacroDirective(std::string_view line, MacroDirective& out) {
  std::string_view rest;
  if (line.starts_with("#define ")) {
    // 8 and 7 are the lengths of the prefixes, trailing space included.
    rest = line.substr(8);
  } else if (line.starts_with("#undef ")) {
    rest = line.substr(7);
    out.defined = false;
  } else {
    return false;
  }
  std::size_t end = 0;
  while (end < rest.size() && IsNameChar(rest[end])) ++end;
  if (end == 0) return false;
  out.name = rest.substr(0, end);
  // The body keeps everything after the name: `#define F(x) x` gives name `F` and body `(x) x`.
  out.body = rest.substr(end);
  return true;
}

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // A path ending in a separator gives an empty name; a path with no separator is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace qel::preprocess
