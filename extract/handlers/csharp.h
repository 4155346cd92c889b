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

void HandleCSharpClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack);
void HandleCSharpStruct(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>& stack);
void HandleCSharpInterface(TSNode node, const char* source, uint64_t source_length,
                           StringId file_id, StringId parent_id, StringPool& pool,
                           BakeResult& out, std::vector<StackEntry>& stack);
void HandleCSharpEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>& stack);
void HandleCSharpMethod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>& stack);
void HandleCSharpProperty(TSNode node, const char* source, uint64_t source_length,
                          StringId file_id, StringId parent_id, StringPool& pool,
                          BakeResult& out, std::vector<StackEntry>& stack);
void HandleCSharpNamespace(TSNode node, const char* source, uint64_t source_length,
                           StringId file_id, StringId parent_id, StringPool& pool,
                           BakeResult& out, std::vector<StackEntry>& stack);
void HandleCSharpUsing(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack);
void HandleCSharpField(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack);

}  // namespace qel::handlers
