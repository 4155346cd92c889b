// Private directories for tests that run the real compiler over batch files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Points TMPDIR at a directory of its own while it lives. Every test process numbers its
// batch files from 0, so processes sharing one temporary directory would take each
// other's names and skip those batches.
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

}  // namespace qel::testing
