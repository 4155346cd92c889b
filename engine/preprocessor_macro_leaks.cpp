#include "engine/preprocessor_macro_leaks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <utility>

#include "engine/preprocessor_conditions.h"

namespace qel::preprocess {
namespace {

// Calls on_name for every identifier of text, and whether a parenthesis follows it; a
// number's letters are not one.
template <typename OnName>
bool ForEachName(std::string_view text, OnName&& on_name) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (IsNameStart(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      std::size_t after = end;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\t' ||
                                     text[after] == '\n' || text[after] == '\r'))
        ++after;
      if (on_name(text.substr(i, end - i), after < text.size() && text[after] == '(')) return true;
      i = end;
    } else if (c >= '0' && c <= '9') {
      while (i < text.size() && (IsNameChar(text[i]) || text[i] == '.')) ++i;
    } else {
      ++i;
    }
  }
  return false;
}

// One identifier of a file's own text that the preprocessor may look up.
struct Use {
  std::string_view name;
  std::int64_t line;
  // Where a function-like macro's name is expanded even without a parenthesis after it:
  // followed by one, on a directive line, or inside the arguments of a macro call.
  bool call_context;
  bool directive;  // on a directive line
  bool body;       // in the body of a #define
};

// Calls on_use for each identifier of a source text outside comments, string and
// character literals and #include names, but for the name that a #define or #undef line
// names; stops at the first call that returns true. is_macro(name) tells whether a
// parenthesis after name opens a macro call.
template <typename IsMacro, typename OnUse>
bool ForEachUse(std::string_view text, IsMacro&& is_macro, OnUse&& on_use) {
  std::int64_t line = 1;
  bool line_start = true;  // only blanks since the line began
  bool directive = false;
  int directive_words = 0;  // names met on the current directive line
  bool names_macro = false;  // the directive is a #define or #undef
  std::vector<bool> parens;  // per open parenthesis: whether a macro call opened it
  int macro_parens = 0;
  std::string_view last_name;  // the name just before, blanks aside
  const std::size_t n = text.size();
  const auto skip_to_line_end = [&](std::size_t i) {
    while (i < n && text[i] != '\n') ++i;
    return i;
  };
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (!(i > 0 && text[i - 1] == '\\') && !(i > 1 && text[i - 1] == '\r' && text[i - 2] == '\\'))
        directive = false;
      line_start = true;
      last_name = {};
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i = skip_to_line_end(i);
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      line += std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                         text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
      i = end;
      continue;
    }
    const bool was_line_start = line_start;
    line_start = false;
    if (c == '#' && was_line_start) {
      directive = true;
      directive_words = 0;
      names_macro = false;
      last_name = {};
      ++i;
      continue;
    }
    if (IsNameStart(c)) {
      std::size_t end = i + 1;
      while (end < n && IsNameChar(text[end])) ++end;
      const std::string_view name = text.substr(i, end - i);
      if (end < n && text[end] == '"' && name.ends_with('R') &&
          (name == "R" || name == "LR" || name == "uR" || name == "UR" || name == "u8R")) {
        // A raw string: R"delimiter( ... )delimiter"
        const std::size_t open = text.find('(', end + 1);
        if (open == std::string_view::npos) return false;
        const std::string closing =
            ")" + std::string(text.substr(end + 1, open - end - 1)) + "\"";
        const std::size_t close = text.find(closing, open + 1);
        const std::size_t stop = close == std::string_view::npos ? n : close + closing.size();
        line += std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                           text.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
        i = stop;
        last_name = {};
        continue;
      }
      i = end;
      if (directive && directive_words++ == 0) {
        if (name == "define" || name == "undef") {
          names_macro = true;
        } else if (name == "include" || name == "include_next" || name == "import") {
          std::size_t at = i;
          while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
          if (at < n && (text[at] == '<' || text[at] == '"')) i = skip_to_line_end(at);
        }
        last_name = {};
        continue;
      }
      if (directive && names_macro && directive_words == 2) {
        last_name = {};
        continue;  // the macro being defined or undefined is not looked up
      }
      std::size_t after = i;
      while (after < n && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' ||
                           text[after] == '\r'))
        ++after;
      const bool called = after < n && text[after] == '(';
      if (on_use(Use{name, line, called || directive || macro_parens > 0, directive,
                     directive && names_macro}))
        return true;
      last_name = name;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < n && (IsNameChar(text[i]) || text[i] == '.' ||
                       (text[i] == '\'' && i + 1 < n && IsNameChar(text[i + 1])) ||
                       ((text[i] == '+' || text[i] == '-') &&
                        (text[i - 1] == 'e' || text[i - 1] == 'E' || text[i - 1] == 'p' ||
                         text[i - 1] == 'P'))))
        ++i;
      last_name = {};
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t at = i + 1;
      while (at < n && text[at] != c && text[at] != '\n') at += text[at] == '\\' ? 2 : 1;
      i = std::min(n, at + 1);
      last_name = {};
      continue;
    }
    if (c == '(') {
      const bool macro = !last_name.empty() && is_macro(last_name);
      parens.push_back(macro);
      macro_parens += macro ? 1 : 0;
    } else if (c == ')' && !parens.empty()) {
      macro_parens -= parens.back() ? 1 : 0;
      parens.pop_back();
    }
    last_name = {};
    ++i;
  }
  return false;
}

// The names that the #include lines of text spell, between quotes or angle brackets, and
// where each line's name ends.
std::vector<std::pair<std::size_t, std::string>> SpellingsAt(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string>> out;
  std::size_t at = 0;
  while ((at = text.find("include", at)) != std::string_view::npos) {
    std::size_t hash = at;
    while (hash > 0 && (text[hash - 1] == ' ' || text[hash - 1] == '\t')) --hash;
    at += 7;
    if (hash == 0 || text[hash - 1] != '#') continue;
    std::size_t open = at;
    if (text.substr(open).starts_with("_next")) open += 5;
    while (open < text.size() && (text[open] == ' ' || text[open] == '\t')) ++open;
    if (open >= text.size() || (text[open] != '"' && text[open] != '<')) continue;
    const char close_char = text[open] == '"' ? '"' : '>';
    const std::size_t close =
        text.find_first_of(close_char == '"' ? "\"\n" : ">\n", open + 1);
    if (close == std::string_view::npos || text[close] != close_char) continue;
    std::string_view name = text.substr(open + 1, close - open - 1);
    while (name.starts_with("./")) name.remove_prefix(2);
    if (!name.empty()) out.emplace_back(close, name);
  }
  return out;
}

// The conditional groups of a text: group 0 stands outside every conditional, and each
// #if, #ifdef, #ifndef, #elif or #else opens one inside the group of its conditional.
struct Groups {
  std::vector<std::int32_t> parent_of{-1};
  std::vector<std::int32_t> group_of_line{0};  // per line (1-based)
  std::vector<std::size_t> line_start{0, 0};   // per line (1-based)
  // The include guard's group: the first directive opens it with #ifndef, and no
  // conditional follows its #endif. -1 when there is none.
  std::int32_t guard = -1;

  std::int64_t LineAt(std::size_t offset) const {
    return std::upper_bound(line_start.begin() + 1, line_start.end(), offset) -
           line_start.begin() - 1;
  }
  std::int32_t GroupAt(std::size_t offset) const {
    const auto line = static_cast<std::size_t>(LineAt(offset));
    return line < group_of_line.size() ? group_of_line[line] : 0;
  }
};

Groups ScanGroups(std::string_view text) {
  Groups out;
  std::int32_t group = 0;
  bool first_directive = true;
  bool guard_closed = false;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const std::size_t first = line.find_first_not_of(" \t");
    out.group_of_line.push_back(group);
    if (first != std::string_view::npos && line[first] == '#') {
      std::string_view word = line.substr(first + 1);
      word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
      word = word.substr(
          0, std::min(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), word.size()));
      const auto open = [&](std::int32_t parent) {
        out.parent_of.push_back(parent);
        return static_cast<std::int32_t>(out.parent_of.size() - 1);
      };
      if (word == "if" || word == "ifdef" || word == "ifndef") {
        if (guard_closed) out.guard = -1;
        group = open(group);
        if (first_directive && word == "ifndef") out.guard = group;
      } else if ((word == "elif" || word == "else" || word == "elifdef" ||
                  word == "elifndef") &&
                 group != 0) {
        if (group == out.guard) out.guard = -1;
        group = open(out.parent_of[group]);
      } else if (word == "endif" && group != 0) {
        if (group == out.guard) guard_closed = true;
        group = out.parent_of[group];
      }
      first_directive = false;
    }
    if (end == text.size()) break;
    at = end + 1;
    out.line_start.push_back(at);
  }
  return out;
}

// Per conditional group of a text, whether it is known to have been read: it holds a line
// of `read`, or a group inside it does. A group that only includes a header that a guard
// skipped shows nothing.
std::vector<bool> ReadGroups(const Groups& groups, const std::vector<std::int64_t>& read) {
  std::vector<bool> active(groups.parent_of.size(), false);
  active[0] = true;
  for (const std::int64_t line : read) {
    if (line < 1 || static_cast<std::size_t>(line) >= groups.group_of_line.size()) continue;
    for (std::int32_t g = groups.group_of_line[static_cast<std::size_t>(line)];
         g > 0 && !active[g]; g = groups.parent_of[g])
      active[g] = true;
  }
  return active;
}

// The #include lines of a text (as SpellingsAt gives them) that stand in a group read.
std::vector<std::pair<std::size_t, std::string>> ReadIncludes(
    const Groups& groups, const std::vector<bool>& active,
    std::vector<std::pair<std::size_t, std::string>> spelled) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (auto& [offset, name] : spelled)
    if (active[groups.GroupAt(offset)]) out.emplace_back(offset, std::move(name));
  return out;
}

