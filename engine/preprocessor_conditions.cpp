/*
 * Evaluates a preprocessor #if expression and reports which macros its outcome rests on. Tokenize
 * splits the text. Expander turns defined operators into 0 or 1 and replaces object-like macros by
 * their tokenized bodies, with a hidden list stopping self-expansion. Function-like calls, __has_
 * operators and names the lookup does not know become unknown tokens. Parser then reduces the
 * expanded tokens by precedence climbing to a Value that carries a known flag, signedness, 64-bit
 * bits and the names it depends on. An unknown operand spreads upward unless a known side of && or
 * || settles the result alone. Any limit or malformed input yields the default ConditionValue.
 */
#include "engine/preprocessor_conditions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace qel::preprocess {
namespace {

// kUnknown marks a token whose value is not computed here: a string, a character, an unknown name
// or a call.
enum class Kind : std::uint8_t { kName, kNumber, kPunct, kUnknown };

struct Token {
  Kind kind;
  std::string text;
  // The macros whose expansion gave it (and, for kUnknown, every name it stood for).
  std::vector<std::string> origins;
};

// Past this, an expression is not evaluated: a hostile chain of macros stays cheap.
constexpr std::size_t kMostTokens = 4096;
constexpr int kDeepest = 64;       // macro bodies within bodies
constexpr int kDeepestNesting = 128;  // parentheses and unary operators

// Splits text into tokens; false when it holds what an #if cannot (a string, say).
bool Tokenize(std::string_view text, std::vector<Token>& out) {
  // These are tried after the single character, so a two-character operator takes priority: "<="
  // is one token, not "<" and "=".
  static constexpr std::string_view kPuncts[] = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      ++i;
    } else if (text.compare(i, 2, "//") == 0) {
      // A line comment ends the expression outright.
      break;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t close = text.find("*/", i + 2);
      // An unclosed block comment rejects the whole expression.
      if (close == std::string_view::npos) return false;
      i = close + 2;
    } else if (IsNameStart(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      out.push_back({Kind::kName, std::string(text.substr(i, end - i)), {}});
      i = end;
    } else if (c >= '0' && c <= '9') {
      std::size_t end = i + 1;
      // This follows the preprocessing-number rule: letters, digits, dots, and a sign right after
      // e, E, p or P, so "1e+5" and "0x1p-3" are single tokens. ParseNumber later turns such
      // tokens into unknowns.
      while (end < text.size() && (IsNameChar(text[end]) || text[end] == '.' ||
                                   ((text[end] == '+' || text[end] == '-') &&
                                    (text[end - 1] == 'e' || text[end - 1] == 'E' ||
                                     text[end - 1] == 'p' || text[end - 1] == 'P'))))
        ++end;
      out.push_back({Kind::kNumber, std::string(text.substr(i, end - i)), {}});
      i = end;
    } else if (c == '"' || c == '\'') {
      // A string or a character: not evaluated here.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return false;
      out.push_back({Kind::kUnknown, std::string(text.substr(i, end + 1 - i)), {}});
      i = end + 1;
    } else {
      std::string_view punct = text.substr(i, 1);
      for (const std::string_view two : kPuncts)
        if (text.compare(i, 2, two) == 0) punct = two;
      // Any other single character ends tokenizing with failure.
      if (punct.size() == 1 && std::string_view("()!~+-*/%<>&|^?:.,").find(c) == std::string_view::npos)
        return false;  // '#', '@'
      out.push_back({Kind::kPunct, std::string(punct), {}});
      i += punct.size();
    }
    // The count is checked after each token, so an expression of more than kMostTokens tokens is
    // never evaluated.
    if (out.size() > kMostTokens) return false;
  }
  return true;
}

// An ordered union: names keep the order they were first seen in and never appear twice.
void AddOrigins(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const std::string& name : from)
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
}

class Expander {
 public:
  // lookup_ is kept by reference, so the expander must not outlive the function it was given.
  explicit Expander(const std::function<MacroValue(std::string_view)>& lookup) : lookup_(lookup) {}

