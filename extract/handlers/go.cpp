#include "extract/handlers/go.h"

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

using Names = std::vector<std::string_view>;

constexpr std::string_view kGoTrim = " \t\n\r{";
constexpr uint32_t kCallScanNodes = 10'000;
constexpr uint32_t kImportChildren = 64;
constexpr uint32_t kGroupChildren = 128;

// Calls visit(item) for each named item_type child among the first cap children of
// declaration, and among the first cap children of each of its list_type children.
template <typename Visit>
void ForEachGroupItem(TSNode declaration, uint32_t cap, std::string_view item_type,
                      std::string_view list_type, Visit&& visit) {
  emit::ForEachChild(declaration, cap, [&](TSNode child, uint32_t) {
    if (IsNamed(child, item_type)) {
      visit(child);
    } else if (!list_type.empty() && IsNamed(child, list_type)) {
      emit::ForEachChild(child, cap, [&](TSNode item, uint32_t) {
        if (IsNamed(item, item_type)) visit(item);
      });
    }
  });
}

// One edge per parameter declaration of list whose type is a plain type name;
// pointers, slices, maps, qualified and generic types give none.
void EmitParameterTypes(Emitter& e, StringId from, TSNode list, RelationKind relation) {
  emit::ForEachChild(list, kAllChildren, [&](TSNode child, uint32_t) {
    if (!IsNamed(child, "parameter_declaration")) return;
    const TSNode type = Field(child, "type");
    if (Is(type, "type_identifier")) e.Edge(from, e.Text(type), relation);
  });
}

// Calls, Returns and TypedAs edges, shared by functions and methods.
void EmitFunctionEdges(Emitter& e, StringId name, TSNode node) {
  const TSNode body = Field(node, "body");
  if (!ts_node_is_null(body)) {
    Names calls;
    CollectGoCalls(body, e.source.data(), e.source.size(), calls);
    e.Edges(name, calls, RelationKind::Calls);
  }
  const TSNode result = Field(node, "result");
  if (Is(result, "parameter_list")) {
    EmitParameterTypes(e, name, result, RelationKind::Returns);
  } else if (Is(result, "type_identifier")) {
    e.Edge(name, e.Text(result), RelationKind::Returns);
  }
  EmitParameterTypes(e, name, Field(node, "parameters"), RelationKind::TypedAs);
}

// The bare type name of a value or pointer receiver; empty for a generic receiver.
std::string_view ReceiverTypeName(const Emitter& e, TSNode method) {
  const TSNode receiver = emit::FindNamedChild(Field(method, "receiver"), kAllChildren, [](TSNode c) {
    return Is(c, "parameter_declaration") && !ts_node_is_null(Field(c, "type"));
  });
  const TSNode type = Field(receiver, "type");
  if (Is(type, "type_identifier")) return e.Text(type);
  if (!Is(type, "pointer_type")) return {};
  return e.Text(emit::FindNamedChild(type, kAllChildren,
                                     [](TSNode c) { return Is(c, "type_identifier"); }));
}

// Functions and methods alike; a method's parent is its receiver's type, when known.
void EmitFunction(Emitter& e, TSNode node, bool method) {
  const std::string_view name = e.FieldText(node, "name");
  if (name.empty()) return;
  const StringId signature = e.Signature(node, Field(node, "body"), kGoTrim);
  const StringId receiver = method ? e.pool.Intern(ReceiverTypeName(e, node)) : 0;
  EmitFunctionEdges(e, e.Declare(name, SymbolKind::Function, node, signature, receiver), node);
}

// An Inherits edge to an embedded type written as a name or a package-qualified name.
void EmitEmbedded(Emitter& e, StringId from, TSNode type) {
  if (Is(type, "type_identifier") || Is(type, "qualified_type")) {
    e.Edge(from, e.Text(type), RelationKind::Inherits);
  }
}

void EmitEmbeddedFields(Emitter& e, StringId from, TSNode struct_type) {
  const TSNode fields = emit::FindNamedChild(
      struct_type, kAllChildren, [](TSNode c) { return Is(c, "field_declaration_list"); });
  emit::ForEachChild(fields, kAllChildren, [&](TSNode field, uint32_t) {
    if (!IsNamed(field, "field_declaration") || !ts_node_is_null(Field(field, "name"))) return;
    EmitEmbedded(e, from, Field(field, "type"));
  });
}

