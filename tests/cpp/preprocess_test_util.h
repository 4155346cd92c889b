// Private directories for tests that run the real compiler over batch files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/preprocessor.h"

namespace qel::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the directory (parents created) and returns its full path.
  std::string Write(const std::string& relative, std::string_view content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at a directory of its own while it lives, so that a test can count the
// batch files it leaves and the numbers its batches take: names that other processes
// hold would be passed over.
class ScopedBatchDir {
 public:
  ScopedBatchDir() : dir_("qel_batches_") {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    Point(dir_.path().string());
  }
  ~ScopedBatchDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedBatchDir(const ScopedBatchDir&) = delete;
  ScopedBatchDir& operator=(const ScopedBatchDir&) = delete;

  // Sends later batches to another directory, existing or not.
  static void Point(const std::string& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::optional<std::string> old_;
};

// Shortens the bounds of every compiler run while it lives, so that a stalled run is
// stopped in about a second instead of half a minute.
class ScopedRunLimits {
 public:
  explicit ScopedRunLimits(std::chrono::milliseconds silence = std::chrono::milliseconds(1000),
                           std::chrono::milliseconds base = std::chrono::milliseconds(4000),
                           std::uint64_t output_floor = kCompilerOutputFloor)
      : old_(detail::SetCompilerRunLimitsForTesting(
            {silence, base, std::chrono::milliseconds(0), output_floor, 0})) {}
  ~ScopedRunLimits() { detail::SetCompilerRunLimitsForTesting(old_); }
  ScopedRunLimits(const ScopedRunLimits&) = delete;
  ScopedRunLimits& operator=(const ScopedRunLimits&) = delete;

 private:
  detail::CompilerRunLimits old_;
};

// Open file descriptors, counted.
inline int OpenFds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Lowers the soft limit on open files, while it lives, so that exactly `free_fds` more
// can be opened.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(int free_fds) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = 0;
    for (int free = 0;; ++lowered.rlim_cur) {
      const bool unused = ::fcntl(static_cast<int>(lowered.rlim_cur), F_GETFD) == -1;
      if (unused && free++ == free_fds) break;
    }
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;

 private:
  rlimit old_{};
};

// The error value of the std::system_error that call throws while only `free_fds` more
// files can be opened; 0 when it throws none.
template <typename Call>
int SystemErrorWithFreeFds(int free_fds, Call&& call) {
  // UBSan needs descriptors of its own to check a type the first time it meets one, and
  // reports a false alarm without them: it meets std::system_error here, before they
  // run out.
  const std::system_error warm(EMFILE, std::generic_category(), "warm");
  (void)warm.code();
  const ScopedFdLimit limit(free_fds);
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace qel::testing
