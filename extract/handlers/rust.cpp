/*
 * Turns Rust items into symbols and edges: functions with Calls, Returns and TypedAs edges, traits
 * with Inherits edges to their supertraits, other items declared by name, and use declarations as
 * include records. Impl blocks declare nothing themselves: they intern the implementing type's
 * bare name, add an Inherits edge to the trait, and push the block's items with that id as parent.
 * Traits push their items under the trait id, and inline modules push theirs under parent 0. Call
 * and type-name searches stop after fixed node counts.
 */
#include "extract/handlers/rust.h"

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

using emit::FieldText;

// Dropped from the end of a function signature: whitespace and the body's opening brace.
constexpr std::string_view kRustTrim = " \t\n\r{";
constexpr uint32_t kCallSearchNodes = 10'000;
constexpr uint32_t kTypeSearchNodes = 256;
// Children read from a parameter list, from a trait's children and from its bounds.
constexpr uint32_t kListChildren = 64;

std::string_view CalleeName(TSNode call, std::string_view source) {
  const TSNode callee = Field(call, "function");
  if (Is(callee, "identifier")) return NodeText(callee, source.data(), source.size());
  if (Is(callee, "field_expression")) return FieldText(callee, "field", source);  // a.m()
  if (Is(callee, "scoped_identifier")) return FieldText(callee, "name", source);  // T::f()
  // Other callee shapes, such as a turbofish `f::<T>()` or `(g)()`, give an empty name.
  return {};
}

// The bare name an impl block gives its type or its trait; empty for references,
// tuples, trait objects and every other shape, which name no single type.
std::string_view ImplName(TSNode type, std::string_view source) {
  if (Is(type, "type_identifier")) return NodeText(type, source.data(), source.size());
  // `impl<T> Tr for Vec<T>` names Vec, the generic's base.
  if (Is(type, "generic_type")) return FieldText(type, "type", source);
  // `impl fmt::Display for X` gives Display for the trait.
  if (Is(type, "scoped_type_identifier")) return FieldText(type, "name", source);
  return {};
}

}  // namespace

std::vector<std::string_view> CollectRustCalls(TSNode body, std::string_view source) {
  return emit::CollectCalls(body, kCallSearchNodes, "call_expression",
                            [source](TSNode call) { return CalleeName(call, source); });
}

std::string_view FirstRustTypeName(TSNode node, std::string_view source) {
  // Starts empty, so a search that meets no type_identifier returns an empty view.
  std::string_view name;
  // The 256th node may still match; a 256th miss ends the search.
  emit::Scan(node, kTypeSearchNodes, emit::ScanChildren::kAll, [&](TSNode n) {
    // Primitive types such as u32 are not type_identifier nodes and are passed over: `(u32, Foo)`
    // gives Foo.
    if (!Is(n, "type_identifier")) return emit::ScanStep::kDescend;
    name = NodeText(n, source.data(), source.size());
    return emit::ScanStep::kStop;
  });
  return name;
}

void HandleRustFunction(TSNode node, const char* source, uint64_t source_length,
                        StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  if (name.empty()) return;
  const TSNode body = Field(node, "body");
  const StringId signature = e.Signature(node, body, kRustTrim);
  const StringId n = e.Declare(name, SymbolKind::Function, node, signature, parent_id);
  e.Edges(n, CollectRustCalls(body, e.source), RelationKind::Calls);
  // The return type reduces to its first name: `-> Option<Node>` records Returns Option, not Node.
  e.Edge(n, FirstRustTypeName(Field(node, "return_type"), e.source), RelationKind::Returns);
  emit::ForEachChild(Field(node, "parameters"), kListChildren, [&](TSNode param, uint32_t) {
    // Self parameters, variadics and punctuation are skipped; only `name: Type` parameters give
    // edges.
    if (!ts_node_is_named(param) || !Is(param, "parameter")) return;
    const TSNode type = Field(param, "type");
    if (ts_node_is_null(type)) return;
    // `a: &mut Buf` gives TypedAs Buf, since the search descends through the reference.
    e.Edge(n, FirstRustTypeName(type, e.source), RelationKind::TypedAs);
  });
}

void HandleRustStruct(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Struct);
}

void HandleRustEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Enum);
}

void HandleRustTypeAlias(TSNode node, const char* source, uint64_t source_length,
                         StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                         std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Alias);
}

void HandleRustConst(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>&) {
  // Associated constants in an impl or trait body get that type's id as parent_id.
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Variable);
}

// Statics and macros belong to no type: parent 0 whatever encloses them.
void HandleRustStatic(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Variable);
}

void HandleRustMacro(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Macro);
}

void HandleRustTrait(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n =
      e.Declare(e.FieldText(node, "name"), SymbolKind::Interface, node, 0, parent_id);
  // A 0 id leaves the bounds and body unread.
  if (n == 0) return;
  // `trait A: B + Clone + Iterator<Item = u8>` gives edges to B and Clone; generic bounds and
  // lifetimes are skipped.
  const TSNode bounds = emit::FindNamedChild(
      node, kListChildren, [](TSNode child) { return Is(child, "trait_bounds"); });
  emit::ForEachNamedChild(bounds, kListChildren, [&](TSNode bound, uint32_t) {
    if (Is(bound, "type_identifier")) e.Edge(n, e.Text(bound), RelationKind::Inherits);
  });
  // Trait items, default methods included, get the trait id as parent.
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleRustImpl(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view type = ImplName(Field(node, "type"), e.source);
  // Impls for references, tuples or trait objects name no single type and are dropped whole, items
  // included.
  if (type.empty()) return;
  // The id is the pooled name text, not a declared symbol's id; the impl itself records no symbol.
  const StringId t = pool.Intern(type);
  // `impl Display for Point` records Point Inherits Display; an inherent `impl Point` has no trait
  // to name.
  e.Edge(t, ImplName(Field(node, "trait"), e.source), RelationKind::Inherits);
  // Items inside become members of t, and the walker's parent_id goes unused.
  emit::PushChildren(Field(node, "body"), t, stack);
}

// Items of an inline module are stored like file-level items, without a parent.
void HandleRustMod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  // A 0 id ends the handler before the body is pushed.
  if (e.Declare(e.FieldText(node, "name"), SymbolKind::Namespace, node, 0, 0) == 0) return;
  emit::PushChildren(Field(node, "body"), 0, stack);
}

void HandleRustUse(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // The argument is the first named child other than a `pub` modifier, and the search has no child
  // cap.
  const TSNode argument = emit::FindNamedChild(
      node, UINT32_MAX, [](TSNode child) { return !Is(child, "visibility_modifier"); });
  // The whole argument is one include: `pub use crate::a::{b, c};` includes crate::a::{b, c}
  // without splitting it.
  e.Include(e.Text(argument), node);
}

void RegisterRustHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterHandler(set, language, "function_item", HandleRustFunction);
  RegisterHandler(set, language, "struct_item", HandleRustStruct);
  RegisterHandler(set, language, "enum_item", HandleRustEnum);
  RegisterHandler(set, language, "trait_item", HandleRustTrait);
  RegisterHandler(set, language, "impl_item", HandleRustImpl);
  RegisterHandler(set, language, "mod_item", HandleRustMod);
  RegisterHandler(set, language, "use_declaration", HandleRustUse);
  RegisterHandler(set, language, "type_item", HandleRustTypeAlias);
  RegisterHandler(set, language, "const_item", HandleRustConst);
  RegisterHandler(set, language, "static_item", HandleRustStatic);
  RegisterHandler(set, language, "macro_definition", HandleRustMacro);
}

}  // namespace qel::handlers
