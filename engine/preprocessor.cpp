#include "engine/preprocessor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/preprocessor_batch_file.h"
#include "engine/preprocessor_compiler_run.h"
#include "engine/preprocessor_include_graph.h"
#include "engine/preprocessor_macro_leaks.h"
#include "engine/preprocessor_markers.h"

namespace qel {

std::atomic<std::uint64_t> Preprocessor::s_batch_counter{0};

namespace {

using namespace preprocess;

constexpr std::size_t kUnclaimed = ~std::size_t{0};
constexpr std::uint32_t kNoFile = ~std::uint32_t{0};
// Runs of a batch's files together before what is left runs file by file; so few files
// left run file by file at once, as a run of them together costs as much as one of them.
constexpr int kRunsBeforeAlone = 6;
constexpr std::size_t kAloneAtOnce = 4;
constexpr std::size_t kSplitWays = 4;

// Compiler runs going on in the process: more parts at once than the cores left idle
// only take turns.
std::atomic<unsigned> g_running_runs{0};
std::atomic<bool> g_early_reruns{true};
std::atomic<bool> g_own_macro_order{true};

// The size of the regular file at path, when access_mode (R_OK, X_OK) allows it.
std::optional<off_t> RegularFileSize(const std::string& path, int access_mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), access_mode) != 0) {
    return std::nullopt;
  }
  return info.st_size;
}

}  // namespace

// A listed file is known by what it is on disk: spellings that name the same file share
// one include line, in the first batch that lists the file, and one entry.
struct BatchGroup::State {
  struct File {
    std::vector<std::size_t> owners;  // list indices that get this file's entry
    std::uint64_t bytes = 0;          // its size when planned: its share of a run's bound
    std::string_view name;            // its include name
  };
  struct BatchPlan {
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> files;  // distinct, in include-line order
  };
  enum class EntryState : std::uint8_t { kOpen, kWhole, kSunk };
  // Written only by the run of the file's batch, read by its Join.
  struct Entry {
    EntryState state = EntryState::kOpen;
    PreprocessResult result;
  };

  State(const std::vector<std::string>& paths, const PreprocessConfig& config,
        const CompilerProfile& compiler, bool cpp, StoppedRuns* shared_stops)
      : list(paths),
        settings(config),
        profile(compiler),
        is_cpp(cpp),
        // Only gcc-form output says where a macro was defined (-dD); without it no file
        // can be shown free of its batch, so each runs by itself.
        checks_leaks(compiler.parse_line_marker == &ParseGccLineMarker),
        stops(shared_stops != nullptr ? shared_stops : &own_stops) {
    leak_settings = settings;
    leak_settings.extra_flags.emplace_back("-dD");
  }

  void Plan(const std::vector<std::size_t>& members);
  // A run made the file's entry whole.
  void Whole(std::uint32_t file);
  // Gives the file's entry to each list index that owns it: copies, then itself last.
  template <typename Give>
  void HandOut(std::uint32_t file, Give&& give);

  const std::vector<std::string>& list;
  const PreprocessConfig& settings;
  PreprocessConfig leak_settings;  // the settings and -dD, for runs over several files
  const CompilerProfile& profile;
  bool is_cpp;
  bool checks_leaks;
  StoppedRuns own_stops;
  StoppedRuns* stops;
  std::filesystem::path dir;
  std::unordered_map<std::string, std::uint32_t> file_of_name;  // include name to file
  std::vector<File> files;
  std::vector<Entry> entries;  // per file
  std::vector<BatchPlan> batches;
  Sink sink;
  IncludeLinesCache include_lines;  // shared by the plans and runs of the group's batches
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
      if (added) files.back().name = found->first;
    }
    owner.insert_or_assign(Normalise(path), std::pair{member, found->second});
    named.push_back(Named{member, std::move(*name)});
  }
  for (const auto& [spelling, listing] : owner)
    files[listing.second].owners.push_back(listing.first);
  for (File& file : files) std::sort(file.owners.begin(), file.owners.end());

  const std::size_t size = !checks_leaks || settings.batch_size == 0 ? 1 : settings.batch_size;
  std::vector<std::size_t> in_batch(files.size(), kUnclaimed);
  for (std::size_t first = 0; first < named.size(); first += size) {
    const std::size_t b = batches.size();
    BatchPlan& plan = batches.emplace_back();
    for (std::size_t i = first; i < std::min(named.size(), first + size); ++i) {
      plan.members.push_back(named[i].member);
      const std::uint32_t file = file_of_name.find(named[i].name)->second;
      if (in_batch[file] != kUnclaimed) continue;  // its entry comes from that batch
      in_batch[file] = b;
      plan.files.push_back(file);
    }
  }
  entries.resize(files.size());
}

