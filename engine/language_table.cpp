/*
 * Maps a path's extension to a Language slot and fills each slot's handler table through its
 * registration function. LanguageOf lowercases an extension of up to four characters into a small
 * buffer and scans a fixed list for it. RegisterLanguages walks kRegistrations, takes each slot's
 * grammar from kLanguages, and gives both to that slot's fill function.
 */
#include "engine/language_table.h"

#include <cctype>

namespace qel {
namespace {

using RegisterFn = void (*)(HandlerSet&, TSLanguage*);

// The slot indexes both kLanguages and the handler table array, so fill order and enum order can
// differ.
struct Registration {
  Language slot;
  RegisterFn fill;
};

// The order in which the tables are filled.
constexpr Registration kRegistrations[kLanguageCount] = {
    {Language::kC, handlers::RegisterCommonHandlers},
    {Language::kCpp, handlers::RegisterCppHandlers},
    {Language::kPython, handlers::RegisterPythonHandlers},
    {Language::kJava, handlers::RegisterJavaHandlers},
    {Language::kJavaScript, handlers::RegisterJsHandlers},
    {Language::kTypeScript, handlers::RegisterTsHandlers},
    {Language::kTsx, handlers::RegisterTsxHandlers},
    {Language::kRust, handlers::RegisterRustHandlers},
    {Language::kGo, handlers::RegisterGoHandlers},
    {Language::kCSharp, handlers::RegisterCSharpHandlers},
};

struct Extension {
  std::string_view text;
  Language language;
};

// Entries are lowercase and without the dot; "h" maps to C++, not C.
constexpr Extension kExtensions[] = {
    {"c", Language::kC},           {"cpp", Language::kCpp},       {"cxx", Language::kCpp},
    {"cc", Language::kCpp},        {"h", Language::kCpp},         {"hpp", Language::kCpp},
    {"hxx", Language::kCpp},       {"py", Language::kPython},     {"java", Language::kJava},
    {"js", Language::kJavaScript}, {"mjs", Language::kJavaScript}, {"cjs", Language::kJavaScript},
    {"jsx", Language::kJavaScript}, {"ts", Language::kTypeScript}, {"mts", Language::kTypeScript},
    {"tsx", Language::kTsx},       {"rs", Language::kRust},       {"go", Language::kGo},
    {"cs", Language::kCSharp},
};
// This bounds the lookup buffer; an extension longer than this is rejected before the scan.
constexpr size_t kLongestExtension = 4;

}  // namespace

int LanguageOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  // rfind takes the last dot, so "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos) return kNoLanguage;
  const std::string_view extension = path.substr(dot + 1);
  // "file." gives an empty extension and "a.json" gives a five-letter one; both return
  // kNoLanguage.
  if (extension.empty() || extension.size() > kLongestExtension) return kNoLanguage;
  char lowered[kLongestExtension];
  for (size_t i = 0; i < extension.size(); ++i) {
    // The cast to unsigned char keeps tolower's argument in range for bytes above 0x7F, so "CPP"
    // becomes "cpp".
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension[i])));
  }
  const std::string_view key(lowered, extension.size());
  for (const Extension& entry : kExtensions) {
    if (entry.text == key) return entry.language;
  }
  return kNoLanguage;
}

void RegisterLanguages(std::array<HandlerSet, kLanguageCount>& handler_sets) {
  for (const Registration& registration : kRegistrations) {
    const TSLanguage* grammar = kLanguages[registration.slot].grammar();
    // The fill functions take a non-const TSLanguage pointer, so the grammar's const is cast away.
    registration.fill(handler_sets[registration.slot], const_cast<TSLanguage*>(grammar));
  }
}

}  // namespace qel
