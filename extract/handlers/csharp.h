// C# handlers: namespaces, types with their base lists, members and using directives.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "extract/baker.h"
#include "extract/emit.h"

namespace qel::handlers {

void RegisterCSharpHandlers(HandlerSet& set, TSLanguage* language);

// Interned text from decl's start up to body's start, trailing blanks and "{" trimmed;
// 0 when there is no body, it does not start after decl, or nothing is left.
StringId SignatureBeforeBody(TSNode decl, TSNode body, const char* source, uint64_t source_length,
                             StringPool& pool);

// One Inherits edge from name_id per named entry of the first "base_list" child of
// decl that CSharpTypeName can name (64 children of the list at most).
void EmitBaseListEdges(TSNode decl, const char* source, uint64_t source_length, StringId name_id,
                       StringId file_id, StringPool& pool, BakeResult& out);

inline void PushChildrenWithParent(TSNode node, StringId parent_id,
                                   std::vector<StackEntry>& stack) {
  emit::PushChildren(node, parent_id, stack);
}

// The name a type node is known by: simple, predefined and dotted names as written,
// a generic name without its type arguments; empty for every other type.
std::string_view CSharpTypeName(TSNode type, const char* source, uint64_t source_length);

NodeHandlerFunction HandleCSharpClass;      // "class_declaration", "record_declaration"
NodeHandlerFunction HandleCSharpStruct;     // "struct_declaration"
NodeHandlerFunction HandleCSharpInterface;  // "interface_declaration"
NodeHandlerFunction HandleCSharpEnum;       // "enum_declaration"
NodeHandlerFunction HandleCSharpMethod;     // "method_declaration", "constructor_declaration"
NodeHandlerFunction HandleCSharpProperty;   // "property_declaration"
NodeHandlerFunction HandleCSharpNamespace;  // "namespace_declaration" and its file-scoped form
NodeHandlerFunction HandleCSharpUsing;      // "using_directive"
NodeHandlerFunction HandleCSharpField;      // "field_declaration", "event_field_declaration"

}  // namespace qel::handlers
