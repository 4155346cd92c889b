// Runs C and C++ sources through an installed compiler's preprocessor in batches and
// splits the output back into one text per source file, with source line numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/compiler_profile.h"

namespace qel {

struct PreprocessConfig {
  bool enabled = false;
  std::vector<std::string> include_paths;  // one -I per entry
  std::vector<std::string> defines;        // one -D per entry: NAME or NAME=VALUE
  std::vector<std::string> extra_flags;    // one argument per entry
  std::size_t batch_size = 50;             // files per compiler run; 0 acts as 1
};

struct PreprocessResult {
  std::string text;                   // kept lines, each followed by one newline
  std::vector<std::int32_t> line_map;  // entry k: source line of line k + 1 of text
};

using PreprocessMap = std::unordered_map<std::string, PreprocessResult>;

// Whether an executable of that name is on the search path. Null gives false.
bool CommandExists(const char* name);

class Preprocessor {
 public:
  // Entries for the listed paths (exact list text) that the compiler's markers named;
  // an entry's text may be empty. Never throws for file-system trouble: what could not
  // be preprocessed simply has no entry.
  static PreprocessMap PreprocessBatch(const std::vector<std::string>& paths,
                                       const PreprocessConfig& settings,
                                       const CompilerProfile& profile, bool is_cpp);

  // One file by a compiler run of its own; empty when nothing survives.
  static PreprocessResult PreprocessFile(const std::string& path,
                                         const PreprocessConfig& settings,
                                         const CompilerProfile& profile, bool is_cpp);

  // Numbers the batch files "qel_batch_<n>.c|.cpp" across the whole process; each batch
  // takes the value before its increment.
  static std::atomic<std::uint64_t> s_batch_counter;

  // Compilers this process runs at the moment. A call may run more than one of its
  // batches at once only while this stays below the machine's hardware threads, so the
  // extra runs use cores that other calls have left idle; one run is always allowed.
  static std::atomic<unsigned> s_running_compilers;
};

}  // namespace qel
