/*
 * Turns JavaScript, TypeScript and TSX syntax nodes into symbols, Calls, Returns, Inherits and
 * TypedAs edges, and include records, through handlers that the register functions bind to node
 * type names. Most handlers build an Emitter over the source, pool and output for the one node
 * they get, declare the symbol it names, and add edges from the returned id. Classes, interfaces
 * and exports do not walk their members themselves: they push child nodes onto the shared stack
 * with the new id, or the unchanged parent, as parent. CollectJsCalls gathers calls from a capped
 * scan of a body.
 */
#include "extract/handlers/js_ts.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

// Trailing characters dropped from a signature: whitespace and the body's brace.
constexpr std::string_view kJsTrim = " \t\n\r{";
// Children of a declaration read for bases or declarators.
constexpr uint32_t kChildScan = 64;

// Import sources are string literals, and either quote kind counts at each end.
bool IsQuote(char c) { return c == '\'' || c == '"'; }

// A base written as a name gives the name; one written as a member access, its property.
std::string_view BaseName(TSNode base, const Emitter& e) {
  if (IsNamed(base, "identifier")) return e.Text(base);
  // `class A extends ns.Base` gives Base: the property alone, without the object path.
  if (IsNamed(base, "member_expression")) return e.FieldText(base, "property");
  // Other shapes, such as the call in `extends mixin(A)`, give an empty name.
  return {};
}

// One Calls edge from n per call site under body.
void EmitCalls(StringId n, TSNode body, Emitter& e) {
  std::vector<std::string_view> calls;
  CollectJsCalls(body, e.source.data(), e.source.size(), calls);
  e.Edges(n, calls, RelationKind::Calls);
}

// Calls, then the return annotation, of a function-like node named n.
void EmitCallsAndReturn(StringId n, TSNode node, Emitter& e) {
  // Only the body is scanned, so calls in default parameter values are not recorded for n.
  EmitCalls(n, Field(node, "body"), e);
  // Plain JavaScript functions have no return_type field, so their text is empty; TypeScript
  // passes the annotation as written.
  e.Edge(n, e.FieldText(node, "return_type"), RelationKind::Returns);
}

// Inherits edges for the plain type names in a clause; generic and qualified ones give none.
void EmitTypeNameBases(StringId n, TSNode clause, Emitter& e) {
  emit::ForEachChild(clause, kAllChildren, [&](TSNode type, uint32_t) {
    // `implements A, B<T>, ns.C` gives a single edge, to A.
    if (IsNamed(type, "type_identifier")) e.Edge(n, e.Text(type), RelationKind::Inherits);
  });
}

// Inherits edges for the bases under a "class_heritage": the JavaScript grammar
// holds the base expression itself, the typed grammars an "extends_clause" with
// base expressions and an "implements_clause" with type names.
void EmitHeritage(StringId n, TSNode heritage, Emitter& e) {
  emit::ForEachChild(heritage, kAllChildren, [&](TSNode child, uint32_t) {
    // `extends Base<T>` holds Base and its type arguments; each child goes through BaseName, and
    // only Base yields a name.
    if (IsNamed(child, "extends_clause")) {
      emit::ForEachChild(child, kAllChildren, [&](TSNode value, uint32_t) {
        e.Edge(n, BaseName(value, e), RelationKind::Inherits);
      });
    } else if (IsNamed(child, "implements_clause")) {
      EmitTypeNameBases(n, child, e);
    } else {
      e.Edge(n, BaseName(child, e), RelationKind::Inherits);
    }
  });
}

// The records of one declarator of a variable declaration.
void EmitDeclarator(TSNode declarator, TSNode declaration, StringId parent_id, Emitter& e) {
  // A declaration's keyword, commas and semicolon are children too, and they are skipped here.
  if (!IsNamed(declarator, "variable_declarator")) return;
  const TSNode name = Field(declarator, "name");
  // Destructuring such as `const {a, b} = o` has a pattern as its name and declares nothing.
  if (!Is(name, "identifier")) return;
  const std::string_view text = e.Text(name);
  if (text.empty()) return;
  const TSNode value = Field(declarator, "value");
  // Any other value, such as `const n = 1` or `const o = make()`, gives a Variable with signature
  // 0 and no edges, so calls in such initializers are not recorded.
  if (!Is(value, "arrow_function") && !Is(value, "function_expression")) {
    // The whole declaration, not the declarator, is the symbol's node, so the declarators of one
    // `let a, b` statement share it.
    e.Declare(text, SymbolKind::Variable, declaration, 0, parent_id);
    return;
  }
  const TSNode body = Field(value, "body");
  // No Returns edge is read here, even for an annotated arrow function.
  const StringId n = e.Declare(text, SymbolKind::Function, declaration,
                               e.Signature(declaration, body, kJsTrim), parent_id);
  EmitCalls(n, body, e);
}

}  // namespace

void CollectJsCalls(TSNode node, const char* source, uint64_t source_length,
                    std::vector<std::string_view>& calls) {
  const std::string_view text(source, source_length);
  // `f()` gives f, `obj.run()` gives run, and `a[k]()` or `(g)()` gives an empty name.
  const auto callee_name = [&](TSNode call) {
    const TSNode callee = Field(call, "function");
    if (Is(callee, "identifier")) return emit::NodeText(callee, text);
    if (Is(callee, "member_expression")) return emit::FieldText(callee, "property", text);
    return std::string_view{};
  };
  // Calls beyond the first kJsCallScanNodes nodes of the subtree are not returned.
  const auto found = emit::CollectCalls(node, kJsCallScanNodes, "call_expression", callee_name);
  calls.insert(calls.end(), found.begin(), found.end());
}

