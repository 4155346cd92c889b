#include "core/snippet.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/query_system.h"

namespace qel {

namespace {

constexpr std::string_view kCutBefore = "// ...\n";
constexpr std::string_view kCutAfter = "// ...";

// The collected lines, each stored followed by a line feed, so that any run of lines
// is one contiguous slice.
struct Lines {
  std::string text;
  std::vector<size_t> starts;  // starts[i] = offset of line i; one extra entry at the end

  int64_t Count() const { return static_cast<int64_t>(starts.size()) - 1; }
  std::string_view Line(int64_t i) const {
    return std::string_view(text).substr(starts[i], starts[i + 1] - starts[i] - 1);
  }
  // Lines lo..hi-1, each followed by a line feed except the final collected line.
  void AppendRun(std::string& out, int64_t lo, int64_t hi) const {
    Append(out, lo, hi, hi == Count());
  }
  // Lines lo..hi-1 joined with line feeds, none after the last.
  void AppendJoined(std::string& out, int64_t lo, int64_t hi) const {
    Append(out, lo, hi, true);
  }

  void Append(std::string& out, int64_t lo, int64_t hi, bool drop_last_feed) const {
    if (lo >= hi) return;
    const size_t length = starts[hi] - starts[lo] - (drop_last_feed ? 1 : 0);
    out.append(text, starts[lo], length);
  }
};

Lines ReadRange(std::ifstream& in, int64_t start_line, int64_t end_line) {
  Lines lines;
  lines.starts.push_back(0);
  std::string line;
  for (int64_t number = 1; number <= end_line && std::getline(in, line); ++number) {
    if (number < start_line) continue;
    lines.text.append(line);
    lines.text.push_back('\n');
    lines.starts.push_back(lines.text.size());
  }
  return lines;
}

struct Window {
  int64_t lo;
  int64_t hi;
};

// 64-bit throughout so that no radius, however large or negative, overflows.
std::vector<Window> MergedWindows(const std::vector<int64_t>& hits, int64_t radius, int64_t n) {
  std::vector<Window> windows;
  for (int64_t h : hits) {
    const int64_t lo = std::max<int64_t>(h - radius, 0);
    const int64_t hi = std::min<int64_t>(h + radius + 1, n);
    if (!windows.empty() && lo <= windows.back().hi) {
      windows.back().hi = hi;
    } else {
      windows.push_back({lo, hi});
    }
  }
  return windows;
}

}  // namespace

SnippetResult QuerySystem::PincerExtract(std::string_view file_path, int32_t start_line,
                                         int32_t end_line, std::string_view target_name,
                                         int32_t radius) {
  SnippetResult result{std::string(file_path), start_line, end_line, {}, false};
  // Opening a FIFO would wait for a writer, and a device may never end.
  std::error_code error;
  if (!std::filesystem::is_regular_file(result.file_path, error)) return result;
  std::ifstream in(result.file_path, std::ios::binary);
  if (!in) return result;
  const Lines lines = ReadRange(in, start_line, end_line);
  const int64_t n = lines.Count();
  if (n == 0) return result;

  const int64_t r = radius;
  if (n <= 2 * r + 5) {
    lines.AppendJoined(result.code, 0, n);
    return result;
  }

  std::string needle(target_name);
  needle.push_back('(');
  std::vector<int64_t> hits;
  for (int64_t i = 0; i < n; ++i) {
    if (lines.Line(i).find(needle) != std::string_view::npos) hits.push_back(i);
  }
  if (hits.empty()) {
    if (r > 0) lines.AppendJoined(result.code, 0, std::min(2 * r, n));
    return result;
  }

  const std::vector<Window> windows = MergedWindows(hits, r, n);
  for (const Window& w : windows) {
    if (w.lo > 0) result.code.append(kCutBefore);
    lines.AppendRun(result.code, w.lo, w.hi);
  }
  if (windows.back().hi < n) result.code.append(kCutAfter);
  result.pincer_applied = true;
  return result;
}

}  // namespace qel
