// Rust handlers: items, impl blocks and traits, with their calls and type names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "extract/baker.h"

namespace qel::handlers {

void RegisterRustHandlers(HandlerSet& set, TSLanguage* language);

// Callee names of the call expressions in body, in source order, duplicates kept;
// the search looks at 10,000 nodes at most.
std::vector<std::string_view> CollectRustCalls(TSNode body, std::string_view source);

// Text of the first "type_identifier" at or below node in source order; empty when
// none is met within 256 other nodes.
std::string_view FirstRustTypeName(TSNode node, std::string_view source);

NodeHandlerFunction HandleRustFunction;   // "function_item"
NodeHandlerFunction HandleRustStruct;     // "struct_item"
NodeHandlerFunction HandleRustEnum;       // "enum_item"
NodeHandlerFunction HandleRustTrait;      // "trait_item"
NodeHandlerFunction HandleRustImpl;       // "impl_item"
NodeHandlerFunction HandleRustMod;        // "mod_item"
NodeHandlerFunction HandleRustUse;        // "use_declaration"
NodeHandlerFunction HandleRustTypeAlias;  // "type_item"
NodeHandlerFunction HandleRustConst;      // "const_item"
NodeHandlerFunction HandleRustStatic;     // "static_item"
NodeHandlerFunction HandleRustMacro;      // "macro_definition"

}  // namespace qel::handlers