void HandleJsFunction(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  if (name.empty()) return;
  const StringId n = e.Declare(name, SymbolKind::Function, node,
                               e.Signature(node, Field(node, "body"), kJsTrim), parent_id);
  EmitCallsAndReturn(n, node, e);
}

void HandleJsClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                   StringId parent_id, StringPool& pool, BakeResult& out,
                   std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n = e.Declare(e.FieldText(node, "name"), SymbolKind::Class, node, 0, parent_id);
  // A 0 id ends the handler before any bases are read or members pushed.
  if (n == 0) return;
  emit::ForEachChild(node, kChildScan, [&](TSNode child, uint32_t) {
    if (IsNamed(child, "class_heritage")) EmitHeritage(n, child, e);
  });
  // Body members are pushed with the class id as parent, so the method handler later receives n as
  // its parent_id.
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleJsMethod(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId parent_id, StringPool& pool, BakeResult& out,
                    std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const TSNode name = Field(node, "name");
  // Computed names like `[Symbol.iterator]()` have no fixed text and are skipped, as is a missing
  // name.
  if (ts_node_is_null(name) || Is(name, "computed_property_name")) return;
  const std::string_view text = e.Text(name);
  if (text.empty()) return;
  const StringId n = e.Declare(text, SymbolKind::Function, node,
                               e.Signature(node, Field(node, "body"), kJsTrim), parent_id);
  EmitCallsAndReturn(n, node, e);
  // Each named parameter gives a TypedAs edge to its type field text; untyped JavaScript
  // parameters give an empty type, and parentheses and commas are unnamed and skipped.
  emit::ForEachChild(Field(node, "parameters"), kAllChildren, [&](TSNode parameter, uint32_t) {
    if (!ts_node_is_named(parameter)) return;
    e.Edge(n, e.FieldText(parameter, "type"), RelationKind::TypedAs);
  });
}

void HandleJsVariable(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                      StringId parent_id, StringPool& pool, BakeResult& out,
                      std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // The 64-child cap counts the keyword and commas as well as the declarators.
  emit::ForEachChild(node, kChildScan,
                     [&](TSNode child, uint32_t) { EmitDeclarator(child, node, parent_id, e); });
}

void HandleJsImport(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                    StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  std::string_view text = e.FieldText(node, "source");
  // Fewer than two characters cannot hold a pair of quotes, so such a source records nothing.
  if (text.size() < 2) return;
  // `'./util'` becomes `./util`; a source not wrapped in quotes is included as written.
  if (IsQuote(text.front()) && IsQuote(text.back())) text = text.substr(1, text.size() - 2);
  e.Include(text, node);
}

void HandleJsExport(TSNode node, const char*, uint64_t, StringId, StringId parent_id, StringPool&,
                    BakeResult&, std::vector<StackEntry>& stack) {
  // Named children are pushed last first, so popping from the stack's back visits them in source
  // order; keywords are skipped, and the export keeps the enclosing parent_id rather than adding a
  // level.
  emit::ForEachChildReverse(node, kAllChildren, [&](TSNode child, uint32_t) {
    if (ts_node_is_named(child)) emit::PushNode(child, parent_id, stack);
  });
}

void HandleTsInterface(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n =
      e.Declare(e.FieldText(node, "name"), SymbolKind::Interface, node, 0, parent_id);
  if (n == 0) return;
  emit::ForEachChild(node, kChildScan, [&](TSNode clause, uint32_t) {
    // extends_type_clause is the typed grammars' node for an interface's bases: `interface A
    // extends B, C<T>` gives an edge to B only.
    if (IsNamed(clause, "extends_type_clause")) EmitTypeNameBases(n, clause, e);
  });
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandleTsEnum(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                  StringId parent_id, StringPool& pool, BakeResult& out,
                  std::vector<StackEntry>&) {
  DeclareByName(node, source, source_length, file_id, parent_id, pool, out, SymbolKind::Enum);
}

void HandleTsTypeAlias(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  // Type aliases always get parent 0, whatever parent_id the walker passes.
  DeclareByName(node, source, source_length, file_id, 0, pool, out, SymbolKind::Alias);
}

void RegisterJsCoreHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterHandler(set, language, "function_declaration", HandleJsFunction);
  RegisterHandler(set, language, "class_declaration", HandleJsClass);
  RegisterHandler(set, language, "method_definition", HandleJsMethod);
  RegisterHandler(set, language, "variable_declaration", HandleJsVariable);
  RegisterHandler(set, language, "lexical_declaration", HandleJsVariable);
  RegisterHandler(set, language, "import_statement", HandleJsImport);
  RegisterHandler(set, language, "export_statement", HandleJsExport);
}

void RegisterJsHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterJsCoreHandlers(set, language);
}

void RegisterTsHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterJsCoreHandlers(set, language);
  RegisterHandler(set, language, "interface_declaration", HandleTsInterface);
  RegisterHandler(set, language, "enum_declaration", HandleTsEnum);
  RegisterHandler(set, language, "type_alias_declaration", HandleTsTypeAlias);
}

void RegisterTsxHandlers(HandlerSet& set, TSLanguage* language) {
  // TSX uses exactly the TypeScript set.
  RegisterTsHandlers(set, language);
}

}  // namespace qel::handlers
