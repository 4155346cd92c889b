/*
 * Turns Python definitions, assignments and imports into symbols, Calls, Returns and Inherits
 * edges, and include records, through handlers that RegisterPythonHandlers binds to node type
 * names. Only the class and decorated-definition handlers push onto the shared stack: the class
 * with its own id as parent, and the decorator with its parent passed through. A function's calls
 * are the callee names found by a scan of its body that stops after 65,536 nodes.
 */
#include "extract/handlers/python.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "extract/emit.h"
#include "extract/handlers/registry.h"
#include "extract/handlers/shared.h"

namespace qel::handlers {
namespace {

// Trailing characters dropped from a def's signature: whitespace and the colon.
constexpr std::string_view kPythonTrim = " \t\n\r:";
// Nodes a function body's call scan takes before it stops.
constexpr uint32_t kCallScanNodes = 65'536;
// Children read from a base list or an import statement.
constexpr uint32_t kChildScan = 64;

// A module named by an import: a dotted name as written, or the module of an alias.
std::string_view ImportedModule(TSNode child, const Emitter& e) {
  // `import a.b as c` gives a.b, the module rather than its alias.
  if (IsNamed(child, "dotted_name")) return e.Text(child);
  if (IsNamed(child, "aliased_import")) return e.FieldText(child, "name");
  return {};
}

bool IsDunder(std::string_view name) {
  // At least four characters are needed so that prefix and suffix cannot overlap: `__` and `___`
  // are not dunders, while `__all__` and `____` are.
  return name.size() >= 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// Called names in the body: a plain name, or the attribute of an attribute access.
std::vector<std::string_view> CollectCalls(TSNode body, const Emitter& e) {
  return emit::CollectCalls(body, kCallScanNodes, "call", [&](TSNode call) {
    const TSNode callee = Field(call, "function");
    if (Is(callee, "identifier")) return e.Text(callee);
    // `self.save()` gives save; a call on a call or a subscript, such as `f()()` or `h[k]()`,
    // gives an empty name.
    if (Is(callee, "attribute")) return e.FieldText(callee, "attribute");
    return std::string_view{};
  });
}

}  // namespace

void HandlePythonFunction(TSNode node, const char* source, uint64_t source_length,
                          StringId file_id, StringId parent_id, StringPool& pool, BakeResult& out,
                          std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const std::string_view name = e.FieldText(node, "name");
  if (name.empty()) return;
  // The body is the only root of the call scan, so calls in decorators and default arguments are
  // not counted.
  const TSNode body = Field(node, "body");
  const StringId n = e.Declare(name, SymbolKind::Function, node,
                               e.Signature(node, body, kPythonTrim), parent_id);
  e.Edges(n, CollectCalls(body, e), RelationKind::Calls);
  e.Edge(n, e.FieldText(node, "return_type"), RelationKind::Returns);
}

void HandlePythonClass(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                       StringId parent_id, StringPool& pool, BakeResult& out,
                       std::vector<StackEntry>& stack) {
  Emitter e(source, source_length, file_id, pool, out);
  const StringId n = e.Declare(e.FieldText(node, "name"), SymbolKind::Class, node, 0, parent_id,
                               /*member_of=*/false);
  // A 0 id ends the handler before the bases or body are read.
  if (n == 0) return;
  // `class A(Base, mod.Mixin, metaclass=M)` gives edges to Base and Mixin; keyword arguments and
  // subscripted bases like `Generic[T]` give none.
  emit::ForEachChild(Field(node, "superclasses"), kChildScan, [&](TSNode base, uint32_t) {
    if (IsNamed(base, "identifier")) e.Edge(n, e.Text(base), RelationKind::Inherits);
    if (IsNamed(base, "attribute")) {
      e.Edge(n, e.FieldText(base, "attribute"), RelationKind::Inherits);
    }
  });
  // The class id becomes the parent of the body's nodes, so methods and class attributes are
  // declared as its members.
  emit::PushChildren(Field(node, "body"), n, stack);
}

void HandlePythonImport(TSNode node, const char* source, uint64_t source_length, StringId file_id,
                        StringId, StringPool& pool, BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  // `import os, a.b as c` includes os and a.b, each recorded against the whole statement.
  emit::ForEachChild(node, kChildScan,
                     [&](TSNode child, uint32_t) { e.Include(ImportedModule(child, e), node); });
}

void HandlePythonImportFrom(TSNode node, const char* source, uint64_t source_length,
                            StringId file_id, StringId, StringPool& pool, BakeResult& out,
                            std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const TSNode module = Field(node, "module_name");
  // A statement with no module_name field records nothing.
  if (ts_node_is_null(module)) return;
  const std::string_view module_text = e.Text(module);
  // The module text keeps its dots: `from ..pkg import x` includes ..pkg.
  e.Include(module_text, node);
  // Names imported from a package are modules themselves only when the import is relative.
  if (!Is(module, "relative_import")) return;
  // `from . import a, b as c` then includes a and b; the relative_import child itself gives an
  // empty name through ImportedModule.
  emit::ForEachChild(node, kChildScan, [&](TSNode child, uint32_t) {
    const std::string_view name = IsNamed(child, "identifier") ? e.Text(child)
                                                                : ImportedModule(child, e);
    if (name != module_text) e.Include(name, node);
  });
}

void HandlePythonDecorated(TSNode node, const char*, uint64_t, StringId, StringId parent_id,
                           StringPool&, BakeResult&, std::vector<StackEntry>& stack) {
  // Only the definition is pushed, with the parent unchanged, so its own handler sees it as
  // undecorated, and the decorators are not pushed.
  emit::PushNode(Field(node, "definition"), parent_id, stack);
}

void HandlePythonAssignment(TSNode node, const char* source, uint64_t source_length,
                            StringId file_id, StringId parent_id, StringPool& pool,
                            BakeResult& out, std::vector<StackEntry>&) {
  Emitter e(source, source_length, file_id, pool, out);
  const TSNode left = Field(node, "left");
  // Tuple, attribute and subscript targets such as `a, b = t` or `self.x = 1` declare nothing.
  if (!Is(left, "identifier")) return;
  const std::string_view name = e.Text(left);
  // Module dunders like `__all__` are skipped.
  if (IsDunder(name)) return;
  e.Declare(name, SymbolKind::Variable, node, 0, parent_id);
}

void RegisterPythonHandlers(HandlerSet& set, TSLanguage* language) {
  RegisterHandler(set, language, "function_definition", HandlePythonFunction);
  RegisterHandler(set, language, "class_definition", HandlePythonClass);
  RegisterHandler(set, language, "import_statement", HandlePythonImport);
  RegisterHandler(set, language, "import_from_statement", HandlePythonImportFrom);
  RegisterHandler(set, language, "decorated_definition", HandlePythonDecorated);
  RegisterHandler(set, language, "assignment", HandlePythonAssignment);
}

}  // namespace qel::handlers
