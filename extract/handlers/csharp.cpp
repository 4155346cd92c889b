/*
 * Turns C# syntax-tree nodes into symbols and edges. The registration function at the end maps
 * each declaration kind to a handler. Each handler builds an Emitter over the source and declares
 * at most one symbol for its node, except fields and using directives. It then adds edges from
 * that symbol (Inherits, Calls, Returns, TypedAs) and may push child nodes onto the shared stack
 * so the baker visits them later with a chosen parent id. Types push their body with their own id
 * as parent, and namespaces push theirs with parent 0.
 */
#include "extract/handlers/csharp.h"

#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

// Characters stripped from the end of a signature, so "class A : B {" is stored as "class A : B".
constexpr std::string_view kCSharpTrim = " \t\n\r{";
// Upper bound on nodes the call search visits in one method body.
constexpr uint32_t kCallSearchNodes = 10'000;
// Cap on children read from a base list or a parameter list.
constexpr uint32_t kListChildren = 64;

// A plain call names its identifier; a member call names only the member, type
// arguments included; conditional access and other callees name nothing.
std::string_view CalleeName(TSNode call, std::string_view source) {
  // The callee is taken as the call's first child, named or not, rather than through a field.
  const TSNode callee = ts_node_child(call, 0);
  if (Is(callee, "identifier")) return NodeText(callee, source.data(), source.size());
  if (Is(callee, "member_access_expression")) return emit::FieldText(callee, "name", source);
  return {};
}

// Two nodes count as the same when they cover the same bytes, which lets the file-scoped namespace
// code skip its own name node among its children.
bool SameRange(TSNode a, TSNode b) {
  return ts_node_start_byte(a) == ts_node_start_byte(b) &&
         ts_node_end_byte(a) == ts_node_end_byte(b);
}

// Shared path for classes, records, structs and interfaces; only the symbol kind differs between
// them.
void DeclareType(TSNode node, const char* source, uint64_t length, StringId file_id,
                 StringId parent_id, StringPool& pool, BakeResult& out,
                 std::vector<StackEntry>& stack, SymbolKind kind) {
  Emitter e(source, length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  // A declaration without a name emits nothing: no symbol, no base edges, and its body is not
  // pushed.
  if (name.empty()) return;
  const TSNode body = Field(node, "body");
  const StringId signature = SignatureBeforeBody(node, body, source, length, pool);
  const StringId n = e.Declare(name, kind, node, signature, parent_id);
  // Base edges need the new symbol's id, so they come after Declare; for "class Foo : Bar,
  // IBaz<T>" this gives Inherits edges to "Bar" and "IBaz".
  EmitBaseListEdges(node, source, length, n, file_id, pool, out);
  // Members of the body are visited later with this type's id as their parent.
  PushChildrenWithParent(body, n, stack);
}

}  // namespace

StringId SignatureBeforeBody(TSNode decl, TSNode body, const char* source, uint64_t source_length,
                             StringPool& pool) {
  return pool.Intern(
      emit::SignatureText(decl, body, std::string_view(source, source_length), kCSharpTrim));
}

void EmitBaseListEdges(TSNode decl, const char* source, uint64_t source_length, StringId name_id,
                       StringId file_id, StringPool& pool, BakeResult& out) {
  Emitter e(source, source_length, file_id, pool, out);
  // Only the first "base_list" child is read.
  const TSNode bases = emit::FindNamedChild(
      decl, kAllChildren, [](TSNode child) { return Is(child, "base_list"); });
  emit::ForEachChild(bases, kListChildren, [&](TSNode base, uint32_t) {
    // Skips the unnamed ":" and "," tokens between the base types.
    if (!ts_node_is_named(base)) return;
    e.Edge(name_id, CSharpTypeName(base, source, source_length), RelationKind::Inherits);
  });
}

// For example "int" and "System.String" come back as written, and "List<int>" comes back as
// "List"; an array or nullable type comes back empty.
std::string_view CSharpTypeName(TSNode type, const char* source, uint64_t source_length) {
  if (Is(type, "identifier") || Is(type, "predefined_type") || Is(type, "qualified_name")) {
    return NodeText(type, source, source_length);
  }
  // The grammar gives "generic_name" no fields: its leading identifier is the bare name.
  if (Is(type, "generic_name")) {
    // Only one child of the generic name is examined for the identifier.
    const TSNode id = emit::FindNamedChild(type, 1, [](TSNode c) { return Is(c, "identifier"); });
    return NodeText(id, source, source_length);
  }
  return {};
}

void HandleCSharpClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack) {
  // Records are registered to this handler as well, so they are stored as classes.
  DeclareType(node, source, source_length, file_id, parent_id, pool, out, stack,
              SymbolKind::Class);
}

void HandleCSharpStruct(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>& stack) {
  DeclareType(node, source, source_length, file_id, parent_id, pool, out, stack,
              SymbolKind::Struct);
}

void HandleCSharpInterface(TSNode node, const char* source, uint64_t source_length,
                           StringId file_id, StringId parent_id, StringPool& pool,
                           BakeResult& out, std::vector<StackEntry>& stack) {
  DeclareType(node, source, source_length, file_id, parent_id, pool, out, stack,
              SymbolKind::Interface);
}

