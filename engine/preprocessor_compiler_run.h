// A started compiler process and the bounds of its run: silence, time and output size.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/compiler_profile.h"

namespace qel::preprocess {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReadChunk = 8192;

// Out of file descriptors, memory or processes: the call fails rather than baking
// quietly without the preprocessor.
bool OutOfResource(int error);
[[noreturn]] void ThrowOutOfResource(int error, const char* what);

// When a run over `bytes` of listed files must have ended, how long it may be silent,
// and how many bytes it may print.
struct RunBounds {
  Clock::time_point deadline;
  Clock::duration silence;
  std::uint64_t output_bytes;
};

RunBounds BoundsFor(std::uint64_t bytes);

// How a run's output came to an end.
enum class ReadEnd : std::uint8_t {
  kEnded,    // end of output, or a read error
  kKilled,   // past its silence or time bound
  kTooLong,  // past its output bound
};

// A started compiler, the leader of a process group of its own: its output pipe and
// process id. Every wait is bounded; a compiler that passes its bounds is killed with its
// whole group, so that the processes it started (cc1) die too. Destruction kills what
// still runs and reaps the leader, so no path out of a run leaves a process behind.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int out_fd, RunBounds bounds)
      : pid_(pid), out_fd_(out_fd), bounds_(bounds), last_output_(Clock::now()) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_fd_(std::exchange(other.out_fd_, -1)),
        status_(other.status_),
        bounds_(other.bounds_),
        last_output_(other.last_output_) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Hands the output, in pieces of at most kReadChunk bytes, to on_chunk until its end
  // (or a read error), or until the compiler passes a bound and is killed.
  template <typename OnChunk>
  ReadEnd ReadAll(OnChunk&& on_chunk, const std::atomic<bool>* stop = nullptr) {
    char buffer[kReadChunk];
    std::uint64_t total = 0;
    for (;;) {
      const std::optional<std::size_t> got = ReadSome(buffer, stop);
      if (!got) return ReadEnd::kKilled;
      if (*got == 0) return ReadEnd::kEnded;
      total += *got;
      if (total > bounds_.output_bytes) {
        Kill();
        return ReadEnd::kTooLong;
      }
      on_chunk(std::string_view(buffer, *got));
    }
  }

  // Exit status, or -1 when the process did not exit normally, could not be reaped, or
  // was still running when its bounds were up (it is killed then).
  int Wait();

 private:
  // Bytes read into buffer; 0 at the end of output; empty when the compiler passed its
  // silence or time bound first, or stop was set (it is killed then).
  std::optional<std::size_t> ReadSome(char (&buffer)[kReadChunk], const std::atomic<bool>* stop);
  Clock::duration TimeLeft() const;
  void CloseOutput();
  void Kill();

  pid_t pid_;
  int out_fd_;
  int status_ = -1;
  RunBounds bounds_;
  Clock::time_point last_output_;
};

// Reads the child's whole output on a thread of its own, within its bounds, while the
// calling thread hands what has come so far to on_text, in pieces of any size: the
// compiler then waits for the reading of what it printed only once 16 MiB of it are
// not yet handed on. When on_text throws, the child is killed and the
// exception goes on once the reading thread has ended.
ReadEnd ReadAllAside(ChildProcess& child, const std::function<void(std::string_view)>& on_text);

// Starts the command directly (searching PATH for the executable), never through a
// shell, with bounds for a run over `bytes` of listed files. with_errors: its standard
// error comes into the output too. Empty when it could not be started; throws when the
// process is out of a resource for it.
std::optional<ChildProcess> Start(const CompilerCommand& command, std::uint64_t bytes,
                                  bool with_errors = false);

}  // namespace qel::preprocess