// The lines of a text with comments blanked out (literals kept), and no line that a
// backslash continues: such a line and the next are left empty, so no pattern matches
// across them. The lines are views into one blanked copy, which stays put.
class PlainLines {
 public:
  explicit PlainLines(std::string_view text) : plain_(text) {
    const std::size_t n = plain_.size();
    for (std::size_t i = 0; i < n;) {
      const char c = plain_[i];
      if (c == '/' && i + 1 < n && plain_[i + 1] == '/') {
        for (; i < n && plain_[i] != '\n'; ++i) plain_[i] = ' ';
      } else if (c == '/' && i + 1 < n && plain_[i + 1] == '*') {
        const std::size_t close = plain_.find("*/", i + 2);
        const std::size_t end = close == std::string::npos ? n : close + 2;
        for (; i < end; ++i)
          if (plain_[i] != '\n') plain_[i] = ' ';
      } else if (c == '"' || c == '\'') {
        std::size_t at = i + 1;
        while (at < n && plain_[at] != c && plain_[at] != '\n') at += plain_[at] == '\\' ? 2 : 1;
        i = std::min(n, at + 1);
      } else {
        ++i;
      }
    }
    const std::string_view plain(plain_);
    bool continued = false;
    for (std::size_t at = 0; at <= n;) {
      std::size_t end = plain.find('\n', at);
      if (end == std::string_view::npos) end = n;
      std::string_view line = plain.substr(at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const bool continues = line.ends_with('\\');
      lines_.push_back(continued || continues ? std::string_view() : line);
      continued = continues;
      at = end + 1;
    }
  }
  PlainLines(const PlainLines&) = delete;
  PlainLines& operator=(const PlainLines&) = delete;

  std::size_t size() const { return lines_.size(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }

 private:
  std::string plain_;
  std::vector<std::string_view> lines_;
};

// Per line (1-based), the group whose reading decides whether the compiler looks the
// line's names up: an #elif is weighed where its conditional stands, and a line that
// continues a directive goes with the directive.
std::vector<std::int32_t> LookupGroups(const Groups& groups, std::string_view text) {
  std::vector<std::int32_t> out(groups.group_of_line.size(), 0);
  bool continued = false;
  for (std::size_t line = 1; line < groups.group_of_line.size(); ++line) {
    const std::size_t start = groups.line_start[line];
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view body = text.substr(start, end - start);
    if (body.ends_with('\r')) body.remove_suffix(1);
    if (continued) {
      out[line] = out[line - 1];
    } else {
      out[line] = groups.group_of_line[line];
      const std::size_t hash = body.find_first_not_of(" \t");
      if (hash != std::string_view::npos && body[hash] == '#') {
        const std::size_t word = body.find_first_not_of(" \t", hash + 1);
        if (word != std::string_view::npos && body.substr(word).starts_with("elif") &&
            out[line] > 0)
          out[line] = groups.parent_of[static_cast<std::size_t>(out[line])];
      }
    }
    continued = body.ends_with('\\');
  }
  return out;
}

// Per conditional group, whether the run surely did not read it: nothing in it was read,
// though it holds a line that the compiler prints whenever it reads the group. Such a line
// starts, outside every parenthesis, with a name that was never a macro in the run, so
// that no expansion can take it away. A group inside one not read is not read either.
template <typename WasMacro>
std::vector<bool> UnreadGroups(const Groups& groups, const std::vector<bool>& active,
                               const PlainLines& lines, WasMacro&& was_macro) {
  std::vector<bool> printing(groups.parent_of.size(), false);
  int depth = 0;
  for (std::size_t i = 0; i < lines.size() && i + 1 < groups.group_of_line.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t first = line.find_first_not_of(" \t\f\v");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (depth == 0 && IsNameStart(line[first])) {
      std::size_t end = first + 1;
      while (end < line.size() && IsNameChar(line[end])) ++end;
      if (!was_macro(std::string_view(line).substr(first, end - first)))
        printing[static_cast<std::size_t>(groups.group_of_line[i + 1])] = true;
    }
    for (std::size_t at = first; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '"' || c == '\'') {
        for (++at; at < line.size() && line[at] != c; at += line[at] == '\\' ? 2 : 1) {
        }
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && depth > 0) {
        --depth;
      }
    }
  }
  std::vector<bool> unread(groups.parent_of.size(), false);
  for (std::size_t g = 1; g < unread.size(); ++g)
    unread[g] = unread[static_cast<std::size_t>(groups.parent_of[g])] || (!active[g] && printing[g]);
  return unread;
}

// Reads a directive line word by word: the words and punctuation after its '#'.
class DirectiveWords {
 public:
  explicit DirectiveWords(std::string_view line) : line_(line) {
    Skip();
    ok_ = at_ < line_.size() && line_[at_] == '#';
    ++at_;
  }
  bool ok() const { return ok_; }
  // The next name, or empty.
  std::string_view Name() {
    Skip();
    std::size_t end = at_;
    if (end < line_.size() && IsNameStart(line_[end]))
      while (end < line_.size() && IsNameChar(line_[end])) ++end;
    const std::string_view name = line_.substr(at_, end - at_);
    at_ = end;
    return name;
  }
  bool Punct(char c) {
    Skip();
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool AtEnd() {
    Skip();
    return at_ >= line_.size();
  }
  // What a directive's #include line names between its quotes or angle brackets, and
  // whether it is quoted; empty when that is not all the line holds.
  std::pair<std::string_view, bool> Included() {
    Skip();
    if (at_ >= line_.size() || (line_[at_] != '"' && line_[at_] != '<')) return {};
    const bool quoted = line_[at_] == '"';
    const std::size_t close = line_.find(quoted ? '"' : '>', at_ + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view name = line_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    return AtEnd() ? std::pair{name, quoted} : std::pair<std::string_view, bool>{};
  }

 private:
  void Skip() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\f' ||
                                  line_[at_] == '\v'))
      ++at_;
  }
  std::string_view line_;
  std::size_t at_ = 0;
  bool ok_ = false;
};

// The name that a line "#ifndef NAME", "#if !defined(NAME)" or "#if !defined NAME" tests,
// with nothing else on it; else empty.
std::string_view NotDefinedTest(std::string_view line) {
  DirectiveWords words(line);
  if (!words.ok()) return {};
  const std::string_view directive = words.Name();
  std::string_view name;
  if (directive == "ifndef") {
    name = words.Name();
  } else if (directive == "if" && words.Punct('!') && words.Name() == "defined") {
    const bool paren = words.Punct('(');
    name = words.Name();
    if (paren && !words.Punct(')')) return {};
  } else {
    return {};
  }
  return words.AtEnd() ? name : std::string_view();
}

// Whether a line (comments blanked) is blank or a null directive, which does nothing.
bool Idle(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t\f\v");
  if (first != std::string_view::npos && line[first] == '#')
    first = line.find_first_not_of(" \t\f\v", first + 1);
  return first == std::string_view::npos;
}

// The next line from `at` on that is not idle, and moves at past it; empty at the end.
std::string_view NextLine(const PlainLines& lines, std::size_t& at) {
  while (at < lines.size() && Idle(lines[at])) ++at;
  return at < lines.size() ? lines[at++] : std::string_view();
}

// The name a text's include guard tests: its first lines, blank lines and comments aside,
// are a test that NAME is not defined and "#define NAME". Empty when there is none.
std::string GuardOf(std::string_view text) {
  const PlainLines lines(text);
  std::size_t at = 0;
  const std::string_view name = NotDefinedTest(NextLine(lines, at));
  if (name.empty()) return {};
  DirectiveWords define(NextLine(lines, at));
  if (!define.ok() || define.Name() != "define" || define.Name() != name) return {};
  return std::string(name);
}

// "#ifndef G", then "#include H" alone, then "#endif": a file that tests a header's guard
// before it includes the header.
struct GuardTest {
  std::int64_t line;  // of the test
  std::string guard;
  std::string included;
  bool quoted;
};

std::vector<GuardTest> GuardTests(std::string_view text, const PlainLines& lines) {
  std::vector<GuardTest> out;
  if (text.find("include") == std::string_view::npos) return out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view guard = NotDefinedTest(lines[i]);
    if (guard.empty()) continue;
    std::size_t at = i + 1;
    DirectiveWords include(NextLine(lines, at));
    if (!include.ok() || include.Name() != "include") continue;
    const auto [included, quoted] = include.Included();
    if (included.empty()) continue;
    DirectiveWords endif(NextLine(lines, at));
    if (!endif.ok() || endif.Name() != "endif") continue;
    out.push_back(GuardTest{static_cast<std::int64_t>(i + 1), std::string(guard),
                            std::string(included), quoted});
  }
  return out;
}

}  // namespace

struct TextFacts {
  std::string text;
  Groups groups;
  std::vector<std::pair<std::size_t, std::string>> spelled;  // as SpellingsAt gives them
  std::unique_ptr<const PlainLines> plain;
  std::vector<GuardTest> guard_tests;
  std::vector<std::int32_t> lookup_group;
};

IncludeLinesCache::IncludeLinesCache() = default;
IncludeLinesCache::~IncludeLinesCache() = default;

std::string_view BaseOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool Spells(std::string_view path, std::string_view spelled) {
  return path == spelled || (path.size() > spelled.size() && path.ends_with(spelled) &&
                             path[path.size() - spelled.size() - 1] == '/');
}