  // Expands in into out as the preprocessor does for an #if line: defined operators first
  // come as they stand, each object-like macro by its body, in turn.
  bool Expand(const std::vector<Token>& in, std::vector<std::string>& hidden, int depth,
              std::vector<Token>& out) {
    if (depth > kDeepest) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const Token& token = in[i];
      // Checked for each input token, since each object-like body can add many tokens to out.
      if (out.size() > kMostTokens) return false;
      if (token.kind != Kind::kName) {
        out.push_back(token);
        continue;
      }
      // Example: with FOO known and defined, "defined ( FOO )" becomes the number "1" with FOO
      // among its origins. With FOO unknown to the lookup, it becomes an unknown token, which
      // still records FOO.
      if (token.text == "defined") {
        // defined X, defined ( X ): a 0 or a 1 that rests on X.
        std::size_t at = i + 1;
        const bool paren = at < in.size() && in[at].text == "(";
        if (paren) ++at;
        if (at >= in.size() || in[at].kind != Kind::kName) return false;
        const std::string& name = in[at].text;
        if (paren && (at + 1 >= in.size() || in[at + 1].text != ")")) return false;
        const MacroValue macro = lookup_(name);
        Token value{macro.known ? Kind::kNumber : Kind::kUnknown,
                    macro.defined ? "1" : "0", token.origins};
        AddOrigins(value.origins, in[at].origins);
        AddOrigins(value.origins, {name});
        out.push_back(std::move(value));
        // This leaves i on the name or the ")", and the loop's ++i steps past it.
        i = paren ? at + 1 : at;
        continue;
      }
      const bool called = i + 1 < in.size() && in[i + 1].text == "(";
      // Operators that are no macros (__has_include and the like) and C++'s true and
      // false: not evaluated here.
      if (token.text.starts_with("__has_") || token.text == "true" || token.text == "false") {
        if (!Unknown(in, i, called, out)) return false;
        continue;
      }
      // A name inside its own expansion stays a name and counts as 0. Example: with A defined as
      // "A + 1", the inner A is hidden, so the whole expression is 0 + 1 = 1 and rests on A.
      if (std::find(hidden.begin(), hidden.end(), token.text) != hidden.end()) {
        out.push_back({Kind::kNumber, "0", token.origins});
        AddOrigins(out.back().origins, {token.text});
        continue;
      }
      const MacroValue value = lookup_(token.text);
      // Only the name becomes an unknown token; any parentheses after it stay in the stream.
      if (!value.known) {
        if (!Unknown(in, i, false, out)) return false;
        continue;
      }
      // An undefined name, or a function-like macro written without "(", evaluates to 0, but it is
      // still recorded among the names the result rests on.
      if (!value.defined || (value.function_like && !called)) {
        // A name that stays a name is 0; whether it stays one rests on it.
        out.push_back({Kind::kNumber, "0", token.origins});
        AddOrigins(out.back().origins, {token.text});
        continue;
      }
      // Calls to function-like macros are not expanded; the whole call becomes one unknown token.
      if (value.function_like) {
        if (!Unknown(in, i, called, out)) return false;
        continue;
      }
      std::vector<Token> body;
      if (!Tokenize(value.body, body)) return false;
      // Each body token carries the macro that produced it plus that macro's own origins, so
      // nested expansions trace back to every macro involved.
      for (Token& part : body) {
        AddOrigins(part.origins, token.origins);
        AddOrigins(part.origins, {token.text});
      }
      // The name stays hidden only while its own body is expanded, and is popped before the next
      // sibling token.
      hidden.push_back(token.text);
      const bool expanded = Expand(body, hidden, depth + 1, out);
      hidden.pop_back();
      if (!expanded) return false;
    }
    return true;
  }

 private:
  // The name at i, with its parenthesised arguments when called, becomes one token that
  // is not evaluated, standing for every name in it.
  static bool Unknown(const std::vector<Token>& in, std::size_t& i, bool called,
                      std::vector<Token>& out) {
    // When called, in[i+1] is "(", so open reaches 1 at once and the scan stops at the matching
    // ")". Unbalanced parentheses fail the expansion. i is left on the ")" for the caller's ++i.
    Token unknown{Kind::kUnknown, in[i].text, in[i].origins};
    AddOrigins(unknown.origins, {in[i].text});
    if (called) {
      int open = 0;
      std::size_t at = i + 1;
      for (; at < in.size(); ++at) {
        if (in[at].text == "(") ++open;
        if (in[at].text == ")" && --open == 0) break;
        AddOrigins(unknown.origins, in[at].origins);
        if (in[at].kind == Kind::kName) AddOrigins(unknown.origins, {in[at].text});
      }
      if (at >= in.size()) return false;
      i = at;
    }
    out.push_back(std::move(unknown));
    return true;
  }

  const std::function<MacroValue(std::string_view)>& lookup_;
};

