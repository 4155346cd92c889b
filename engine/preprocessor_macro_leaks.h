// Which files of a batch run may have seen macros that an earlier file of the same run
// left defined (or undefined), so that their text is not that of a run of their own.
//
// The run is made with -dD, which echoes every #define and #undef at its place. A file is
// suspect when a name in its own source, or in the body of a macro defined while it was
// read, last changed in an earlier file's part of the run, unless that change was made in
// a file that this one includes too (met again while it is read, or reached from its own
// #include lines before the use through the #include lines of the files they name), or
// the file's own part changed the name again before the use. The name a #define or
// #undef line names is no use of it; a function-like macro's name counts wherever it
// stands, as it may be passed to another macro that calls it. Headers are taken to define
// the same macros wherever they are included before the use, unless the conditionals
// around the directive test a macro that a listed file's text changed; a header that an
// earlier part read and this one skips is weighed against what this part changed before
// (its own text and the headers it read), through the conditionals of every header the
// run met, in turn. A change made in a system header counts like any other: what the
// file reads before its first #include may depend on it. A macro from a header the file
// includes too is kept as written, so the names of its body count where the file uses
// it. __COUNTER__ counts on across a run, so a file that uses it, or a macro whose body
// names it, is suspect unless it comes first. An #undef of a name that nothing had
// defined is no change. A macro left by a guarded header that this file includes too
// counts only when a run of the file alone gives it the same: the last change among those
// of guarded headers it includes before the use, in the order of its lines, and what the
// conditionals around that change test stood alike there, in turn (headers that one line
// reaches, and that do not bring one another in, in the order a depth-first walk of the
// #include lines enters them; a change in one that brings in the other, before or after
// the #include line that leads there). The same holds for a change that this part made in a
// header it read, where the conditionals around it may have tested what an earlier part
// left; and a conditional #define or #undef of a name the file uses, in a header read
// once that it includes (or may include) before the use, counts as not taken alike when
// this file's own macros may shape it, or what its conditionals test stood otherwise
// where the run read the header; so does one of a name that the conditionals weighed so
// test, in turn, and one in a header without a guard, where a file read once brought it in
// (where this part reads that header itself, its own readings; else those of earlier
// parts). Conditions are evaluated where they can be (object-like macros, defined, integer
// operators): only the names that decided the outcome need stand alike, and one whose
// names stand otherwise still counts alike when the values a run of the file alone gives
// them lead to the same outcome; a change whose conditions come out the other way with
// those values is not made there, and the one before it stands. A #define or #undef whose
// conditions came out as it needs was taken, though an #undef of a name nothing defined
// leaves no change; one not taken that would leave the name as the use sees it (the same
// body, or an #undef that such a #define follows) is no leak. A test that a header's own
// guard is not defined,
// holding only that header's #include, counts the header as included there when the
// header itself set the guard in an earlier part: a run of the file alone would include
// it at that line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/preprocessor_conditions.h"