std::vector<std::pair<std::size_t, std::size_t>> OwnMacroUsers(
    const std::vector<std::string>& paths, IncludeLinesCache& cache) {
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> definers;  // per name hash
  std::vector<std::unordered_set<std::uint32_t>> own(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const MacroLines* macros = cache.MacrosOf(paths[i]);
    if (macros == nullptr) continue;
    for (const MacroLines::Line& line : macros->lines)
      if (line.defines && own[i].insert(line.name_hash).second)
        definers[line.name_hash].push_back(i);
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (definers.empty()) return out;
  for (std::size_t j = 0; j < paths.size(); ++j) {
    bool ok = false;
    const std::string text = ReadText(paths[j], ok);
    if (!ok) continue;
    std::unordered_set<std::uint32_t> seen;
    std::vector<bool> linked(paths.size(), false);  // each pair once
    ForEachUse(
        text,
        [&](std::string_view name) { return definers.contains(MacroLines::Hash(name)); },
        [&](const Use& use) {
          const std::uint32_t hash = MacroLines::Hash(use.name);
          if (own[j].contains(hash) || !seen.insert(hash).second) return false;
          if (const auto found = definers.find(hash); found != definers.end()) {
            for (const std::size_t i : found->second) {
              if (linked[i]) continue;
              linked[i] = true;
              out.emplace_back(j, i);
            }
          }
          return false;
        });
  }
  return out;
}

std::string ReadText(const std::string& path, bool& ok) {
  ok = false;
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Read into the text itself, sized as the file was; one byte more tells whether it
    // has grown since.
    ok = true;
    std::size_t size = 0;
    text.resize(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
    for (;;) {
      if (size == text.size()) text.resize(text.size() * 2);
      const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    text.resize(ok ? size : 0);
  }
  ::close(fd);
  return text;
}

std::uint32_t MacroLines::BodyHash(std::string_view body) {
  if (body.find_first_of("\"'/\\") != std::string_view::npos) return kNoBody;
  std::string normal;
  for (const char c : body) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    if (!blank) {
      normal.push_back(c);
    } else if (!normal.empty() && normal.back() != ' ') {
      normal.push_back(' ');
    }
  }
  if (!normal.empty() && normal.back() == ' ') normal.pop_back();
  return Hash(normal) | 1;  // never kNoBody
}

std::uint32_t MacroLines::At(std::int64_t line, std::string_view name) const {
  const auto found = std::lower_bound(lines.begin(), lines.end(), line,
                                      [](const Line& a, std::int64_t b) { return a.line < b; });
  return found != lines.end() && found->line == line && found->name_hash == Hash(name)
             ? found->conditions
             : kNone;
}

std::vector<IncludeLine> IncludeLines(std::string_view text, std::string* guard_out,
                                      MacroLines* macros_out) {
  // One pass over the directive lines, as ScanGroups and SpellingsAt read them, without
  // a table per line: a graph of includes reads thousands of headers.
  struct Found {
    IncludeLine line;
    int depth;
    bool in_guard;  // directly in the first conditional, which may be the guard
    bool in_first;  // inside the first conditional, whose test leads its conditions
  };
  std::vector<Found> found;
  // Per open conditional: the names its branches so far test, and whether all are known.
  struct Open {
    std::vector<std::string> names;
    bool known = true;
    std::vector<std::uint32_t> needs;  // what the branch open now needs, in branches
    // Whatever the macros: an earlier branch is always read, and so this one never is;
    // the branch open now is never read (#if 0).
    bool always = false;
    bool dead = false;
  };
  // A condition that comes out so whatever any macro stands at.
  const auto settled = [](std::string_view word, std::string_view condition, bool& holds) {
    if (word != "if" && word != "elif") return false;
    std::vector<std::string> deciding;
    const ConditionValue value = EvaluateCondition(
        condition, [](std::string_view) { return MacroValue{true, false, {}, false}; }, deciding);
    holds = value.holds;
    return value.known;
  };
  const auto enter_branch = [&](std::string_view word, std::string_view condition, Open& level) {
    bool holds = false;
    if (level.always) {
      level.dead = true;
    } else if (word == "else") {
      level.dead = false;
    } else {
      const bool known = settled(word, condition, holds);
      level.dead = known && !holds;
      level.always = known && holds;
    }
  };
  std::vector<Open> open;
  const auto tested = [](std::string_view condition, bool continued, Open& into) {
    if (continued) into.known = false;
    for (std::size_t i = 0; i < condition.size();) {
      if (IsNameStart(condition[i])) {
        std::size_t end = i + 1;
        while (end < condition.size() && IsNameChar(condition[end])) ++end;
        const std::string_view name = condition.substr(i, end - i);
        if (name != "defined") into.names.emplace_back(name);
        i = end;
      } else if (condition[i] >= '0' && condition[i] <= '9') {
        while (i < condition.size() && IsNameChar(condition[i])) ++i;
      } else {
        ++i;
      }
    }
  };
  int depth = 0;
  bool first_directive = true;
  bool in_first = false;  // the open outermost conditional is the first directive's
  bool guard = false;     // that conditional is still the include guard
  bool guard_closed = false;
  // The open outermost conditional is an #ifndef (at directive `opened`, testing
  // `shaped_name`) whose next directive defines that name; when it is the text's first
  // directive, that name is the guess at the guard.
  int directives = 0;
  int opened = -1;
  std::string_view shaped_name;
  bool guard_shaped = false;
  // Lines are counted only up to the directives, for the places of the macro directives
  // and #include lines.
  std::int64_t line_number = 1;
  std::size_t counted = 0;
  // The list of macros_out that holds the open conditionals' names, once a macro
  // directive needs it; and per list, how many names lead it from the first conditional.
  std::uint32_t list = MacroLines::kNone;
  std::vector<std::size_t> first_names{0};
  for (std::size_t at = 0; at < text.size();) {
    // Most lines hold no '#': go from one to the next, and take its line when only blanks
    // stand before it there.
    const std::size_t hash = text.find('#', at);
    if (hash == std::string_view::npos) break;
    const std::size_t newline = text.rfind('\n', hash);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t end = text.find('\n', hash);
    if (end == std::string_view::npos) end = text.size();
    at = end + 1;
    if (text.substr(start, hash - start).find_first_not_of(" \t") != std::string_view::npos)
      continue;
    std::string_view line = text.substr(hash + 1, end - hash - 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const std::string_view word =
        line.substr(0, std::min(line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), line.size()));
    // A '#' with no directive name after it (a null directive, or a line of a comment
    // that Boost's headers start each with '#') does nothing: the guard after it is still
    // the first directive.
    if (word.empty()) continue;
    ++directives;
    const auto named = [&] {  // the name the directive starts with
      std::string_view rest = line.substr(word.size());
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      std::size_t stop = 0;
      while (stop < rest.size() && IsNameChar(rest[stop])) ++stop;
      return rest.substr(0, stop);
    };
    // A condition goes on over the lines that a backslash continues.
    std::string_view condition = line.substr(word.size());
    const bool continued = condition.ends_with('\\') || condition.ends_with("\\\r");
    if (continued && (word.starts_with("if") || word.starts_with("el"))) {
      const std::size_t from = static_cast<std::size_t>(condition.data() - text.data());
      std::size_t stop = end;
      while (stop < text.size() &&
             (text[stop - 1] == '\\' ||
              (stop >= 2 && text[stop - 1] == '\r' && text[stop - 2] == '\\'))) {
        stop = text.find('\n', stop + 1);
        if (stop == std::string_view::npos) stop = text.size();
      }
      condition = text.substr(from, stop - from);
      at = stop + 1;
    }
    const auto count_to_start = [&] {
      line_number += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
      counted = start;
    };
    // A conditional's condition, as an expression: #ifdef X as defined X.
    const auto add_branch = [&](std::string_view kind, std::string_view expr, Open& level) {
      if (macros_out == nullptr) return;
      count_to_start();
      if (line_number > std::numeric_limits<std::int32_t>::max()) return;
      std::string condition_text =
          kind.ends_with("ndef") ? "!defined " : kind.ends_with("def") ? "defined " : "";
      condition_text.append(expr);
      level.needs.push_back(static_cast<std::uint32_t>(macros_out->branches.size()));
      macros_out->branches.push_back(
          MacroLines::Branch{std::move(condition_text), true, static_cast<std::int32_t>(line_number)});
    };
    if (macros_out != nullptr && (word == "define" || word == "undef")) {
      count_to_start();
      if (list == MacroLines::kNone) {
        if (open.empty()) {
          list = 0;
        } else {
          list = static_cast<std::uint32_t>(macros_out->lists.size());
          MacroLines::Conditions& conditions = macros_out->lists.emplace_back();
          std::vector<std::string>& names = conditions.names;
          for (const Open& level : open) {
            names.insert(names.end(), level.names.begin(), level.names.end());
            conditions.needs.insert(conditions.needs.end(), level.needs.begin(), level.needs.end());
          }
          first_names.push_back(in_first ? open.front().names.size() : 0);
        }
      }
      if (line_number <= std::numeric_limits<std::int32_t>::max()) {
        const std::string_view name = named();
        const std::uint32_t name_hash = MacroLines::Hash(name);
        MacroLines::Line& added = macros_out->lines.emplace_back(
            MacroLines::Line{static_cast<std::int32_t>(line_number), name_hash, list});
        if (word == "define") {
          added.defines = true;
          const std::string_view rest =
              line.substr(static_cast<std::size_t>(name.data() + name.size() - line.data()));
          if (!rest.starts_with('(') && !continued) added.body_hash = MacroLines::BodyHash(rest);
        }
        macros_out->lists[list].changed.push_back(name_hash);
      }
    } else if (word.starts_with("if") || word.starts_with("el") || word == "endif") {
      list = MacroLines::kNone;  // the open conditionals change
    }
    if (word == "define" && depth == 1 && opened + 1 == directives && !shaped_name.empty()) {
      guard_shaped = named() == shaped_name;
      if (guard_shaped && opened == 1 && guard_out != nullptr) guard_out->assign(shaped_name);
    }
    if (word == "if" || word == "ifdef" || word == "ifndef") {
      if (guard_closed) guard = false;
      if (++depth == 1) {
        in_first = first_directive && word == "ifndef";
        guard = guard || in_first;
        guard_shaped = false;
        opened = directives;
        shaped_name = {};
        if (word == "ifndef") shaped_name = named();
      }
      Open& level = open.emplace_back();
      tested(condition, continued, level);
      add_branch(word, condition, level);
      enter_branch(word, condition, level);
    } else if ((word == "elif" || word == "else" || word == "elifdef" || word == "elifndef") &&
               depth > 0) {
      if (depth == 1 && in_first) guard = in_first = false;
      if (depth == 1) guard_shaped = false;
      if (!open.empty()) {
        Open& level = open.back();
        tested(condition, continued, level);
        // A later branch needs the earlier ones' conditions false, and its own true. The
        // lines of the earlier branch keep needing its condition true.
        if (macros_out != nullptr && !level.needs.empty()) {
          MacroLines::Branch failed = macros_out->branches[level.needs.back()];
          failed.want = false;
          level.needs.back() = static_cast<std::uint32_t>(macros_out->branches.size());
          macros_out->branches.push_back(std::move(failed));
        }
        if (word != "else") add_branch(word, condition, level);
        enter_branch(word, condition, level);
      }
    } else if (word == "endif" && depth > 0) {
      if (depth-- == 1 && in_first) guard_closed = true;
      if (!open.empty()) open.pop_back();
    } else if (word == "include" || word == "include_next") {
      std::string_view rest = line.substr(word.size());
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      if (rest.empty() || (rest[0] != '"' && rest[0] != '<')) {
        first_directive = false;
        continue;
      }
      const bool quoted = rest[0] == '"';
      const std::size_t close = rest.find(quoted ? '"' : '>', 1);
      // A line no reading takes (as under #if 0, where headers list what they might
      // include for dependency scanners) brings nothing in.
      const bool dead =
          std::any_of(open.begin(), open.end(), [](const Open& level) { return level.dead; });
      if (close != std::string_view::npos && !dead) {
        std::string_view name = rest.substr(1, close - 1);
        while (name.starts_with("./")) name.remove_prefix(2);
        if (!name.empty()) {
          IncludeLine include{std::string(name), quoted, false};
          count_to_start();
          if (line_number <= std::numeric_limits<std::int32_t>::max())
            include.line = static_cast<std::int32_t>(line_number);
          include.guarded = depth == 1 && guard_shaped;
          for (const Open& level : open) {
            include.conditions_known = include.conditions_known && level.known;
            include.conditions.insert(include.conditions.end(), level.names.begin(),
                                      level.names.end());
          }
          found.push_back(
              Found{std::move(include), depth, depth == 1 && in_first, depth >= 1 && in_first});
        }
      }
    }
    first_directive = false;
  }
  // A first conditional that does not hold the whole text guards nothing.
  if (guard_out != nullptr && !guard) guard_out->clear();
  if (macros_out != nullptr) {
    for (std::size_t i = 1; i < macros_out->lists.size(); ++i) {
      MacroLines::Conditions& conditions = macros_out->lists[i];
      // The guard's test holds wherever the text is read at all.
      if (guard) {
        conditions.names.erase(conditions.names.begin(),
                               conditions.names.begin() + static_cast<std::ptrdiff_t>(first_names[i]));
      }
      for (const std::string& name : conditions.names)
        conditions.hashes.push_back(MacroLines::Hash(name));
    }
  }
  std::vector<IncludeLine> out;
  out.reserve(found.size());
  for (Found& f : found) {
    f.line.unconditional = f.depth == 0 || (f.in_guard && guard);
    // The guard's test holds wherever the text is read at all.
    if (f.in_first && guard && !f.line.conditions.empty())
      f.line.conditions.erase(f.line.conditions.begin());
    out.push_back(std::move(f.line));
  }
  return out;
}

std::uint32_t MacroLeaks::PathId(std::string_view path) {
  const auto found = path_ids_.find(path);
  if (found != path_ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(paths_.size());
  paths_.emplace_back(path);
  path_ids_.emplace(paths_.back(), id);
  paths_by_base_.emplace(std::string(BaseOf(path)), id);
  return id;
}

MacroLeaks::Frame MacroLeaks::Enter(Frame parent, std::string_view path) {
  const std::uint32_t id = PathId(path);
  if (part_ != kBefore && part_frame_ != kNoFrame) entering_.push_back(id);
  if (parent != kNoFrame) edges_.insert(std::uint64_t{nodes_[parent].path} << 32 | id);
  nodes_.push_back(Node{parent, id, static_cast<std::uint32_t>(log_.size())});
  const auto frame = static_cast<Frame>(nodes_.size() - 1);
  if (parent == part_frame_ && part_frame_ != kNoFrame) own_entering_ = frame;
  read_frame_.try_emplace(id, frame);
  frames_of_[id].push_back(frame);
  return frame;
}

MacroLeaks::Changes* MacroLeaks::ChangesOf(std::string_view name) {
  return const_cast<Changes*>(std::as_const(*this).ChangesOf(name));
}

const MacroLeaks::Changes* MacroLeaks::ChangesOf(std::string_view name) const {
  if (!MayBeNamed(name)) return nullptr;
  const auto found = changes_.find(name);
  return found != changes_.end() ? &found->second : nullptr;
}

void MacroLeaks::CommitCurrent() {
  for (Changes* changes : current_) {
    changes->before = changes->current;
    changes->has_before = true;
    changes->has_current = false;
  }
  current_.clear();
}

void MacroLeaks::BeginFile(Frame frame) {
  CommitCurrent();
  part_ = part_ == kBefore ? 0 : part_ + 1;
  part_frame_ = frame;
  entered_.clear();
  entering_.clear();
  body_names_.clear();
  body_named_.clear();
  included_.clear();
  included_at_.clear();
  pending_.clear();
  own_reach_built_ = false;
  own_first_line_ = kNever;
  own_names_.clear();
  own_lists_.clear();
  own_shaped_.clear();
  read_lines_.clear();
  alone_alike_.clear();
  unmade_alone_.clear();
  own_lines_.clear();
  own_entering_ = kNoFrame;
  skipped_alike_.clear();
  readings_of_.clear();
  reached_at_.clear();
  may_built_ = false;
  may_at_.clear();
  ranks_built_ = false;
  ranks_.clear();
  rank_ends_.clear();
  rank_parents_.clear();
}

void MacroLeaks::Directive(std::string_view name, std::string_view body, bool defined,
                           Frame where, std::int64_t own_line, std::int64_t line) {
  if (named_.empty()) named_.assign(kNameBits / 64, 0);
  const std::size_t bit = NameBit(name);
  named_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  if (part_ == kBefore) {  // builtins and the command line: every run has them
    if (defined) {
      initial_.insert_or_assign(std::string(name), std::string(body));
    } else if (const auto found = initial_.find(name); found != initial_.end()) {
      initial_.erase(found);
    }
    return;
  }
  Changes* known = ChangesOf(name);
  if (!defined && (known == nullptr || (!known->has_current && !known->has_before)) &&
      !initial_.contains(name)) {
    // Undefines a name that nothing defined: the macros stand as they were.
    if (own_line > 0 && part_frame_ != kNoFrame) read_lines_.push_back(own_line);
    return;
  }
  // Only a shaping name can shape a header's change: its place is looked up only then.
  const MacroLines* macros = own_line == 0 && where != kNoFrame && !shaping_.empty()
                                 ? MacrosOf(nodes_[where].path)
                                 : nullptr;
  const std::uint32_t list = macros != nullptr ? macros->At(line, name) : MacroLines::kNone;
  const Shape shape = own_line > 0                ? Shape{}
                      : list == MacroLines::kNone ? Shaped(where)
                                                  : Shaped(macros->lists[list].names);
  bool counting = false;
  // A name that this part changed before is expanded, in the body, as this part left it.
  // Only __COUNTER__ or a name that an earlier part changed can leak through the body;
  // each counts once.
  const bool in_part = part_frame_ != kNoFrame;
  ForEachName(body, [&](std::string_view used, bool) {
    if (used == name) return false;
    const bool counter = used == "__COUNTER__";
    Changes* changes = counter ? nullptr : ChangesOf(used);
    counting = counting || counter ||
               (changes != nullptr && (changes->has_current ? changes->current.counting
                                                            : changes->has_before &&
                                                                  changes->before.counting));
    if (!in_part || ((changes == nullptr || !changes->has_before) && !counter)) return false;
    const Changed* changed = ChangedHere(changes);
    if ((changed == nullptr || changed->earlier) && !body_named_.contains(used)) {
      body_names_.emplace_back(used);
      body_named_.emplace(body_names_.back());
    }
    return false;
  });
  if (known == nullptr) {
    const auto added = changes_.try_emplace(std::string(name)).first;
    known = &added->second;
    known->name = &added->first;
  }
  if (in_part) {
    const Change* last = known->has_current ? &known->current
                         : known->has_before ? &known->before
                                             : nullptr;
    const bool differs =
        last == nullptr || last->defined != defined ||
        (defined && (last->function_like != body.starts_with('(') ||
                     last->body_size == kUnknownBody ||
                     std::string_view(bodies_.data() + last->body_at, last->body_size) != body));
    Changed* changed = ChangedHere(known);
    if (changed == nullptr) {
      known->changed_part = part_;
      known->changed =
          Changed{own_line > 0 ? own_line : kPending, own_line == 0 && shape.earlier, differs};
      if (own_line == 0) pending_.push_back(known);
    } else {
      changed->earlier = changed->earlier || (own_line == 0 && shape.earlier);
      changed->differs = changed->differs || differs;
    }
    if (own_line > 0) read_lines_.push_back(own_line);
  }
  if (own_line > 0 || shape.any) {
    known->shaping = true;
    known->shaping_part = part_;
    known->ever_shaping = true;
    shaping_.push_back(known->name);
  } else {
    known->shaping = false;  // as the header makes it wherever it is included
  }
  // -dD prints a function-like macro's parameters right after its name; an #undef has no
  // body at all.
  Change change{part_, where, shape.any, body.starts_with('('), defined, defined && counting};
  if (line > 0 && line <= std::numeric_limits<std::int32_t>::max())
    change.line = static_cast<std::int32_t>(line);
  if (defined && !body.empty()) {
    if (bodies_.size() + body.size() <= std::numeric_limits<std::uint32_t>::max()) {
      change.body_at = static_cast<std::uint32_t>(bodies_.size());
      change.body_size = static_cast<std::uint32_t>(body.size());
      bodies_.append(body);
    } else {
      change.body_size = kUnknownBody;
    }
  }
  // A run of a few huge files can print more directives than are worth a log: past the
  // bound, uses are judged by the include lines alone, as before the log.
  if (log_.size() < kMostLogged) {
    Snapshot(change, where, line, name);
    change.seq = static_cast<std::uint32_t>(log_.size());
    log_.push_back(change);
    known->history.push_back(change.seq);
  } else {
    log_full_ = true;
  }
  if (!known->has_current) {
    known->has_current = true;
    current_.push_back(known);
  }
  known->current = change;
}

void MacroLeaks::Snapshot(Change& change, Frame where, std::int64_t line,
                          std::string_view name) {
  change.snap_at = static_cast<std::uint32_t>(snaps_.size());
  change.snap_size = kUnknownSnap;
  if (where == kNoFrame || line <= 0) return;
  const MacroLines* macros = MacrosOf(nodes_[where].path);
  if (macros == nullptr) return;
  if (!ReadOnce(where)) return;  // only those are weighed so (ReachedAt)
  const std::uint32_t list = macros->At(line, name);
  if (list == MacroLines::kNone) return;
  change.snap_size = 0;
  if (list == 0) return;
  for (const std::string& tested : macros->lists[list].names) {
    Changes* of = ChangesOf(tested);
    if (of == nullptr) {
      // Never changed yet: it stands as the builtins left it, which a later change of it
      // must be told from.
      const std::size_t bit = NameBit(tested);
      named_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      const auto added = changes_.try_emplace(tested).first;
      of = &added->second;
      of->name = &added->first;
    }
    snaps_.push_back(Snap{of, ValueOf(*of)});
    ++change.snap_size;
  }
}

bool MacroLeaks::SameValue(const Changes& of, std::uint32_t a, std::uint32_t b) const {
  if (a == b) return true;
  if (a == kInitialValue) std::swap(a, b);
  const Change& first = log_[a];
  if (b == kInitialValue) return !first.defined && !initial_.contains(*of.name);
  const Change& second = log_[b];
  if (first.defined != second.defined) return false;
  if (!first.defined) return true;
  return first.function_like == second.function_like && first.body_size != kUnknownBody &&
         second.body_size != kUnknownBody &&
         std::string_view(bodies_.data() + first.body_at, first.body_size) ==
             std::string_view(bodies_.data() + second.body_at, second.body_size);
}

std::uint32_t MacroLeaks::AloneLast(const Changes& of, std::int64_t line, std::uint32_t seq,
                                    bool any_line, std::uint32_t ranked,
                                    std::uint32_t* may_read,
                                    const std::vector<std::uint32_t>* unmade) {
  // The walk that ranks files is made only once a change shares the line.
  std::int64_t rank = kNoRank;
  bool rank_known = ranked == kNoPath;
  std::uint32_t best = kInitialValue;
  std::int64_t best_line = std::numeric_limits<std::int64_t>::min();
  std::int64_t best_rank = kNoRank;
  for (const std::uint32_t at : of.history) {
    const Change& change = log_[at];
    if (change.part == part_ || Holds(unmade, at)) continue;
    if (change.where == kNoFrame) return kUnknownValue;
    const std::int64_t from = ReachedAt(change.where);
    if (from == kUnplaced) return kUnknownValue;
    if (from == kNotReached) {
      // An #include that the run did not show taken may bring it in: whether a run of the
      // file alone reads it there is not known.
      if (const std::int64_t may = MayReadAt(nodes_[change.where].path);
          any_line || may <= line) {
        if (may_read != nullptr) *may_read = at;
        return kUnknownValue;
      }
      continue;
    }
    // Files that one line of this file reaches come in the order a run of it alone reads
    // them, when the walk of the #include lines tells; else as the run met them.
    if (from == line && !rank_known) {
      rank = RankOf(ranked);
      rank_known = true;
    }
    const std::int64_t change_rank =
        rank != kNoRank && from == line ? RankApart(nodes_[change.where].path, rank) : kNoRank;
    if (!any_line) {
      if (from > line) continue;
      if (from == line) {
        // A file that brings in the one weighed makes its change before the #include line
        // that leads there, or after it.
        const int order = change_rank == kNoRank && rank != kNoRank
                              ? LineOrder(nodes_[change.where].path, change.line, rank)
                              : 0;
        if (order > 0) continue;
        if (order == 0 &&
            (change_rank != kNoRank ? change_rank > rank || (change_rank == rank && at >= seq)
                                    : at >= seq))
          continue;
      }
    }
    const bool later =
        best == kInitialValue || from > best_line ||
        (from == best_line && (change_rank != kNoRank && best_rank != kNoRank
                                   ? change_rank > best_rank ||
                                         (change_rank == best_rank && at > best)
                                   : at > best));
    if (later) {
      best = at;
      best_line = from;
      best_rank = change_rank;
    }
  }
  return best;
}

std::int64_t MacroLeaks::RankOf(std::uint32_t path) {
  if (!ranks_built_ && may_facts_ != nullptr) {
    ranks_built_ = true;
    // A run of the file alone enters each guarded header where its #include lines, and
    // those of what they bring in, first name it, depth first.
    std::int64_t next_rank = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // (path, next spelling)
    std::int64_t parent = kNoRank;
    std::int32_t parent_line = 0;
    const auto enter = [&](std::uint32_t found) {
      if (ranks_.try_emplace(found, next_rank).second) {
        ++next_rank;
        rank_ends_.push_back(kNoRank);
        rank_parents_.emplace_back(parent, parent_line);
        stack.emplace_back(found, 0);
      }
    };
    for (const auto& [offset, name] : may_facts_->spelled) {
      parent = kNoRank;
      parent_line = 0;
      ForEachFileSpelled(*may_source_, name, enter);
      while (!stack.empty()) {
        const auto [at, i] = stack.back();
        const std::vector<Spelling>& spellings = SpellingsOf(at);
        if (i == spellings.size()) {
          rank_ends_[static_cast<std::size_t>(ranks_[at])] = next_rank;
          stack.pop_back();
          continue;
        }
        ++stack.back().second;
        parent = ranks_[at];
        parent_line = spellings[i].line != nullptr ? spellings[i].line->line : 0;
        ForEachFileSpelled(paths_[at], spellings[i].name, enter);
      }
    }
  }
  const auto found = ranks_.find(path);
  return found != ranks_.end() ? found->second : kNoRank;
}

int MacroLeaks::LineOrder(std::uint32_t path, std::int32_t line, std::int64_t rank) const {
  const auto found = ranks_.find(path);
  if (found == ranks_.end() || line <= 0 || rank == kNoRank) return 0;
  const std::int64_t of = found->second;
  if (rank <= of || rank >= rank_ends_[static_cast<std::size_t>(of)]) return 0;
  // The child of path's that brings in the file of that rank, in turn.
  std::int64_t child = rank;
  while (rank_parents_[static_cast<std::size_t>(child)].first != of) {
    child = rank_parents_[static_cast<std::size_t>(child)].first;
    if (child == kNoRank) return 0;
  }
  const std::int32_t entered = rank_parents_[static_cast<std::size_t>(child)].second;
  if (entered <= 0 || entered == line) return 0;
  return line < entered ? -1 : 1;
}

std::int64_t MacroLeaks::RankApart(std::uint32_t path, std::int64_t from) {
  const auto found = ranks_.find(path);
  if (found == ranks_.end()) return kNoRank;
  const std::int64_t rank = found->second;
  // A file and one it brings in, in turn, interleave their changes by the lines of the
  // first, which the walk does not tell.
  const auto end = [&](std::int64_t of) { return rank_ends_[static_cast<std::size_t>(of)]; };
  if ((rank <= from && from < end(rank)) || (from <= rank && rank < end(from))) return kNoRank;
  return rank;
}

bool MacroLeaks::ReadOnce(Frame frame) {
  const bool listed = nodes_[frame].parent != kNoFrame &&
                      nodes_[nodes_[frame].parent].parent == kNoFrame;
  if (listed) return true;
  const MacroLines* macros = MacrosOf(nodes_[frame].path);
  return macros != nullptr && macros->guarded;
}

std::int64_t MacroLeaks::ReachedAt(Frame frame) {
  if (const auto known = reached_at_.find(frame); known != reached_at_.end())
    return known->second;
  // A guarded header (or a listed file) is read once: a run of this file alone reads it
  // where it first includes it. One without a guard is read again for each includer, in
  // ways the run does not show: what it changes cannot be placed.
  std::int64_t line = kNotReached;
  if (!ReadOnce(frame)) {
    line = kUnplaced;
  } else if (const auto included = included_at_.find(nodes_[frame].path);
             included != included_at_.end()) {
    line = included->second;
  }
  // The part includes more as its text goes on, from later lines: a place once found
  // stands, what is not included yet may be later.
  if (line != kNotReached) reached_at_.emplace(frame, line);
  return line;
}

std::int64_t MacroLeaks::MayReadAt(std::uint32_t path) {
  if (!may_built_ && may_facts_ != nullptr) {
    may_built_ = true;
    // Every name of the file's own #include lines, in line order, then of the files they
    // may find, in turn, conditional or not, as far as the run knows the files.
    std::deque<std::uint32_t> next;
    const auto add = [&](std::string_view includer, std::string_view name, std::int64_t line) {
      ForEachFileSpelled(includer, name, [&](std::uint32_t found) {
        if (may_at_.try_emplace(found, line).second) next.push_back(found);
      });
    };
    for (const auto& [offset, name] : may_facts_->spelled) {
      add(*may_source_, name, may_facts_->groups.LineAt(offset));
      while (!next.empty()) {
        const std::uint32_t found = next.front();
        next.pop_front();
        const std::int64_t from = may_at_.at(found);
        for (const Spelling& spelling : SpellingsOf(found))
          add(paths_[found], spelling.name, from);
      }
    }
  }
  const auto found = may_at_.find(path);
  return found != may_at_.end() ? found->second : kNotReached;
}

std::uint32_t MacroLeaks::CurrentLast(const Changes& of, std::int64_t line,
                                      std::uint32_t seq,
                                      const std::vector<std::uint32_t>* unmade) {
  std::uint32_t best = kInitialValue;
  std::int64_t best_line = std::numeric_limits<std::int64_t>::min();
  // The part's changes are the last of the name's history.
  for (auto at = of.history.rbegin(); at != of.history.rend() && log_[*at].part == part_; ++at) {
    const Change& change = log_[*at];
    if (Holds(unmade, *at)) continue;
    const std::int64_t from = OrderedAt(change);
    if (from == kNotReached || from == kUnplaced) continue;
    if (from > line || (from == line && *at >= seq)) continue;
    if (best == kInitialValue || from > best_line) {
      best = *at;
      best_line = from;
    }
  }
  return best;
}

std::int64_t MacroLeaks::PlacedAt(const Change& change) {
  if (change.where == kNoFrame) return kUnplaced;
  if (change.part == part_ && change.where == part_frame_)
    return change.line > 0 ? change.line : kUnplaced;
  return ReachedAt(change.where);
}

std::int64_t MacroLeaks::OrderedAt(const Change& change) {
  if (change.where == kNoFrame || change.part != part_ || change.where == part_frame_)
    return PlacedAt(change);
  // A header without a guard that this part read, a run of this file alone reads where it
  // reads the file read once that brought it in here: its changes come in the order this
  // part made them.
  Frame where = change.where;
  while (nodes_[where].parent != part_frame_ && nodes_[where].parent != kNoFrame &&
         !ReadOnce(where))
    where = nodes_[where].parent;
  if (nodes_[where].parent == part_frame_ && !ReadOnce(where)) {
    // Read straight from the file's own #include line.
    const auto found = own_lines_.find(where);
    return found != own_lines_.end() ? found->second : kUnplaced;
  }
  return ReachedAt(where);
}

std::uint32_t MacroLeaks::AloneValue(const Changes& of, std::int64_t line, std::uint32_t seq,
                                     std::uint32_t path, std::uint32_t* may_read,
                                     const std::vector<std::uint32_t>* unmade) {
  const std::uint32_t earlier = AloneLast(of, line, seq, false, path, may_read, unmade);
  if (earlier == kUnknownValue) return kUnknownValue;
  // A run of the file alone reads this part's own changes where the part read them, and
  // the earlier parts' ones where it includes their headers: the later of the two stands.
  if (const std::uint32_t own = CurrentLast(of, line, seq, unmade); own != kInitialValue) {
    if (earlier == kInitialValue || OrderedAt(log_[own]) >= PlacedAt(log_[earlier])) return own;
  }
  return earlier;
}

std::optional<std::uint32_t> MacroLeaks::AloneMade(const Changes& of, std::int64_t line,
                                                   std::uint32_t seq, std::uint32_t path,
                                                   int depth, std::uint32_t* may_read) {
  std::vector<std::uint32_t> unmade;
  for (;;) {
    const std::uint32_t alone = AloneValue(of, line, seq, path, may_read, &unmade);
    if (alone == kUnknownValue || alone == kInitialValue || AloneAlike(alone, depth + 1))
      return alone;
    // A change whose conditions come out the other way there is not made there: the one
    // before it stands.
    if (unmade.size() == kMostUnmade || !UnmadeAlone(alone, depth + 1)) return std::nullopt;
    unmade.push_back(alone);
  }
}

bool MacroLeaks::UnmadeAlone(std::uint32_t seq, int depth) {
  if (const auto known = unmade_alone_.find(seq); known != unmade_alone_.end())
    return known->second;
  const Change& change = log_[seq];
  const MacroLines::Conditions* conditions = ConditionsOf(change);
  const std::int64_t line = conditions != nullptr ? PlacedAt(change) : kUnplaced;
  if (line == kUnplaced || line == kNotReached || depth > kDeepest) return false;
  // A cycle ends at what is being weighed: it counts as made.
  unmade_alone_.emplace(seq, false);
  const std::uint32_t path = nodes_[change.where].path;
  const MacroLines& macros = *MacrosOf(path);
  const bool unmade =
      std::any_of(conditions->needs.begin(), conditions->needs.end(), [&](std::uint32_t need) {
        const MacroLines::Branch& branch = macros.branches[need];
        return ComesOutAlone(branch, line, DirectiveAt(change.where, branch.line), path, depth,
                             !branch.want);
      });
  unmade_alone_[seq] = unmade;
  return unmade;
}

bool MacroLeaks::StandsAlike(const Changes& of, std::uint32_t value, std::int64_t line,
                             std::uint32_t seq, std::uint32_t path, int depth) {
  std::uint32_t may_read = kUnknownValue;
  const std::optional<std::uint32_t> alone = AloneMade(of, line, seq, path, depth, &may_read);
  if (!alone) return false;
  // Not known, unless what the run saw is the change of a file that a run of this file
  // alone only may read.
  if (*alone == kUnknownValue) return may_read == kUnknownValue || may_read != value;
  if (!SameValue(of, value, *alone)) return false;
  // A define of it that the run did not take may be taken there.
  return !SkippedUnlike(*of.name, &of, line, depth + 1);
}

bool MacroLeaks::AloneAlike(std::uint32_t seq, int depth) {
  if (const auto known = alone_alike_.find(seq); known != alone_alike_.end())
    return known->second;
  const Change& change = log_[seq];
  // The file's own text is its own: its conditionals are uses of what they test.
  if (change.part == part_ && change.where == part_frame_) return true;
  const bool snapped = change.snap_size != kUnknownSnap;
  bool alike = snapped && depth < kDeepest;
  // A change this part made in a header without a guard has no snapshot; its conditions
  // can still be evaluated where a run of this file alone reads the header.
  const std::int64_t line = alike && change.snap_size > 0          ? PlacedAt(change)
                            : !snapped && change.part == part_ && depth < kDeepest
                                ? OrderedAt(change)
                                : kUnplaced;
  if (line != kUnplaced && line != kNotReached) {
    // What is weighed in turn counts as alike until it is known: a cycle ends there.
    alone_alike_.emplace(seq, true);
    const std::uint32_t path = nodes_[change.where].path;
    if (const std::optional<bool> held = HeldAlike(change, line, path, depth)) {
      alike = *held;
    } else if (snapped) {
      for (std::uint32_t i = 0; alike && i < change.snap_size; ++i) {
        const Snap snap = snaps_[change.snap_at + i];
        alike = StandsAlike(*snap.of, snap.value, line, seq, path, depth);
      }
    }
  }
  alone_alike_[seq] = alike;
  return alike;
}

const MacroLines::Conditions* MacroLeaks::ConditionsOf(const Change& change) {
  const MacroLines* macros = MacrosOf(nodes_[change.where].path);
  if (macros == nullptr || change.line <= 0) return nullptr;
  const auto at_line = std::lower_bound(
      macros->lines.begin(), macros->lines.end(), change.line,
      [](const MacroLines::Line& l, std::int64_t want) { return l.line < want; });
  if (at_line == macros->lines.end() || at_line->line != change.line) return nullptr;
  return &macros->lists[at_line->conditions];
}

bool MacroLeaks::NeedsComeAlone(const Change& change, std::int64_t line, int depth) {
  const MacroLines::Conditions* conditions = ConditionsOf(change);
  if (conditions == nullptr) return false;
  const std::uint32_t path = nodes_[change.where].path;
  const MacroLines& macros = *MacrosOf(path);
  return std::all_of(conditions->needs.begin(), conditions->needs.end(), [&](std::uint32_t need) {
    const MacroLines::Branch& branch = macros.branches[need];
    return ComesOutAlone(branch, line, DirectiveAt(change.where, branch.line), path, depth,
                         branch.want);
  });
}

std::optional<bool> MacroLeaks::HeldAlike(const Change& change, std::int64_t line,
                                          std::uint32_t path, int depth) {
  const MacroLines::Conditions* found = ConditionsOf(change);
  if (found == nullptr) return std::nullopt;
  const MacroLines::Conditions& conditions = *found;
  const MacroLines* macros = MacrosOf(path);
  // Each condition must come out as it did, resting only on names that stand alike.
  std::vector<std::pair<std::string, std::uint32_t>> deciding;  // with where it was read
  std::vector<std::string> names;
  for (const std::uint32_t need : conditions.needs) {
    const MacroLines::Branch& branch = macros->branches[need];
    const std::uint32_t at = DirectiveAt(change.where, branch.line);
    names.clear();
    if (!ComesOut(branch, at, branch.want, names)) return std::nullopt;
    for (std::string& name : names) deciding.emplace_back(std::move(name), at);
  }
  const bool alike = std::all_of(deciding.begin(), deciding.end(), [&](const auto& decided) {
    const Changes* of = ChangesOf(decided.first);
    return of != nullptr
               ? StandsAlike(*of, ValueAt(*of, decided.second), line, decided.second, path, depth)
               : !SkippedUnlike(decided.first, nullptr, line, depth + 1);
  });
  // Names that stand otherwise may still give each condition the same outcome.
  return alike || NeedsComeAlone(change, line, depth);
}

bool MacroLeaks::ComesOutAlone(const MacroLines::Branch& branch, std::int64_t line,
                               std::uint32_t seq, std::uint32_t path, int depth, bool want) {
  // Each evaluation holds the stack of its expansion while it weighs its names in turn.
  if (depth > kDeepest || evaluating_ >= kDeepestEvaluating) return false;
  ++evaluating_;
  struct Done {
    int& evaluating;
    ~Done() { --evaluating; }
  } done{evaluating_};
  const auto lookup = [&](std::string_view name) {
    const MacroValue unknown{true, false, {}, false};
    const Changes* of = ChangesOf(name);
    if (SkippedUnlike(name, of, line, depth + 1)) return unknown;
    std::uint32_t alone = kInitialValue;
    if (of != nullptr) {
      const std::optional<std::uint32_t> made = AloneMade(*of, line, seq, path, depth);
      if (!made || *made == kUnknownValue) return unknown;
      alone = *made;
    }
    return ValueOfChange(name, alone);
  };
  std::vector<std::string> deciding;
  const ConditionValue value = EvaluateCondition(branch.expr, lookup, deciding);
  return value.known && value.holds == want;
}

MacroValue MacroLeaks::ValueOfChange(std::string_view name, std::uint32_t value) const {
  if (value == kInitialValue) {
    const auto initial = initial_.find(name);
    if (initial == initial_.end()) return MacroValue{};
    return MacroValue{true, initial->second.starts_with('('), initial->second};
  }
  const Change& change = log_[value];
  if (!change.defined) return MacroValue{};
  if (change.body_size == kUnknownBody) return MacroValue{true, false, {}, false};
  return MacroValue{true, change.function_like,
                    std::string_view(bodies_.data() + change.body_at, change.body_size)};
}

std::uint32_t MacroLeaks::DirectiveAt(Frame frame, std::int64_t line) const {
  // The first change after it: one of the file's own below that line, or one made once
  // the file was left.
  const auto within = [&](Frame at) {
    for (; at != kNoFrame && at >= frame; at = nodes_[at].parent)
      if (at == frame) return true;
    return false;
  };
  constexpr std::size_t kLooked = 4096;
  std::size_t seq = nodes_[frame].seq;
  for (const std::size_t last = std::min(log_.size(), seq + kLooked); seq < last; ++seq) {
    const Change& change = log_[seq];
    if (change.where == frame ? change.line > line : !within(change.where)) break;
  }
  return static_cast<std::uint32_t>(seq);
}

std::uint32_t MacroLeaks::ValueAt(const Changes& of, std::uint32_t seq) const {
  const auto after = std::lower_bound(of.history.begin(), of.history.end(), seq);
  return after == of.history.begin() ? kInitialValue : *(after - 1);
}

bool MacroLeaks::ComesOut(const MacroLines::Branch& branch, std::uint32_t seq, bool want,
                          std::vector<std::string>& deciding) const {
  const auto lookup = [&](std::string_view name) {
    const Changes* of = ChangesOf(name);
    return ValueOfChange(name, of != nullptr ? ValueAt(*of, seq) : kInitialValue);
  };
  const ConditionValue value = EvaluateCondition(branch.expr, lookup, deciding);
  return value.known && value.holds == want;
}

bool MacroLeaks::TakenThere(const MacroLines& macros, const MacroLines::Conditions& conditions,
                            Frame frame) const {
  std::vector<std::string> deciding;
  return !conditions.needs.empty() &&
         std::all_of(conditions.needs.begin(), conditions.needs.end(), [&](std::uint32_t need) {
           const MacroLines::Branch& branch = macros.branches[need];
           return ComesOut(branch, DirectiveAt(frame, branch.line), branch.want, deciding);
         });
}

bool MacroLeaks::NeedFailsAlike(const MacroLines& macros,
                                const MacroLines::Conditions& conditions, Frame frame,
                                std::int64_t from, std::int64_t read_by, std::uint32_t placed,
                                int depth) {
  std::vector<std::string> deciding;
  for (const std::uint32_t need : conditions.needs) {
    const MacroLines::Branch& branch = macros.branches[need];
    // Where the run stood at the condition's own line: a line between it and the directive
    // may have changed what it tests since.
    const std::uint32_t at = DirectiveAt(frame, branch.line);
    deciding.clear();
    if (!ComesOut(branch, at, !branch.want, deciding)) continue;
    if (!own_reach_built_) BuildOwnReach();
    bool alike = true;
    for (std::size_t i = 0; alike && i < deciding.size(); ++i) {
      const std::string& name = deciding[i];
      if (const auto shaped = own_names_.find(MacroLines::Hash(name));
          shaped != own_names_.end() && shaped->second < read_by) {
        alike = false;
        break;
      }
      const Changes* of = ChangesOf(name);
      alike = of != nullptr ? StandsAlike(*of, ValueAt(*of, at), from, at, placed, depth + 1)
                            : !SkippedUnlike(name, nullptr, from, depth + 1);
    }
    if (alike) return true;
    // Names that stand otherwise may still give it the same outcome. This part's own
    // changes count only through the values a run of the file alone gives them.
    if (ComesOutAlone(branch, from, at, placed, depth + 1, !branch.want)) return true;
  }
  return false;
}

const std::vector<MacroLeaks::Reading>* MacroLeaks::ReadingsOf(std::uint32_t path) {
  const auto [at, added] = readings_of_.try_emplace(path);
  std::vector<Reading>& readings = at->second;
  if (!added) return readings.empty() ? nullptr : &readings;
  const auto read = read_frame_.find(path);
  if (read == read_frame_.end()) return nullptr;
  if (ReadOnce(read->second)) {
    readings.push_back(Reading{read->second, path});
  } else if (part_frame_ != kNoFrame) {
    // Where this part reads it itself, a run of this file alone reads it there; else where
    // the files read once that earlier parts read, and this part skips, brought it in.
    const std::vector<Frame>& frames = frames_of_[path];
    const Frame from = frames.back() >= part_frame_ ? part_frame_ : 0;
    for (const Frame frame : frames) {
      if (frame < from) continue;
      Frame once = nodes_[frame].parent;
      while (once != kNoFrame && !ReadOnce(once)) once = nodes_[once].parent;
      if (once == kNoFrame || nodes_[once].parent == kNoFrame) continue;
      readings.push_back(Reading{frame, nodes_[once].path});
    }
    // A header read over and over (an iteration header, say) is left to the include lines
    // alone, so each use stays cheap.
    if (readings.size() > kMostReadings) readings.clear();
  }
  return readings.empty() ? nullptr : &readings;
}

bool MacroLeaks::LeavesAsSeen(const MacroLines& macros, std::size_t index,
                              std::uint32_t seen) const {
  if (seen == kUnknownValue || seen == kInitialValue) return false;
  const Change& value = log_[seen];
  if (!value.defined || value.function_like || value.body_size == kUnknownBody) return false;
  const MacroLines::Line& line = macros.lines[index];
  std::size_t define = index;
  if (!line.defines) {
    // The #undef is followed, under the same conditionals, by the #define of the name that
    // tests of names nothing changes choose.
    const std::vector<std::uint32_t>& outer = macros.lists[line.conditions].needs;
    const auto lookup = [&](std::string_view name) { return ValueOfChange(name, kInitialValue); };
    const auto unchanged = [&](const std::string& name) {
      const Changes* of = ChangesOf(name);
      return (of == nullptr || of->history.empty()) &&
             !directives_of_.contains(MacroLines::Hash(name));
    };
    define = macros.lines.size();
    for (std::size_t j = index + 1; j < macros.lines.size(); ++j) {
      const MacroLines::Line& next = macros.lines[j];
      if (next.name_hash != line.name_hash) continue;
      const std::vector<std::uint32_t>& inner = macros.lists[next.conditions].needs;
      if (!next.defines || inner.size() < outer.size() ||
          !std::equal(outer.begin(), outer.end(), inner.begin()))
        return false;
      bool chosen = true;
      for (std::size_t k = outer.size(); chosen && k < inner.size(); ++k) {
        const MacroLines::Branch& branch = macros.branches[inner[k]];
        std::vector<std::string> deciding;
        const ConditionValue outcome = EvaluateCondition(branch.expr, lookup, deciding);
        if (!outcome.known || !std::all_of(deciding.begin(), deciding.end(), unchanged))
          return false;
        chosen = outcome.holds == branch.want;
      }
      if (chosen) {
        define = j;
        break;
      }
    }
    if (define == macros.lines.size()) return false;
  }
  const std::uint32_t hash = macros.lines[define].body_hash;
  return hash != MacroLines::kNoBody &&
         hash == MacroLines::BodyHash(std::string_view(bodies_.data() + value.body_at,
                                                       value.body_size));
}

bool MacroLeaks::SkippedUnlike(std::string_view name, const Changes* changes,
                               std::int64_t use_line, int depth, std::uint32_t seen) {
  if (part_ == 0 || part_ == kBefore || log_full_ ||
      use_line == std::numeric_limits<std::int64_t>::min())
    return false;
  if (depth > kDeepest) return true;
  for (; directives_indexed_ < paths_.size(); ++directives_indexed_) {
    const auto path = static_cast<std::uint32_t>(directives_indexed_);
    const MacroLines* macros = MacrosOf(path);
    if (macros == nullptr) continue;
    for (std::size_t i = 0; i < macros->lines.size(); ++i)
      if (macros->lines[i].conditions != 0)
        directives_of_[macros->lines[i].name_hash].push_back(std::uint64_t{path} << 32 | i);
  }
  const auto found = directives_of_.find(MacroLines::Hash(name));
  if (found == directives_of_.end()) return false;
  // Weighing what a directive tests may index more paths, which grows the list: it is
  // walked by place.
  const std::vector<std::uint64_t>& entries = found->second;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::uint64_t entry = entries[k];
    const auto path = static_cast<std::uint32_t>(entry >> 32);
    const std::vector<Reading>* readings = ReadingsOf(path);
    if (readings == nullptr) continue;
    // Where a run of the file alone may read it: an #include line that the run did not
    // show taken may be taken there.
    const auto from_of = [&](const Reading& reading) {
      const auto included = included_at_.find(reading.placed);
      const std::int64_t from =
          included != included_at_.end() ? included->second : MayReadAt(reading.placed);
      return from == kNotReached || from > use_line ? kNotReached : from;
    };
    if (std::all_of(readings->begin(), readings->end(),
                    [&](const Reading& reading) { return from_of(reading) == kNotReached; }))
      continue;
    const MacroLines& macros = *MacrosOf(path);
    // Taken there, it would leave the name as the use sees it.
    if (LeavesAsSeen(macros, entry & 0xffffffffu, seen)) continue;
    const auto [known, added] = skipped_alike_.try_emplace(entry, true);
    if (!added) {
      if (!known->second) return true;
      continue;
    }
    const MacroLines::Line& line = macros.lines[entry & 0xffffffffu];
    bool alike = true;
    for (std::size_t r = 0; alike && r < readings->size(); ++r) {
      const Reading reading = (*readings)[r];
      const std::int64_t from = from_of(reading);
      if (from == kNotReached) continue;
      const Frame frame = reading.frame;
      // Taken where the run read the file: its change is weighed as any other.
      if (changes != nullptr &&
          std::any_of(changes->history.begin(), changes->history.end(), [&](std::uint32_t at) {
            return log_[at].where == frame && log_[at].line == line.line;
          }))
        continue;
      // An #undef of a name that nothing had defined leaves no change, yet was taken.
      if (TakenThere(macros, macros.lists[line.conditions], frame)) continue;
      // Not taken there: a run of the file alone takes it too unless this part's own changes
      // may shape its conditionals where an earlier part read the file, or what they test
      // stands otherwise where that run reads it. Where this part read it, a tested name
      // that this part's changes may shape stands as this part left it only when this part
      // changed it before. Changes after the line that reads it come too late, so the
      // verdict holds for every use after that line.
      const std::int64_t read_by = std::min(use_line, from + 1);
      const bool earlier = part_frame_ == kNoFrame || frame < part_frame_;
      if (NeedFailsAlike(macros, macros.lists[line.conditions], frame, from, read_by,
                         reading.placed, depth))
        continue;
      alike = !earlier || !ShapedBefore(path, line.line, name, read_by);
      if (!earlier && !own_reach_built_) BuildOwnReach();
      const std::uint32_t at = DirectiveAt(frame, line.line);
      for (std::size_t i = 0; alike && i < macros.lists[line.conditions].names.size(); ++i) {
        const std::string& tested = macros.lists[line.conditions].names[i];
        const Changes* of = ChangesOf(tested);
        const std::uint32_t value = of != nullptr ? ValueAt(*of, at) : kInitialValue;
        if (!earlier && (value == kInitialValue || log_[value].part != part_)) {
          const auto shaped = own_names_.find(MacroLines::Hash(tested));
          if (shaped != own_names_.end() && shaped->second < read_by) {
            alike = false;
            break;
          }
        }
        // What nothing in the run changed stands alike, unless a define of it was not taken.
        alike = of != nullptr ? StandsAlike(*of, value, from, at, reading.placed, depth + 1)
                              : !SkippedUnlike(tested, nullptr, from, depth + 1);
      }
    }
    // The lookup may have grown skipped_alike_.
    skipped_alike_[entry] = alike;
    if (!alike) return true;
  }
  return false;
}

bool MacroLeaks::SeenAsAlone(const Changes& changes, std::int64_t use_line) {
  if (log_full_) return true;
  // A change that cannot be placed is judged as the include lines alone judge it.
  if (changes.before.where == kNoFrame || ReachedAt(changes.before.where) == kUnplaced)
    return true;
  // A header counts from the line that includes it on, the use's own line too: a test of
  // its guard there counts it as included there. A body's names count anywhere.
  const bool any_line = use_line == std::numeric_limits<std::int64_t>::min();
  const std::uint32_t alone =
      AloneLast(changes, use_line, std::numeric_limits<std::uint32_t>::max(), any_line);
  if (alone == kUnknownValue) return true;
  return SameValue(changes, changes.before.seq, alone) &&
         (alone == kInitialValue || AloneAlike(alone, 0));
}

const std::unordered_set<std::string>* MacroLeaks::NamesOf(std::uint32_t path) {
  const auto [at, added] = names_of_.try_emplace(path, nullptr);
  if (added) at->second = lines_.DirectiveNames(paths_[path]);
  return at->second;
}

const MacroLines* MacroLeaks::MacrosOf(std::uint32_t path) {
  const auto [at, added] = macros_of_.try_emplace(path, nullptr);
  if (added) at->second = lines_.MacrosOf(paths_[path]);
  return at->second;
}

void MacroLeaks::BuildOwnReach() {
  own_reach_built_ = true;
  // What this part changed, in its own text or in a header it read, from the line of the
  // file's text where it did: a header it did not read again (an earlier part read it)
  // may test it.
  std::vector<std::pair<std::int64_t, std::uint32_t>> roots;
  for (Changes* changes : current_)
    if (const Changed* changed = ChangedHere(changes);
        changed != nullptr && changed->line != kPending && changed->differs)
      roots.emplace_back(changed->line, MacroLines::Hash(*changes->name));
  if (roots.empty()) return;
  std::sort(roots.begin(), roots.end());
  own_first_line_ = roots.front().first;
  for (; tests_indexed_ < paths_.size(); ++tests_indexed_) {
    const MacroLines* macros = MacrosOf(static_cast<std::uint32_t>(tests_indexed_));
    if (macros == nullptr) continue;
    for (std::size_t i = 1; i < macros->lists.size(); ++i)
      for (const std::uint32_t hash : macros->lists[i].hashes)
        tested_by_[hash].push_back(std::uint64_t{tests_indexed_} << 32 | i);
  }
  // From each change on, in line order, to the lists that test what it reaches: the first
  // line to reach a name or a list is the earliest.
  std::vector<std::uint32_t> next;
  for (const auto& [line, root] : roots) {
    if (!own_names_.try_emplace(root, line).second) continue;
    next.push_back(root);
    while (!next.empty()) {
      const std::uint32_t hash = next.back();
      next.pop_back();
      const auto tests = tested_by_.find(hash);
      if (tests == tested_by_.end()) continue;
      for (const std::uint64_t list : tests->second) {
        if (!own_lists_.try_emplace(list, line).second) continue;
        const MacroLines& macros = *MacrosOf(static_cast<std::uint32_t>(list >> 32));
        for (const std::uint32_t changed : macros.lists[list & 0xffffffffu].changed)
          if (own_names_.try_emplace(changed, line).second) next.push_back(changed);
      }
    }
  }
}

bool MacroLeaks::Include(std::uint32_t path) {
  if (!included_.insert(path).second) return false;
  included_at_.emplace(path, including_line_);
  return true;
}

bool MacroLeaks::OwnShaped(const IncludeLine& line) {
  if (!own_reach_built_) BuildOwnReach();
  if (own_names_.empty()) return false;
  // Its conditions hold every name they test, those of continued lines too.
  return std::any_of(line.conditions.begin(), line.conditions.end(), [&](const std::string& name) {
    return own_names_.contains(MacroLines::Hash(name));
  });
}

bool MacroLeaks::ShapedBefore(std::uint32_t path, std::int64_t line, std::string_view name,
                              std::int64_t use_line) {
  if (!own_reach_built_) BuildOwnReach();
  // A header with a guard is read where this file first includes it: changes after that
  // come too late to shape it.
  const MacroLines* macros = MacrosOf(path);
  if (const auto first = included_at_.find(path);
      first != included_at_.end() && macros != nullptr && macros->guarded)
    use_line = std::min(use_line, first->second + 1);
  if (own_first_line_ >= use_line) return false;
  const std::uint32_t list =
      macros != nullptr && line > 0 ? macros->At(line, name) : MacroLines::kNone;
  if (list != MacroLines::kNone) {
    const auto found = own_lists_.find(std::uint64_t{path} << 32 | list);
    return found != own_lists_.end() && found->second < use_line;
  }
  const auto [at, added] = own_shaped_.try_emplace(path, kNever);
  if (added) {
    const std::unordered_set<std::string>* names = NamesOf(path);
    if (names == nullptr) {
      at->second = own_first_line_;
    } else {
      for (const std::string& tested : *names) {
        const auto found = own_names_.find(MacroLines::Hash(tested));
        if (found != own_names_.end()) at->second = std::min(at->second, found->second);
      }
    }
  }
  return at->second < use_line;
}

bool MacroLeaks::TakenAlike(const IncludeLine& line) const {
  if (line.unconditional) return true;
  if (!line.conditions_known) return false;
  return std::none_of(line.conditions.begin(), line.conditions.end(),
                      [&](const std::string& name) {
                        const Changes* changes = ChangesOf(name);
                        return changes != nullptr && changes->ever_shaping;
                      });
}

bool MacroLeaks::IncludesAlike(std::uint32_t includer, std::uint32_t path) {
  for (const Spelling& spelling : SpellingsOf(includer)) {
    if (Spells(paths_[path], spelling.name) && (spelling.line == nullptr || TakenAlike(*spelling.line)))
      return true;
  }
  return false;
}

bool MacroLeaks::EverShaped(std::uint32_t path) {
  auto& [checked, shaped] = ever_shaped_.try_emplace(path, 0, false).first->second;
  if (shaped) return true;
  const std::unordered_set<std::string>* names = NamesOf(path);
  if (names == nullptr) return shaped = true;
  for (; checked < shaping_.size(); ++checked) {
    if (names->contains(*shaping_[checked])) return shaped = true;
  }
  return false;
}

MacroLeaks::Shape MacroLeaks::Shaped(const std::vector<std::string>& conditions) {
  Shape shape;
  if (shaping_.empty()) return shape;
  for (const std::string& tested : conditions) {
    const Changes* changes = ChangesOf(tested);
    if (changes == nullptr || !changes->shaping) continue;
    shape.any = true;
    shape.earlier = shape.earlier || changes->shaping_part < part_;
  }
  return shape;
}

MacroLeaks::Shape MacroLeaks::Shaped(Frame where) {
  if (where == kNoFrame || shaping_.empty()) return {};
  if (frame_shapes_.size() <= where) frame_shapes_.resize(nodes_.size());
  FrameShape& shape = frame_shapes_[where];
  if (shape.checked == shaping_.size() || (shape.shape.any && shape.shape.earlier))
    return shape.shape;
  const std::unordered_set<std::string>* named = NamesOf(nodes_[where].path);
  const auto note = [&](std::string_view name) {
    const Changes* changes = ChangesOf(name);
    if (changes == nullptr || !changes->shaping) return;
    shape.shape.any = true;
    shape.shape.earlier = shape.shape.earlier || changes->shaping_part < part_;
  };
  if (named == nullptr) {
    shape.shape = Shape{true, true};
  } else if (shape.checked == 0 && named->size() < shaping_.size()) {
    for (const std::string& name : *named) note(name);
  } else {
    for (std::size_t i = shape.checked; i < shaping_.size(); ++i)
      if (named->contains(*shaping_[i])) note(*shaping_[i]);
  }
  shape.checked = shaping_.size();
  return shape.shape;
}

void MacroLeaks::ReturnedToFile(std::int64_t next_line) {
  // The #include line that brought the header in is the one before.
  for (Changes* changes : pending_) {
    Changed& changed = changes->changed;
    if (changed.line == kPending) changed.line = next_line - 1;
  }
  pending_.clear();
  read_lines_.push_back(next_line - 1);
  for (const std::uint32_t path : entering_) entered_.emplace_back(next_line - 1, path);
  entering_.clear();
  if (own_entering_ != kNoFrame) own_lines_.emplace(own_entering_, next_line - 1);
  own_entering_ = kNoFrame;
}

const std::vector<MacroLeaks::Spelling>& MacroLeaks::SpellingsOf(std::uint32_t path) {
  const auto [at, added] = spellings_.try_emplace(path);
  if (added) {
    if (const std::vector<IncludeLine>* lines = lines_.Of(paths_[path])) {
      for (const IncludeLine& line : *lines) at->second.push_back(Spelling{line.name, &line});
    }
  }
  return at->second;
}

template <typename T, typename Make>
const T* IncludeLinesCache::Find(
    std::unordered_map<std::string, std::unique_ptr<Entry<T>>>& entries, const std::string& path,
    Make&& make) {
  Entry<T>* entry;
  {
    const std::lock_guard lock(mutex_);
    std::unique_ptr<Entry<T>>& slot = entries[path];
    if (!slot) slot = std::make_unique<Entry<T>>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] {
    bool ok = false;
    const std::string text = ReadText(path, ok);
    if (ok) entry->value.emplace(make(text));
  });
  return entry->value ? &*entry->value : nullptr;
}