template <typename Give>
void BatchGroup::State::HandOut(std::uint32_t file, Give&& give) {
  Entry& entry = entries[file];
  const std::vector<std::size_t>& owners = files[file].owners;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i + 1 == owners.size()) {
      give(owners[i], std::move(entry.result));
    } else {
      give(owners[i], PreprocessResult(entry.result));
    }
  }
  entry.result = PreprocessResult{};
}

void BatchGroup::State::Whole(std::uint32_t file) {
  Entry& entry = entries[file];
  if (!sink) {
    entry.state = EntryState::kWhole;
    return;
  }
  entry.state = EntryState::kSunk;
  HandOut(file, sink);
}

namespace {

using State = BatchGroup::State;

// What one run made of a file it was given.
enum class Seen : std::uint8_t {
  kNo,       // its include line was never entered
  kWhole,    // entered and left
  kSuspect,  // entered and left, but an earlier file may have leaked macros into it
  kCut,      // the output ended inside it
};

// Routes one compiler run's output lines to the entries of the listed files they came
// from. Only a file's own include line fills its entry, with every line marked as its
// own (a file that includes itself too); the include stack, followed by depth, tells
// where that ends.
class RunOutput {
 public:
  // on_suspect: told of each file found suspect, once the run is done with its entry.
  RunOutput(State& state, std::span<const std::uint32_t> files, bool check_leaks,
            std::function<void(std::uint32_t)> on_suspect = {})
      : state_(state), check_leaks_(check_leaks), single_(files.size() == 1),
        leaks_(state.include_lines), on_suspect_(std::move(on_suspect)) {
    for (const std::uint32_t file : files) seen_.emplace(file, Seen::kNo);
  }

  void Line(std::string_view raw) {
    const std::string_view line = StripLineEnd(raw);
    std::int64_t number = 0;
    if (state_.profile.parse_line_marker(line.data(), line.size(), number, marker_file_)) {
      Marker(line, number);
      line_in_file_ = number;
      return;
    }
    // A garbage marker may set any number; the count stops at the top.
    const std::int64_t here = line_in_file_;
    if (line_in_file_ < std::numeric_limits<std::int64_t>::max()) ++line_in_file_;
    MacroDirective directive;
    if (check_leaks_ && !stack_.empty() && ReadMacroDirective(line, directive)) {
      const bool own = part_ != kNoFile && stack_.size() == 2;
      leaks_.Directive(directive.name, directive.body, directive.defined,
                       stack_.back().leak_frame, own ? next_line_.Next() : 0, here);
      Append({});  // where a run without -dD leaves the directive's line empty
      return;
    }
    Append(line);
  }

  // At the end of a run's output, text after the last newline is kept as a line without
  // a marker test. A file still open then was cut short, and so is the file a stopped run
  // was in.
  void Finish(std::string_view rest) {
    const std::string_view line = StripLineEnd(rest);
    if (!line.empty()) Append(line);
    if (part_ == kNoFile) return;
    const bool open = std::any_of(stack_.begin() + 1, stack_.end(),
                                  [&](const Open& at) { return at.file == part_; });
    Settle(single_ && !open ? Seen::kWhole : Seen::kCut);
  }

  void Stopped() {
    if (part_ != kNoFile) Settle(Seen::kCut);
  }

  Seen Of(std::uint32_t file) const { return seen_.at(file); }
  // Whether a later file was suspect for macros of this one.
  bool Leaked(std::uint32_t file) const {
    const auto found = part_of_.find(file);
    return found != part_of_.end() && leaks_.LeakedFrom(found->second);
  }
  // The file whose change made this one suspect, when a change did.
  const std::string* LeakSource(std::uint32_t file) const {
    const auto found = part_of_.find(file);
    return found == part_of_.end() ? nullptr : leaks_.LeakSource(found->second);
  }
  // Whether the file's part included path (or was it), as far as the run tells.
  bool Includes(std::uint32_t file, const std::string& path) const {
    const auto found = part_of_.find(file);
    return found != part_of_.end() && leaks_.Includes(found->second, path);
  }

