#include "extract/handlers/c_family.h"

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

constexpr uint32_t kBaseScanChildren = 256;
constexpr int kDefinitionDeclaratorMoves = 8;
constexpr int kPrototypeDeclaratorMoves = 5;
constexpr int kDeclaratorNameSteps = 10;
constexpr uint32_t kCallScanNodes = 10'000;
constexpr uint32_t kTypeScanNodes = 500;
constexpr uint32_t kNestedNamespaceChildren = 32;
constexpr uint32_t kTemplateChildren = 64;

// The node a declarator wraps: its "declarator" field, or the one declarator that a
// reference declarator holds as a plain child (comments aside), so that int& f() and
// int&& f() lead on to their names as int* f() does.
TSNode InnerDeclarator(TSNode node) {
  if (!Is(node, "reference_declarator")) return Field(node, "declarator");
  return emit::FindNamedChild(node, kAllChildren, [](TSNode c) { return !Is(c, "comment"); });
}

// Follows inner declarators from start to the first function declarator,
// at most max_moves moves; a null node when the chain ends before one.
TSNode FindFunctionDeclarator(TSNode start, int max_moves) {
  TSNode node = start;
  for (int moves = 0; !Is(node, "function_declarator"); ++moves) {
    if (moves == max_moves) return TSNode{};
    node = InnerDeclarator(node);
    if (ts_node_is_null(node)) return node;
  }
  return node;
}

// A structure, union or enumeration specifier, or a class specifier too when with_class.
bool IsTagSpecifier(TSNode type, bool with_class) {
  return Is(type, "struct_specifier") || Is(type, "union_specifier") ||
         Is(type, "enum_specifier") || (with_class && Is(type, "class_specifier"));
}

// A tag specifier without a body: where it is the type of something else it only names a
// type declared elsewhere.
bool IsBodilessSpecifier(TSNode type) {
  return IsTagSpecifier(type, true) && ts_node_is_null(Field(type, "body"));
}

// Walks through node as if it had no handler, except that a type which only refers to
// one is left out, so it yields no symbol of its own.
void PushAroundTypeReference(TSNode node, bool type_is_reference, StringId parent_id,
                             std::vector<StackEntry>& stack) {
  const TSNode type = Field(node, "type");
  if (type_is_reference && IsBodilessSpecifier(type)) {
    emit::PushChildrenExcept(node, type, parent_id, stack);
  } else {
    emit::PushChildren(node, parent_id, stack);
  }
}

// Callee names under a function body: plain, member and qualified calls.
std::vector<std::string_view> CollectCallees(TSNode body, std::string_view source) {
  std::vector<std::string_view> names;
  emit::KindTest is_call("call_expression");
  const auto visit = [&](TSNode node) {
    if (!is_call(node)) return true;
    const TSNode callee = Field(node, "function");
    std::string_view name;
    if (Is(callee, "identifier")) {
      name = emit::NodeText(callee, source);
    } else if (Is(callee, "field_expression")) {
      name = emit::FieldText(callee, "field", source);
    } else if (Is(callee, "qualified_identifier")) {
      name = emit::FieldText(callee, "name", source);
    }
    if (!name.empty()) names.push_back(name);
    return true;
  };
  // A call without children names no callee, so leaves are only counted.
  emit::Scan(body, kCallScanNodes, emit::ScanChildren::kNamed, visit,
             emit::ScanLeaves::kBranches);
  emit::SortUnique(names);
  return names;
}

// One Inherits edge per base named in the base-class clauses among the
// specifier's first children; first_only stops after the first clause.
void EmitBaseClasses(Emitter& e, TSNode specifier, StringId name, bool first_only) {
  emit::ForEachChild(specifier, kBaseScanChildren, [&](TSNode clause, uint32_t) {
    if (!Is(clause, "base_class_clause")) return true;
    emit::ForEachChild(clause, kAllChildren, [&](TSNode base, uint32_t) {
      if (!ts_node_is_named(base)) return;
      std::string_view text;
      if (Is(base, "type_identifier") || Is(base, "qualified_identifier")) {
        text = e.Text(base);
      } else if (Is(base, "template_type")) {
        text = e.FieldText(base, "name");
      }
      e.Edge(name, text, RelationKind::Inherits);
    });
    return !first_only;
  });
}

// A named structure or class with its base classes, its body walked under it;
// an unnamed one passes its body through to the enclosing symbol.
void EmitTypeSpecifier(Emitter& e, TSNode specifier, TSNode name, SymbolKind kind,
                       bool first_clause_only, StringId parent_id,
                       std::vector<StackEntry>& stack) {
  const TSNode body = Field(specifier, "body");
  if (ts_node_is_null(name)) {
    emit::PushChildren(body, parent_id, stack);
    return;
  }
  const StringId n = e.Declare(e.Text(name), kind, specifier, 0, parent_id, false);
  if (n == 0) return;
  EmitBaseClasses(e, specifier, n, first_clause_only);
  emit::PushChildren(body, n, stack);
}

