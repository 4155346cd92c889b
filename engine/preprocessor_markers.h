// Reading a compiler's preprocessed output: lines, line markers and the source line
// numbers they set, and the macro directives that -dD echoes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qel::preprocess {

// The file a marker names: the compilers print a backslash or a double quote in it
// with a backslash before it. Windows markers are read as written.
std::string MarkerPath(std::string_view name);

// A line marker's flags after the quoted name: 1 enters an included file, 2 returns to
// the file that included it, 3 says that the text comes from a system header.
struct MarkerFlags {
  bool enter = false;
  bool leave = false;
  bool system = false;
};

MarkerFlags ReadMarkerFlags(std::string_view line);

// A `#define NAME ...` or `#undef NAME` line, which only -dD puts in the output.
struct MacroDirective {
  std::string_view name;
  std::string_view body;  // after the name (parameters included); empty for #undef
  bool defined = true;    // a #define, not an #undef
};

bool ReadMacroDirective(std::string_view line, MacroDirective& out);

std::string_view StripLineEnd(std::string_view line);
std::string_view BaseName(std::string_view path);

// The source line of the next output line, as the last marker set it. A number outside
// 1 ..= INT32_MAX (a garbage marker, or a count run past the top) places no line until
// the next marker.
class SourceLine {
 public:
  explicit SourceLine(std::int64_t first) : next_(first) {}
  void Set(std::int64_t number) { next_ = number; }
  std::int64_t Next() const { return next_; }
  bool Take(std::int32_t& line) {
    if (next_ < 1 || next_ > std::numeric_limits<std::int32_t>::max()) return false;
    line = static_cast<std::int32_t>(next_++);
    return true;
  }

 private:
  std::int64_t next_;
};

// Splits a byte stream into lines; a line is complete at its newline, which is not
// passed on. Lines longer than one chunk are assembled across chunks.
class LineSplitter {
 public:
  template <typename OnLine>
  void Feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t newline;
    while ((newline = chunk.find('\n')) != std::string_view::npos) {
      if (partial_.empty()) {
        on_line(chunk.substr(0, newline));
      } else {
        partial_.append(chunk.substr(0, newline));
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
    partial_.append(chunk);
  }

  // Text after the last newline.
  std::string_view Rest() const { return partial_; }

 private:
  std::string partial_;
};

}  // namespace qel::preprocess