namespace qel::preprocess {

// An #include line of a text: the name it spells, whether between quotes, and whether it
// stands outside every conditional but the include guard.
struct IncludeLine {
  std::string name;
  bool quoted;
  bool unconditional;
  // It stands directly in an #ifndef whose next directive defines the name it tests, one
  // that the first reading of the text takes, wherever in the text the #ifndef stands.
  bool guarded = false;
  // The names that the conditions it stands in test, those of their earlier branches
  // too; whether it is taken depends on no other macro. Unknown when one of them is
  // continued on the next line.
  bool conditions_known = true;
  std::vector<std::string> conditions;
  std::int32_t line = 0;  // in the text; 0 when not known
};
// The #define and #undef lines of a text, in line order, each with the names that the
// conditionals it stands in test (as an IncludeLine's, continued lines included):
// whether a header's change of a macro goes another way for another file rests on those.
struct MacroLines {
  struct Line {
    std::int32_t line;
    std::uint32_t name_hash;
    std::uint32_t conditions;  // in lists
    bool defines = false;      // a #define, not an #undef
    // An object-like #define's body with its blanks made one space, as the compiler echoes
    // it, hashed; kNoBody when it holds what that could make unlike (a comment, a quote, a
    // continued line) or the macro takes parameters.
    std::uint32_t body_hash = kNoBody;
  };
  static constexpr std::uint32_t kNoBody = 0;
  // The hash a body gets; kNoBody for one that it cannot tell.
  static std::uint32_t BodyHash(std::string_view body);
  // What a run of lines under the same open conditionals shares: the names those test,
  // their hashes, and the hashes of the names its lines change.
  struct Conditions {
    std::vector<std::string> names;
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint32_t> changed;
    // What its lines need to be read, as places in `branches`: each condition must come
    // out as it wants.
    std::vector<std::uint32_t> needs;
  };
  // A condition of the text's conditionals (an #ifdef X as "defined X"), the way it must
  // come out for a branch to be read (an #else wants its #if's false), and its line.
  struct Branch {
    std::string expr;
    bool want;
    std::int32_t line;
  };
  std::vector<Branch> branches;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<Line> lines;
  std::vector<Conditions> lists{Conditions{}};  // lists[0]: outside every conditional
  bool guarded = false;  // an include guard holds the text: it is read once
  // The conditions of the directive at line `line` that names `name`; kNone when the
  // text has none there.
  std::uint32_t At(std::int64_t line, std::string_view name) const;
  static std::uint32_t Hash(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }
};

// guard_out, when given: the name that the text's first directive tests with #ifndef and
// its second defines, a guess at its include guard; else left empty. macros_out, when
// given: the text's macro directives.
std::vector<IncludeLine> IncludeLines(std::string_view text, std::string* guard_out = nullptr,
                                      MacroLines* macros_out = nullptr);

// What the leak check reads of a listed file's text, worked out from the text alone.
struct TextFacts;

// The #include lines of files, and the names their directives look up, each worked out
// once for every run and plan that shares the cache, on any thread.
class IncludeLinesCache {
 public:
  IncludeLinesCache();
  ~IncludeLinesCache();
  IncludeLinesCache(const IncludeLinesCache&) = delete;
  IncludeLinesCache& operator=(const IncludeLinesCache&) = delete;
  // A listed file's facts, kept until DropFacts; they hold its text, so a caller drops
  // them once no run of the file can come. Null when it cannot be read.
  const TextFacts* FactsOf(const std::string& path);
  void DropFacts(const std::string& path);
  // Null when the file cannot be read.
  const std::vector<IncludeLine>* Of(const std::string& path);
  // The guess at its include guard that IncludeLines makes; null when it cannot be read.
  const std::string* GuardOf(const std::string& path);
  // Its #define and #undef lines; null when it cannot be read.
  const MacroLines* MacrosOf(const std::string& path);
  // The names that the file's directives look up (not the name a #define or #undef
  // names); null when the file cannot be read.
  const std::unordered_set<std::string>* DirectiveNames(const std::string& path);

 private:
  template <typename T>
  struct Entry {
    std::once_flag once;
    std::optional<T> value;
  };
  template <typename T, typename Make>
  const T* Find(std::unordered_map<std::string, std::unique_ptr<Entry<T>>>& entries,
                const std::string& path, Make&& make);
  struct Header {
    std::vector<IncludeLine> lines;
    std::string guard;
    MacroLines macros;
  };
  const Header* HeaderOf(const std::string& path);
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry<Header>>> entries_;
  std::unordered_map<std::string, std::unique_ptr<Entry<std::unordered_set<std::string>>>>
      names_;
  std::unordered_map<std::string, std::unique_ptr<Entry<TextFacts>>> facts_;
};

// Pairs (user, definer) of places in paths: the definer's own text defines a macro that the
// user's own text names and never defines; the user had better come first in a run.
std::vector<std::pair<std::size_t, std::size_t>> OwnMacroUsers(
    const std::vector<std::string>& paths, IncludeLinesCache& cache);

// The text of a regular file; never waits on a FIFO or a device that a path may have
// become since the compiler read it. ok: whether it could be read whole.
std::string ReadText(const std::string& path, bool& ok);
std::string_view BaseOf(std::string_view path);
std::string_view DirOf(std::string_view path);  // with its trailing slash; empty for none
// Whether path is the file an #include of `spelled` names, by its ending.
bool Spells(std::string_view path, std::string_view spelled);

class MacroLeaks {
 public:
  // One open file of the include stack.
  using Frame = std::uint32_t;
  static constexpr Frame kNoFrame = ~Frame{0};