 private:
  struct Open {
    std::uint32_t file;  // the listed file entered here, or kNoFile
    MacroLeaks::Frame leak_frame;
  };

  void Marker(std::string_view line, std::int64_t number) {
    const std::string path = MarkerPath(marker_file_);
    const auto found = state_.file_of_name.find(path);
    const std::uint32_t file = found == state_.file_of_name.end() ? kNoFile : found->second;
    const MarkerFlags flags = ReadMarkerFlags(line);
    if (flags.enter || stack_.empty()) {
      const MacroLeaks::Frame parent =
          stack_.empty() ? MacroLeaks::kNoFrame : stack_.back().leak_frame;
      const MacroLeaks::Frame frame =
          check_leaks_ ? leaks_.Enter(parent, path) : MacroLeaks::kNoFrame;
      stack_.push_back(Open{flags.enter ? file : kNoFile, frame});
      if (flags.enter && stack_.size() == 2 && file != kNoFile) Begin(file, frame);
    } else if (flags.leave && stack_.size() > 1) {
      stack_.pop_back();
      if (check_leaks_ && stack_.size() == 2 && part_ != kNoFile) leaks_.ReturnedToFile(number);
      if (!single_ && stack_.size() == 1 && part_ != kNoFile) {
        Settle(check_leaks_ && leaks_.EndFile(std::string(state_.files[part_].name))
                   ? Seen::kSuspect
                   : Seen::kWhole);
      }
    }
    // A file run by itself is its output's whole subject, whatever the markers' flags
    // (some compilers print none): every marker naming it is its own.
    if (single_ && file != kNoFile && part_ == kNoFile) Begin(file, MacroLeaks::kNoFrame);
    target_ = part_ != kNoFile && file == part_ ? &state_.entries[part_].result : nullptr;
    next_line_.Set(number);
  }

  void Begin(std::uint32_t file, MacroLeaks::Frame frame) {
    const auto found = seen_.find(file);
    if (found == seen_.end() || found->second != Seen::kNo) return;
    part_ = file;
    part_of_.emplace(file, static_cast<std::uint32_t>(part_of_.size()));
    state_.entries[file].result = PreprocessResult{};
    if (check_leaks_) leaks_.BeginFile(frame);
  }

  void Settle(Seen how) {
    seen_[part_] = how;
    PreprocessResult& result = state_.entries[part_].result;
    // Blank lines alone (what is left of a file of directives, more of them under -dD)
    // give nothing to parse: such a file is read from disk, as one with no text.
    if (how != Seen::kWhole ||
        result.text.find_first_not_of(" \t\n") == std::string::npos) {
      result = PreprocessResult{};
    }
    const std::uint32_t file = part_;
    part_ = kNoFile;
    target_ = nullptr;
    if (how == Seen::kSuspect && on_suspect_) on_suspect_(file);
  }

  void Append(std::string_view line) {
    std::int32_t source_line = 0;
    if (target_ == nullptr || !next_line_.Take(source_line)) return;
    target_->text.append(line);
    target_->text.push_back('\n');
    target_->line_map.push_back(source_line);
    if (check_leaks_ && line.find_first_not_of(" \t") != std::string_view::npos)
      leaks_.Read(source_line);
  }

