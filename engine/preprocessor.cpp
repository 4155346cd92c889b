#include "engine/preprocessor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace qel {

std::atomic<std::uint64_t> Preprocessor::s_batch_counter{0};

namespace {

constexpr std::size_t kReadChunk = 8192;

using Clock = std::chrono::steady_clock;

// How a path is spelled in an include line and compared with the compiler's markers.
// Windows takes a backslash for a slash; elsewhere it is a character of the name.
std::string Normalise(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
#endif
  return out;
}

// The file a marker names: the compilers print a backslash or a double quote in it
// with a backslash before it. Windows markers are read as written, as they always were.
std::string MarkerPath(std::string_view name) {
#ifdef _WIN32
  return Normalise(name);
#else
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == '"'))
      ++i;
    out.push_back(name[i]);
  }
  return out;
#endif
}

// Out of file descriptors, memory or processes: the call fails rather than baking
// quietly without the preprocessor.
bool OutOfResource(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

[[noreturn]] void ThrowOutOfResource(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::atomic<std::int64_t> g_silence_ms{
    std::chrono::milliseconds(kCompilerSilenceLimit).count()};
std::atomic<std::int64_t> g_base_ms{std::chrono::milliseconds(kCompilerRunLimitBase).count()};
std::atomic<std::int64_t> g_per_mib_ms{
    std::chrono::milliseconds(kCompilerRunLimitPerMiB).count()};

// When a run over `bytes` of listed files must have ended, and how long it may be silent.
struct RunBounds {
  Clock::time_point deadline;
  Clock::duration silence;
};

RunBounds BoundsFor(std::uint64_t bytes) {
  const std::int64_t per_mib = g_per_mib_ms.load(std::memory_order_relaxed);
  const double extra_ms = static_cast<double>(bytes) / double(1 << 20) * double(per_mib);
  const std::int64_t total_ms =
      g_base_ms.load(std::memory_order_relaxed) +
      static_cast<std::int64_t>(std::min(extra_ms, 1e9));  // 11 days: no clock overflow
  return RunBounds{Clock::now() + std::chrono::milliseconds(total_ms),
                   std::chrono::milliseconds(g_silence_ms.load(std::memory_order_relaxed))};
}

// The source line of the next output line, as the last marker set it. A number outside
// 1 ..= INT32_MAX (a garbage marker, or a count run past the top) places no line until
// the next marker.
class SourceLine {
 public:
  explicit SourceLine(std::int64_t first) : next_(first) {}
  void Set(std::int64_t number) { next_ = number; }
  bool Take(std::int32_t& line) {
    if (next_ < 1 || next_ > std::numeric_limits<std::int32_t>::max()) return false;
    line = static_cast<std::int32_t>(next_++);
    return true;
  }

 private:
  std::int64_t next_;
};

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The size of the regular file at path, when access_mode (R_OK, X_OK) allows it.
std::optional<off_t> RegularFileSize(const std::string& path, int access_mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), access_mode) != 0) {
    return std::nullopt;
  }
  return info.st_size;
}