// Declaration children that name the type rather than declare something.
bool IsDeclarationSpecifier(TSNode child) {
  static constexpr std::string_view kKinds[] = {
      "primitive_type",  "sized_type_specifier", "type_identifier", "qualified_identifier",
      "template_type",   "storage_class_specifier", "type_qualifier", "struct_specifier",
      "union_specifier", "enum_specifier",       "placeholder_type_specifier"};
  const std::string_view kind = ts_node_type(child);
  for (std::string_view k : kKinds) {
    if (kind == k) return true;
  }
  return false;
}

std::string_view StripIncludeDelimiters(std::string_view path) {
  if (path.size() < 2) return path;
  const char first = path.front();
  const char last = path.back();
  if ((first == '<' && last == '>') || (first == '"' && last == '"')) {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

// The last part of a nested namespace name, as the grammar nests it.
std::string_view NamespaceName(TSNode name, std::string_view source) {
  if (!Is(name, "nested_namespace_specifier")) return emit::NodeText(name, source);
  std::string_view text;
  emit::ForEachChildReverse(name, kNestedNamespaceChildren, [&](TSNode child, uint32_t) {
    if (!ts_node_is_named(child) || !Is(child, "namespace_identifier")) return true;
    text = emit::NodeText(child, source);
    return false;
  });
  return text;
}

}  // namespace

std::string_view DeclaratorName(TSNode node, std::string_view source) {
  for (int step = 0; step < kDeclaratorNameSteps; ++step) {
    if (ts_node_is_null(node)) return {};
    const std::string_view kind = ts_node_type(node);
    if (kind == "identifier" || kind == "field_identifier" || kind == "type_identifier" ||
        kind == "destructor_name" || kind == "operator_name") {
      return emit::NodeText(node, source);
    }
    if (kind == "qualified_identifier" || kind == "template_function") {
      node = Field(node, "name");
    } else if (kind == "parenthesized_declarator") {
      if (ts_node_named_child_count(node) == 0) return {};
      node = ts_node_named_child(node, 0);
    } else {
      node = InnerDeclarator(node);
    }
  }
  return {};
}

std::string_view ScopeTail(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  if (Is(node, "template_type")) return emit::FieldText(node, "name", source);
  const std::string_view text = emit::NodeText(node, source);
  const size_t colons = text.rfind("::");
  return colons == std::string_view::npos ? text : text.substr(colons + 2);
}

std::vector<std::string_view> CollectTypeIdentifiers(TSNode node, std::string_view source) {
  std::vector<std::string_view> types;
  emit::ScanNamed(node, kTypeScanNodes, [&](TSNode n) {
    if (!Is(n, "type_identifier")) return true;
    types.push_back(emit::NodeText(n, source));
    return false;
  });
  emit::SortUnique(types);
  return types;
}

void HandleCStruct(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId parent_id, StringPool& pool, BakeResult& out,
                   std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  EmitTypeSpecifier(e, node, Field(node, "name"), SymbolKind::Struct, /*first_clause_only=*/false,
                    parent_id, stack);
}

void HandleCFunction(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                     StringId parent_id, StringPool& pool, BakeResult& out,
                     std::vector<StackEntry>&) {
  const TSNode function =
      FindFunctionDeclarator(Field(node, "declarator"), kDefinitionDeclaratorMoves);
  if (ts_node_is_null(function)) return;
  Emitter e(source, source_length, file_id, pool, out);
  const TSNode name = Field(function, "declarator");
  const std::string_view text = DeclaratorName(name, e.source);
  if (text.empty()) return;

  StringId parent = parent_id;
  if (parent == 0 && Is(name, "qualified_identifier")) {
    parent = pool.Intern(ScopeTail(Field(name, "scope"), e.source));
  }
  const TSNode body = Field(node, "body");
  const StringId n =
      e.Declare(text, SymbolKind::Function, node, e.Signature(node, body), parent);
  // Edges drops the empty text that a zero-width recovery node gives a type list.
  if (!ts_node_is_null(body)) e.Edges(n, CollectCallees(body, e.source), RelationKind::Calls);
  e.Edges(n, CollectTypeIdentifiers(Field(node, "type"), e.source), RelationKind::Returns);
  e.Edges(n, CollectTypeIdentifiers(Field(function, "parameters"), e.source),
          RelationKind::TypedAs);
}

void HandleCEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                 StringId parent_id, StringPool& pool, BakeResult& out,
                 std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Enum);
}

void HandleCMacro(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                  StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Macro);
}

void HandleCInclude(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view path = e.FieldText(node, "path");
  if (path.size() < 3) return;
  e.Include(StripIncludeDelimiters(path), node);
}

void HandleCTypedef(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = DeclaratorName(Field(node, "declarator"), e.source);
  if (e.Declare(name, SymbolKind::Alias, node, 0, parent_id, false) == 0) return;
  // typedef struct C C_t; names C without declaring it.
  const TSNode type = Field(node, "type");
  if (IsTagSpecifier(type, false) && !ts_node_is_null(Field(type, "body"))) {
    emit::PushNode(type, parent_id, stack);
  }
}

