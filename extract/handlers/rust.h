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

void HandleRustFunction(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>& stack);
void HandleRustStruct(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>& stack);
void HandleRustEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>& stack);
void HandleRustTrait(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>& stack);
void HandleRustImpl(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>& stack);
void HandleRustMod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId parent_id, StringPool& pool, BakeResult& out,
                   std::vector<StackEntry>& stack);
void HandleRustUse(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId parent_id, StringPool& pool, BakeResult& out,
                   std::vector<StackEntry>& stack);
void HandleRustTypeAlias(TSNode node, const char* source, uint64_t source_length,
                         StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                         std::vector<StackEntry>& stack);
void HandleRustConst(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>& stack);
void HandleRustStatic(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>& stack);
void HandleRustMacro(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>& stack);

}  // namespace qel::handlers