// Splits a byte stream into lines; a line is complete at its newline, which is not
// passed on. Lines longer than one chunk are assembled across chunks.
class LineSplitter {
 public:
  template <typename OnLine>
  void Feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t newline;
    while ((newline = chunk.find('\n')) != std::string_view::npos) {
      if (partial_.empty()) {
        on_line(chunk.substr(0, newline));
      } else {
        partial_.append(chunk.substr(0, newline));
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
    partial_.append(chunk);
  }

  // Text after the last newline.
  std::string_view Rest() const { return partial_; }

 private:
  std::string partial_;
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
  ~ChildProcess() {
    CloseOutput();
    if (pid_ > 0) Kill();
  }

  // Hands the output, in pieces of at most kReadChunk bytes, to on_chunk until its end
  // (or a read error). False when the compiler passed its bounds first and was killed.
  template <typename OnChunk>
  bool ReadAll(OnChunk&& on_chunk) {
    char buffer[kReadChunk];
    for (;;) {
      const Clock::duration left = TimeLeft();
      if (left <= Clock::duration::zero()) {
        Kill();
        return false;
      }
      pollfd ready{out_fd_, POLLIN, 0};
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(
                                               wait_ms, std::numeric_limits<int>::max())));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled < 0) return true;
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return true;
      last_output_ = Clock::now();
      on_chunk(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  // Exit status, or -1 when the process did not exit normally, could not be reaped, or
  // was still running when its bounds were up (it is killed then).
  int Wait() {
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

 private:
  Clock::duration TimeLeft() const {
    const Clock::time_point end = std::min(bounds_.deadline, last_output_ + bounds_.silence);
    return end - Clock::now();
  }

  void CloseOutput() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  // Kills the group while the leader is not yet reaped, so that its id cannot have
  // passed to another group; then reaps it.
  void Kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = -1;
  }

  pid_t pid_;
  int out_fd_;
  int status_ = -1;
  RunBounds bounds_;
  Clock::time_point last_output_;
};

// A posix_spawn settings object, destroyed with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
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

// Standard input and error on /dev/null, standard output into the pipe.
int Redirect(posix_spawn_file_actions_t* actions, int out_fd) {
  if (const int e = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0))
    return e;
  if (const int e = ::posix_spawn_file_actions_adddup2(actions, out_fd, 1)) return e;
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
  if (const int e = ::posix_spawnattr_setpgroup(attributes, 0)) return e;
  return ::posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Starts the command directly (searching PATH for the executable), never through a
// shell, with bounds for a run over `bytes` of listed files. Empty when it could not be
// started; throws when the process is out of a resource for it.
std::optional<ChildProcess> Start(const CompilerCommand& command, std::uint64_t bytes) {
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
  try {
    SpawnActions actions;
    SpawnAttributes attributes;
    error = Redirect(actions.get(), pipe_fds[1]);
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
  return std::optional<ChildProcess>(std::in_place, pid, pipe_fds[0], BoundsFor(bytes));
}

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

// What a batch writes for a listed path, and thus what the compiler's markers echo;
// empty when no include line can carry it. A relative path is made absolute: quoted
// includes resolve against the batch file's own directory, where a relative path would
// miss the file or find a stranger's.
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

// A line marker's flags after the quoted name: 1 enters an included file, 2 returns to
// the file that included it.
struct MarkerFlags {
  bool enter = false;
  bool leave = false;
};

MarkerFlags ReadMarkerFlags(std::string_view line) {
  MarkerFlags flags;
  const std::size_t open = line.find('"');
  if (open == std::string_view::npos) return flags;
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return flags;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) break;
    rest.remove_prefix(digits);
    const std::size_t length = std::min(rest.find(' '), rest.size());
    const std::string_view flag = rest.substr(0, length);
    if (flag == "1") flags.enter = true;
    if (flag == "2") flags.leave = true;
    rest.remove_prefix(length);
  }
  return flags;
}

// A batch file created for this run alone; removed when the run is over.
class BatchFile {
 public:
  BatchFile() = default;
  BatchFile(const BatchFile&) = delete;
  BatchFile& operator=(const BatchFile&) = delete;
  ~BatchFile() { Remove(); }

  void Remove() {
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }

  // Creates "qel_batch_<n><extension>" in dir, new (never through an existing file or
  // link), and writes `content`. Each try draws n from the process's counter; a name
  // that exists is passed over, since another process numbers its batches from 0 too
  // and a killed one leaves its files behind. False when no file could be made; throws
  // when the process is out of file descriptors or memory for it.
  bool Create(const std::filesystem::path& dir, std::string_view extension,
              std::string_view content) {
    for (int attempt = 0; attempt < kBatchNameTries; ++attempt) {
      const std::uint64_t number = Preprocessor::s_batch_counter.fetch_add(1);
      path_ = (dir / ("qel_batch_" + std::to_string(number) + std::string(extension))).string();
      const int fd = ::open(path_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return Write(fd, content);
      if (errno == EEXIST) continue;
      if (OutOfResource(errno))
        ThrowOutOfResource(errno, "preprocessor: cannot create a batch file");
      return false;
    }
    return false;
  }

  const std::string& path() const { return path_; }

 private:
  bool Write(int fd, std::string_view content) {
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

  std::string path_;
  bool created_ = false;
};

// The temporary directory as an absolute path, so that the batch file's path can never
// be read as a compiler option. Empty when there is none.
std::filesystem::path BatchDirectory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error || dir.empty()) return {};
  if (dir.is_absolute()) return dir;
  dir = std::filesystem::absolute(dir, error);
  return error ? std::filesystem::path() : dir;
}