// When known is false, bits carries no meaning; names still lists what the value rests on.
// Signed() reads the 64 bits as two's complement.
struct Value {
  bool known = true;
  bool is_unsigned = false;
  std::uint64_t bits = 0;
  std::vector<std::string> names;  // what it rests on
  bool Truth() const { return bits != 0; }
  std::int64_t Signed() const { return static_cast<std::int64_t>(bits); }
};

// Suffix letters u, U, l and L are stripped from the end in any order. Example: "0x1Fu" sets
// is_unsigned, takes base 16 and gives 31. "08" is octal with digit 8 ≥ base, so nullopt, as are
// "0x" and any literal that overflows 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text, bool& is_unsigned) {
  std::size_t end = text.size();
  is_unsigned = false;
  while (end > 0 && (text[end - 1] == 'u' || text[end - 1] == 'U' || text[end - 1] == 'l' ||
                     text[end - 1] == 'L')) {
    if (text[end - 1] == 'u' || text[end - 1] == 'U') is_unsigned = true;
    --end;
  }
  std::string_view digits = text.substr(0, end);
  unsigned base = 10;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;  // a floating literal, a digit separator
    }
    if (digit >= base) return std::nullopt;
    // value > (max − digit) / base holds exactly when value * base + digit would pass UINT64_MAX.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  // A decimal literal too wide for a signed one is unsigned, as the preprocessor takes it.
  if (base == 10 && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    is_unsigned = true;
  return value;
}

