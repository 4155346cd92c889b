/*
 * Starts a compiler with posix_spawn and watches its run. Standard output, and optionally standard
 * error, goes into a close-on-exec pipe, and the child leads a process group of its own with
 * default signal handling. A ChildProcess reads that pipe against three bounds that BoundsFor
 * scales from the input size: a deadline, a silence limit and an output size. Any bound that
 * passes kills the whole group and reaps the leader. ReadAllAside moves the reading onto a thread
 * and hands text across through a shared buffer capped at 16 MiB. The limits sit in process-wide
 * atomics that tests can swap; running out of descriptors, memory or processes throws.
 */
#include "engine/preprocessor_compiler_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/preprocessor.h"

// posix_spawnp takes the environment explicitly; passing this one gives the compiler the host's
// environment.
extern char** environ;

namespace qel {
namespace preprocess {
namespace {

// Kept as plain millisecond counts in atomics so SetCompilerRunLimitsForTesting can replace them
// while other threads compute bounds; each is loaded relaxed and on its own.
std::atomic<std::int64_t> g_silence_ms{
    std::chrono::milliseconds(kCompilerSilenceLimit).count()};
std::atomic<std::int64_t> g_base_ms{std::chrono::milliseconds(kCompilerRunLimitBase).count()};
std::atomic<std::int64_t> g_per_mib_ms{
    std::chrono::milliseconds(kCompilerRunLimitPerMiB).count()};
std::atomic<std::uint64_t> g_output_floor{kCompilerOutputFloor};
std::atomic<std::uint64_t> g_output_per_byte{kCompilerOutputPerInputByte};

}  // namespace

bool OutOfResource(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

void ThrowOutOfResource(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Example: with 3 MiB of input and per_mib at 2000 ms, the deadline is now + base + 6000 ms. The
// output bound is the larger of the floor and bytes times per_byte, so 1000 bytes at 64 per byte
// allow 64000 bytes unless the floor is higher.
RunBounds BoundsFor(std::uint64_t bytes) {
  const std::int64_t per_mib = g_per_mib_ms.load(std::memory_order_relaxed);
  const double extra_ms = static_cast<double>(bytes) / double(1 << 20) * double(per_mib);
  const std::int64_t total_ms =
      g_base_ms.load(std::memory_order_relaxed) +
      static_cast<std::int64_t>(std::min(extra_ms, 1e9));  // 11 days: no clock overflow
  const std::uint64_t per_byte = g_output_per_byte.load(std::memory_order_relaxed);
  // bytes > UINT64_MAX / per_byte is exactly when the product would wrap, so it saturates instead.
  // A per_byte of 0 skips the division, the product is then 0, and the floor decides.
  const std::uint64_t scaled = per_byte != 0 && bytes > UINT64_MAX / per_byte
                                   ? UINT64_MAX
                                   : bytes * per_byte;
  return RunBounds{Clock::now() + std::chrono::milliseconds(total_ms),
                   std::chrono::milliseconds(g_silence_ms.load(std::memory_order_relaxed)),
                   std::max(g_output_floor.load(std::memory_order_relaxed), scaled)};
}

// A moved-from object holds -1 for both descriptor and pid, so both calls do nothing for it.
ChildProcess::~ChildProcess() {
  CloseOutput();
  Kill();
}

// Each round recomputes TimeLeft, so every successful read pushes the silence bound forward. With
// a stop flag, poll waits at most 50 ms, so a stop is seen within about that time. A poll or read
// failure other than EINTR or EAGAIN reports end of output (0), which the caller takes as kEnded.
std::optional<std::size_t> ChildProcess::ReadSome(char (&buffer)[kReadChunk],
                                                  const std::atomic<bool>* stop) {
  for (;;) {
    const Clock::duration left = TimeLeft();
    if (left <= Clock::duration::zero() || (stop != nullptr && stop->load())) {
      Kill();
      return std::nullopt;
    }
    pollfd ready{out_fd_, POLLIN, 0};
    // A reader that may be told to stop looks again at least this often.
    constexpr std::int64_t kStopCheckMs = 50;
    // Rounding up makes a remainder of 0.3 ms wait 1 ms rather than call poll with 0 over and over
    // until time runs out.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (stop != nullptr) wait_ms = std::min<std::int64_t>(wait_ms, kStopCheckMs);
    // poll takes an int timeout, so a very long remaining time is clamped; the loop then polls
    // again.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(
                                             wait_ms, std::numeric_limits<int>::max())));
    // A timeout only sends the loop back to check the bounds and the stop flag.
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) return 0;
    const ssize_t got = ::read(out_fd_, buffer, kReadChunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return 0;
    // Only real output resets the silence clock; timeouts and retries do not.
    last_output_ = Clock::now();
    return static_cast<std::size_t>(got);
  }
}

// Closing the read end first means any further write by the compiler raises SIGPIPE, which Detach
// set to its default. The pause doubles from 100 µs (200, 400 … 12.8 ms) and then stays at 20 ms.
// The silence bound still counts from the last output here.
int ChildProcess::Wait() {
  CloseOutput();
  if (pid_ <= 0) return status_;
  // Without its output the compiler is ending; a short poll saves a thread or a
  // signal handler for the rare one that does not.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done != 0) {
      pid_ = -1;
      // A signal death, or a waitpid failure such as ECHILD, gives -1. Clearing pid_ either way
      // keeps Kill from signalling an id that may be reused.
      status_ = (done > 0 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    if (TimeLeft() <= Clock::duration::zero()) {
      Kill();
      return status_;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// Example: with the deadline 10 s away, a last output 2 s ago and a 5 s silence bound, the end is
// last output + 5 s, so 3 s are left.
Clock::duration ChildProcess::TimeLeft() const {
  const Clock::time_point end = std::min(bounds_.deadline, last_output_ + bounds_.silence);
  return end - Clock::now();
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

// Kills the group while the leader is not yet reaped, so that its id cannot have passed
// to another group; then reaps it.
void ChildProcess::Kill() {
  if (pid_ <= 0) return;  // reaped already: -1 would name every process
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // After SIGKILL the blocking wait ends soon. Only EINTR is retried; any other failure just drops
  // the pid, and status -1 marks the run as killed.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = -1;
}

// The reader appends to pending under the mutex and blocks on room once 16 MiB are waiting. The
// calling thread swaps the whole buffer out and runs on_text outside the lock. Every path joins
// the reader before leaving, which keeps these locals, captured by reference, alive for it.
ReadEnd ReadAllAside(ChildProcess& child,
                     const std::function<void(std::string_view)>& on_text) {
  // Past this much read and not yet handed on, the reader waits, and the compiler with
  // it: the pipe holds it back as it did before the reading moved aside.
  constexpr std::size_t kPendingBytes = std::size_t{16} << 20;
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable room;
  std::string pending;  // read, not yet handed on
  bool ended = false;
  ReadEnd end = ReadEnd::kEnded;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    ReadEnd how = ReadEnd::kKilled;
    std::exception_ptr error;
    try {
      how = child.ReadAll(
          [&](std::string_view chunk) {
            bool was_empty;
            {
              std::unique_lock lock(mutex);
              // Waking on stop as well lets a consumer that failed release a reader blocked on a
              // full buffer.
              room.wait(lock, [&] { return pending.size() < kPendingBytes || stop.load(); });
              was_empty = pending.empty();
              pending.append(chunk);
            }
            // The consumer waits only while pending is empty, so only the empty-to-filled change
            // needs a wakeup.
            if (was_empty) arrived.notify_one();
          },
          &stop);
    } catch (...) {
      // An exception inside ReadAll, such as a failed append, sets stop. The second ReadAll then
      // sees stop in ReadSome before reading anything, so it kills the child at once, and how
      // stays kKilled.
      error = std::current_exception();
      stop.store(true);
      child.ReadAll([](std::string_view) {}, &stop);  // kills it
    }
    {
      const std::lock_guard lock(mutex);
      ended = true;
      end = how;
      failure = error;
    }
    // This wakes a consumer that is waiting on an empty buffer so that it sees ended and leaves.
    arrived.notify_one();
  });
  std::string taken;
  try {
    for (;;) {
      bool last;
      {
        std::unique_lock lock(mutex);
        // last is taken under the same lock as the swap, so text read before the end is still
        // handed on before the loop breaks.
        arrived.wait(lock, [&] { return ended || !pending.empty(); });
        taken.clear();
        taken.swap(pending);
        last = ended;
      }
      room.notify_one();
      if (!taken.empty()) on_text(taken);
      if (last) break;
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex);  // so that a reader waiting for room sees it
      stop.store(true);
    }
    // The reader, now free, sees stop on its next ReadSome and kills the child; only then is
    // on_text's exception rethrown.
    room.notify_one();
    reader.join();
    throw;
  }
  reader.join();
  // A failure on the reading thread wins over the end it recorded.
  if (failure) std::rethrow_exception(failure);
  return end;
}

namespace {

// A posix_spawn settings object, destroyed with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  // Every init failure is thrown through ThrowOutOfResource, whatever its error code.
  SpawnObject() {
    if (const int error = Init(&value_); error != 0)
      ThrowOutOfResource(error, "preprocessor: cannot prepare a compiler start");
  }
  ~SpawnObject() { Destroy(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  T* get() { return &value_; }

 private:
  T value_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Standard input on /dev/null, standard output into the pipe, and standard error there
// too or on /dev/null.
int Redirect(posix_spawn_file_actions_t* actions, int out_fd, bool with_errors) {
  // Standard input on /dev/null keeps the compiler from reading the host's input. Each step
  // returns its error code, so the first failure stops the chain.
  if (const int e = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0))
    return e;
  // dup2 leaves the new descriptor 1 without close-on-exec, so only the pipe's original
  // descriptors close when the compiler starts.
  if (const int e = ::posix_spawn_file_actions_adddup2(actions, out_fd, 1)) return e;
  if (with_errors) return ::posix_spawn_file_actions_adddup2(actions, out_fd, 2);
  return ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
}

// A process group of its own, so that a stuck run can be killed whole; and the signal
// defaults, since the host may ignore SIGPIPE or block signals.
int Detach(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (const int e = ::posix_spawnattr_setsigmask(attributes, &none)) return e;
  if (const int e = ::posix_spawnattr_setsigdefault(attributes, &pipe_only)) return e;
  // Group 0 makes the child's pid its group id, which Kill relies on when it signals -pid_.
  if (const int e = ::posix_spawnattr_setpgroup(attributes, 0)) return e;
  // The mask, defaults and group above take effect only with these flags set.
  return ::posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

}  // namespace

std::optional<ChildProcess> Start(const CompilerCommand& command, std::uint64_t bytes,
                                  bool with_errors) {
  // Executable first, then the arguments, then the null terminator; the pointers borrow command's
  // strings, which posix_spawnp does not modify.
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const std::string& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps compilers started by other workers from holding our pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (OutOfResource(errno)) ThrowOutOfResource(errno, "preprocessor: cannot make a pipe");
    return std::nullopt;
  }
  int error = 0;
  pid_t pid = -1;
  // SpawnObject constructors may throw; both pipe ends are then closed before the exception goes
  // on.
  try {
    SpawnActions actions;
    SpawnAttributes attributes;
    error = Redirect(actions.get(), pipe_fds[1], with_errors);
    if (error == 0) error = Detach(attributes.get());
    if (error == 0)
      error = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                             environ);
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw;
  }
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    if (OutOfResource(error)) ThrowOutOfResource(error, "preprocessor: cannot start the compiler");
    return std::nullopt;
  }
  // The bounds are computed here, so the deadline counts from the start of the run.
  return std::optional<ChildProcess>(std::in_place, pid, pipe_fds[0], BoundsFor(bytes));
}

}  // namespace preprocess

namespace detail {

// Swaps the five limits one at a time and returns the old ones so a test can restore them. A
// BoundsFor call made in between may mix old and new values.
CompilerRunLimits SetCompilerRunLimitsForTesting(const CompilerRunLimits& limits) {
  using namespace preprocess;
  CompilerRunLimits old;
  old.silence = std::chrono::milliseconds(g_silence_ms.exchange(limits.silence.count()));
  old.base = std::chrono::milliseconds(g_base_ms.exchange(limits.base.count()));
  old.per_mib = std::chrono::milliseconds(g_per_mib_ms.exchange(limits.per_mib.count()));
  old.output_floor = g_output_floor.exchange(limits.output_floor);
  old.output_per_input_byte = g_output_per_byte.exchange(limits.output_per_input_byte);
  return old;
}

}  // namespace detail
}  // namespace qel