constexpr std::size_t kUnclaimed = ~std::size_t{0};
constexpr std::uint32_t kNoFile = ~std::uint32_t{0};

}  // namespace

// A listed file is known by what it is on disk: spellings that name the same file share
// one include line per batch and one entry, so no entry holds a file's lines twice.
struct BatchGroup::State {
  struct File {
    std::vector<std::size_t> owners;  // list indices that get this file's entry
    std::size_t first_batch = 0;      // the first batch that includes it
    std::uint64_t bytes = 0;          // its size when planned: its share of a run's bound
  };
  struct BatchPlan {
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> files;       // distinct, in include-line order
    std::vector<std::string_view> names;    // the include name written for each
  };
  enum class EntryState : std::uint8_t { kOpen, kWhole, kCut };
  struct Entry {
    std::uint32_t file;
    EntryState state = EntryState::kOpen;
    PreprocessResult result;
  };
  // The earliest batch whose output has named a file so far, and that batch's entry.
  struct Claim {
    std::size_t batch = kUnclaimed;
    Entry* entry = nullptr;
  };

  State(const std::vector<std::string>& paths, const PreprocessConfig& config,
        const CompilerProfile& compiler, bool cpp)
      : list(paths), settings(config), profile(compiler), is_cpp(cpp) {}

  void Plan(const std::vector<std::size_t>& members);

  const std::vector<std::string>& list;
  const PreprocessConfig& settings;
  const CompilerProfile& profile;
  bool is_cpp;
  std::filesystem::path dir;
  std::unordered_map<std::string, std::uint32_t> file_of_name;  // include name to file
  std::vector<File> files;
  std::vector<BatchPlan> batches;

  std::mutex mutex;  // guards claims and the entry states of claimed entries
  std::vector<Claim> claims;
  std::vector<std::deque<Entry>> entries;  // per batch; deque: elements keep their address
};

