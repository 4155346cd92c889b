// Handlers of JavaScript, TypeScript and TSX trees: one core set for all three
// grammars, plus interfaces, enumerations and type aliases for the two typed ones.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "extract/baker.h"

namespace qel::handlers {

// Nodes one call collection examines, the starting node included.
inline constexpr uint32_t kJsCallScanNodes = 10'000;

// Appends the called names under node in source pre-order, one per call site.
void CollectJsCalls(TSNode node, const char* source, uint64_t source_length,
                    std::vector<std::string_view>& calls);

NodeHandlerFunction HandleJsFunction;   // "function_declaration"
NodeHandlerFunction HandleJsClass;      // "class_declaration"
NodeHandlerFunction HandleJsMethod;     // "method_definition"
NodeHandlerFunction HandleJsVariable;   // "variable_declaration", "lexical_declaration"
NodeHandlerFunction HandleJsImport;     // "import_statement"
NodeHandlerFunction HandleJsExport;     // "export_statement"
NodeHandlerFunction HandleTsInterface;  // "interface_declaration"
NodeHandlerFunction HandleTsEnum;       // "enum_declaration"
NodeHandlerFunction HandleTsTypeAlias;  // "type_alias_declaration"

}  // namespace qel::handlers
