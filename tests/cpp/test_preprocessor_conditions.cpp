#include "engine/preprocessor_conditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::preprocess {
namespace {

struct Macro {
  std::string body;
  bool function_like = false;
};

// What an #if line's value is, and which names it rests on.
TEST(ConditionTest, ValueAndTheNamesThatDecideIt) {
  const std::map<std::string, Macro> macros = {
      {"B", {"3"}},
      {"A_DEF", {""}},
      {"__STDC_VERSION__", {"201710L"}},
      {"TWO", {"1 + 1"}},
      {"SELF", {"SELF + 1"}},
      {"PREREQ", {"((maj) << 16)", true}},
      {"CHAIN", {"TWO"}},
  };
  const auto lookup = [&](std::string_view name) {
    if (name == "UNTOLD") return MacroValue{true, false, {}, false};
    const auto found = macros.find(std::string(name));
    if (found == macros.end()) return MacroValue{};
    return MacroValue{true, found->second.function_like, found->second.body};
  };
  using Names = std::vector<std::string>;
  const struct {
    const char* expr;
    std::optional<bool> holds;  // nullopt: not known
    Names deciding;             // checked when known
  } cases[] = {
      {"defined A || (defined B && B >= 2)", true, {"B"}},
      {"defined _ISOC99_SOURCE || (defined __STDC_VERSION__ && __STDC_VERSION__ >= 199901L)",
       true, {"__STDC_VERSION__"}},
      {"defined(A_DEF) && defined(MISSING)", false, {"MISSING"}},
      {"!defined MISSING", true, {"MISSING"}},
      {"MISSING == 0", true, {"MISSING"}},
      {"defined A$B", false, {"A$B"}},  // '$' is part of a name, as the compiler takes it
      // A body goes in as tokens, not as a value: 1 + 1 * 2.
      {"TWO * 2 == 3", true, {"TWO"}},
      {"CHAIN == 2", true, {"CHAIN", "TWO"}},
      {"SELF == 1", true, {"SELF"}},
      {"PREREQ(4) >= 1 || defined A_DEF", true, {"A_DEF"}},
      {"PREREQ(4) >= 1 && defined A_DEF", std::nullopt, {}},
      {"PREREQ == 0", true, {"PREREQ"}},  // not called: a name, so 0
      {"-1 > 0u", true, {}},
      {"-1 > 0", false, {}},
      {"0x10 == 16 && 010 == 8", true, {}},
      {"1 / 0", std::nullopt, {}},
      {"0 && 1 / 0", false, {}},
      {"'a' == 97", std::nullopt, {}},
      {"defined A_DEF /* c */ && \\\n defined B // rest", true, {"A_DEF", "B"}},
      {"__has_include(<x.h>) || 1", true, {}},
      {"defined B ? B == 3 : 0", true, {"B"}},
      {"UNTOLD == 1", std::nullopt, {}},
      {"defined UNTOLD", std::nullopt, {}},
      {"1 +", std::nullopt, {}},
      {"(1", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Names deciding;
    const ConditionValue value = EvaluateCondition(c.expr, lookup, deciding);
    EXPECT_EQ(value.known, c.holds.has_value());
    if (!c.holds) continue;
    EXPECT_EQ(value.holds, *c.holds);
    std::sort(deciding.begin(), deciding.end());
    Names want = c.deciding;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deciding, want);
  }
}

// A macro that expands to itself through others stops where the preprocessor stops.
TEST(ConditionTest, MutualMacrosEnd) {
  const auto lookup = [](std::string_view name) {
    if (name == "P") return MacroValue{true, false, "Q + 1"};
    if (name == "Q") return MacroValue{true, false, "P + 1"};
    return MacroValue{};
  };
  std::vector<std::string> deciding;
  const ConditionValue value = EvaluateCondition("P == 2", lookup, deciding);
  EXPECT_TRUE(value.known);
  EXPECT_TRUE(value.holds);  // P -> Q + 1 -> (P) + 1 + 1, the inner P a name: 0 + 2
}

// Hostile nesting is refused, not followed down the stack; shallow nesting is evaluated.
TEST(ConditionTest, DeepNestingIsNotEvaluated) {
  const auto lookup = [](std::string_view) { return MacroValue{}; };
  for (const std::size_t depth : {std::size_t{10}, std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    for (const bool parens : {true, false}) {
      const std::string expr = parens ? std::string(depth, '(') + "1" + std::string(depth, ')')
                                      : std::string(depth, '!') + "1";
      std::vector<std::string> deciding;
      const ConditionValue value = EvaluateCondition(expr, lookup, deciding);
      EXPECT_EQ(value.known, depth == 10);
      if (value.known) {
        EXPECT_EQ(value.holds, parens || depth % 2 == 0);
      }
    }
  }
}

}  // namespace
}  // namespace qel::preprocess