void BatchGroup::State::Plan(const std::vector<std::size_t>& members) {
  struct Named {
    std::size_t member;
    std::string name;
  };
  std::vector<Named> named;
  named.reserve(members.size());
  // Of two listings that differ only in backslashes the later one wins; other spellings of
  // one file all get its entry.
  std::unordered_map<std::string, std::pair<std::size_t, std::uint32_t>> owner;
  std::map<std::pair<dev_t, ino_t>, std::uint32_t> file_of_inode;
  for (const std::size_t member : members) {
    const std::string& path = list[member];
    std::optional<std::string> name = IncludeName(path);
    if (!name) continue;
    // The compiler would wait forever on a FIFO, and a file it cannot open ends the
    // whole batch; such paths are left to the worker, which reads from disk. So are
    // empty files, which lose nothing by it, and with them the pseudo-files of /proc
    // and /sys, which report no size and may never end.
    struct stat info {};
    if (::stat(name->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
        ::access(name->c_str(), R_OK) != 0) {
      continue;
    }
    auto found = file_of_name.find(*name);
    if (found == file_of_name.end()) {
      const auto [at, added] = file_of_inode.try_emplace(
          {info.st_dev, info.st_ino}, static_cast<std::uint32_t>(files.size()));
      if (added) files.emplace_back().bytes = static_cast<std::uint64_t>(info.st_size);
      found = file_of_name.emplace(*name, at->second).first;
    }
    owner.insert_or_assign(Normalise(path), std::pair{member, found->second});
    named.push_back(Named{member, std::move(*name)});
  }
  for (const auto& [spelling, listing] : owner)
    files[listing.second].owners.push_back(listing.first);
  for (File& file : files) std::sort(file.owners.begin(), file.owners.end());

  const std::size_t size = settings.batch_size == 0 ? 1 : settings.batch_size;
  std::vector<std::size_t> in_batch(files.size(), kUnclaimed);
  for (std::size_t first = 0; first < named.size(); first += size) {
    const std::size_t b = batches.size();
    BatchPlan& plan = batches.emplace_back();
    for (std::size_t i = first; i < std::min(named.size(), first + size); ++i) {
      plan.members.push_back(named[i].member);
      const auto found = file_of_name.find(named[i].name);
      const std::uint32_t file = found->second;
      if (in_batch[file] == b) continue;
      if (in_batch[file] == kUnclaimed) files[file].first_batch = b;
      in_batch[file] = b;
      plan.files.push_back(file);
      plan.names.push_back(found->first);
    }
  }
  claims.resize(files.size());
  entries.resize(batches.size());
}

namespace {

using State = BatchGroup::State;

// Routes one compiler run's output lines to the entries of the listed files they came
// from, and follows the include stack that the markers describe, so that the end of
// the output tells which files it went past and which it cut short.
class RunOutput {
 public:
  RunOutput(State& state, std::size_t batch) : state_(state), batch_(batch) {}

  void Line(std::string_view raw) {
    const std::string_view line = StripLineEnd(raw);
    std::int64_t number = 0;
    if (state_.profile.parse_line_marker(line.data(), line.size(), number, marker_file_)) {
      Marker(line, number);
      return;
    }
    Append(line);
  }

  // Text after the last newline is kept as a line without a marker test (pass none for
  // a run that was stopped: its last piece may be half a line). Then every listed file
  // still open was cut short: it gets no entry from this batch.
  void Finish(std::string_view rest) {
    const std::string_view line = StripLineEnd(rest);
    if (!line.empty()) Append(line);
    if (stack_.size() <= 1) return;
    const std::lock_guard lock(state_.mutex);
    for (std::size_t i = 1; i < stack_.size(); ++i) Settle(stack_[i], State::EntryState::kCut);
  }

  bool Named(std::uint32_t file) const { return named_.contains(file); }

 private:
  void Marker(std::string_view line, std::int64_t number) {
    const auto found = state_.file_of_name.find(MarkerPath(marker_file_));
    const std::uint32_t file = found == state_.file_of_name.end() ? kNoFile : found->second;
    if (file != kNoFile) named_.insert(file);
    const MarkerFlags flags = ReadMarkerFlags(line);
    const std::lock_guard lock(state_.mutex);
    if (flags.enter || stack_.empty()) {
      stack_.push_back(flags.enter ? file : kNoFile);
    } else if (flags.leave && stack_.size() > 1) {
      Settle(stack_.back(), State::EntryState::kWhole);
      stack_.pop_back();
    }
    Retarget(file, number);
  }

  // Under the lock: the entry of file, when this batch holds it and it is still open.
  State::Entry* Own(std::uint32_t file) {
    if (file == kNoFile) return nullptr;
    State::Claim& claim = state_.claims[file];
    return claim.batch == batch_ ? claim.entry : nullptr;
  }

  void Settle(std::uint32_t file, State::EntryState settled) {
    State::Entry* entry = Own(file);
    if (entry != nullptr && entry->state == State::EntryState::kOpen) entry->state = settled;
  }

  void Retarget(std::uint32_t file, std::int64_t number) {
    target_ = nullptr;
    // A batch after the file's own first batch never fills it: by then its fate is
    // settled, and batches may end in any order.
    if (file == kNoFile || batch_ > state_.files[file].first_batch) return;
    State::Claim& claim = state_.claims[file];
    if (claim.batch < batch_) return;  // an earlier batch has it
    if (claim.batch != batch_) {  // unclaimed, or claimed by a later batch running ahead
      claim.batch = batch_;
      claim.entry = &state_.entries[batch_].emplace_back(State::Entry{file});
    }
    // Once whole (or cut), a file expanded again adds nothing: one copy of its lines.
    if (claim.entry->state != State::EntryState::kOpen) return;
    target_ = &claim.entry->result;
    next_line_.Set(number);
  }

  void Append(std::string_view line) {
    std::int32_t source_line = 0;
    if (target_ == nullptr || !next_line_.Take(source_line)) return;
    target_->text.append(line);
    target_->text.push_back('\n');
    target_->line_map.push_back(source_line);
  }

  State& state_;
  std::size_t batch_;
  std::vector<std::uint32_t> stack_;  // the listed file (or kNoFile) of each open file
  std::unordered_set<std::uint32_t> named_;
  PreprocessResult* target_ = nullptr;  // only this batch's own entries
  SourceLine next_line_{0};
  std::string marker_file_;
};

enum class RunEnd : std::uint8_t {
  kNotRun,   // no batch file, or no compiler
  kEnded,    // the compiler's output came to its end
  kStopped,  // killed for its bounds; what it printed so far stands
};

// One compiler run over files.
RunEnd RunOnce(State& state, std::span<const std::uint32_t> files,
               std::span<const std::string_view> names, RunOutput& output) {
  std::string content;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    content.append("#include \"").append(names[i]).append("\"\n");
    bytes += state.files[files[i]].bytes;
  }
  BatchFile batch_file;
  if (!batch_file.Create(state.dir, state.is_cpp ? ".cpp" : ".c", content))
    return RunEnd::kNotRun;
  std::optional<ChildProcess> child = Start(
      state.profile.build_command(batch_file.path(), state.profile, state.settings,
                                  state.is_cpp),
      bytes);
  if (!child) return RunEnd::kNotRun;
  LineSplitter splitter;
  const bool ended = child->ReadAll([&](std::string_view chunk) {
    splitter.Feed(chunk, [&](std::string_view line) { output.Line(line); });
  });
  child->Wait();
  output.Finish(ended ? splitter.Rest() : std::string_view());
  return ended ? RunEnd::kEnded : RunEnd::kStopped;
}

}  // namespace

