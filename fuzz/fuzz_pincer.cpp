// Writes arbitrary content to a file and cuts snippets out of it with arbitrary lines,
// target and radius, comparing each result with a plain line-by-line reading.
//
// Input: start_line, end_line, radius (little-endian int32 each), one byte whose low six
// bits give the target length and whose top two bits pick the path (3: a missing file,
// 2: a directory, else the written file), the target, then the file content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/query_system.h"

namespace {

namespace fs = std::filesystem;

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Input {
  int32_t start_line = 0;
  int32_t end_line = 0;
  int32_t radius = 0;
  unsigned path_choice = 0;
  std::string_view target;
  std::string_view content;
};

Input Decode(const uint8_t* data, size_t size) {
  Input in;
  size_t at = 0;
  auto next_int = [&] {
    uint32_t value = 0;
    for (int i = 0; i < 4 && at < size; ++i) value |= uint32_t{data[at++]} << (8 * i);
    return static_cast<int32_t>(value);
  };
  in.start_line = next_int();
  in.end_line = next_int();
  in.radius = next_int();
  const unsigned head = at < size ? data[at++] : 0;
  in.path_choice = head >> 6;
  const size_t length = std::min<size_t>(head & 0x3F, size - at);
  const char* chars = reinterpret_cast<const char*>(data);
  in.target = std::string_view(chars + at, length);
  at += length;
  in.content = std::string_view(chars + at, size - at);
  return in;
}

// Lines lo..hi-1 of lines, each followed by a line feed except line n-1 when last_open.
void Emit(std::string& out, const std::vector<std::string_view>& lines, int64_t lo, int64_t hi,
          bool join) {
  const int64_t n = static_cast<int64_t>(lines.size());
  for (int64_t i = lo; i < hi; ++i) {
    out.append(lines[i]);
    const bool last = join ? i == hi - 1 : i == n - 1;
    if (!last) out.push_back('\n');
  }
}

qel::SnippetResult Reference(const Input& in) {
  qel::SnippetResult result{"", in.start_line, in.end_line, {}, false};
  std::vector<std::string_view> lines;
  int64_t number = 1;
  for (size_t begin = 0; begin < in.content.size() && number <= in.end_line; ++number) {
    size_t end = in.content.find('\n', begin);
    if (end == std::string_view::npos) end = in.content.size();
    if (number >= in.start_line) lines.push_back(in.content.substr(begin, end - begin));
    begin = end + 1;
  }
  const int64_t n = static_cast<int64_t>(lines.size());
  const int64_t r = in.radius;
  if (n == 0) return result;
  if (n <= 2 * r + 5) {
    Emit(result.code, lines, 0, n, true);
    return result;
  }
  std::string needle(in.target);
  needle.push_back('(');
  std::vector<int64_t> hits;
  for (int64_t i = 0; i < n; ++i) {
    if (lines[i].find(needle) != std::string_view::npos) hits.push_back(i);
  }
  if (hits.empty()) {
    if (r > 0) Emit(result.code, lines, 0, std::min(2 * r, n), true);
    return result;
  }
  struct Window {
    int64_t lo, hi;
  };
  std::vector<Window> windows;
  for (int64_t h : hits) {
    const int64_t lo = std::max<int64_t>(h - r, 0);
    const int64_t hi = std::min<int64_t>(h + r + 1, n);
    if (!windows.empty() && lo <= windows.back().hi) {
      windows.back().hi = hi;
    } else {
      windows.push_back({lo, hi});
    }
  }
  for (const Window& w : windows) {
    if (w.lo > 0) result.code.append("// ...\n");
    Emit(result.code, lines, w.lo, w.hi, false);
  }
  if (windows.back().hi < n) result.code.append("// ...");
  result.pincer_applied = true;
  return result;
}

struct Scratch {
  Scratch() {
    dir = fs::temp_directory_path() / ("qel_fuzz_pincer_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = (dir / "input.c").string();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::string file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const Input in = Decode(data, size);
  std::ofstream(scratch.file, std::ios::binary | std::ios::trunc)
      .write(in.content.data(), static_cast<std::streamsize>(in.content.size()));

  std::string path = scratch.file;
  if (in.path_choice == 3) path = (scratch.dir / "missing.c").string();
  if (in.path_choice == 2) path = scratch.dir.string();
  const qel::SnippetResult got =
      qel::QuerySystem::PincerExtract(path, in.start_line, in.end_line, in.target, in.radius);

  Check(got.file_path == path && got.start_line == in.start_line &&
        got.end_line == in.end_line);
  if (in.path_choice >= 2) {
    Check(got.code.empty() && !got.pincer_applied);
    return 0;
  }
  const qel::SnippetResult want = Reference(in);
  Check(got.code == want.code && got.pincer_applied == want.pincer_applied);
  return 0;
}