  State& state_;
  bool check_leaks_;
  bool single_;
  std::unordered_map<std::uint32_t, Seen> seen_;
  std::unordered_map<std::uint32_t, std::uint32_t> part_of_;  // entered files, in order
  std::vector<Open> stack_;
  std::uint32_t part_ = kNoFile;  // the listed file whose include line is being read
  MacroLeaks leaks_;
  PreprocessResult* target_ = nullptr;
  SourceLine next_line_{0};
  std::int64_t line_in_file_ = 0;  // of the next line, in the file the last marker named
  std::string marker_file_;
  std::function<void(std::uint32_t)> on_suspect_;
};

enum class RunEnd : std::uint8_t {
  kNotRun,   // no batch file, or no compiler
  kEnded,    // the compiler's output came to its end
  kStopped,  // killed for its bounds; what it printed so far stands
};

// One compiler run over files.
RunEnd RunOnce(State& state, std::span<const std::uint32_t> files, RunOutput& output,
               bool check_leaks) {
  std::string content;
  std::uint64_t bytes = 0;
  for (const std::uint32_t file : files) {
    content.append("#include \"").append(state.files[file].name).append("\"\n");
    bytes += state.files[file].bytes;
  }
  BatchFile batch_file;
  if (!batch_file.Create(state.dir, state.is_cpp ? ".cpp" : ".c", content))
    return RunEnd::kNotRun;
  std::optional<ChildProcess> child =
      Start(state.profile.build_command(batch_file.path(), state.profile,
                                        check_leaks ? state.leak_settings : state.settings,
                                        state.is_cpp),
            bytes);
  if (!child) return RunEnd::kNotRun;
  g_running_runs.fetch_add(1);
  struct Counted {
    ~Counted() { g_running_runs.fetch_sub(1); }
  } counted;
  LineSplitter splitter;
  const auto feed = [&](std::string_view chunk) {
    splitter.Feed(chunk, [&](std::string_view line) { output.Line(line); });
  };
  // A run checked for leaks reads its output aside: its analysis takes as long as the
  // compiler, and the two then overlap instead of taking turns through the pipe.
  const ReadEnd end = check_leaks ? ReadAllAside(*child, feed) : child->ReadAll(feed);
  child->Wait();
  if (end != ReadEnd::kEnded) {
    output.Stopped();  // its last piece may be half a line
    state.stops->Add();
    return RunEnd::kStopped;
  }
  output.Finish(splitter.Rest());
  return RunEnd::kEnded;
}

// files reordered so that each (first, then) pair of `after` that both hold keeps first
// before then; otherwise the order stays. A cycle is cut at its earliest file.
std::vector<std::uint32_t> Constrained(
    const std::vector<std::uint32_t>& files,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& after) {
  std::unordered_map<std::uint32_t, std::size_t> at;
  for (std::size_t i = 0; i < files.size(); ++i) at.emplace(files[i], i);
  std::vector<std::vector<std::size_t>> next(files.size());
  std::vector<std::size_t> waits(files.size(), 0);
  for (const auto& [first, then] : after) {
    const auto a = at.find(first);
    const auto b = at.find(then);
    if (a == at.end() || b == at.end() || a->second == b->second) continue;
    next[a->second].push_back(b->second);
    ++waits[b->second];
  }
  std::vector<std::uint32_t> out;
  std::vector<bool> placed(files.size(), false);
  std::set<std::size_t> free;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (waits[i] == 0) free.insert(i);
  std::size_t earliest = 0;
  while (out.size() < files.size()) {
    std::size_t i;
    if (!free.empty()) {
      i = *free.begin();
      free.erase(free.begin());
    } else {
      while (placed[earliest]) ++earliest;
      i = earliest;
    }
    placed[i] = true;
    out.push_back(files[i]);
    for (const std::size_t j : next[i])
      if (!placed[j] && --waits[j] == 0) free.insert(j);
  }
  return out;
}

// Compiler runs that could start now without taking turns for a core.
std::size_t IdleCores() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned running = g_running_runs.load();
  return cores > running ? cores - running : 1;
}

// Files left to run by themselves run this many at once: at least kAloneAtOnce, and every
// idle core. A run of one file is not checked for leaks, so it costs only the compiler.
std::size_t AloneAtOnce() { return std::max(kAloneAtOnce, IdleCores()); }

// A run of one file, whose entry goes on once whole; false when no run could start.
bool RunAlone(State& state, std::uint32_t file) {
  RunOutput output(state, std::span(&file, 1), false);
  const bool started = !state.stops->Spent() && RunOnce(state, std::span(&file, 1), output,
                                                        false) != RunEnd::kNotRun;
  if (started && output.Of(file) == Seen::kWhole) state.Whole(file);
  return started;
}

// Files that a run over several found suspect, each run by itself as soon as a core is
// idle, beside the rest of that run and the runs after it, instead of waiting for them.
// Those still waiting when the run ends go to the runs after it.
class EarlyReruns {
 public:
  explicit EarlyReruns(State& state) : state_(state) {}
  ~EarlyReruns() { Join(); }