BatchGroup::BatchGroup(const std::vector<std::string>& list,
                       const std::vector<std::size_t>& members,
                       const PreprocessConfig& settings, const CompilerProfile& profile,
                       bool is_cpp)
    : state_(std::make_unique<State>(list, settings, profile, is_cpp)) {
  if (!settings.enabled || members.empty()) return;
  state_->dir = BatchDirectory();
  if (state_->dir.empty()) return;
  state_->Plan(members);
}

BatchGroup::~BatchGroup() = default;

std::size_t BatchGroup::batch_count() const { return state_->batches.size(); }

std::span<const std::size_t> BatchGroup::Members(std::size_t b) const {
  return state_->batches[b].members;
}

void BatchGroup::Run(std::size_t b) {
  State& state = *state_;
  std::vector<std::uint32_t> files = state.batches[b].files;
  std::vector<std::string_view> names = state.batches[b].names;
  // A run that stops part-way leaves the files after the cut unnamed; they run again,
  // while each run settles at least one of them.
  while (!files.empty()) {
    RunOutput output(state, b);
    const RunEnd end = RunOnce(state, files, names, output);
    if (end == RunEnd::kNotRun) return;
    std::vector<std::uint32_t> left;
    std::vector<std::string_view> left_names;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (output.Named(files[i])) continue;
      left.push_back(files[i]);
      left_names.push_back(names[i]);
    }
    if (end == RunEnd::kStopped) {
      // The compiler's unflushed output hides how far a killed run got, so each file it
      // did not reach runs alone: one that stalls again stalls only itself, and is read
      // from disk.
      for (std::size_t i = 0; files.size() > 1 && i < left.size(); ++i) {
        RunOutput alone(state, b);
        if (RunOnce(state, std::span(left).subspan(i, 1), std::span(left_names).subspan(i, 1),
                    alone) == RunEnd::kNotRun)
          return;
      }
      return;
    }
    if (left.size() == files.size()) return;
    files = std::move(left);
    names = std::move(left_names);
  }
}