// Precedence climbing over the expanded tokens.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // Tokens left over after a full expression fail the parse.
  std::optional<Value> Whole() {
    std::optional<Value> value = Conditional();
    if (!value || at_ != tokens_.size()) return std::nullopt;
    return value;
  }

 private:
  const std::string* Peek() const { return at_ < tokens_.size() ? &tokens_[at_].text : nullptr; }
  // Only kPunct tokens match, so an unknown token whose text happens to be "(" is never taken for
  // one.
  bool Take(std::string_view punct) {
    if (at_ < tokens_.size() && tokens_[at_].kind == Kind::kPunct && tokens_[at_].text == punct) {
      ++at_;
      return true;
    }
    return false;
  }

  // known only when both are known; unsigned when either is, as with the usual arithmetic
  // conversions. bits is left at 0 for the caller to fill.
  static Value Join(const Value& a, const Value& b) {
    Value out;
    out.known = a.known && b.known;
    out.is_unsigned = a.is_unsigned || b.is_unsigned;
    out.names = a.names;
    AddOrigins(out.names, b.names);
    return out;
  }

  std::optional<Value> Conditional() {
    // Parentheses and ternary branches recurse through here, so the counter bounds the parser's
    // stack depth.
    if (++nesting_ > kDeepestNesting) return std::nullopt;
    std::optional<Value> value = Ternary();
    --nesting_;
    return value;
  }

  // Both branches go through Conditional, so "a ? b : c ? d : e" groups to the right.
  std::optional<Value> Ternary() {
    std::optional<Value> test = Binary(0);
    if (!test || !Take("?")) return test;
    std::optional<Value> yes = Conditional();
    if (!yes || !Take(":")) return std::nullopt;
    std::optional<Value> no = Conditional();
    if (!no) return std::nullopt;
    // A known test rests only on itself and the branch it picks; an unknown test rests on both
    // branches. bits are chosen even for an unknown test, but the result is then unknown, so they
    // carry no meaning.
    Value out = Join(*test, test->known ? (test->Truth() ? *yes : *no) : Join(*yes, *no));
    out.known = test->known && (test->Truth() ? yes->known : no->known);
    out.is_unsigned = yes->is_unsigned || no->is_unsigned;
    out.bits = test->Truth() ? yes->bits : no->bits;
    return out;
  }

  // A higher level binds tighter. Level 0 means the token is not a binary operator, as with ")",
  // ":" or "?", and ends the operator loop in Binary.
  static int Precedence(std::string_view op) {
    static constexpr std::pair<std::string_view, int> kOps[] = {
        {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6}, {"!=", 6},
        {"<", 7},  {">", 7},  {"<=", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9},
        {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
    for (const auto& [name, level] : kOps)
      if (name == op) return level;
    return 0;
  }

  std::optional<Value> Binary(int least) {
    std::optional<Value> left = Unary();
    while (left && at_ < tokens_.size() && tokens_[at_].kind == Kind::kPunct) {
      const std::string op = tokens_[at_].text;
      const int level = Precedence(op);
      // Stopping at an equal level makes operators group to the left. Example: in "1 - 2 - 3",
      // Binary(9) reads 2 and stops at the second "-", so left becomes -1 and then -4.
      if (level == 0 || level <= least) break;
      ++at_;
      std::optional<Value> right = Binary(level);
      if (!right) return std::nullopt;
      left = Apply(op, *left, *right);
    }
    return left;
  }

  // Example: in "defined(X) || F(1)" with X defined and F a function-like macro, the known 1 on
  // the left settles the result, which is known and rests on X alone. When both sides are known
  // and neither settles, the result is the other truth: 0 for || and 1 for &&. An unknown side
  // otherwise makes the result unknown.
  static Value Apply(const std::string& op, const Value& a, const Value& b) {
    if (op == "||" || op == "&&") {
      const bool decides = op == "||";  // the truth that settles it alone
      // A side known to settle it is all the outcome rests on.
      for (const Value* side : {&a, &b}) {
        if (side->known && side->Truth() == decides) {
          Value out;
          out.names = side->names;
          out.bits = decides ? 1 : 0;
          return out;
        }
      }
      Value out = Join(a, b);
      out.is_unsigned = false;
      out.bits = decides ? 0 : 1;
      return out;
    }
    Value out = Join(a, b);
    // An unknown operand leaves the result unknown, with both sides' names merged.
    if (!out.known) return out;
    const bool u = out.is_unsigned;
    const std::uint64_t x = a.bits;
    const std::uint64_t y = b.bits;
    // Relational results are signed, but the comparison is unsigned when either side is. So -1 <
    // 0u is false, since -1 reads as UINT64_MAX.
    const auto compare = [&](auto less) {
      out.is_unsigned = false;
      return u ? less(x, y) : less(a.Signed(), b.Signed());
    };
    if (op == "|") {
      out.bits = x | y;
    } else if (op == "^") {
      out.bits = x ^ y;
    } else if (op == "&") {
      out.bits = x & y;
    } else if (op == "==") {
      out.bits = x == y;
      out.is_unsigned = false;
    } else if (op == "!=") {
      out.bits = x != y;
      out.is_unsigned = false;
    } else if (op == "<") {
      out.bits = compare([](auto p, auto q) { return p < q; });
    } else if (op == ">") {
      out.bits = compare([](auto p, auto q) { return p > q; });
    } else if (op == "<=") {
      out.bits = compare([](auto p, auto q) { return p <= q; });
    } else if (op == ">=") {
      out.bits = compare([](auto p, auto q) { return p >= q; });
    } else if (op == "<<" || op == ">>") {
      // A shift count that is negative or 64 or more would be undefined in C++, so it makes the
      // value unknown. The result keeps the left operand's signedness, and a signed ">>" shifts
      // its sign bit in.
      if (b.Signed() < 0 || b.Signed() >= 64) {
        out.known = false;
        return out;
      }
      out.is_unsigned = a.is_unsigned;
      out.bits = op == "<<" ? x << y
                 : a.is_unsigned ? x >> y
                                 : static_cast<std::uint64_t>(a.Signed() >> y);
    } else if (op == "+") {
      // +, - and * wrap modulo 2^64 on the raw bits, whatever the signedness.
      out.bits = x + y;
    } else if (op == "-") {
      out.bits = x - y;
    } else if (op == "*") {
      out.bits = x * y;
    } else if (op == "/" || op == "%") {
      // Division by zero, and INT64_MIN / -1, which overflows, give an unknown rather than a
      // value.
      if (y == 0 || (!u && a.Signed() == std::numeric_limits<std::int64_t>::min() && b.Signed() == -1)) {
        out.known = false;
        return out;
      }
      out.bits = u ? (op == "/" ? x / y : x % y)
                   : static_cast<std::uint64_t>(op == "/" ? a.Signed() / b.Signed()
                                                          : a.Signed() % b.Signed());
    }
    return out;
  }

  // Prefix operators recurse under the same nesting bound. "!" yields a signed 0 or 1, "-" negates
  // modulo 2^64, and "+" leaves the value as it is.
  std::optional<Value> Unary() {
    if (at_ >= tokens_.size()) return std::nullopt;
    for (const std::string_view op : {"!", "~", "-", "+"}) {
      if (Take(op)) {
        if (++nesting_ > kDeepestNesting) return std::nullopt;
        std::optional<Value> value = Unary();
        --nesting_;
        if (!value) return std::nullopt;
        if (op == "!") {
          value->bits = !value->Truth();
          value->is_unsigned = false;
        } else if (op == "~") {
          value->bits = ~value->bits;
        } else if (op == "-") {
          value->bits = 0 - value->bits;
        }
        return value;
      }
    }
    if (Take("(")) {
      std::optional<Value> value = Conditional();
      if (!value || !Take(")")) return std::nullopt;
      return value;
    }
    // Every name has been turned into a number or an unknown by the Expander, so only a number or
    // an unknown token can follow here. A leftover punctuator fails the parse.
    const Token& token = tokens_[at_++];
    Value value;
    value.names = token.origins;
    if (token.kind == Kind::kUnknown) {
      value.known = false;
      return value;
    }
    if (token.kind != Kind::kNumber) return std::nullopt;
    const std::optional<std::uint64_t> number = ParseNumber(token.text, value.is_unsigned);
    // A number ParseNumber rejects, such as a float, a digit separator or a bad octal digit,
    // becomes an unknown value rather than a failure.
    if (!number) {
      value.known = false;
      return value;
    }
    value.bits = *number;
    return value;
  }

  const std::vector<Token>& tokens_;
  std::size_t at_ = 0;
  int nesting_ = 0;
};

}  // namespace

// deciding is appended to, never cleared, and only when the expression parses. An unknown result
// reads as not true.
ConditionValue EvaluateCondition(std::string_view expr,
                                 const std::function<MacroValue(std::string_view)>& lookup,
                                 std::vector<std::string>& deciding) {
  std::vector<Token> tokens;
  std::vector<Token> expanded;
  std::vector<std::string> hidden;
  Expander expander(lookup);
  if (!Tokenize(expr, tokens) || tokens.empty() || !expander.Expand(tokens, hidden, 0, expanded))
    return {};
  std::optional<Value> value = Parser(expanded).Whole();
  if (!value) return {};
  AddOrigins(deciding, value->names);
  return {value->known, value->known && value->Truth()};
}

}  // namespace qel::preprocess