const TextFacts* IncludeLinesCache::FactsOf(const std::string& path) {
  return Find(facts_, path, [](std::string_view text) {
    TextFacts facts;
    facts.text = text;
    facts.groups = ScanGroups(facts.text);
    facts.spelled = SpellingsAt(facts.text);
    facts.plain = std::make_unique<const PlainLines>(facts.text);
    facts.guard_tests = GuardTests(facts.text, *facts.plain);
    facts.lookup_group = LookupGroups(facts.groups, facts.text);
    return facts;
  });
}

void IncludeLinesCache::DropFacts(const std::string& path) {
  const std::lock_guard lock(mutex_);
  facts_.erase(path);
}

const IncludeLinesCache::Header* IncludeLinesCache::HeaderOf(const std::string& path) {
  return Find(entries_, path, [](std::string_view text) {
    Header header;
    header.lines = IncludeLines(text, &header.guard, &header.macros);
    header.macros.guarded = !header.guard.empty();
    return header;
  });
}

const std::vector<IncludeLine>* IncludeLinesCache::Of(const std::string& path) {
  const Header* header = HeaderOf(path);
  return header != nullptr ? &header->lines : nullptr;
}

const std::string* IncludeLinesCache::GuardOf(const std::string& path) {
  const Header* header = HeaderOf(path);
  return header != nullptr ? &header->guard : nullptr;
}