std::vector<std::pair<std::size_t, PreprocessResult>> BatchGroup::Join(std::size_t b) {
  State& state = *state_;
  std::vector<std::pair<std::size_t, PreprocessResult>> out;
  const std::lock_guard lock(state.mutex);
  for (State::Entry& entry : state.entries[b]) {
    State::Claim& claim = state.claims[entry.file];
    if (claim.batch != b || claim.entry != &entry) continue;
    claim.entry = nullptr;
    if (entry.state == State::EntryState::kCut) continue;
    const std::vector<std::size_t>& owners = state.files[entry.file].owners;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (i + 1 == owners.size()) {
        out.emplace_back(owners[i], std::move(entry.result));
      } else {
        out.emplace_back(owners[i], entry.result);
      }
    }
  }
  state.entries[b].clear();
  return out;
}


namespace detail {

CompilerRunLimits SetCompilerRunLimitsForTesting(const CompilerRunLimits& limits) {
  CompilerRunLimits old;
  old.silence = std::chrono::milliseconds(g_silence_ms.exchange(limits.silence.count()));
  old.base = std::chrono::milliseconds(g_base_ms.exchange(limits.base.count()));
  old.per_mib = std::chrono::milliseconds(g_per_mib_ms.exchange(limits.per_mib.count()));
  return old;
}

}  // namespace detail

bool CommandExists(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const std::string_view wanted(name);
  if (wanted.find('/') != std::string_view::npos) return RegularFileSize(name, X_OK).has_value();
  const char* search = std::getenv("PATH");
  std::string_view path_list = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(wanted);
    if (RegularFileSize(candidate, X_OK).has_value()) return true;
    if (colon == std::string_view::npos) return false;
    path_list.remove_prefix(colon + 1);
  }
}

PreprocessMap Preprocessor::PreprocessBatch(const std::vector<std::string>& paths,
                                            const PreprocessConfig& settings,
                                            const CompilerProfile& profile, bool is_cpp) {
  PreprocessMap out;
  std::vector<std::size_t> members(paths.size());
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = i;
  BatchGroup group(paths, members, settings, profile, is_cpp);
  for (std::size_t b = 0; b < group.batch_count(); ++b) {
    group.Run(b);
    for (auto& [index, result] : group.Join(b)) out.try_emplace(paths[index], std::move(result));
  }
  return out;
}

PreprocessResult Preprocessor::PreprocessFile(const std::string& path,
                                              const PreprocessConfig& settings,
                                              const CompilerProfile& profile, bool is_cpp) {
  if (!settings.enabled || path.empty()) return {};
  // A leading dash would make the path an option of the compiler's.
  const std::string argument = path.front() == '-' ? "./" + path : path;
  struct stat info {};
  const std::uint64_t bytes =
      ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  std::optional<ChildProcess> child =
      Start(profile.build_command(argument, profile, settings, is_cpp), bytes);
  if (!child) return {};
  std::string output;
  const bool ended = child->ReadAll([&](std::string_view chunk) { output.append(chunk); });
  if (child->Wait() != 0 || !ended || output.empty()) return {};

  const std::string_view base = BaseName(path);
  PreprocessResult result;
  bool keep = true;
  SourceLine next_line(1);
  std::string marker_file;
  const auto on_line = [&](std::string_view line) {
    std::int64_t number = 0;
    if (profile.parse_line_marker(line.data(), line.size(), number, marker_file)) {
      keep = BaseName(marker_file) == base;
      next_line.Set(number);
      return;
    }
    std::int32_t source_line = 0;
    if (!keep || !next_line.Take(source_line)) return;
    result.text.append(line);
    result.text.push_back('\n');
    result.line_map.push_back(source_line);
  };
  LineSplitter splitter;
  splitter.Feed(output, on_line);
  if (!splitter.Rest().empty()) on_line(splitter.Rest());
  return result;
}

}  // namespace qel