  // lines: where the #include lines of headers are read, shared with other runs.
  explicit MacroLeaks(IncludeLinesCache& lines) : lines_(lines) {}

  // A file entered from `parent` (kNoFrame for the outermost, the batch file itself).
  Frame Enter(Frame parent, std::string_view path);

  // The next listed file's part of the run starts with the frame it was entered in.
  void BeginFile(Frame frame);
  // A #define or #undef met in the current file's part, or before the first part, at
  // line `line` of where's file. own_line: that line when it stands in the current file's
  // own text, else 0 (it is in a header, whose #include line the next ReturnedToFile
  // tells).
  void Directive(std::string_view name, std::string_view body, bool defined, Frame where,
                 std::int64_t own_line, std::int64_t line);
  // The current file's text goes on at next_line after the header it included.
  void ReturnedToFile(std::int64_t next_line);
  // A line of the current file's text gave output.
  void Read(std::int64_t line) { read_lines_.push_back(line); }
  // The current file's part ended; whether its text may differ from a run of its own.
  // source: its path on disk.
  bool EndFile(const std::string& source);
  // The file whose change made part `part` suspect; null when none did, or when the part
  // was suspect for another reason.
  const std::string* LeakSource(std::uint32_t part) const {
    return part < leak_source_.size() && leak_source_[part] != kNoPath
               ? &paths_[leak_source_[part]]
               : nullptr;
  }
  // Whether part `part` includes path, as far as the run knows the #include lines, or is
  // that file: a change that path makes would be its own.
  bool Includes(std::uint32_t part, std::string_view path) const;
  // Whether a later part was found suspect for a change made in part `part` (0, 1, ...).
  bool LeakedFrom(std::uint32_t part) const {
    return part < leaked_from_.size() && leaked_from_[part];
  }