const MacroLines* IncludeLinesCache::MacrosOf(const std::string& path) {
  const Header* header = HeaderOf(path);
  return header != nullptr ? &header->macros : nullptr;
}

const std::unordered_set<std::string>* IncludeLinesCache::DirectiveNames(const std::string& path) {
  return Find(names_, path, [](std::string_view text) {
    std::unordered_set<std::string> names;
    ForEachUse(
        text, [](std::string_view) { return false; },
        [&](const Use& use) {
          // Only directives decide what a header defines: a macro's body is kept as
          // written, and the rest of the text only prints.
          if (use.directive && !use.body) names.emplace(use.name);
          return false;
        });
    return names;
  });
}


template <typename Take>
void MacroLeaks::ForEachFileSpelled(std::string_view includer, std::string_view name,
                                    Take&& take) {
  const auto beside = path_ids_.find(std::string(DirOf(includer)).append(name));
  if (beside != path_ids_.end()) return take(beside->second);
  const auto [first, last] = paths_by_base_.equal_range(std::string(BaseOf(name)));
  for (auto it = first; it != last; ++it)
    if (Spells(paths_[it->second], name)) take(it->second);
}

void MacroLeaks::AddIncluded(std::string_view from, const std::vector<Spelling>& spelled) {
  std::deque<std::uint32_t> next;
  // A quoted name is looked for beside the file that spells it first; otherwise (or for
  // an angled name) it is any file the run has met whose path ends in it. A name in a
  // conditional counts only where the run was seen to take it from this includer, and
  // only when no listed file's macro may have chosen the way it went there: none that
  // its conditions test, or none that the includer's directives name at all.
  const auto add = [&](std::string_view includer, const std::vector<Spelling>& names) {
    const auto includer_id = path_ids_.find(includer);
    const auto counts = [&](std::uint32_t path, const IncludeLine* line) {
      return line == nullptr || line->unconditional ||
             (includer_id != path_ids_.end() &&
              edges_.contains(std::uint64_t{includer_id->second} << 32 | path) &&
              (!EverShaped(includer_id->second) || TakenAlike(*line)) && !OwnShaped(*line));
    };
    for (const Spelling& spelling : names) {
      ForEachFileSpelled(includer, spelling.name, [&](std::uint32_t path) {
        if (counts(path, spelling.line) && Include(path)) next.push_back(path);
      });
    }
  };
  add(from, spelled);
  while (!next.empty()) {
    const std::uint32_t path = next.front();
    next.pop_front();
    add(paths_[path], SpellingsOf(path));
  }
}

