// Go handlers: file-level functions, methods, types, imports, constants and
// variables. No Go handler pushes children, so nothing inside a declaration is
// walked beyond what its handler reads itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "extract/baker.h"

namespace qel::handlers {

void RegisterGoHandlers(HandlerSet& set, TSLanguage* language);

// Appends the callee names of the calls under node in source order, duplicates
// kept; the scan takes 10,000 nodes at most.
void CollectGoCalls(TSNode node, const char* source, uint64_t source_length,
                    std::vector<std::string_view>& calls);

// Include emission for one "import_spec": its path less one pair of double quotes.
void EmitGoImportSpec(TSNode item, const char* source, uint64_t source_length, StringId file_id,
                      StringPool& pool, BakeResult& out);

NodeHandlerFunction HandleGoFunction;  // "function_declaration"
NodeHandlerFunction HandleGoMethod;    // "method_declaration"
NodeHandlerFunction HandleGoType;      // "type_declaration"
NodeHandlerFunction HandleGoImport;    // "import_declaration"
NodeHandlerFunction HandleGoConst;     // "const_declaration"
NodeHandlerFunction HandleGoVar;       // "var_declaration"

}  // namespace qel::handlers
