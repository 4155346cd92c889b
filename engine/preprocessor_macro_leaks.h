// Which files of a batch run may have seen macros that an earlier file of the same run
// left defined (or undefined), so that their text is not that of a run of their own.
//
// The run is made with -dD, which echoes every #define and #undef at its place. A file is
// suspect when a name in its own source, or in the body of a macro defined while it was
// read, last changed in an earlier file's part of the run, unless that change was made in
// a system header or in a file that this one includes too: met again while it is read, or
// reached from its own #include lines before the use through the #include lines of the
// files they name.
// Headers are taken to depend on the configuration alone, not on what the including file
// defined first. A function-like macro counts only where a parenthesis follows its name
// (a name passed to another macro that calls it is not seen). __COUNTER__ counts on
// across a run, so a file that uses it is suspect unless it comes first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::preprocess {

// An order of files (by path) in which a file comes after the files its own #include lines
// name, and otherwise keeps its place: a file included before its own include line would
// be skipped there by its guard.
std::vector<std::size_t> IncludedFirst(const std::vector<std::string_view>& paths);

class MacroLeaks {
 public:
  // One open file of the include stack.
  using Frame = std::uint32_t;
  static constexpr Frame kNoFrame = ~Frame{0};

  // A file entered from `parent` (kNoFrame for the outermost, the batch file itself).
  Frame Enter(Frame parent, std::string_view path, bool system);

  // The next listed file's part of the run starts with the frame it was entered in.
  void BeginFile(Frame frame);
  // A #define or #undef met in the current file's part, or before the first part.
  void Directive(std::string_view name, std::string_view body, Frame where);
  // The current file's part ended; whether its text may differ from a run of its own.
  // source: its path on disk.
  bool EndFile(const std::string& source);
  // Whether a later part was found suspect for a change made in part `part` (0, 1, ...).
  bool LeakedFrom(std::uint32_t part) const {
    return part < leaked_from_.size() && leaked_from_[part];
  }

 private:
  struct Node {
    Frame parent;
    std::uint32_t path;
    bool system;
  };
  struct Change {
    std::uint32_t part;
    Frame where;
    bool function_like;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChangeMap = std::unordered_map<std::string, Change, NameHash, std::equal_to<>>;
  static constexpr std::uint32_t kBefore = ~std::uint32_t{0};

  std::uint32_t PathId(std::string_view path);
  bool Leaks(std::string_view name, bool called);
  // Adds to what the current part includes the files that `spelled` names from `from`,
  // and what they include in turn, as far as the run knows them.
  void AddIncluded(std::string_view from, const std::vector<std::string>& spelled);
  const std::vector<std::string>& SpellingsOf(std::uint32_t path);

  std::vector<Node> nodes_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> path_ids_;
  std::unordered_multimap<std::string, std::uint32_t> paths_by_base_;  // base name to paths
  std::unordered_map<std::uint32_t, std::vector<std::string>> spellings_;  // per path, read once

  ChangeMap before_;   // the last change of each name before the current part
  ChangeMap current_;  // changes made in the current part
  std::uint32_t part_ = kBefore;
  Frame part_frame_ = kNoFrame;
  std::unordered_set<std::uint32_t> entered_;   // paths entered in the current part
  // Names in macro bodies of the current part, and whether a parenthesis follows each.
  std::vector<std::pair<std::string, bool>> body_names_;
  std::unordered_set<std::uint32_t> included_;  // what the current part includes
  std::vector<bool> leaked_from_;               // per part
};

}  // namespace qel::preprocess