void MacroLeaks::IncludeGuarded(const std::string& source, const std::string& guard_name,
                                const std::string& included, bool quoted) {
  // The guard must stand as the header's own #define left it in an earlier part: then a
  // run of the file alone would find it undefined here and include the header, which
  // defines what it defined there. A change this part made is judged as it is.
  Changes* changes = ChangesOf(guard_name);
  if (ChangedHere(changes) != nullptr) return;
  if (changes == nullptr || !changes->has_before || !changes->before.defined ||
      changes->before.shaped || changes->before.where == kNoFrame)
    return;
  const std::uint32_t header = nodes_[changes->before.where].path;
  const std::string& path = paths_[header];
  if (!Spells(path, included)) return;
  if (quoted) {
    // A file beside the includer with that name is the one a quoted name finds first.
    const std::string beside = std::string(DirOf(source)) + included;
    struct stat near {};
    struct stat entered {};
    if (::stat(beside.c_str(), &near) == 0 &&
        (::stat(path.c_str(), &entered) != 0 || near.st_dev != entered.st_dev ||
         near.st_ino != entered.st_ino))
      return;
  }
  auto [guard, added] = guard_of_.try_emplace(header);
  if (added) {
    bool ok = false;
    const std::string text = ReadText(path, ok);
    if (ok) guard->second = GuardOf(text);
  }
  if (guard->second != guard_name) return;
  if (Include(header)) AddIncluded(path, SpellingsOf(header));
}

