// Every test process gets a temporary directory of its own. Batch files are
// numbered per process from 0, so processes that ctest runs side by side (or a
// stale qel_batch_N file) would otherwise hold names that the engine passes over,
// and tests that check which numbers their batches took would see others.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateTmpDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_tests_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

const auto* const kPrivateTmpDir = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir);

}  // namespace
