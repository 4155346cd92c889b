// The languages a bake knows: each one's key and grammar, the extensions that name it,
// and the registration that fills its handler table. Detection, the schedule and the
// workers all read this one table, so a language is added here alone.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "extract/baker.h"
#include "extract/handlers/registry.h"

namespace qel {

// Positions in a bake's handler tables.
enum Language : size_t { kCpp, kC, kPython, kJava, kJavaScript, kTypeScript, kTsx, kRust, kGo,
                         kCSharp };

inline constexpr size_t kLanguageCount = 10;
inline constexpr int kNoLanguage = -1;

struct LanguageInfo {
  const char* key;
  const TSLanguage* (*grammar)();
};

// Indexed by Language.
inline constexpr LanguageInfo kLanguages[kLanguageCount] = {
    {"cpp", tree_sitter_cpp},       {"c", tree_sitter_c},
    {"python", tree_sitter_python}, {"java", tree_sitter_java},
    {"javascript", tree_sitter_javascript}, {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},       {"rust", tree_sitter_rust},
    {"go", tree_sitter_go},         {"csharp", tree_sitter_c_sharp},
};

// The Language of path's extension, in any case, or kNoLanguage.
int LanguageOf(std::string_view path);

// Fills every language's table with its handlers.
void RegisterLanguages(std::array<HandlerSet, kLanguageCount>& handler_sets);

}  // namespace qel