bool MacroLeaks::Leaks(std::string_view name, std::int64_t use_line, bool call_context) {
  if (name == "__COUNTER__") return part_ > 0;
  Changes* changes = ChangesOf(name);
  if (changes == nullptr) return SkippedUnlike(name, nullptr, use_line);
  // Whichever of its definitions the use sees, one that counts sees what earlier parts
  // counted.
  if (part_ > 0 && ((changes->has_current && changes->current.counting) ||
                    (changes->has_before && changes->before.counting)))
    return true;
  const Changed* changed = ChangedHere(changes);
  if (changed != nullptr && changed->line != kPending && changed->line < use_line) {
    if (!changed->earlier) {
      // Made by a header this part read: what its conditionals tested may be an earlier
      // part's.
      const std::uint32_t own =
          CurrentLast(*changes, use_line, std::numeric_limits<std::uint32_t>::max());
      return (own != kInitialValue && !log_full_ && !AloneAlike(own, 0)) ||
             SkippedUnlike(name, changes, use_line, 0, own);
    }
    // This part set it, in a header that what earlier parts left may have shaped.
    if (leak_source_.size() <= part_) leak_source_.resize(part_ + 1, kNoPath);
    const Frame where = changes->current.where;
    if (where != kNoFrame) leak_source_[part_] = nodes_[where].path;
    return true;
  }
  if (changes->has_before && changes->before.function_like && !call_context) return false;
  if (!changes->has_before) return SkippedUnlike(name, changes, use_line);
  const Change& before = changes->before;
  if (Cleared(before, *changes->name, use_line))
    return BodyLeaks(*changes, use_line) || SkippedUnlike(name, changes, use_line, 0, before.seq);
  if (leak_source_.size() <= part_) leak_source_.resize(part_ + 1, kNoPath);
  if (before.where != kNoFrame) leak_source_[part_] = nodes_[before.where].path;
  if (leaked_from_.size() <= before.part) leaked_from_.resize(before.part + 1);
  leaked_from_[before.part] = true;
  return true;
}

