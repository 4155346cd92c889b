// Which files of a batch run may have seen macros that an earlier file of the same run
// left defined (or undefined), so that their text is not that of a run of their own.
//
// The run is made with -dD, which echoes every #define and #undef at its place. A file is
// suspect when a name in its own source, or in the body of a macro defined while it was
// read, last changed in an earlier file's part of the run: in that file's own lines, or in
// a header that is neither a system header nor one that this file includes itself (met
// again while it is read, or named by one of its own #include lines). Headers are taken to
// depend on the configuration alone, not on what the including file defined first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::preprocess {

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

 private:
  struct Node {
    Frame parent;
    std::uint32_t path;
    bool system;
  };
  struct Change {
    std::uint32_t part;  // kBefore: builtins, command line, before any listed file
    Frame where;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChangeMap = std::unordered_map<std::string, Change, NameHash, std::equal_to<>>;
  static constexpr std::uint32_t kBefore = ~std::uint32_t{0};

  std::uint32_t PathId(std::string_view path);
  bool Leaks(std::string_view name, const std::vector<std::string>& spellings);
  bool IncludedHere(std::uint32_t path, const std::vector<std::string>& spellings);

  std::vector<Node> nodes_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> path_ids_;

  ChangeMap before_;   // the last change of each name before the current part
  ChangeMap current_;  // changes made in the current part
  std::uint32_t part_ = kBefore;
  Frame part_frame_ = kNoFrame;
  std::unordered_set<std::uint32_t> entered_;  // paths entered in the current part
  std::vector<std::string> body_names_;        // names in macro bodies of the current part
  std::unordered_map<std::uint32_t, bool> included_;  // per path, for the current part
};

}  // namespace qel::preprocess
