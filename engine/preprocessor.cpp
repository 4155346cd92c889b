#include "engine/preprocessor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace qel {

std::atomic<std::uint64_t> Preprocessor::s_batch_counter{0};
std::atomic<unsigned> Preprocessor::s_running_compilers{0};

namespace {

constexpr std::size_t kReadChunk = 8192;

std::string Normalise(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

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

// A started compiler: its output pipe and process id. Destruction closes the pipe and
// reaps the process, so no path out of a run leaves a zombie behind.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_fd_(std::exchange(other.out_fd_, -1)),
        status_(other.status_) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { Wait(); }

  int out_fd() const { return out_fd_; }

  // Hands one piece of output (at most kReadChunk bytes) to on_chunk; false at end of
  // file or on a read error.
  template <typename OnChunk>
  bool ReadChunk(OnChunk&& on_chunk) {
    char buffer[kReadChunk];
    ssize_t got;
    while ((got = ::read(out_fd_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    on_chunk(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }

  template <typename OnChunk>
  void ReadAll(OnChunk&& on_chunk) {
    while (ReadChunk(on_chunk)) {
    }
  }

  // Exit status, or -1 when the process did not exit normally or could not be reaped.
  int Wait() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (pid_ <= 0) return status_;
    int raw = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = (done > 0 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  pid_t pid_;
  int out_fd_;
  int status_ = -1;
};

// A posix_spawn settings object, destroyed with its scope; get() is null when its
// initialisation failed.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : ok_(Init(&value_) == 0) {}
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  T* get() { return ok_ ? &value_ : nullptr; }

 private:
  T value_;
  bool ok_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Standard input and error on /dev/null, standard output into the pipe.
bool Redirect(posix_spawn_file_actions_t* actions, int out_fd) {
  return actions != nullptr &&
         ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         ::posix_spawn_file_actions_adddup2(actions, out_fd, 1) == 0 &&
         ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) == 0;
}

// The host may ignore SIGPIPE or block signals; the compiler gets the defaults.
bool ResetSignals(posix_spawnattr_t* attributes) {
  if (attributes == nullptr) return false;
  sigset_t none;
  sigset_t pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  return ::posix_spawnattr_setsigmask(attributes, &none) == 0 &&
         ::posix_spawnattr_setsigdefault(attributes, &pipe_only) == 0 &&
         ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
             0;
}

// Starts the command directly (searching PATH for the executable), never through a
// shell. Empty when it could not be started.
std::optional<ChildProcess> Start(const CompilerCommand& command) {
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.executable.c_str()));
  for (const std::string& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps compilers started by other workers from holding our pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnActions actions;
  SpawnAttributes attributes;
  pid_t pid = -1;
  const bool started =
      Redirect(actions.get(), pipe_fds[1]) && ResetSignals(attributes.get()) &&
      ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) == 0;
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  return std::optional<ChildProcess>(std::in_place, pid, pipe_fds[0]);
}

unsigned HardwareThreads() {
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

// One place in the process-wide count of running compilers, given back on destruction.
class CompilerSlot {
 public:
  CompilerSlot() = default;
  CompilerSlot(CompilerSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  CompilerSlot& operator=(CompilerSlot&& other) noexcept {
    if (this != &other) {
      Release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  CompilerSlot(const CompilerSlot&) = delete;
  CompilerSlot& operator=(const CompilerSlot&) = delete;
  ~CompilerSlot() { Release(); }

  // With `always` the place is taken whatever the count; otherwise only while fewer
  // compilers run than the machine has hardware threads.
  bool Take(bool always) {
    std::atomic<unsigned>& running = Preprocessor::s_running_compilers;
    unsigned now = running.load(std::memory_order_relaxed);
    do {
      if (!always && now >= HardwareThreads()) return false;
    } while (!running.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    held_ = true;
    return true;
  }

  void Release() {
    if (held_) Preprocessor::s_running_compilers.fetch_sub(1, std::memory_order_relaxed);
    held_ = false;
  }

  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// A path goes into a batch only when it fits an include line as it stands and names
// something: a quote or line break would end the line early or add lines of its own.
bool FitsIncludeLine(std::string_view path) {
  return !path.empty() && path.find_first_of(std::string_view("\"\n\r\0", 4)) ==
                              std::string_view::npos;
}

// What a batch writes for a listed path, and thus what the compiler's markers echo.
// A relative path is made absolute: quoted includes resolve against the batch file's
// own directory, where a relative path would miss the file or find a stranger's.
std::optional<std::string> IncludeName(const std::string& path) {
  std::string normalised = Normalise(path);
  if (!normalised.empty() && normalised.front() == '/') return normalised;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(normalised, error);
  if (error) return std::nullopt;
  return absolute.generic_string();
}

// The listed paths that can go into a batch, in list order, and the include name each
// answers to; for two paths with the same include name the later one wins.
struct BatchPlan {
  std::vector<std::string> include_names;
  std::unordered_map<std::string, std::size_t> owner;
};

BatchPlan PlanBatches(const std::vector<std::string>& paths) {
  BatchPlan plan;
  plan.include_names.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!FitsIncludeLine(paths[i])) continue;
    std::optional<std::string> name = IncludeName(paths[i]);
    if (!name) continue;
    // The compiler would wait forever on a FIFO, and a file it cannot open ends the
    // whole batch; such paths are left to the worker, which reads from disk. So are
    // empty files, which lose nothing by it, and with them the pseudo-files of /proc
    // and /sys, which report no size and may never end.
    const std::optional<off_t> size = RegularFileSize(*name, R_OK);
    if (!size || *size == 0) continue;
    plan.owner[*name] = i;
    plan.include_names.push_back(std::move(*name));
  }
  return plan;
}

// A batch file created for this run alone; removed when the run is over.
class BatchFile {
 public:
  explicit BatchFile(std::string path) : path_(std::move(path)) {}
  BatchFile(const BatchFile&) = delete;
  BatchFile& operator=(const BatchFile&) = delete;
  ~BatchFile() { Remove(); }

  void Remove() {
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }

  // Creates the file new (never through an existing file or link) and writes `content`.
  bool Write(std::string_view content) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return false;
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

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
};

constexpr std::size_t kUnclaimed = ~std::size_t{0};

// Per listed path, across the batches of one call: the earliest batch whose output has
// named it so far, and that batch's entry for it. Only the earliest batch keeps lines
// for a path, so batches that run at once keep what they would keep one after another.
struct Claim {
  std::size_t batch = kUnclaimed;
  PreprocessResult* entry = nullptr;
};

// A batch's entries by listed-path index, in the order its output first named them.
using BatchEntries = std::deque<std::pair<std::size_t, PreprocessResult>>;

// Routes one batch's output lines to the entries of the listed files they came from.
class BatchOutput {
 public:
  BatchOutput(const BatchPlan& plan, ParseLineMarkerFn parse_marker, std::size_t batch,
              std::vector<Claim>& claims)
      : plan_(plan), parse_marker_(parse_marker), batch_(batch), claims_(claims) {}

  void Line(std::string_view raw) {
    const std::string_view line = StripLineEnd(raw);
    std::int64_t number = 0;
    if (parse_marker_(line.data(), line.size(), number, marker_file_)) {
      Retarget(number);
      return;
    }
    Append(line);
  }

  // Text after the last newline is kept as a line without a marker test.
  void Finish(std::string_view rest) {
    const std::string_view line = StripLineEnd(rest);
    if (!line.empty()) Append(line);
  }

  BatchEntries& entries() { return entries_; }

 private:
  void Retarget(std::int64_t number) {
    target_ = nullptr;
    const auto found = plan_.owner.find(Normalise(marker_file_));
    if (found == plan_.owner.end()) return;
    // A listed header that another batch expands too (an include from another file, or
    // its own include line) would otherwise get its lines, and symbols, once more.
    Claim& claim = claims_[found->second];
    if (claim.batch < batch_) return;
    if (claim.batch != batch_) {  // unclaimed, or claimed by a later batch running ahead
      claim.batch = batch_;
      claim.entry = &entries_.emplace_back(found->second, PreprocessResult{}).second;
    }
    target_ = claim.entry;
    next_line_ = static_cast<std::int32_t>(number);
  }

  void Append(std::string_view line) {
    if (target_ == nullptr) return;
    target_->text.append(line);
    target_->text.push_back('\n');
    target_->line_map.push_back(next_line_++);
  }

  const BatchPlan& plan_;
  ParseLineMarkerFn parse_marker_;
  std::size_t batch_;
  std::vector<Claim>& claims_;
  BatchEntries entries_;                // deque: elements keep their address
  PreprocessResult* target_ = nullptr;
  std::int32_t next_line_ = 0;
  std::string marker_file_;
};

// One batch from the creation of its file until its entries join the result. Members
// end in reverse order: the compiler is reaped before its file goes and its place is
// given back.
struct Batch {
  Batch(CompilerSlot&& place, std::string file_path, const BatchPlan& plan,
        ParseLineMarkerFn parse_marker, std::size_t ordinal, std::vector<Claim>& claims)
      : slot(std::move(place)),
        file(std::move(file_path)),
        output(plan, parse_marker, ordinal, claims) {}

  bool running() const { return child.has_value(); }

  // One read of the compiler's output, its lines routed; false once the output ended.
  bool Pump() {
    return child->ReadChunk([&](std::string_view chunk) {
      splitter.Feed(chunk, [&](std::string_view line) { output.Line(line); });
    });
  }

  // Ends the run: the last piece of output, the compiler waited for, the file removed.
  // Gives back the compiler place for the caller to reuse or release.
  CompilerSlot Finish() {
    output.Finish(splitter.Rest());
    child.reset();
    file.Remove();
    return std::move(slot);
  }

  CompilerSlot slot;
  BatchFile file;
  std::optional<ChildProcess> child;
  LineSplitter splitter;
  BatchOutput output;
};

// Starts one call's batches in list order. A call may always run one compiler; from
// the end of its first run on (when the other workers of a bake have long started
// theirs) it runs more at once while the process runs fewer compilers than the machine
// has hardware threads, so the cores of calls that are done serve those still busy.
// Finished batches join the result strictly in batch order, the first entry for a path
// winning: the result of running the batches one after another.
class BatchRunner {
 public:
  BatchRunner(const std::vector<std::string>& paths, const BatchPlan& plan,
              const std::filesystem::path& dir, const char* extension,
              const CompilerProfile& profile, const PreprocessConfig& settings, bool is_cpp)
      : paths_(paths),
        plan_(plan),
        dir_(dir),
        extension_(extension),
        profile_(profile),
        settings_(settings),
        is_cpp_(is_cpp),
        batch_size_(settings.batch_size == 0 ? 1 : settings.batch_size),
        claims_(paths.size()) {}

  PreprocessMap Run() {
    for (;;) {
      StartWhatMayRun();
      if (running_ == 0) break;  // nothing left to start, and every run has ended
      ReadReady();
      JoinFinished();
    }
    return std::move(out_);
  }

 private:
  static constexpr int kRecheckMs = 10;  // how often a waiting call looks for idle cores

  bool MayStartMore() const {
    return next_ < plan_.include_names.size() && in_flight_.size() < HardwareThreads() &&
           (running_ == 0 || overlap_);
  }

  void StartWhatMayRun() {
    while (MayStartMore()) {
      // A place this call's own run has just given up passes straight to its next batch,
      // so that other calls never see it free in between.
      CompilerSlot slot = std::move(spare_);
      if (!slot.held() && !slot.Take(running_ == 0)) break;
      StartNext(std::move(slot));
    }
    spare_.Release();
  }

  void StartNext(CompilerSlot&& slot) {
    const std::size_t first = next_;
    next_ = first + std::min(batch_size_, plan_.include_names.size() - first);
    const std::uint64_t number = Preprocessor::s_batch_counter.fetch_add(1);
    Batch& batch = in_flight_.emplace_back(
        std::move(slot), (dir_ / ("qel_batch_" + std::to_string(number) + extension_)).string(),
        plan_, profile_.parse_line_marker, ordinal_++, claims_);
    std::string content;
    for (std::size_t i = first; i < next_; ++i)
      content.append("#include \"").append(plan_.include_names[i]).append("\"\n");
    if (batch.file.Write(content)) {
      std::optional<ChildProcess> started =
          Start(profile_.build_command(batch.file.path(), profile_, settings_, is_cpp_));
      if (started) batch.child.emplace(std::move(*started));
    }
    if (!batch.running()) {  // the batch is skipped; its file goes with it
      spare_ = std::move(batch.slot);
      in_flight_.pop_back();
      return;
    }
    ++running_;
  }

  // Waits until some running compiler has output (or, while more batches could start,
  // at most kRecheckMs) and reads once from each that has.
  void ReadReady() {
    polled_.clear();
    batches_.clear();
    for (Batch& batch : in_flight_) {
      if (!batch.running()) continue;
      polled_.push_back({batch.child->out_fd(), POLLIN, 0});
      batches_.push_back(&batch);
    }
    const int timeout = MayStartMore() ? kRecheckMs : -1;
    if (::poll(polled_.data(), polled_.size(), timeout) < 0 && errno != EINTR) {
      polled_.front().revents = POLLIN;  // a blocking read on the oldest still progresses
    }
    for (std::size_t i = 0; i < polled_.size(); ++i) {
      if (polled_[i].revents == 0 || batches_[i]->Pump()) continue;
      spare_ = batches_[i]->Finish();
      --running_;
      overlap_ = true;
    }
  }

  void JoinFinished() {
    while (!in_flight_.empty() && !in_flight_.front().running()) {
      for (auto& [index, entry] : in_flight_.front().output.entries())
        out_.try_emplace(paths_[index], std::move(entry));
      in_flight_.pop_front();
    }
  }

  const std::vector<std::string>& paths_;
  const BatchPlan& plan_;
  const std::filesystem::path& dir_;
  const char* extension_;
  const CompilerProfile& profile_;
  const PreprocessConfig& settings_;
  bool is_cpp_;
  std::size_t batch_size_;
  std::vector<Claim> claims_;
  PreprocessMap out_;
  std::deque<Batch> in_flight_;  // started and not yet joined, in batch order
  CompilerSlot spare_;
  std::size_t next_ = 0;     // first include name of the next batch
  std::size_t ordinal_ = 0;  // batch order within the call
  std::size_t running_ = 0;
  bool overlap_ = false;  // set once a run of this call has ended
  std::vector<pollfd> polled_;
  std::vector<Batch*> batches_;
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

}  // namespace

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
  if (!settings.enabled || paths.empty()) return out;
  const char* extension = is_cpp ? ".cpp" : ".c";
  const BatchPlan plan = PlanBatches(paths);
  const std::filesystem::path dir = BatchDirectory();
  if (dir.empty()) return out;
  return BatchRunner(paths, plan, dir, extension, profile, settings, is_cpp).Run();
}

PreprocessResult Preprocessor::PreprocessFile(const std::string& path,
                                              const PreprocessConfig& settings,
                                              const CompilerProfile& profile, bool is_cpp) {
  if (!settings.enabled || path.empty()) return {};
  // A leading dash would make the path an option of the compiler's.
  const std::string argument = path.front() == '-' ? "./" + path : path;
  CompilerSlot slot;  // counted, so that batch calls see this core taken
  slot.Take(true);
  std::optional<ChildProcess> child =
      Start(profile.build_command(argument, profile, settings, is_cpp));
  if (!child) return {};
  std::string output;
  child->ReadAll([&](std::string_view chunk) { output.append(chunk); });
  if (child->Wait() != 0 || output.empty()) return {};

  const std::string_view base = BaseName(path);
  PreprocessResult result;
  bool keep = true;
  std::int32_t next_line = 1;
  std::string marker_file;
  const auto on_line = [&](std::string_view line) {
    std::int64_t number = 0;
    if (profile.parse_line_marker(line.data(), line.size(), number, marker_file)) {
      keep = BaseName(marker_file) == base;
      next_line = static_cast<std::int32_t>(number);
      return;
    }
    if (!keep) return;
    result.text.append(line);
    result.text.push_back('\n');
    result.line_map.push_back(next_line++);
  };
  LineSplitter splitter;
  splitter.Feed(output, on_line);
  if (!splitter.Rest().empty()) on_line(splitter.Rest());
  return result;
}

}  // namespace qel