bool MacroLeaks::Cleared(const Change& change, const std::string& name, std::int64_t use_line) {
  if (change.shaped) return false;
  // From where the name changed out to the listed file whose part that was: a file this
  // one includes too, on the way, clears it.
  for (Frame at = change.where, below = kNoFrame; at != kNoFrame;
       below = at, at = nodes_[at].parent) {
    const Node& node = nodes_[at];
    if (node.parent == kNoFrame) break;  // the batch file itself
    // The file itself, met in an earlier part: its guard there may hide its text here.
    if (part_frame_ != kNoFrame && node.path == nodes_[part_frame_].path) break;
    if (included_.contains(node.path)) {
      // The header's text names a macro this file set before the use: what it defines
      // here may not be what it defined there.
      if (ShapedBefore(node.path, at == change.where ? change.line : 0, name, use_line)) {
        // Unless its conditions come out as they did with the values a run of this file
        // alone gives them.
        const std::int64_t placed = at == change.where ? PlacedAt(change) : kUnplaced;
        if (placed == kUnplaced || placed == kNotReached || log_full_ ||
            !NeedsComeAlone(change, placed, 0))
          return false;
      }
      // Reached through the header's conditional #include, which a listed file's macro
      // may have chosen for the earlier part only.
      if (below != kNoFrame && EverShaped(node.path) &&
          !IncludesAlike(node.path, nodes_[below].path))
        return false;
      return SeenAsAlone(*ChangesOf(name), use_line);
    }
    if (nodes_[node.parent].parent == kNoFrame) break;
  }
  return false;
}

bool MacroLeaks::BodyLeaks(const Changes& changes, std::int64_t use_line) {
  const Change& change = changes.before;
  if (!change.defined || change.body_size == 0) return false;
  if (change.body_size == kUnknownBody) return true;
  auto [clean, added] = body_clean_.try_emplace(&changes, kNever);
  if (!added) {
    if (clean->second == kChecking) return false;  // its own expansion, already being checked
    // Clean at an earlier line, and this part changed nothing since.
    if (clean->second != kNever && clean->second <= use_line &&
        std::upper_bound(change_lines_.begin(), change_lines_.end(), clean->second) ==
            std::upper_bound(change_lines_.begin(), change_lines_.end(), use_line))
      return false;
  }
  clean->second = kChecking;
  const std::string_view body(bodies_.data() + change.body_at, change.body_size);
  const bool leaks = ForEachName(body, [&](std::string_view used, bool) {
    return used != *changes.name && Leaks(used, use_line, true);
  });
  // Leaks may have added entries; find this one again.
  body_clean_[&changes] = leaks ? kNever : use_line;
  return leaks;
}

bool MacroLeaks::EndFile(const std::string& source) {
  body_clean_.clear();
  change_lines_.clear();
  for (Changes* changes : current_)
    if (const Changed* changed = ChangedHere(changes))
      change_lines_.push_back(changed->line);
  std::sort(change_lines_.begin(), change_lines_.end());
  const TextFacts* facts = lines_.FactsOf(source);
  bool suspect = facts == nullptr;
  if (facts != nullptr) {
    const std::string& text = facts->text;
    const Groups& groups = facts->groups;
    const PlainLines& plain = *facts->plain;
    const std::vector<GuardTest>& guard_tests = facts->guard_tests;
    const std::vector<std::int32_t>& lookup_group = facts->lookup_group;
    // What the file includes counts from its #include line on: a name used before it is
    // not yet defined by it in a run of the file's own.
    included_.clear();
    included_at_.clear();
    const std::vector<bool> active = ReadGroups(groups, read_lines_);
    const std::vector<std::pair<std::size_t, std::string>> spelled =
        ReadIncludes(groups, active, facts->spelled);
    may_facts_ = facts;
    may_source_ = &source;
    // Names in groups the run did not read were not looked up; the names that chose the
    // groups were, so a run of the file alone reads the same ones.
    const std::vector<bool> unread = UnreadGroups(groups, active, plain, [&](std::string_view name) {
      if (!MayBeNamed(name)) return false;
      const Changes* changes = ChangesOf(name);
      return (changes != nullptr && (changes->has_before || changes->has_current)) ||
             initial_.contains(name);
    });
    std::size_t next_guard = 0;
    std::size_t next = 0;
    const auto include_up_to = [&](std::size_t offset) {
      for (; next < spelled.size() && spelled[next].first <= offset; ++next) {
        including_line_ = groups.LineAt(spelled[next].first);
        AddIncluded(source, {Spelling{spelled[next].second, nullptr}});
      }
    };
    const auto is_macro = [&](std::string_view name) {
      const Changes* changes = ChangesOf(name);
      if (changes == nullptr) return false;
      if (changes->has_current) return changes->current.defined;
      return changes->has_before && changes->before.defined;
    };
    std::size_t next_entered = 0;
    const auto entered_before = [&](std::int64_t line) {
      for (; next_entered < entered_.size() && entered_[next_entered].first < line; ++next_entered) {
        const std::uint32_t path = entered_[next_entered].second;
        including_line_ = entered_[next_entered].first;
        if (Include(path)) AddIncluded(paths_[path], SpellingsOf(path));
      }
    };
    // What the file includes, in the order of its lines: where a run of it alone first
    // reads a header is the first line that reaches it.
    const auto reach_before = [&](std::int64_t line, std::size_t offset) {
      for (;;) {
        const bool spelled_next = next < spelled.size() && spelled[next].first <= offset;
        const bool entered_next =
            next_entered < entered_.size() && entered_[next_entered].first < line;
        if (!spelled_next && !entered_next) return;
        const std::int64_t spelled_line = spelled_next
                                              ? groups.LineAt(spelled[next].first)
                                              : std::numeric_limits<std::int64_t>::max();
        if (entered_next && entered_[next_entered].first < spelled_line) {
          entered_before(entered_[next_entered].first + 1);
        } else {
          include_up_to(spelled[next].first);
        }
      }
    };
    suspect = ForEachUse(text, is_macro, [&](const Use& use) {
      reach_before(use.line, static_cast<std::size_t>(use.name.data() - text.data()));
      for (; next_guard < guard_tests.size() && guard_tests[next_guard].line < use.line; ++next_guard) {
      }
      if (next_guard < guard_tests.size() && guard_tests[next_guard].line == use.line &&
          guard_tests[next_guard].guard == use.name &&
          active[groups.group_of_line[static_cast<std::size_t>(use.line)]]) {
        including_line_ = use.line;
        IncludeGuarded(source, guard_tests[next_guard].guard, guard_tests[next_guard].included,
                       guard_tests[next_guard].quoted);
      }
      const auto line = static_cast<std::size_t>(use.line);
      if (line < lookup_group.size() && unread[static_cast<std::size_t>(lookup_group[line])])
        return false;
      return Leaks(use.name, use.line, use.call_context);
    });
    reach_before(std::numeric_limits<std::int64_t>::max(), text.size());
    for (std::size_t i = 0; !suspect && i < body_names_.size(); ++i)
      suspect = Leaks(body_names_[i], std::numeric_limits<std::int64_t>::min(), true);
  }
  if (part_includes_.size() <= part_) part_includes_.resize(part_ + 1);
  part_includes_[part_] = std::move(included_);
  if (part_frame_ != kNoFrame) part_includes_[part_].insert(nodes_[part_frame_].path);
  included_.clear();
  included_at_.clear();
  may_facts_ = nullptr;
  may_source_ = nullptr;
  CommitCurrent();
  part_frame_ = kNoFrame;
  return suspect;
}

bool MacroLeaks::Includes(std::uint32_t part, std::string_view path) const {
  const auto id = path_ids_.find(path);
  return id != path_ids_.end() && part < part_includes_.size() &&
         part_includes_[part].contains(id->second);
}

}  // namespace qel::preprocess
