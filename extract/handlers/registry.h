// Registration functions: each fills one HandlerSet for its grammar.
#pragma once

#include <tree_sitter/api.h>

#include "extract/baker.h"

namespace qel::handlers {

void RegisterCommonHandlers(HandlerSet& set, TSLanguage* language);  // C, and the base of C++
void RegisterCppHandlers(HandlerSet& set, TSLanguage* language);
void RegisterPythonHandlers(HandlerSet& set, TSLanguage* language);
void RegisterJavaHandlers(HandlerSet& set, TSLanguage* language);
void RegisterJsCoreHandlers(HandlerSet& set, TSLanguage* language);
void RegisterJsHandlers(HandlerSet& set, TSLanguage* language);
void RegisterTsHandlers(HandlerSet& set, TSLanguage* language);
void RegisterTsxHandlers(HandlerSet& set, TSLanguage* language);
void RegisterRustHandlers(HandlerSet& set, TSLanguage* language);
void RegisterGoHandlers(HandlerSet& set, TSLanguage* language);
void RegisterCSharpHandlers(HandlerSet& set, TSLanguage* language);

}  // namespace qel::handlers

// Grammar entry points of the statically linked grammars.
extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}