// struct B *next; refers to B, while a field without a declarator (class Inner;) is a
// nested forward declaration and keeps its symbol.
void HandleCField(TSNode node, const char*, uint64_t, StringId, StringId parent_id, StringPool&,
                  BakeResult&, std::vector<StackEntry>& stack) {
  PushAroundTypeReference(node, !ts_node_is_null(Field(node, "declarator")), parent_id, stack);
}

// The type of a parameter or inside a type descriptor (template arguments, sizeof, casts).
void HandleCTypeUse(TSNode node, const char*, uint64_t, StringId, StringId parent_id,
                    StringPool&, BakeResult&, std::vector<StackEntry>& stack) {
  PushAroundTypeReference(node, true, parent_id, stack);
}

void HandleCDeclaration(TSNode node, const char* source, uint64_t source_length,
                        StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>&) {
  const TSNode first = Field(node, "declarator");
  if (ts_node_is_null(first)) return;
  Emitter e(source, source_length, file_id, pool, out);

  const TSNode function = FindFunctionDeclarator(first, kPrototypeDeclaratorMoves);
  if (!ts_node_is_null(function)) {
    const std::string_view name = DeclaratorName(Field(function, "declarator"), e.source);
    if (name.empty()) return;
    std::string_view signature = e.Text(node);
    if (!signature.empty() && signature.back() == ';') signature.remove_suffix(1);
    e.Declare(name, SymbolKind::Function, node, pool.Intern(signature), parent_id);
    return;
  }
  emit::ForEachChild(node, kAllChildren, [&](TSNode child, uint32_t) {
    if (!ts_node_is_named(child) || IsDeclarationSpecifier(child)) return;
    e.Declare(DeclaratorName(child, e.source), SymbolKind::Variable, node, 0, parent_id);
  });
}

void HandleCppClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>& stack) {
  TSNode name = Field(node, "name");
  // An explicit specialisation (class Box<int>) is named after its template.
  if (Is(name, "template_type") && !ts_node_is_null(Field(name, "name"))) {
    name = Field(name, "name");
  }
  Emitter e(source, source_length, file_id, pool, out);
  EmitTypeSpecifier(e, node, name, SymbolKind::Class, /*first_clause_only=*/true, parent_id,
                    stack);
}

void HandleCppNamespace(TSNode node, const char* source, uint64_t source_length,
                        StringId file_id, StringId, StringPool& pool, BakeResult& out,
                        std::vector<StackEntry>& stack) {
  // Members of a namespace are never attributed to it.
  emit::PushChildren(Field(node, "body"), 0, stack);
  Emitter e(source, source_length, file_id, pool, out);
  e.Declare(NamespaceName(Field(node, "name"), e.source), SymbolKind::Namespace, node, 0, 0);
}

void HandleCppConcept(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Concept);
}

void HandleCppAlias(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Alias);
}

// The templated declaration is handled as if it stood where the template stands.
void HandleCppTemplate(TSNode node, const char*, uint64_t, StringId, StringId parent_id,
                       StringPool&, BakeResult&, std::vector<StackEntry>& stack) {
  emit::ForEachChildReverse(node, kTemplateChildren, [&](TSNode child, uint32_t) {
    if (!ts_node_is_named(child) || Is(child, "template_parameter_list") ||
        Is(child, "requires_clause")) {
      return;
    }
    emit::PushNode(child, parent_id, stack);
  });
}

void RegisterCommonHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterHandler(set, language, "struct_specifier", HandleCStruct);
  RegisterHandler(set, language, "union_specifier", HandleCStruct);
  RegisterHandler(set, language, "function_definition", HandleCFunction);
  RegisterHandler(set, language, "enum_specifier", HandleCEnum);
  RegisterHandler(set, language, "preproc_def", HandleCMacro);
  RegisterHandler(set, language, "preproc_function_def", HandleCMacro);
  RegisterHandler(set, language, "preproc_include", HandleCInclude);
  RegisterHandler(set, language, "type_definition", HandleCTypedef);
  RegisterHandler(set, language, "declaration", HandleCDeclaration);
  RegisterHandler(set, language, "field_declaration", HandleCField);
  RegisterHandler(set, language, "parameter_declaration", HandleCTypeUse);
  RegisterHandler(set, language, "optional_parameter_declaration", HandleCTypeUse);
  RegisterHandler(set, language, "variadic_parameter_declaration", HandleCTypeUse);
  RegisterHandler(set, language, "type_descriptor", HandleCTypeUse);
}

void RegisterCppHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterCommonHandlers(set, language);
  RegisterHandler(set, language, "class_specifier", HandleCppClass);
  RegisterHandler(set, language, "namespace_definition", HandleCppNamespace);
  RegisterHandler(set, language, "namespace_alias_definition", HandleCppNamespace);
  RegisterHandler(set, language, "concept_definition", HandleCppConcept);
  RegisterHandler(set, language, "alias_declaration", HandleCppAlias);
  RegisterHandler(set, language, "template_declaration", HandleCppTemplate);
}

}  // namespace qel::handlers
