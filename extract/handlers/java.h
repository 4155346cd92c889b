// Java handlers: classes, records, interfaces, enums, annotation types, methods,
// fields and imports, with the calls and type names found under them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "extract/baker.h"

namespace qel::handlers {

void RegisterJavaHandlers(HandlerSet& set, TSLanguage* language);

// Appends the texts of the type identifiers under type in source order, duplicates
// kept; a generic type gives its bare name, never its type arguments. The search
// takes 10,000 nodes at most.
void CollectJavaTypeNames(TSNode type, const char* source, uint64_t source_length,
                          std::vector<std::string_view>& names);

NodeHandlerFunction HandleJavaClass;           // "class_declaration", "record_declaration"
NodeHandlerFunction HandleJavaInterface;       // "interface_declaration"
NodeHandlerFunction HandleJavaEnum;            // "enum_declaration"
NodeHandlerFunction HandleJavaMethod;          // "method_declaration", "constructor_declaration"
NodeHandlerFunction HandleJavaField;           // "field_declaration"
NodeHandlerFunction HandleJavaImport;          // "import_declaration"
NodeHandlerFunction HandleJavaAnnotationType;  // "annotation_type_declaration"

}  // namespace qel::handlers
