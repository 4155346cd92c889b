#include "engine/preprocessor_include_graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "engine/preprocessor_compiler_run.h"
#include "engine/preprocessor_macro_leaks.h"
#include "engine/preprocessor_markers.h"

namespace qel::preprocess {
namespace {

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// The directory lists of gcc's and clang's -v report.
SearchPath ReadSearchPath(std::string_view report) {
  SearchPath out;
  std::vector<std::string>* into = nullptr;
  LineSplitter splitter;
  const auto on_line = [&](std::string_view raw) {
    const std::string_view line = StripLineEnd(raw);
    if (line.starts_with("#include \"...\" search starts here")) {
      into = &out.quoted;
    } else if (line.starts_with("#include <...> search starts here")) {
      into = &out.dirs;
    } else if (line.starts_with("End of search list")) {
      into = nullptr;
    } else if (into != nullptr && line.starts_with(' ')) {
      std::string_view dir = line.substr(1);
      if (const std::size_t note = dir.find(" ("); note != std::string_view::npos)
        dir = dir.substr(0, note);  // "(framework directory)"
      if (!dir.empty()) into->emplace_back(dir);
    }
  };
  splitter.Feed(report, on_line);
  on_line(splitter.Rest());
  return out;
}

// The files that #include lines reach, each read once, known by what they are on disk.
class Graph {
 public:
  Graph(const SearchPath& search, IncludeLinesCache& cache) : search_(search), cache_(cache) {}

  // The file at path, when it is a regular one.
  std::uint32_t NodeOf(const std::string& path) {
    const auto [at, added] = by_path_.try_emplace(path, kNone);
    if (!added) return at->second;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kNone;
    const auto [node, created] = by_inode_.try_emplace(
        {info.st_dev, info.st_ino}, static_cast<std::uint32_t>(nodes_.size()));
    if (created) nodes_.push_back(Node{path, {}, false, false});
    at->second = node->second;
    return node->second;
  }