 private:
  struct Node {
    Frame parent;
    std::uint32_t path;
    std::uint32_t seq;  // the size of log_ when the run entered it
  };
  struct Change {
    std::uint32_t part;
    Frame where;
    // Made in a header whose text names a macro that a listed file's own text changed
    // (or that such a change reached in turn): what the header defines may depend on
    // it, so including the header too does not make it the same.
    bool shaped;
    bool function_like;
    bool defined;  // a #define, not an #undef
    // Its body names __COUNTER__, or a macro whose body did when it was defined: each
    // expansion counts on from what earlier parts expanded.
    bool counting;
    // Its body as written, in bodies_; kUnknownBody when bodies_ could not hold it.
    std::uint32_t body_at = 0;
    std::uint32_t body_size = 0;
    std::int32_t line = 0;  // of its directive in where's file; 0 when not known
    std::uint32_t seq = 0;  // its place in log_, in the order the run made the changes
    // What the names that the conditionals around its directive test stood at when it was
    // made, in snaps_; kUnknownSnap when its place is not known, or it is not weighed so.
    std::uint32_t snap_at = 0;
    std::uint32_t snap_size = 0;
  };
  static constexpr std::uint32_t kUnknownSnap = ~std::uint32_t{0};
  static constexpr std::uint32_t kUnknownBody = ~std::uint32_t{0};
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Per name changed in the current part: the line of the file's own text at which it
  // first changed (its own directive, or the #include line of the header that made it).
  // earlier: set in a header whose text names a macro an earlier part's file set, so that
  // this part's value may not be that of a run of its own.
  // differs: some change of the part left it other than it stood before that change (a
  // header read again, such as one without a guard, defines the same again).
  struct Changed {
    std::int64_t line;
    bool earlier;
    bool differs;
  };
  // Per name: its last change before the current part, its change in the current part,
  // and where the current part's own file first changed it, found with one lookup.
  struct Changes {
    Change before;
    Change current;
    bool has_before = false;
    bool has_current = false;
    std::uint32_t changed_part = kBefore;  // the part that `changed` is of
    Changed changed{};
    const std::string* name = nullptr;  // the key that changes_ holds it under
    // Among the shaping names (see shaping_): ever, and still standing, as set by
    // shaping_part.
    bool ever_shaping = false;
    bool shaping = false;
    std::uint32_t shaping_part = 0;
    std::vector<std::uint32_t> history;  // every change of the name, as places in log_
  };
  Changes* ChangesOf(std::string_view name);  // null when nothing changed the name
  const Changes* ChangesOf(std::string_view name) const;
  // The current part's changes become the last ones before the next part.
  void CommitCurrent();
  // A filter over every name a directive of the run has named: one that it does not hold
  // has no change, no entry of the current part and was never defined at all.
  static constexpr std::size_t kNameBits = std::size_t{1} << 20;
  static std::size_t NameBit(std::string_view name) {
    return std::hash<std::string_view>{}(name) & (kNameBits - 1);
  }
  bool MayBeNamed(std::string_view name) const {
    const std::size_t bit = NameBit(name);
    return !named_.empty() && (named_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  std::vector<std::uint64_t> named_;
  static constexpr std::uint32_t kBefore = ~std::uint32_t{0};
  static constexpr std::uint32_t kNoPath = ~std::uint32_t{0};

  // At a test of the current file's text that guard_name is not defined, with nothing in
  // it but an #include of `included`: counts that header as included there when the guard
  // is the header's own and an earlier part's entry into the header set it.
  void IncludeGuarded(const std::string& source, const std::string& guard_name,
                      const std::string& included, bool quoted);
  std::unordered_map<std::uint32_t, std::string> guard_of_;  // per path: its guard, or empty

  std::uint32_t PathId(std::string_view path);
  // Whether a use of name at line use_line of the current file may see an earlier part's
  // change. call_context: where a function-like macro's name is expanded.
  bool Leaks(std::string_view name, std::int64_t use_line, bool call_context);
  // Whether a use at use_line of a macro that an earlier part defined, in a header this
  // file includes too, expands a name of its body that may see an earlier part's change:
  // the body is kept as written, so it names what stands where it is used.
  bool BodyLeaks(const Changes& changes, std::int64_t use_line);
  // Whether a change an earlier part made is one a run of this file alone makes too
  // before use_line: it was made in a header this file includes too, as that header
  // makes it wherever it is read.
  bool Cleared(const Change& change, const std::string& name, std::int64_t use_line);
  // Every change of the run after the builtins, in order, and what the names their
  // conditionals test stood at then: a name's value is the place of its last change in
  // log_, or kInitialValue for the builtins' and the command line's.
  std::vector<Change> log_;
  static constexpr std::size_t kMostLogged = std::size_t{1} << 21;
  bool log_full_ = false;
  struct Snap {
    const Changes* of;
    std::uint32_t value;
  };
  std::vector<Snap> snaps_;
  static constexpr std::uint32_t kInitialValue = ~std::uint32_t{0};
  static std::uint32_t ValueOf(const Changes& changes) {
    return changes.has_current  ? changes.current.seq
           : changes.has_before ? changes.before.seq
                                : kInitialValue;
  }
  // Whether two values of a name are alike: an #undef, or the same body.
  bool SameValue(const Changes& of, std::uint32_t a, std::uint32_t b) const;
  // The last change of the name that a run of this file alone makes, as far as the
  // headers this part includes tell, before (line, seq): earlier parts' changes in
  // headers it includes, in the order of its #include lines and then as the run met them.
  // kInitialValue when none. any_line: every line counts.
  // ranked: the file read once whose change or directive is weighed at (line, seq), to
  // order what that line reaches by RankOf; kNoPath orders it as the run met it.
  // may_read, when given: the change at which it stopped because a run of this file alone
  // may or may not read that change's file.
  // unmade, when given: changes to pass over, as a run of this file alone does not make them.
  std::uint32_t AloneLast(const Changes& of, std::int64_t line, std::uint32_t seq,
                          bool any_line, std::uint32_t ranked = kNoPath,
                          std::uint32_t* may_read = nullptr,
                          const std::vector<std::uint32_t>* unmade = nullptr);
  static bool Holds(const std::vector<std::uint32_t>* unmade, std::uint32_t seq) {
    return unmade != nullptr && std::find(unmade->begin(), unmade->end(), seq) != unmade->end();
  }
  // The order in which a run of this file alone first enters path, as far as a walk of
  // the #include lines (conditional ones too) tells; kNoRank when the walk does not meet
  // it. Worked out once a part needs it.
  static constexpr std::int64_t kNoRank = -1;
  std::int64_t RankOf(std::uint32_t path);
  // path's rank, unless it and the file of rank `from` bring in one another, in turn.
  std::int64_t RankApart(std::uint32_t path, std::int64_t from);
  bool ranks_built_ = false;
  std::unordered_map<std::uint32_t, std::int64_t> ranks_;
  // Per rank: past the ranks of what that file brings in first.
  std::vector<std::int64_t> rank_ends_;
  // Per rank: the rank of the file whose #include line entered it (kNoRank for this file's
  // own lines), and that line (0 when not known).
  std::vector<std::pair<std::int64_t, std::int32_t>> rank_parents_;
  // Where line `line` of path stands against the file of rank `rank`, which path brings
  // in: -1 before the #include line that leads there, 1 after it, 0 when not known.
  int LineOrder(std::uint32_t path, std::int32_t line, std::int64_t rank) const;
  // Whether a change in a file read once, which this part includes too or read itself, is
  // made alike in a run of this file alone: the names its conditionals test stand as they
  // stood there, in turn.
  bool AloneAlike(std::uint32_t seq, int depth);
  // Whether the conditions that a change's directive (in path's text, which a run of this
  // file alone reads from line `line`) needed come out so there too: the names their
  // outcome rests on stand alike, or the values that run gives them lead to the same
  // outcome; nullopt when they cannot be evaluated.
  std::optional<bool> HeldAlike(const Change& change, std::int64_t line, std::uint32_t path,
                                int depth);
  // The conditions a change's directive stands in; null when its place is not known.
  const MacroLines::Conditions* ConditionsOf(const Change& change);
  // Whether each of them comes out as the run took them with the values a run of this
  // file alone gives their names, where it reads the change's file from line `line`.
  bool NeedsComeAlone(const Change& change, std::int64_t line, int depth);
  // What a run of this file alone gives the name at (line, seq) of path's reading: the
  // later of the earlier parts' changes that the file includes and this part's own ones;
  // kUnknownValue when not known (may_read as AloneLast's).
  std::uint32_t AloneValue(const Changes& of, std::int64_t line, std::uint32_t seq,
                           std::uint32_t path, std::uint32_t* may_read = nullptr,
                           const std::vector<std::uint32_t>* unmade = nullptr);
  // AloneValue, passing over the changes whose conditions come out the other way in a run
  // of this file alone; nullopt when one that stands there is not made alike.
  std::optional<std::uint32_t> AloneMade(const Changes& of, std::int64_t line,
                                         std::uint32_t seq, std::uint32_t path, int depth,
                                         std::uint32_t* may_read = nullptr);
  static constexpr std::size_t kMostUnmade = 16;
  // Whether a change's directive is not read in a run of this file alone: a condition it
  // needs comes out the other way with the values that run gives.
  bool UnmadeAlone(std::uint32_t seq, int depth);
  std::unordered_map<std::uint32_t, bool> unmade_alone_;  // per change, for this part
  // Whether a name that stood at value where the run read path stands so in a run of
  // this file alone, which reads path from line (then at seq): the later of the earlier
  // parts' changes that the file includes and this part's own ones, made alike.
  bool StandsAlike(const Changes& of, std::uint32_t value, std::int64_t line,
                   std::uint32_t seq, std::uint32_t path, int depth);
  // This part's last change of the name before (line, seq); kInitialValue for none.
  std::uint32_t CurrentLast(const Changes& of, std::int64_t line, std::uint32_t seq,
                            const std::vector<std::uint32_t>* unmade = nullptr);
  // The line of this file's text from which a run of it alone makes the change.
  std::int64_t PlacedAt(const Change& change);
  // PlacedAt, and for a change this part made in a header without a guard, where a run of
  // this file alone reads the file read once that brought that header in: this part's
  // changes keep their order.
  std::int64_t OrderedAt(const Change& change);
  // Per header that the file's own text included, for this part: the line of that
  // #include; and the one being read now.
  std::unordered_map<Frame, std::int64_t> own_lines_;
  Frame own_entering_ = kNoFrame;
  // Where in log_ the run stood at the directive at `line` of the frame's file, as far as
  // the changes tell, and what a name stood at there.
  std::uint32_t DirectiveAt(Frame frame, std::int64_t line) const;
  std::uint32_t ValueAt(const Changes& of, std::uint32_t seq) const;
  // Whether a conditional #define or #undef of name, in a file read once that this part
  // includes before use_line, went one way where the run read the file and may go the
  // other in a run of this file alone; changes: the name's, null when none.
  // depth: how many such weighings stand above this one.
  // seen: the value that the use sees in the run, when the caller knows it.
  bool SkippedUnlike(std::string_view name, const Changes* changes, std::int64_t use_line,
                     int depth = 0, std::uint32_t seen = kUnknownValue);
  // Whether the directive at `index` of macros' lines, taken where the run did not take
  // it, would leave the name as `seen` has it: a #define of the same body, or an #undef
  // that such a #define follows under the same conditionals and tests of names nothing
  // changes.
  bool LeavesAsSeen(const MacroLines& macros, std::size_t index, std::uint32_t seen) const;
  static constexpr int kDeepest = 1024;
  // Per hash of a name, the conditional directives (path << 32 | index into its lines)
  // that name it, for paths_ up to directives_indexed_.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> directives_of_;
  std::size_t directives_indexed_ = 0;
  std::unordered_map<std::uint64_t, bool> skipped_alike_;  // per directive, for this part
  // A reading of a file that a run of this file alone makes again: a file read once where
  // the run read it; a header without a guard where a file read once read it: this part's
  // readings where this part read it, else those of earlier parts.
  struct Reading {
    Frame frame;
    std::uint32_t placed;  // the file read once that places it in a run of this file alone
  };
  // Whether a condition that a directive's conditionals need came out the other way where
  // the frame's file read it, resting only on names that stand alike in a run of this file
  // alone (which reads placed from line `from`) and that this part's changes before
  // read_by do not shape: the directive is not taken there either.
  bool NeedFailsAlike(const MacroLines& macros, const MacroLines::Conditions& conditions,
                      Frame frame, std::int64_t from, std::int64_t read_by, std::uint32_t placed,
                      int depth);
  // Whether every condition that a directive's conditionals need came out so where the
  // frame's file read it; false when one did not, or cannot be told.
  bool TakenThere(const MacroLines& macros, const MacroLines::Conditions& conditions,
                  Frame frame) const;
  // Whether a condition comes out as `want` where the run stood at seq, with the names its
  // outcome rests on; false when it does not, or cannot be told.
  bool ComesOut(const MacroLines::Branch& branch, std::uint32_t seq, bool want,
                std::vector<std::string>& deciding) const;
  // Whether a condition comes out as `want` with the values a run of this file alone gives
  // its names where it reads path from line `line` (the run then at seq); false when it
  // does not, or any value it rests on cannot be told.
  bool ComesOutAlone(const MacroLines::Branch& branch, std::int64_t line, std::uint32_t seq,
                     std::uint32_t path, int depth, bool want);
  // A name's value as the conditions read it: the change at `value` in log_, or what the
  // builtins left (kInitialValue).
  MacroValue ValueOfChange(std::string_view name, std::uint32_t value) const;
  static constexpr int kDeepestEvaluating = 32;
  int evaluating_ = 0;  // evaluations under way, one within another
  // path's readings, worked out once per part; null for none.
  const std::vector<Reading>* ReadingsOf(std::uint32_t path);
  std::unordered_map<std::uint32_t, std::vector<Reading>> readings_of_;
  static constexpr std::size_t kMostReadings = 64;
  std::unordered_map<std::uint32_t, Frame> read_frame_;     // per path: the frame that read it
  std::unordered_map<std::uint32_t, std::vector<Frame>> frames_of_;  // per path: all that did
  // Per change, for this part: what the part includes later comes from later lines, too
  // late to change the answer.
  std::unordered_map<std::uint32_t, bool> alone_alike_;
  // Whether the frame's file is read once: a listed file, or a guarded header.
  bool ReadOnce(Frame frame);
  // The line of this file's text from which a run of it alone reads what the frame (a
  // file read once) read: where the part first includes that file, as far as its uses so
  // far tell; kNotReached when it includes it nowhere yet, kUnplaced for a file read
  // again for each includer.
  static constexpr std::int64_t kNotReached = std::numeric_limits<std::int64_t>::max();
  static constexpr std::int64_t kUnplaced = std::numeric_limits<std::int64_t>::min();
  static constexpr std::uint32_t kUnknownValue = kInitialValue - 1;
  std::int64_t ReachedAt(Frame frame);
  std::unordered_map<Frame, std::int64_t> reached_at_;
  // The first line of the file's text from which an #include line of it, or of a file that
  // such a line may find, conditional or not, may bring path in, as far as the run knows
  // the files; kNotReached for none. Worked out once a part needs it.
  std::int64_t MayReadAt(std::uint32_t path);
  bool may_built_ = false;
  std::unordered_map<std::uint32_t, std::int64_t> may_at_;
  // The current part's file and what the check read of it, while its end is checked.
  const TextFacts* may_facts_ = nullptr;
  const std::string* may_source_ = nullptr;
  // Notes in change what the names that the conditionals around its directive (at line of
  // where's file) test stand at now.
  void Snapshot(Change& change, Frame where, std::int64_t line, std::string_view name);
  // Whether the value a use at use_line sees of a name, last changed by an earlier part,
  // is the one a run of this file alone gives it.
  bool SeenAsAlone(const Changes& changes, std::int64_t use_line);
  std::string bodies_;  // the bodies of the run's #define lines, one after another
  // Per macro whose body the current part's end check found clean: the use line it was
  // checked at (kChecking while it is being checked, kNever for none).
  std::unordered_map<const Changes*, std::int64_t> body_clean_;
  static constexpr std::int64_t kChecking = -1;
  // The lines at which the current part changed any name, in order: a body found clean
  // at one line stays clean up to the next of them.
  std::vector<std::int64_t> change_lines_;
  // An #include name, and the line that spells it: null for a file's own line that the
  // run was seen to take.
  struct Spelling {
    std::string name;
    const IncludeLine* line;
  };
  // Calls take with each file the run has met that an #include of name in includer may
  // find: the one beside it, else any whose path ends in name.
  template <typename Take>
  void ForEachFileSpelled(std::string_view includer, std::string_view name, Take&& take);
  // Adds to what the current part includes the files that `spelled` names from `from`,
  // and what they include in turn, as far as the run knows them.
  void AddIncluded(std::string_view from, const std::vector<Spelling>& spelled);
  const std::vector<Spelling>& SpellingsOf(std::uint32_t path);
  // Whether the line is taken wherever its file is read: it stands outside conditionals,
  // or none of its conditions tests a macro that a listed file's own text changed (or
  // that a header shaped by one changed in turn).
  bool TakenAlike(const IncludeLine& line) const;

  std::vector<Node> nodes_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> path_ids_;
  std::unordered_multimap<std::string, std::uint32_t> paths_by_base_;  // base name to paths
  IncludeLinesCache& lines_;
  // Per path, read once: its #include names, each with its line in the shared cache.
  std::unordered_map<std::uint32_t, std::vector<Spelling>> spellings_;
  std::unordered_set<std::uint64_t> edges_;  // (includer path << 32 | included path) met

  // Names the builtins and the command line left defined before the first part, with
  // their bodies as written.
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> initial_;  // bodies
  std::unordered_map<std::string, Changes, NameHash, std::equal_to<>> changes_;
  std::vector<Changes*> current_;  // those the current part changed, each once
  static constexpr std::int64_t kPending = 0;  // in a header whose #include line is not known yet
  // Where the current part's own file first changed the name; null when it did not.
  Changed* ChangedHere(Changes* changes) const {
    return changes != nullptr && part_frame_ != kNoFrame && changes->changed_part == part_
               ? &changes->changed
               : nullptr;
  }
  std::vector<Changes*> pending_;  // changed in a header not yet left
  // Lines of the current file's text known to have been read: output, a directive -dD
  // echoed, an #include whose file was entered.
  std::vector<std::int64_t> read_lines_;
  // Names a listed file's own text changed, and names that headers shaped by them changed
  // in turn, in the order met (as changes_ holds them): what a header's text naming one
  // may depend on. Changes::shaping tells which still stand, and shaping_part the part
  // that last set each.
  std::vector<const std::string*> shaping_;
  struct Shape {
    bool any = false;      // names one
    bool earlier = false;  // names one that an earlier part set
  };
  // Per frame: how much of shaping_ its file's names were checked against, and what that
  // found.
  struct FrameShape {
    std::size_t checked = 0;
    Shape shape;
  };
  std::vector<FrameShape> frame_shapes_;
  // Per path: the names its directives look up, read once; empty when it cannot be read.
  std::unordered_map<std::uint32_t, const std::unordered_set<std::string>*> names_of_;
  const std::unordered_set<std::string>* NamesOf(std::uint32_t path);
  // Per path: its macro directives, read once; null when it cannot be read.
  std::unordered_map<std::uint32_t, const MacroLines*> macros_of_;
  const MacroLines* MacrosOf(std::uint32_t path);
  // Whether a change may depend on a macro a listed file changed: by the conditions
  // around its directive, when its file's text shows them, else by any name that the
  // directives of where's file test.
  Shape Shaped(const std::vector<std::string>& conditions);
  Shape Shaped(Frame where);
  // Whether path's directives have ever named a name of shaping_, with how much of it was
  // checked: its conditional #include lines may then go another way for another file.
  std::unordered_map<std::uint32_t, std::pair<std::size_t, bool>> ever_shaped_;
  bool EverShaped(std::uint32_t path);
  // Whether includer's text includes path by a line taken alike wherever it is read.
  bool IncludesAlike(std::uint32_t includer, std::uint32_t path);
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  // What the current part's changes (in its own text, or in headers it read) may shape in
  // the headers that earlier parts read and this one skipped, which a run of the file
  // alone reads after them: per name hash, the first line of the file's text from which
  // its value may differ (a changed name, or one that a header changes under a
  // conditional testing such a name, in turn); per (path << 32 | list), the first line
  // from which that list's conditionals may go another way; per path, the first line
  // from which a name its directives test may differ. Worked out once a part needs them.
  bool own_reach_built_ = false;
  std::int64_t own_first_line_ = kNever;
  std::unordered_map<std::uint32_t, std::int64_t> own_names_;
  std::unordered_map<std::uint64_t, std::int64_t> own_lists_;
  std::unordered_map<std::uint32_t, std::int64_t> own_shaped_;
  void BuildOwnReach();
  // Per name hash, the conditional lists of the run's paths that test it, for paths_ up
  // to tests_indexed_.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> tested_by_;
  std::size_t tests_indexed_ = 0;
  // Whether the change of `name` that path's directive at `line` (0: not known) made may
  // go another way in a run of this file alone, where this part's changes before
  // use_line come first: the conditionals around it, or else any name its directives
  // test, may depend on them.
  bool ShapedBefore(std::uint32_t path, std::int64_t line, std::string_view name,
                    std::int64_t use_line);
  // Whether a conditional #include line may go another way after the current part's
  // changes, as far as BuildOwnReach tells.
  bool OwnShaped(const IncludeLine& line);
  std::uint32_t part_ = kBefore;
  Frame part_frame_ = kNoFrame;
  // Paths the current part entered, with the line of the file's own #include that led
  // there (once the file's text goes on), in that order.
  std::vector<std::uint32_t> entering_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> entered_;
  // Names in bodies of macros that the current part defined before it changed them.
  std::vector<std::string> body_names_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> body_named_;  // of body_names_
  std::unordered_set<std::uint32_t> included_;  // what the current part includes
  // Per path of included_, the line of the file's text that first includes it, as far as
  // the run tells; Include adds a path at including_line_.
  std::unordered_map<std::uint32_t, std::int64_t> included_at_;
  std::int64_t including_line_ = 0;
  bool Include(std::uint32_t path);
  std::vector<bool> leaked_from_;               // per part
  std::vector<std::uint32_t> leak_source_;       // per part: path id, or kNoPath
  std::vector<std::unordered_set<std::uint32_t>> part_includes_;  // per ended part
};

}  // namespace qel::preprocess