  // From the run's reading, once the run is done with the file's entry.
  void Suspect(std::uint32_t file) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(file);
    if (Startable()) helpers_.emplace_back([this] { Work(); });
  }
  // Whether the file is still the caller's to run: true takes it from those waiting, false
  // means it was run by itself here (its entry settled, whole or not, as a file left to run
  // by itself is) or is being run.
  bool Claim(std::uint32_t file) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(waiting_.begin(), waiting_.end(), file);
    if (found == waiting_.end()) return false;
    waiting_.erase(found);
    return true;
  }
  // Waits for every rerun; then rethrows the first failure.
  void Finish() {
    Join();
    if (failure_) std::rethrow_exception(failure_);
  }
  std::function<void(std::uint32_t)> Hook() {
    return [this](std::uint32_t file) { Suspect(file); };
  }

 private:
  // With fewer cores free of compiler runs than half of them (two at least), a rerun would
  // only take turns with the runs going on and with the parsing of what they gave.
  static std::size_t IdleForEarly() {
    return std::max<std::size_t>(2, std::max(1u, std::thread::hardware_concurrency()) / 2);
  }
  bool Startable() const {
    return !waiting_.empty() && !failure_ && g_early_reruns.load() &&
           IdleCores() >= IdleForEarly() &&
           !state_.stops->Spent();
  }
  void Work() {
    for (;;) {
      std::uint32_t file;
      {
        std::lock_guard lock(mutex_);
        if (!Startable()) return;
        file = waiting_.front();
        waiting_.erase(waiting_.begin());
      }
      try {
        RunAlone(state_, file);
      } catch (...) {
        std::lock_guard failed(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }
  void Join() {
    for (;;) {
      std::vector<std::jthread> helpers;
      {
        std::lock_guard lock(mutex_);
        if (helpers_.empty()) return;
        helpers.swap(helpers_);
      }
      helpers.clear();
    }
  }
  State& state_;
  std::mutex mutex_;
  std::vector<std::jthread> helpers_;
  std::vector<std::uint32_t> waiting_;
  std::exception_ptr failure_;
};

// Runs each file by itself. at_once: several runs at a time, on helper threads; otherwise
// one after another, so that a compiler that stalls stalls one run at a time.
void RunEachAlone(State& state, const std::vector<std::uint32_t>& files, bool at_once) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> unstartable{false};
  std::vector<std::exception_ptr> failures(at_once ? std::min(files.size(), AloneAtOnce()) : 1);
  const auto work = [&](std::size_t worker) {
    try {
      for (std::size_t i; !unstartable.load() && (i = next.fetch_add(1)) < files.size();) {
        if (!RunAlone(state, files[i])) unstartable.store(true);
      }
    } catch (...) {
      failures[worker] = std::current_exception();
      unstartable.store(true);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t worker = 1; worker < failures.size(); ++worker)
      helpers.emplace_back(work, worker);
    work(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// files cut into at most `ways` runs of about equal size, in their order by directory, cut
// where a directory starts if the run has half its share: files of one directory share
// the most headers, and those of different ones clash the most.
std::vector<std::vector<std::uint32_t>> SplitByDirectory(const State& state,
                                                         std::vector<std::uint32_t> files,
                                                         std::size_t ways) {
  std::stable_sort(files.begin(), files.end(), [&](std::uint32_t a, std::uint32_t b) {
    return DirOf(state.files[a].name) < DirOf(state.files[b].name);
  });
  std::vector<std::vector<std::uint32_t>> parts(1);
  const std::size_t share = (files.size() + ways - 1) / ways;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool new_dir = i > 0 && DirOf(state.files[files[i]].name) !=
                                      DirOf(state.files[files[i - 1]].name);
    if (parts.size() < ways &&
        (parts.back().size() >= share || (new_dir && parts.back().size() >= share / 2)))
      parts.emplace_back();
    parts.back().push_back(files[i]);
  }
  return parts;
}

void RunRounds(State& state, std::vector<std::uint32_t> files,
               std::vector<std::pair<std::uint32_t, std::uint32_t>> first_then, int rounds,
               bool may_split, EarlyReruns& early);

// Runs files together, then again the files a run did not reach or found suspect, while
// runs settle files; once few are left, or a run again settled fewer than half of its
// files, each runs by itself. A run that ends part-way (a
// file the compiler cannot read ends it) leaves the files after the cut unentered, and
// macros of earlier files may have reached others. After the first run what is left runs
// in up to kSplitWays parts at once, as many as cores are idle, which leak less into one
// another than one run.
// first_then: (victim, includer) pairs learnt from the runs so far: a file that a
// header's macros reached runs before the files that include that header. Files found
// suspect may run by themselves at once (EarlyReruns) while the rounds go on.
void RunInRounds(State& state, std::vector<std::uint32_t> files,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>> first_then, int rounds,
                 bool may_split) {
  EarlyReruns early(state);
  RunRounds(state, std::move(files), std::move(first_then), rounds, may_split, early);
  early.Finish();
}

void RunRounds(State& state, std::vector<std::uint32_t> files,
               std::vector<std::pair<std::uint32_t, std::uint32_t>> first_then, int rounds,
               bool may_split, EarlyReruns& early) {
  std::vector<std::uint32_t> alone;
  bool stopped = false;
  while (!files.empty() && !state.stops->Spent()) {
    const bool check_leaks = files.size() > 1;
    RunOutput output(state, files, check_leaks, early.Hook());
    const RunEnd end = RunOnce(state, files, output, check_leaks);
    if (end == RunEnd::kNotRun) break;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> leakers;  // left for the end of the next run
    std::size_t whole = 0;
    for (const std::uint32_t file : files) {
      switch (output.Of(file)) {
        case Seen::kNo: left.push_back(file); break;
        case Seen::kWhole:
          state.Whole(file);
          ++whole;
          break;
        case Seen::kSuspect:
          if (!early.Claim(file)) {
            ++whole;
            break;
          }
          (output.Leaked(file) ? leakers : left).push_back(file);
          if (const std::string* source = output.LeakSource(file)) {
            for (const std::uint32_t other : files)
              if (other != file && output.Includes(other, *source))
                first_then.emplace_back(file, other);
          }
          break;
        case Seen::kCut: break;
      }
    }
    left.insert(left.end(), leakers.begin(), leakers.end());
    if (end == RunEnd::kStopped) {
      // The compiler's unflushed output hides how far a killed run got, so each file it
      // did not reach runs alone: one that stalls again stalls only itself, and is read
      // from disk.
      if (files.size() > 1) alone = std::move(left);
      stopped = true;
      break;
    }
    // A run that settled none of its files would only come back the same: each runs by
    // itself instead.
    if (left.size() == files.size()) {
      alone = std::move(left);
      break;
    }
    // A run again that settled fewer than half its files would mostly come back again.
    const bool poor = rounds > 0 && 2 * whole < files.size();
    if ((++rounds == kRunsBeforeAlone && left.size() > 1) || left.size() <= AloneAtOnce() ||
        poor) {
      alone = std::move(left);
      break;
    }
    const std::size_t ways = std::min(kSplitWays, IdleCores());
    if (may_split && ways > 1 && left.size() >= 2 * ways) {
      std::vector<std::vector<std::uint32_t>> parts =
          SplitByDirectory(state, std::move(left), ways);
      std::vector<std::exception_ptr> failures(parts.size());
      {
        std::vector<std::jthread> helpers;
        const auto part = [&](std::size_t i) {
          try {
            RunInRounds(state, Constrained(parts[i], first_then), first_then, rounds, false);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        };
        for (std::size_t i = 1; i < parts.size(); ++i) helpers.emplace_back(part, i);
        part(0);
      }
      for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
      return;
    }
    files = Constrained(left, first_then);
  }
  RunEachAlone(state, alone, !stopped);
}

}  // namespace

BatchGroup::BatchGroup(const std::vector<std::string>& list,
                       const std::vector<std::size_t>& members,
                       const PreprocessConfig& settings, const CompilerProfile& profile,
                       bool is_cpp, StoppedRuns* stops)
    : state_(std::make_unique<State>(list, settings, profile, is_cpp, stops)) {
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
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first_then;
  std::vector<std::uint32_t> stopping;  // files the compiler will stop in, by their text
  std::vector<std::uint32_t> apart;     // files that would hide a header from the others
  std::jthread facts_ahead;
  std::jthread names_ahead;
  // The facts of the batch's files are kept for its runs only.
  struct DropFacts {
    State& state;
    std::size_t b;
    std::jthread& ahead;
    ~DropFacts() {
      if (ahead.joinable()) {
        ahead.request_stop();
        ahead.join();
      }
      try {
        for (const std::uint32_t file : state.batches[b].files)
          state.include_lines.DropFacts(std::string(state.files[file].name));
      } catch (...) {
        // Facts that stay are dropped with the group.
      }
    }
  } drop_facts{state, b, facts_ahead};
  if (files.size() > 1) {
    // Headers first, and each file after the files it reaches: a listed file included
    // before its own include line would be skipped there by its guard, and run again.
    std::stable_partition(files.begin(), files.end(), [&](std::uint32_t file) {
      const std::string_view name = state.files[file].name;
      const std::size_t dot = name.rfind('.');
      return dot != std::string_view::npos && name[dot + 1] == 'h';
    });
    std::vector<std::string_view> names;
    for (const std::uint32_t file : files) names.push_back(state.files[file].name);
    IncludePlan plan = PlanIncludes(
        names, *SearchPathOf(state.profile, state.settings, state.is_cpp, *state.stops),
        state.include_lines);
    std::vector<std::uint32_t> ordered;
    for (const std::size_t i : plan.order)
      (plan.stops[i] ? stopping : plan.hides[i] ? apart : ordered).push_back(files[i]);
    files = std::move(ordered);
    // A file whose text names a macro that another's own text defines runs before it.
    if (g_own_macro_order.load()) {
      std::vector<std::string> paths;
      for (const std::uint32_t file : files) paths.emplace_back(state.files[file].name);
      for (const auto& [user, definer] : OwnMacroUsers(paths, state.include_lines))
        first_then.emplace_back(files[user], files[definer]);
      files = Constrained(files, first_then);
    }
    // What the leak check reads of the listed files and of the headers they reach is
    // worked out ahead while the compiler runs, in the order the run will want it; the
    // run's own thread checks its output.
    std::vector<std::string> listed;
    for (const std::uint32_t file : files) listed.emplace_back(state.files[file].name);
    const auto ahead = [&state](std::stop_token stop, const std::vector<std::string>& paths,
                                bool facts) {
      try {
        for (const std::string& path : paths) {
          if (stop.stop_requested()) break;
          if (facts) {
            state.include_lines.FactsOf(path);
          } else {
            state.include_lines.DirectiveNames(path);
          }
        }
      } catch (...) {
        // Whatever the run needs and could not be worked out ahead, it works out itself.
      }
    };
    facts_ahead = std::jthread(ahead, std::move(listed), true);
    names_ahead = std::jthread(ahead, std::move(plan.reached), false);
  }
  // Alongside the batch, each stopping file runs by itself: in it, it would cut the run
  // short at the header it cannot find, and the files after it would run again. The files
  // that would hide a header run together on their own.
  std::exception_ptr failures[2];
  std::jthread beside[2];
  if (!stopping.empty()) {
    beside[0] = std::jthread([&] {
      try {
        RunEachAlone(state, stopping, true);
      } catch (...) {
        failures[0] = std::current_exception();
      }
    });
  }
  if (!apart.empty()) {
    beside[1] = std::jthread([&] {
      try {
        RunInRounds(state, std::move(apart), {}, 0, false);
      } catch (...) {
        failures[1] = std::current_exception();
      }
    });
  }
  RunInRounds(state, std::move(files), std::move(first_then), 0, true);
  for (std::jthread& thread : beside)
    if (thread.joinable()) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::pair<std::size_t, PreprocessResult>> BatchGroup::Join(std::size_t b) {
  State& state = *state_;
  std::vector<std::pair<std::size_t, PreprocessResult>> out;
  for (const std::uint32_t file : state.batches[b].files) {
    State::Entry& entry = state.entries[file];
    if (entry.state != State::EntryState::kWhole) continue;
    state.HandOut(file, [&](std::size_t owner, PreprocessResult&& result) {
      out.emplace_back(owner, std::move(result));
    });
    entry.state = State::EntryState::kOpen;
  }
  return out;
}

void BatchGroup::SetSink(Sink sink) { state_->sink = std::move(sink); }

std::vector<std::size_t> BatchGroup::Owners(std::size_t b) const {
  std::vector<std::size_t> out;
  for (const std::uint32_t file : state_->batches[b].files) {
    const std::vector<std::size_t>& owners = state_->files[file].owners;
    out.insert(out.end(), owners.begin(), owners.end());
  }
  return out;
}

namespace detail {
bool SetEarlyRerunsForTesting(bool on) { return g_early_reruns.exchange(on); }

bool SetOwnMacroOrderForTesting(bool on) { return g_own_macro_order.exchange(on); }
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
  const ReadEnd end = child->ReadAll([&](std::string_view chunk) { output.append(chunk); });
  if (child->Wait() != 0 || end != ReadEnd::kEnded || output.empty()) return {};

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
