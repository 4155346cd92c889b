// The value of an #if or #elif expression under given macro values, and the names that
// decided it: what a run of a file alone would need to stand alike for the line to go the
// same way there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::preprocess {

// The compiler takes '$' in a name, so these do too.
inline bool IsNameStart(char c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// A macro as the expression meets it.
struct MacroValue {
  bool defined = false;
  bool function_like = false;
  std::string_view body;  // as written
  bool known = true;      // false: not told (nor whether it is defined)
};

struct ConditionValue {
  bool known = false;  // false: it needs what is not evaluated here (a function-like macro)
  bool holds = false;
};

// Evaluates expr (comments and continued lines allowed) with lookup's values. deciding
// gets the names whose values the outcome rests on: of an || or && whose one side decides
// it, that side's only; of an unknown part, every name in it. A lookup may be asked for a
// name more than once.
ConditionValue EvaluateCondition(std::string_view expr,
                                 const std::function<MacroValue(std::string_view)>& lookup,
                                 std::vector<std::string>& deciding);

}  // namespace qel::preprocess