// Embedded interfaces are the one-term type elements; a union has several terms
// and an approximation is a negated type, so neither gives an edge.
void EmitEmbeddedInterfaces(Emitter& e, StringId from, TSNode interface_type) {
  emit::ForEachChild(interface_type, kAllChildren, [&](TSNode elem, uint32_t) {
    if (!IsNamed(elem, "type_elem") || ts_node_named_child_count(elem) != 1) return;
    EmitEmbedded(e, from, ts_node_named_child(elem, 0));
  });
}

void EmitTypeItem(Emitter& e, TSNode item) {
  const TSNode type = Field(item, "type");
  if (ts_node_is_null(type)) return;
  SymbolKind kind = SymbolKind::Alias;
  if (Is(item, "type_spec") && Is(type, "struct_type")) kind = SymbolKind::Struct;
  if (Is(item, "type_spec") && Is(type, "interface_type")) kind = SymbolKind::Interface;
  const StringId name = e.Declare(e.FieldText(item, "name"), kind, item, 0, 0);
  if (name == 0) return;
  if (kind == SymbolKind::Struct) EmitEmbeddedFields(e, name, type);
  if (kind == SymbolKind::Interface) EmitEmbeddedInterfaces(e, name, type);
}

// One line of a const or var declaration declares its first identifier; later names on
// that line are ignored.
void EmitValueItem(Emitter& e, TSNode item) {
  const TSNode name = emit::FindNamedChild(item, kAllChildren, [&](TSNode c) {
    return Is(c, "identifier") && !e.Text(c).empty();
  });
  e.Declare(e.Text(name), SymbolKind::Variable, item, 0, 0);
}

}  // namespace

void CollectGoCalls(TSNode node, const char* source, uint64_t source_length, Names& calls) {
  const Names found = emit::CollectCalls(node, kCallScanNodes, "call_expression", [&](TSNode call) {
    const TSNode callee = Field(call, "function");
    if (Is(callee, "identifier")) return NodeText(callee, source, source_length);
    if (Is(callee, "selector_expression")) {
      return NodeText(Field(callee, "field"), source, source_length);
    }
    return std::string_view{};
  });
  calls.insert(calls.end(), found.begin(), found.end());
}

void EmitGoImportSpec(TSNode item, const char* source, uint64_t source_length, StringId file_id,
                      StringPool& pool, BakeResult& out) {
  Emitter e(source, source_length, file_id, pool, out);
  std::string_view path = e.FieldText(item, "path");
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    path = path.substr(1, path.size() - 2);
  }
  e.Include(path, item);
}

void HandleGoFunction(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  EmitFunction(e, node, /*method=*/false);
}

void HandleGoMethod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  EmitFunction(e, node, /*method=*/true);
}

void HandleGoType(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                  StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  emit::ForEachChild(node, kAllChildren, [&](TSNode child, uint32_t) {
    // An alias declared with "=" is an Alias whatever its type.
    if (IsNamed(child, "type_spec") || IsNamed(child, "type_alias")) EmitTypeItem(e, child);
  });
}

void HandleGoImport(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  ForEachGroupItem(node, kImportChildren, "import_spec", "import_spec_list", [&](TSNode item) {
    EmitGoImportSpec(item, source, source_length, file_id, pool, out);
  });
}

void HandleGoConst(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  ForEachGroupItem(node, kGroupChildren, "const_spec", {}, [&](TSNode item) { EmitValueItem(e, item); });
}

void HandleGoVar(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                 StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // A parenthesised group holds its lines in a list, read with the same cap.
  ForEachGroupItem(node, kGroupChildren, "var_spec", "var_spec_list",
              [&](TSNode item) { EmitValueItem(e, item); });
}

void RegisterGoHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterHandler(set, language, "function_declaration", HandleGoFunction);
  RegisterHandler(set, language, "method_declaration", HandleGoMethod);
  RegisterHandler(set, language, "type_declaration", HandleGoType);
  RegisterHandler(set, language, "import_declaration", HandleGoImport);
  RegisterHandler(set, language, "const_declaration", HandleGoConst);
  RegisterHandler(set, language, "var_declaration", HandleGoVar);
}

}  // namespace qel::handlers