  // What the file's #include lines name, with whether each stands outside conditionals.
  const std::vector<std::pair<std::uint32_t, bool>>& Children(std::uint32_t node) {
    if (!nodes_[node].read) Read(node);
    return nodes_[node].children;
  }
  const std::string& PathOf(std::uint32_t node) const { return nodes_[node].path; }
  // The names that the file's #define and #undef lines, and those of the quoted headers it
  // includes first, in turn, change before the first header between angle brackets that it
  // reaches (guards aside), sorted; nullopt when it reaches none.
  std::optional<std::vector<std::uint32_t>> Prologue(std::uint32_t node) {
    std::vector<std::uint32_t> names;
    std::vector<std::uint32_t> seen;
    if (!Walk(node, seen, names)) return std::nullopt;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  bool Misses(std::uint32_t node) {
    if (!nodes_[node].read) Read(node);
    return nodes_[node].misses;
  }

 private:
  struct Node {
    std::string path;
    std::vector<std::pair<std::uint32_t, bool>> children;
    bool read;
    bool misses;  // an #include outside conditionals names no file
  };

  void Read(std::uint32_t node) {
    nodes_[node].read = true;
    const std::vector<IncludeLine>* lines = cache_.Of(nodes_[node].path);
    if (lines == nullptr) return;
    const std::string dir(DirOf(nodes_[node].path));
    for (const IncludeLine& line : *lines) {
      const std::uint32_t found = Resolve(dir, line);
      // A guard's conditional is taken wherever in the text it starts.
      const bool taken = line.unconditional || line.guarded;
      if (found != kNone) {
        nodes_[node].children.emplace_back(found, taken);
      } else if (taken) {
        nodes_[node].misses = true;
      }
    }
  }

  bool Walk(std::uint32_t node, std::vector<std::uint32_t>& seen,
            std::vector<std::uint32_t>& names) {
    if (std::find(seen.begin(), seen.end(), node) != seen.end() || seen.size() > 64) return false;
    seen.push_back(node);
    const std::string& path = nodes_[node].path;
    const std::vector<IncludeLine>* lines = cache_.Of(path);
    const MacroLines* macros = cache_.MacrosOf(path);
    const std::string* guard = cache_.GuardOf(path);
    if (lines == nullptr || macros == nullptr) return false;
    const std::uint32_t guard_hash =
        guard != nullptr && !guard->empty() ? MacroLines::Hash(*guard) : 0;
    const std::string dir(DirOf(path));
    std::size_t m = 0;
    for (const IncludeLine& line : *lines) {
      for (; m < macros->lines.size() && (line.line <= 0 || macros->lines[m].line < line.line); ++m)
        if (guard_hash == 0 || macros->lines[m].name_hash != guard_hash)
          names.push_back(macros->lines[m].name_hash);
      if (!line.quoted || !(line.unconditional || line.guarded)) return true;
      const std::uint32_t found = Resolve(dir, line);
      if (found != kNone && Walk(found, seen, names)) return true;
    }
    return false;
  }

  std::uint32_t Resolve(const std::string& dir, const IncludeLine& line) {
    if (line.name.starts_with('/')) return NodeOf(line.name);
    if (line.quoted) {
      std::uint32_t found = NodeOf(dir + line.name);
      for (std::size_t i = 0; found == kNone && i < search_.quoted.size(); ++i)
        found = NodeOf(search_.quoted[i] + "/" + line.name);
      if (found != kNone) return found;
    }
    const auto [at, added] = by_name_.try_emplace(line.name, kNone);
    for (std::size_t i = 0; added && at->second == kNone && i < search_.dirs.size(); ++i)
      at->second = NodeOf(search_.dirs[i] + "/" + line.name);
    return at->second;
  }

  const SearchPath& search_;
  IncludeLinesCache& cache_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t> by_path_;
  std::unordered_map<std::string, std::uint32_t> by_name_;  // angled names
  std::map<std::pair<dev_t, ino_t>, std::uint32_t> by_inode_;
};

}  // namespace

std::shared_ptr<const SearchPath> SearchPathOf(const CompilerProfile& profile,
                                               const PreprocessConfig& settings, bool is_cpp,
                                               StoppedRuns& stops) {
  CompilerCommand command;
  command.executable = is_cpp ? profile.cpp_compiler : profile.c_compiler;
  command.arguments = {"-E", "-v", "-x", is_cpp ? "c++" : "c"};
  for (const std::string& dir : settings.include_paths) command.arguments.push_back("-I" + dir);
  for (const std::string& flag : settings.extra_flags) command.arguments.push_back(flag);
  command.arguments.emplace_back("/dev/null");
  std::string key = command.executable;
  for (const std::string& argument : command.arguments) key.append(1, '\0').append(argument);

  // One probe per command, while probes of other commands (C and C++) run at once.
  struct Known {
    std::once_flag once;
    std::shared_ptr<const SearchPath> search;
  };
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Known>> known;
  Known* entry;
  {
    const std::lock_guard lock(mutex);
    std::unique_ptr<Known>& slot = known[key];
    if (!slot) slot = std::make_unique<Known>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] {
    std::string report;
    if (std::optional<ChildProcess> child = Start(command, 0, true)) {
      // The report is a few kB; what passes that is no report.
      constexpr std::size_t kReportBytes = 1 << 16;
      const ReadEnd end = child->ReadAll([&](std::string_view chunk) {
        if (report.size() < kReportBytes) report.append(chunk);
      });
      child->Wait();
      if (end != ReadEnd::kEnded) stops.Add();
    }
    auto search = std::make_shared<SearchPath>(ReadSearchPath(report));
    search->answered = !search->dirs.empty();
    if (!search->answered) search->dirs = settings.include_paths;
    entry->search = std::move(search);
  });
  return entry->search;
}

IncludePlan PlanIncludes(const std::vector<std::string_view>& paths, const SearchPath& search,
                         IncludeLinesCache& cache) {
  Graph graph(search, cache);
  const std::size_t n = paths.size();
  std::unordered_map<std::uint32_t, std::size_t> listed;  // node to path index
  std::vector<std::uint32_t> roots(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    roots[i] = graph.NodeOf(std::string(paths[i]));
    if (roots[i] != kNone) listed.try_emplace(roots[i], i);
  }
  IncludePlan plan;
  plan.stops.assign(n, false);
  std::vector<std::vector<std::size_t>> reaches(n);
  std::vector<std::vector<std::uint32_t>> closure(n);
  std::vector<std::vector<std::uint32_t>> always(n);  // reached by unconditional lines
  std::vector<std::uint32_t> reached_by;  // per node: how many of the files reach it
  std::vector<std::uint8_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    if (roots[i] == kNone) continue;
    // Everything it reaches, and what it reaches through unconditional lines alone.
    for (const bool unconditional_only : {false, true}) {
      seen.assign(seen.size(), 0);
      std::deque<std::uint32_t> next{roots[i]};
      while (!next.empty()) {
        const std::uint32_t node = next.front();
        next.pop_front();
        if (unconditional_only && graph.Misses(node)) {
          plan.stops[i] = search.answered;
          break;
        }
        for (const auto& [child, unconditional] : graph.Children(node)) {
          if (unconditional_only && !unconditional) continue;
          if (seen.size() <= child) seen.resize(child + 1, 0);
          if (seen[child] != 0 || child == roots[i]) continue;
          seen[child] = 1;
          next.push_back(child);
          if (unconditional_only) {
            always[i].push_back(child);
            continue;
          }
          closure[i].push_back(child);
          if (reached_by.size() <= child) reached_by.resize(child + 1, 0);
          ++reached_by[child];
          if (const auto found = listed.find(child); found != listed.end())
            reaches[i].push_back(found->second);
        }
      }
    }
  }
  // Files that reach headers few others reach go late: what those headers define is what
  // leaks into the files after them.
  std::vector<std::size_t> rare(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::uint32_t node : closure[i]) rare[i] += 2 * reached_by[node] < n ? 1 : 0;
  // Two headers with one guard hide each other from the files after the first: the files
  // that surely reach one other than the header of that guard that most files reach run
  // apart. (A conditional #include mostly picks one of several such headers.)
  for (std::size_t i = 0; i < n; ++i) {
    if (roots[i] == kNone) continue;
    if (reached_by.size() <= roots[i]) reached_by.resize(roots[i] + 1, 0);
    ++reached_by[roots[i]];
  }
  std::unordered_map<std::string_view, std::uint32_t> commonest;  // guard to its header
  std::vector<std::string_view> guard_of(reached_by.size());
  for (std::uint32_t node = 0; node < reached_by.size(); ++node) {
    if (reached_by[node] == 0) continue;
    const std::string* guard = cache.GuardOf(graph.PathOf(node));
    if (guard == nullptr || guard->empty()) continue;
    guard_of[node] = *guard;
    const auto [at, added] = commonest.try_emplace(*guard, node);
    if (!added && reached_by[node] > reached_by[at->second]) at->second = node;
  }
  std::vector<std::uint8_t> in_reached(reached_by.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t node : closure[i]) {
      if (in_reached[node] != 0) continue;
      in_reached[node] = 1;
      plan.reached.push_back(graph.PathOf(node));
    }
  }
  plan.hides.assign(n, false);
  const auto hiding = [&](std::uint32_t node) {
    return !guard_of[node].empty() && commonest.find(guard_of[node])->second != node;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (roots[i] == kNone) continue;
    plan.hides[i] = hiding(roots[i]) || std::any_of(always[i].begin(), always[i].end(), hiding);
  }
  // Each file once the listed files it reaches are placed, those that come to the first
  // header between angle brackets as most do first, then the fewest rare headers first; a
  // cycle is cut at such a file.
  std::vector<std::size_t> waits(n, 0);
  std::vector<std::vector<std::size_t>> reached_from(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::sort(reaches[i].begin(), reaches[i].end());
    reaches[i].erase(std::unique(reaches[i].begin(), reaches[i].end()), reaches[i].end());
    for (const std::size_t j : reaches[i]) {
      if (j == i) continue;
      reached_from[j].push_back(i);
      ++waits[i];
    }
  }
  // What the first header between angle brackets defines rests on what was defined before
  // it, and it is read once for the run: files that come to it as most of the others do go
  // first, so that the state it leaves is the one most files would have of their own.
  std::vector<std::uint8_t> apart(n, 0);
  {
    std::vector<std::optional<std::vector<std::uint32_t>>> prologue(n);
    std::map<std::vector<std::uint32_t>, std::size_t> count;
    for (std::size_t i = 0; i < n; ++i) {
      if (roots[i] == kNone) continue;
      prologue[i] = graph.Prologue(roots[i]);
      if (prologue[i]) ++count[*prologue[i]];
    }
    // Only a way that more files share than any other counts as most files' way.
    const std::vector<std::uint32_t>* most = nullptr;
    std::size_t most_count = 0;
    bool tied = false;
    for (const auto& [names, files] : count) {
      if (files == most_count) tied = true;
      if (files > most_count) {
        most = &names;
        most_count = files;
        tied = false;
      }
    }
    for (std::size_t i = 0; most != nullptr && !tied && i < n; ++i)
      apart[i] = prologue[i] && *prologue[i] != *most ? 1 : 0;
  }
  using Key = std::tuple<std::uint8_t, std::size_t, std::size_t>;  // (apart, rare headers, index)
  std::set<Key> ready;
  std::set<Key> waiting;
  for (std::size_t i = 0; i < n; ++i)
    (waits[i] == 0 ? ready : waiting).emplace(apart[i], rare[i], i);
  std::vector<std::uint8_t> placed(n, 0);
  while (plan.order.size() < n) {
    std::set<Key>& from = ready.empty() ? waiting : ready;
    const std::size_t file = std::get<2>(*from.begin());
    from.erase(from.begin());
    placed[file] = 1;
    plan.order.push_back(file);
    for (const std::size_t other : reached_from[file]) {
      if (placed[other] != 0 || --waits[other] != 0) continue;
      waiting.erase({apart[other], rare[other], other});
      ready.emplace(apart[other], rare[other], other);
    }
  }
  return plan;
}

}  // namespace qel::preprocess
