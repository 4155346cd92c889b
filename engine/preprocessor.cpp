#include "engine/preprocessor.h"

#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace qel {

std::atomic<std::uint64_t> Preprocessor::s_batch_counter{0};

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
    if (!FitsIncludeLine(path)) continue;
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
      if (added) files.emplace_back();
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

  // Text after the last newline is kept as a line without a marker test. Then every
  // listed file still open was cut short: it gets no entry from this batch.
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
    const auto found = state_.file_of_name.find(Normalise(marker_file_));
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
    next_line_ = static_cast<std::int32_t>(number);
  }

  void Append(std::string_view line) {
    if (target_ == nullptr) return;
    target_->text.append(line);
    target_->text.push_back('\n');
    target_->line_map.push_back(next_line_++);
  }

  State& state_;
  std::size_t batch_;
  std::vector<std::uint32_t> stack_;  // the listed file (or kNoFile) of each open file
  std::unordered_set<std::uint32_t> named_;
  PreprocessResult* target_ = nullptr;  // only this batch's own entries
  std::int32_t next_line_ = 0;
  std::string marker_file_;
};

// One compiler run over files; false when it could not run at all.
bool RunOnce(State& state, const std::vector<std::uint32_t>& files,
             const std::vector<std::string_view>& names, RunOutput& output) {
  const std::uint64_t number = Preprocessor::s_batch_counter.fetch_add(1);
  BatchFile batch_file((state.dir / ("qel_batch_" + std::to_string(number) +
                                     (state.is_cpp ? ".cpp" : ".c")))
                           .string());
  std::string content;
  for (std::size_t i = 0; i < files.size(); ++i)
    content.append("#include \"").append(names[i]).append("\"\n");
  if (!batch_file.Write(content)) return false;
  std::optional<ChildProcess> child = Start(
      state.profile.build_command(batch_file.path(), state.profile, state.settings,
                                  state.is_cpp));
  if (!child) return false;
  LineSplitter splitter;
  child->ReadAll([&](std::string_view chunk) {
    splitter.Feed(chunk, [&](std::string_view line) { output.Line(line); });
  });
  output.Finish(splitter.Rest());
  return true;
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
    if (!RunOnce(state, files, names, output)) return;
    std::vector<std::uint32_t> left;
    std::vector<std::string_view> left_names;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (output.Named(files[i])) continue;
      left.push_back(files[i]);
      left_names.push_back(names[i]);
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
