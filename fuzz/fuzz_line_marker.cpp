// Feeds arbitrary lines to both line-marker readers and compares each answer with a
// plain reading built on strtol over a NUL-terminated copy of the line.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/compiler_profile.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Marker {
  bool accepted = false;
  std::int64_t line = 0;
  std::string file;
};

// A NUL in the line ends strtol's reading early, and what follows cannot be the
// space that a marker needs there, so the NUL-terminated copy reads the same marker.
Marker Reference(std::string_view line, std::string_view prefix) {
  Marker m;
  if (line.size() < prefix.size() || line.substr(0, prefix.size()) != prefix) return m;
  const std::string copy(line);
  const char* begin = copy.c_str() + prefix.size();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  if (end == begin) return m;
  const std::string_view rest = std::string_view(copy).substr(end - copy.c_str());
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] != '"') return m;
  const std::string_view name = rest.substr(2);
  m.accepted = true;
  m.line = number;
  m.file = std::string(name.substr(0, name.find('"')));
  return m;
}

void Compare(qel::ParseLineMarkerFn parse, std::string_view line, std::string_view prefix) {
  Marker got;
  got.file = "untouched";
  got.accepted = parse(line.data(), line.size(), got.line, got.file);
  const Marker want = Reference(line, prefix);
  Check(got.accepted == want.accepted);
  if (want.accepted) Check(got.line == want.line && got.file == want.file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly sized so that a read past the line is an ASan report.
  const std::unique_ptr<char[]> buffer(new char[size]);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  const std::string_view line(buffer.get(), size);
  static_assert(sizeof(long) == sizeof(std::int64_t));
  Compare(qel::ParseGccLineMarker, line, "# ");
  Compare(qel::ParseMsvcLineMarker, line, "#line ");
  return 0;
}
