// Runs C and C++ sources through an installed compiler's preprocessor in batches and
// splits the output back into one text per source file, with source line numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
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

// A compiler run is stopped, with its process group, when it prints nothing for
// kCompilerSilenceLimit, when it has run for kCompilerRunLimitBase plus
// kCompilerRunLimitPerMiB for each MiB of the files it was given, or when its output
// passes kCompilerOutputPerInputByte times those files' bytes, and at least
// kCompilerOutputFloor. What it printed by then counts as a run that stopped part-way.
inline constexpr std::chrono::seconds kCompilerSilenceLimit{30};
inline constexpr std::chrono::seconds kCompilerRunLimitBase{120};
inline constexpr std::chrono::seconds kCompilerRunLimitPerMiB{10};
inline constexpr std::uint64_t kCompilerOutputFloor = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kCompilerOutputPerInputByte = 4096;

// Once a call has stopped this many compiler runs, it starts no more: the files it has
// not preprocessed yet are read from disk.
inline constexpr int kStoppedRunsPerCall = 2;

// A batch file name that exists already (another process's batch, a stale file, a link)
// is passed over for the next counter value, this many times at the most.
inline constexpr int kBatchNameTries = 1000;

// The compiler runs that one call has stopped, shared by its batch groups.
class StoppedRuns {
 public:
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Spent() const { return count_.load(std::memory_order_relaxed) >= kStoppedRunsPerCall; }

 private:
  std::atomic<int> count_{0};
};

namespace detail {

struct CompilerRunLimits {
  std::chrono::milliseconds silence{kCompilerSilenceLimit};
  std::chrono::milliseconds base{kCompilerRunLimitBase};
  std::chrono::milliseconds per_mib{kCompilerRunLimitPerMiB};
  std::uint64_t output_floor = kCompilerOutputFloor;
  std::uint64_t output_per_input_byte = kCompilerOutputPerInputByte;
};

// The limits every compiler run of the process gets; the constants above unless a test
// has shortened them. Returns the limits it replaced.
CompilerRunLimits SetCompilerRunLimitsForTesting(const CompilerRunLimits& limits);

// Whether files found suspect run by themselves as soon as cores are idle (the default),
// rather than only in the runs after theirs; returns what it replaced.
bool SetEarlyRerunsForTesting(bool on);

// Whether a file whose own text names a macro that another listed file's own text defines
// runs before that file (the default), rather than in the order planned from the
// #include lines alone; returns what it replaced.
bool SetOwnMacroOrderForTesting(bool on);

}  // namespace detail

// Whether an executable of that name is on the search path. Null gives false.
bool CommandExists(const char* name);

// The batches of one language group of a path list. Each batch runs on its own (several
// may run at once on different threads). Each listed file's entry comes from its own
// include line alone, and equals that of a run over the file by itself: a file that an
// earlier file of its run may have reached with its macros runs again by itself.
class BatchGroup {
 public:
  // members: indices into list (which must outlive the group) of the group's paths, in
  // list order. stops: shared by the groups of one call; null gives the group its own.
  BatchGroup(const std::vector<std::string>& list, const std::vector<std::size_t>& members,
             const PreprocessConfig& settings, const CompilerProfile& profile, bool is_cpp,
             StoppedRuns* stops = nullptr);
  ~BatchGroup();
  BatchGroup(const BatchGroup&) = delete;
  BatchGroup& operator=(const BatchGroup&) = delete;

  std::size_t batch_count() const;
  // The list indices whose include lines batch b holds. Their entries are final once b
  // has joined; a member of no batch is never preprocessed.
  std::span<const std::size_t> Members(std::size_t b) const;
  // Runs batch b, and runs again the files of it that a run cut short never reached, and
  // each file that an earlier one may have leaked macros into, by itself.
  // Throws std::system_error when the process is out of a resource (file descriptors,
  // memory, processes) for the batch file or the compiler.
  void Run(std::size_t b);
  // Batch b's entries by list index. Called once per batch, each after its Run has ended.
  std::vector<std::pair<std::size_t, PreprocessResult>> Join(std::size_t b);

  // Hands each entry to sink, by list index, as soon as a run has made it whole, instead
  // of keeping it for Join; called from the threads that run batches, several at once.
  // Set before any Run.
  using Sink = std::function<void(std::size_t, PreprocessResult&&)>;
  void SetSink(Sink sink);
  // The list indices whose entries batch b gives: final once b has run, whether whole
  // (through the sink or Join) or not preprocessed.
  std::vector<std::size_t> Owners(std::size_t b) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

class Preprocessor {
 public:
  // Entries for the listed paths (exact list text) whose preprocessed text is whole; an
  // entry's text may be empty. Never throws for file-system trouble: what could not be
  // preprocessed simply has no entry. Throws std::system_error when the process is out
  // of a resource, as BatchGroup::Run does.
  static PreprocessMap PreprocessBatch(const std::vector<std::string>& paths,
                                       const PreprocessConfig& settings,
                                       const CompilerProfile& profile, bool is_cpp);

  // One file by a compiler run of its own; empty when nothing survives.
  static PreprocessResult PreprocessFile(const std::string& path,
                                         const PreprocessConfig& settings,
                                         const CompilerProfile& profile, bool is_cpp);

  // Numbers the batch files "qel_batch_<n>.c|.cpp" across the whole process; each try
  // at a batch file's name takes the value before its increment.
  static std::atomic<std::uint64_t> s_batch_counter;
};

}  // namespace qel
