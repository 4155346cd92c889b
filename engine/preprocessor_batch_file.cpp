#include "engine/preprocessor_batch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/preprocessor.h"
#include "engine/preprocessor_compiler_run.h"

namespace qel::preprocess {

std::string Normalise(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
#endif
  return out;
}

namespace {

// Whether the compilers read an include line's name back exactly as written. A quote
// or line break would end the line early or add lines of its own. gcc takes every
// backslash in a quoted include as a plain character, but clang reads one before the
// closing quote as an escape of it; and "??" starts a trigraph in the modes that have
// them ("??/" is a backslash).
bool FitsIncludeLine(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\"\n\r\0", 4)) ==
                              std::string_view::npos &&
         name.back() != '\\' && name.find("??") == std::string_view::npos;
}

}  // namespace

// A relative path is made absolute: quoted includes resolve against the batch file's own
// directory, where a relative path would miss the file or find a stranger's.
std::optional<std::string> IncludeName(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string name = Normalise(path);
  if (name.front() != '/') {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(name, error);
    if (error) return std::nullopt;
    name = absolute.generic_string();
  }
  if (!FitsIncludeLine(name)) return std::nullopt;
  return name;
}

std::filesystem::path BatchDirectory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error || dir.empty()) return {};
  if (dir.is_absolute()) return dir;
  dir = std::filesystem::absolute(dir, error);
  return error ? std::filesystem::path() : dir;
}

void BatchFile::Remove() {
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

bool BatchFile::Create(const std::filesystem::path& dir, std::string_view extension,
                       std::string_view content) {
  for (int attempt = 0; attempt < kBatchNameTries; ++attempt) {
    const std::uint64_t number = Preprocessor::s_batch_counter.fetch_add(1);
    path_ = (dir / ("qel_batch_" + std::to_string(number) + std::string(extension))).string();
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Write(fd, content);
    if (errno == EEXIST) continue;
    if (OutOfResource(errno)) ThrowOutOfResource(errno, "preprocessor: cannot create a batch file");
    return false;
  }
  return false;
}

bool BatchFile::Write(int fd, std::string_view content) {
  created_ = true;
  bool ok = true;
  while (ok && !content.empty()) {
    const ssize_t wrote = ::write(fd, content.data(), content.size());
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) content.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace qel::preprocess
