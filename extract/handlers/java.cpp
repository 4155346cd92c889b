/*
 * Turns Java syntax-tree nodes into symbols and edges. Type handlers for classes, records,
 * interfaces, enums and annotation types declare the type and add Inherits edges from its extends
 * and implements clauses. They then push the body onto the stack with the type's id, so methods
 * and fields found there are declared with that type as parent. Methods add Calls edges from
 * invocations in their body, plus Returns and TypedAs edges from the type names in their return
 * and parameter types. Every type-name edge goes through CollectJavaTypeNames, which bounds the
 * search and never looks inside type arguments.
 */
#include "extract/handlers/java.h"

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

using Names = std::vector<std::string_view>;

// A type's signature ends before "{"; a method's may also end in ";" when it has no body.
constexpr std::string_view kTypeTrim = " \t\n\r{";
// The extra ";" trims the end of an abstract or interface method that has no body.
constexpr std::string_view kMethodTrim = " \t\n\r;{";
// Upper bound on nodes visited by the type-name search and by the call search.
constexpr uint32_t kScanNodes = 10'000;
// Children read from interface lists, parameter lists, fields and imports.
constexpr uint32_t kListChildren = 64;

// One edge per type identifier found under type, so "Map<K, V>" gives one edge to "Map".
void EmitTypeNames(Emitter& e, StringId from, TSNode type, RelationKind relation) {
  Names names;
  CollectJavaTypeNames(type, e.source.data(), e.source.size(), names);
  e.Edges(from, names, relation);
}

// Inherits edges for the types of an "implements" or "extends" clause.
void EmitInterfaceList(Emitter& e, StringId from, TSNode clause) {
  emit::ForEachChild(clause, kListChildren, [&](TSNode child, uint32_t) {
    // Each named child is searched in full, so a child holding several types gives one Inherits
    // edge per type.
    if (ts_node_is_named(child)) EmitTypeNames(e, from, child, RelationKind::Inherits);
  });
}

// Standard emission of a class or interface, signed with its text up to the body;
// 0 when it has no name.
StringId DeclareType(Emitter& e, TSNode node, SymbolKind kind, StringId parent_id) {
  const std::string_view name = e.FieldText(node, "name");
  // Returning 0 tells the callers to stop before emitting edges or pushing the body.
  if (name.empty()) return 0;
  const StringId signature = e.Signature(node, Field(node, "body"), kTypeTrim);
  return e.Declare(name, kind, node, signature, parent_id);
}

// The declaration up to its body, or the whole declaration when it has none.
StringId MethodSignature(Emitter& e, TSNode node, TSNode body) {
  // With a body, the signature is the text before it; for example "public int f(int x) {" is
  // stored as "public int f(int x)".
  if (!ts_node_is_null(body)) return e.Signature(node, body, kMethodTrim);
  // Without a body, the whole declaration is used after trimming, so "abstract void g();" is
  // stored as "abstract void g()".
  return e.pool.Intern(emit::TrimEnd(e.Text(node), kMethodTrim));
}

// The declared type of a parameter; a variable-arity parameter's type is its
// first child after the modifiers, since the grammar gives it no field.
TSNode ParameterType(TSNode parameter) {
  // Parentheses and commas of the parameter list give a null node, and so does any other parameter
  // kind.
  if (!ts_node_is_named(parameter)) return TSNode{};
  if (Is(parameter, "formal_parameter")) return Field(parameter, "type");
  if (!Is(parameter, "spread_parameter")) return TSNode{};
  // For "final String... args" the modifiers are skipped and the first remaining named child, the
  // type, is returned.
  return emit::FindNamedChild(parameter, kAllChildren,
                              [](TSNode child) { return !Is(child, "modifiers"); });
}

}  // namespace

void CollectJavaTypeNames(TSNode type, const char* source, uint64_t source_length, Names& names) {
  // The search visits kScanNodes nodes at most and keeps duplicates in source order.
  emit::Scan(type, kScanNodes, emit::ScanChildren::kAll, [&](TSNode node) {
    if (Is(node, "type_identifier")) {
      const std::string_view text = NodeText(node, source, source_length);
      if (!text.empty()) names.push_back(text);
    }
    // A generic type names its bare type, its first child; its arguments are never searched.
    return Is(node, "generic_type") ? emit::ScanStep::kFirstChild : emit::ScanStep::kDescend;
  });
}

void HandleJavaClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n = DeclareType(e, node, SymbolKind::Class, parent_id);
  if (n == 0) return;
  // The superclass and the interfaces both become Inherits edges; the body is pushed only after
  // the class has an id.
  EmitTypeNames(e, n, Field(node, "superclass"), RelationKind::Inherits);
  EmitInterfaceList(e, n, Field(node, "interfaces"));
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleJavaInterface(TSNode node, const char* source, uint64_t source_length,
                         StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                         std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n = DeclareType(e, node, SymbolKind::Interface, parent_id);
  if (n == 0) return;
  // An interface's parent interfaces are found by child kind rather than through a field.
  const TSNode extends = emit::FindNamedChild(
      node, kAllChildren, [](TSNode child) { return Is(child, "extends_interfaces"); });
  EmitInterfaceList(e, n, extends);
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleJavaEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  // Enums are declared without a signature.
  const StringId n = e.Declare(e.FieldText(node, "name"), SymbolKind::Enum, node, 0, parent_id);
  if (n == 0) return;
  EmitInterfaceList(e, n, Field(node, "interfaces"));
  // Enum constants stay transparent, so methods of a constant's body belong to the enum.
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleJavaMethod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  if (name.empty()) return;
  const TSNode body = Field(node, "body");
  const StringId n =
      e.Declare(name, SymbolKind::Function, node, MethodSignature(e, node, body), parent_id);
  if (!ts_node_is_null(body)) {
    // Calls are collected only when there is a body; each invocation adds its "name" field, so
    // "list.add(x)" gives "add".
    e.Edges(n, emit::CollectCalls(body, kScanNodes, "method_invocation",
                                  [&](TSNode call) { return e.FieldText(call, "name"); }),
            RelationKind::Calls);
  }
  // Constructors have no return type field in the grammar, so only methods get Returns edges.
  EmitTypeNames(e, n, Field(node, "type"), RelationKind::Returns);
  // Each parameter's type names become TypedAs edges; at most kListChildren children of the list
  // are read.
  emit::ForEachChild(Field(node, "parameters"), kListChildren, [&](TSNode parameter, uint32_t) {
    EmitTypeNames(e, n, ParameterType(parameter), RelationKind::TypedAs);
  });
}

void HandleJavaField(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  emit::ForEachChild(node, kListChildren, [&](TSNode child, uint32_t) {
    if (!ts_node_is_named(child) || !Is(child, "variable_declarator")) return;
    // Every declarator gets the whole field node and no signature, so "int a, b;" gives Variables
    // "a" and "b" over the same lines.
    e.Declare(e.FieldText(child, "name"), SymbolKind::Variable, node, 0, parent_id);
  });
}

void HandleJavaImport(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  emit::ForEachChild(node, kListChildren, [&](TSNode child, uint32_t) {
    // Returning true moves on to the next child; returning false ends the walk.
    if (!ts_node_is_named(child)) return true;
    if (!Is(child, "scoped_identifier") && !Is(child, "identifier")) return true;
    return e.Include(e.Text(child), node) == 0;  // the first non-empty name is the import
  });
}

void HandleJavaAnnotationType(TSNode node, const char* source, uint64_t source_length,
                              StringId file_id, StringId parent_id, StringPool& pool,
                              BakeResult& out, std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  // Annotation types are stored as Classes without a signature, and their body is pushed only when
  // a symbol was declared.
  const StringId n = e.Declare(e.FieldText(node, "name"), SymbolKind::Class, node, 0, parent_id);
  if (n != 0) emit::PushChildren(Field(node, "body"), n, stack);
}

void RegisterJavaHandlers(HandlerSet& set, TSLanguage* language) {
  // Records share the class handler and constructors share the method handler.
  RegisterHandler(set, language, "class_declaration", HandleJavaClass);
  RegisterHandler(set, language, "record_declaration", HandleJavaClass);
  RegisterHandler(set, language, "interface_declaration", HandleJavaInterface);
  RegisterHandler(set, language, "enum_declaration", HandleJavaEnum);
  RegisterHandler(set, language, "method_declaration", HandleJavaMethod);
  RegisterHandler(set, language, "constructor_declaration", HandleJavaMethod);
  RegisterHandler(set, language, "field_declaration", HandleJavaField);
  RegisterHandler(set, language, "import_declaration", HandleJavaImport);
  RegisterHandler(set, language, "annotation_type_declaration", HandleJavaAnnotationType);
}

}  // namespace qel::handlers
