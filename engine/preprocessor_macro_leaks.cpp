#include "engine/preprocessor_macro_leaks.h"

#include <fstream>
#include <iterator>

namespace qel::preprocess {
namespace {

bool IsNameStart(char c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Calls on_name for every identifier of text; a number's letters are not one.
template <typename OnName>
bool ForEachName(std::string_view text, OnName&& on_name) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (IsNameStart(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      if (on_name(text.substr(i, end - i))) return true;
      i = end;
    } else if (c >= '0' && c <= '9') {
      while (i < text.size() && (IsNameChar(text[i]) || text[i] == '.')) ++i;
    } else {
      ++i;
    }
  }
  return false;
}

// The names that the #include lines of text spell, between quotes or angle brackets.
std::vector<std::string> IncludeSpellings(std::string_view text) {
  std::vector<std::string> out;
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
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

}  // namespace

std::uint32_t MacroLeaks::PathId(std::string_view path) {
  const auto found = path_ids_.find(path);
  if (found != path_ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(paths_.size());
  paths_.emplace_back(path);
  path_ids_.emplace(paths_.back(), id);
  return id;
}

MacroLeaks::Frame MacroLeaks::Enter(Frame parent, std::string_view path, bool system) {
  const std::uint32_t id = PathId(path);
  if (part_ != kBefore && part_frame_ != kNoFrame) entered_.insert(id);
  nodes_.push_back(Node{parent, id, system});
  return static_cast<Frame>(nodes_.size() - 1);
}

void MacroLeaks::BeginFile(Frame frame) {
  for (auto& [name, change] : current_) before_.insert_or_assign(name, change);
  current_.clear();
  part_ = part_ == kBefore ? 0 : part_ + 1;
  part_frame_ = frame;
  entered_.clear();
  body_names_.clear();
  included_.clear();
}

void MacroLeaks::Directive(std::string_view name, std::string_view body, Frame where) {
  if (part_ == kBefore) return;  // builtins and the command line: every run has them
  const auto found = current_.find(name);
  if (found != current_.end()) {
    found->second = Change{part_, where};
  } else {
    current_.emplace(std::string(name), Change{part_, where});
  }
  if (part_frame_ == kNoFrame) return;
  ForEachName(body, [&](std::string_view used) {
    body_names_.emplace_back(used);
    return false;
  });
}

bool MacroLeaks::IncludedHere(std::uint32_t path, const std::vector<std::string>& spellings) {
  const auto [at, added] = included_.try_emplace(path, false);
  if (!added) return at->second;
  bool included = entered_.contains(path);
  const std::string_view full = paths_[path];
  for (std::size_t i = 0; !included && i < spellings.size(); ++i) {
    const std::string& spelled = spellings[i];
    included = full == spelled ||
               (full.size() > spelled.size() && full.ends_with(spelled) &&
                full[full.size() - spelled.size() - 1] == '/');
  }
  at->second = included;
  return included;
}

bool MacroLeaks::Leaks(std::string_view name, const std::vector<std::string>& spellings) {
  const auto found = before_.find(name);
  if (found == before_.end()) return false;
  // From where the name last changed out to the listed file whose part that was: a
  // system header, or a header this file includes too, on the way clears it.
  for (Frame at = found->second.where; at != kNoFrame; at = nodes_[at].parent) {
    const Node& node = nodes_[at];
    if (node.parent == kNoFrame || nodes_[node.parent].parent == kNoFrame) return true;
    if (node.system || IncludedHere(node.path, spellings)) return false;
  }
  return true;
}

bool MacroLeaks::EndFile(const std::string& source) {
  bool suspect = true;
  std::ifstream in(source, std::ios::binary);
  if (in) {
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::vector<std::string> spellings = IncludeSpellings(text);
    suspect = ForEachName(text, [&](std::string_view name) { return Leaks(name, spellings); });
    for (std::size_t i = 0; !suspect && i < body_names_.size(); ++i)
      suspect = Leaks(body_names_[i], spellings);
  }
  for (auto& [name, change] : current_) before_.insert_or_assign(name, change);
  current_.clear();
  part_frame_ = kNoFrame;
  return suspect;
}

}  // namespace qel::preprocess