// Enums and properties: the symbol alone; members, accessors and values stay unread.
void HandleCSharpEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Enum);
}

void HandleCSharpProperty(TSNode node, const char* source, uint64_t source_length,
                          StringId file_id, StringId parent_id, StringPool& pool,
                          BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out,
                SymbolKind::Variable);
}

// Methods and constructors; their bodies are read only by the bounded call search.
void HandleCSharpMethod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  // A nameless method or constructor emits nothing.
  if (name.empty()) return;
  const TSNode body = Field(node, "body");
  const StringId signature = SignatureBeforeBody(node, body, source, source_length, pool);
  const StringId n = e.Declare(name, SymbolKind::Function, node, signature, parent_id);
  // The lambda captures the source view by value, so callee text is cut from the same buffer the
  // Emitter reads.
  const std::string_view text = e.source;
  // Callee names found in the body become Calls edges from the method; the search stops after
  // kCallSearchNodes nodes.
  e.Edges(n,
          emit::CollectCalls(body, kCallSearchNodes, "invocation_expression",
                             [text](TSNode call) { return CalleeName(call, text); }),
          RelationKind::Calls);
  // Constructors share this handler but have no return type, so only method declarations get a
  // Returns edge.
  if (Is(node, "method_declaration")) {
    const TSNode returns = Field(node, "returns");
    e.Edge(n, CSharpTypeName(returns, source, source_length), RelationKind::Returns);
  }
  emit::ForEachChild(Field(node, "parameters"), kListChildren, [&](TSNode param, uint32_t) {
    // Only named "parameter" nodes count, which skips the parentheses and commas of the list.
    if (!ts_node_is_named(param) || !Is(param, "parameter")) return;
    const TSNode type = Field(param, "type");
    e.Edge(n, CSharpTypeName(type, source, source_length), RelationKind::TypedAs);
  });
}

// Declarations inside a namespace keep parent 0: a namespace is not a type.
void HandleCSharpNamespace(TSNode node, const char* source, uint64_t source_length,
                           StringId file_id, StringId, StringPool& pool, BakeResult& out,
                           std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const TSNode name = Field(node, "name");
  // The namespace symbol has no signature and no parent; when Declare gives 0 nothing below the
  // namespace is pushed.
  if (e.Declare(e.Text(name), SymbolKind::Namespace, node, 0, 0) == 0) return;
  if (Is(node, "namespace_declaration")) {
    // A block namespace hands its body's declarations to the baker with parent 0.
    PushChildrenWithParent(Field(node, "body"), 0, stack);
    return;
  }
  // File-scoped: the declarations that follow are siblings the baker reaches anyway.
  emit::ForEachChildReverse(node, kAllChildren, [&](TSNode child, uint32_t) {
    if (ts_node_is_named(child) && !SameRange(child, name)) emit::PushNode(child, 0, stack);
  });
}

void HandleCSharpUsing(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // The import is the first identifier or qualified name with text; for "using System.Text;" that
  // is "System.Text".
  const TSNode target = emit::FindNamedChild(node, kAllChildren, [&](TSNode child) {
    return (Is(child, "identifier") || Is(child, "qualified_name")) && !e.Text(child).empty();
  });
  e.Include(e.Text(target), node);
}

// Fields and event fields: one Variable per declarator, all with the lines of the
// whole declaration.
void HandleCSharpField(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // The declarators sit inside a "variable_declaration" child, not directly under the field node.
  const TSNode declaration = emit::FindNamedChild(
      node, kAllChildren, [](TSNode child) { return Is(child, "variable_declaration"); });
  emit::ForEachNamedChild(declaration, kAllChildren, [&](TSNode declarator, uint32_t) {
    if (!Is(declarator, "variable_declarator")) return;
    // Each declarator gets the whole field node and no signature, so "int a, b;" gives two
    // Variables "a" and "b" over the same lines.
    e.Declare(e.FieldText(declarator, "name"), SymbolKind::Variable, node, 0, parent_id);
  });
}

void RegisterCSharpHandlers(HandlerSet& set, TSLanguage* language) {
  // Several node kinds share a handler: records with classes, constructors with methods, and event
  // fields with fields.
  RegisterHandler(set, language, "class_declaration", HandleCSharpClass);
  RegisterHandler(set, language, "record_declaration", HandleCSharpClass);
  RegisterHandler(set, language, "struct_declaration", HandleCSharpStruct);
  RegisterHandler(set, language, "interface_declaration", HandleCSharpInterface);
  RegisterHandler(set, language, "enum_declaration", HandleCSharpEnum);
  RegisterHandler(set, language, "method_declaration", HandleCSharpMethod);
  RegisterHandler(set, language, "constructor_declaration", HandleCSharpMethod);
  RegisterHandler(set, language, "property_declaration", HandleCSharpProperty);
  RegisterHandler(set, language, "namespace_declaration", HandleCSharpNamespace);
  RegisterHandler(set, language, "file_scoped_namespace_declaration", HandleCSharpNamespace);
  RegisterHandler(set, language, "using_directive", HandleCSharpUsing);
  RegisterHandler(set, language, "field_declaration", HandleCSharpField);
  RegisterHandler(set, language, "event_field_declaration", HandleCSharpField);
}

}  // namespace qel::handlers
