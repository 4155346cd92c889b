/*
 * Table-driven checks of the JavaScript, TypeScript and TSX handlers. Each Case names a grammar
 * and a source. Grammar maps the grammar to a tree-sitter language and its register function, and
 * Bake runs testing::BakeRendered to get symbols and edges as strings that are compared in full
 * and in order. Further tests pin the limits the handlers keep: 32 declarators, and 10,000 nodes
 * examined when collecting calls. Others check that CollectJsCalls appends to the list it is
 * given, that truncated and corrupted inputs stay inside the source, and which node types each
 * grammar's register function fills.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bake_test_util.h"
#include "extract/handlers/js_ts.h"

namespace qel {
namespace {

// Selects both the grammar and the register function; TSX has its own tree-sitter grammar and
// register function, so it is kept apart from TypeScript.
enum class Lang { kJs, kTs, kTsx };

// One source and its expected output, in emission order: symbols as "Kind name start-end" with
// optional sig= and parent=, edges as "from -Relation-> to". The name also becomes the test's
// name, so it must be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  Lang lang;
  const char* source;
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

// Lets gtest print a failing parameter by its case name rather than as the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// kTsx breaks out of the switch to the final return, so the function returns on every path, and
// any value outside the three cases also gets the TSX grammar.
std::pair<const TSLanguage*, testing::RegisterFn> Grammar(Lang lang) {
  switch (lang) {
    case Lang::kJs:
      return {tree_sitter_javascript(), handlers::RegisterJsHandlers};
    case Lang::kTs:
      return {tree_sitter_typescript(), handlers::RegisterTsHandlers};
    case Lang::kTsx:
      break;
  }
  return {tree_sitter_tsx(), handlers::RegisterTsxHandlers};
}

// The rendered symbols and edges of source baked with lang's grammar and handlers, in the form the
// cases spell out.
testing::Rendered Bake(Lang lang, std::string_view source) {
  const auto [language, reg] = Grammar(lang);
  return testing::BakeRendered(language, reg, source);
}

// Order inside each expected list matters because Bakes compares whole vectors. The cases pin what
// is left out as much as what is kept. E extends mixin(F) and import "" give nothing. Classes
// inside function bodies are never reached. A TS abstract class yields only its concrete method,
// with no parent.
const Case kCases[] = {
    {"ClassBasesAndMethods", Lang::kJs,
     "class A extends B {\n"
     "  m(a, b = 1) { g(); }\n"
     "}\n"
     "class C extends ns.D {}\n"
     "class E extends mixin(F) {}\n",
     {"Class A 1-3", "Function m 2-2 sig=m(a, b = 1) parent=A", "Class C 4-4", "Class E 5-5"},
     {"A -Inherits-> B", "m -MemberOf-> A", "m -Calls-> g", "C -Inherits-> D"}},
    {"NestedClassCarriesParentAndMemberOf", Lang::kJs,
     "class Outer {\n"
     "  m() { class Hidden {} }\n"
     "}\n"
     "function f() { class Gone {} }\n",
     {"Class Outer 1-3", "Function m 2-2 sig=m() parent=Outer", "Function f 4-4 sig=function f()"},
     {"m -MemberOf-> Outer"}},
    {"ExportsYieldTheDeclarations", Lang::kJs,
     "export function f() {}\n"
     "export default class K {}\n"
     "export const v = 1;\n"
     "export { v as w };\n"
     "export default function () {}\n",
     {"Function f 1-1 sig=function f()", "Class K 2-2", "Variable v 3-3"},
     {}},
    {"MethodNames", Lang::kJs,
     "class A {\n"
     "  [key]() { lost(); }\n"
     "  \"quoted name\"() {}\n"
     "  42() {}\n"
     "  #priv() {}\n"
     "  static async *gen() {}\n"
     "}\n",
     {"Class A 1-7", "Function \"quoted name\" 3-3 sig=\"quoted name\"() parent=A",
      "Function 42 4-4 sig=42() parent=A", "Function #priv 5-5 sig=#priv() parent=A",
      "Function gen 6-6 sig=static async *gen() parent=A"},
     {"\"quoted name\" -MemberOf-> A", "42 -MemberOf-> A", "#priv -MemberOf-> A",
      "gen -MemberOf-> A"}},
    {"Declarators", Lang::kJs,
     "const f = (x) => g(x), n = 5;\n"
     "var h = function named() { k(); };\n"
     "let gen = function* () { no(); }, C = class {}, u;\n"
     "let {a, b} = obj, [c] = arr;\n"
     "const e = x => y();\n",
     {"Function f 1-1 sig=const f = (x) =>", "Variable n 1-1",
      "Function h 2-2 sig=var h = function named()", "Variable gen 3-3", "Variable C 3-3",
      "Variable u 3-3", "Function e 5-5 sig=const e = x =>"},
     {"f -Calls-> g", "h -Calls-> k", "e -Calls-> y"}},
    {"DeclaratorsShareTheDeclarationLines", Lang::kJs,
     "const p = () => {\n"
     "  q();\n"
     "}, r = 2;\n",
     {"Function p 1-3 sig=const p = () =>", "Variable r 1-3"},
     {"p -Calls-> q"}},
    {"FunctionBodiesAreNotWalked", Lang::kJs,
     "function outer() {\n"
     "  function inner() {}\n"
     "  helper();\n"
     "  helper();\n"
     "  outer();\n"
     "}\n"
     "describe('x', () => {\n"
     "  function cb() { inCb(); }\n"
     "});\n",
     {"Function outer 1-6 sig=function outer()", "Function cb 8-8 sig=function cb()"},
     {"outer -Calls-> helper", "outer -Calls-> helper", "outer -Calls-> outer",
      "cb -Calls-> inCb"}},
    {"ObjectLiteralMethods", Lang::kJs,
     "obj.handlers = { run() { go(); } };\n"
     "register({ stop() {} });\n"
     "const cfg = { hidden() {} };\n",
     {"Function run 1-1 sig=run()", "Function stop 2-2 sig=stop()", "Variable cfg 3-3"},
     {"run -Calls-> go"}},
    {"ClassFieldsAreWalkedThrough", Lang::kJs,
     "class A {\n"
     "  f = () => { function inside() {} };\n"
     "  static s = 1;\n"
     "}\n",
     {"Class A 1-4", "Function inside 2-2 sig=function inside() parent=A"},
     {"inside -MemberOf-> A"}},
    {"CalleeForms", Lang::kJs,
     "function f() {\n"
     "  new Widget();\n"
     "  make()();\n"
     "  (a || b)();\n"
     "  obj.a.b();\n"
     "  import('./lazy');\n"
     "  list.map((x) => conv(x));\n"
     "}\n",
     {"Function f 1-8 sig=function f()"},
     {"f -Calls-> make", "f -Calls-> b", "f -Calls-> map", "f -Calls-> conv"}},
    {"ImportsAndReExports", Lang::kJs,
     "import x from \"./x\";\n"
     "import { a, b as c } from 'lib';\n"
     "import \"side-effect\";\n"
     "import \"\";\n"
     "export { z } from \"./z\";\n"
     "export * from './all';\n",
     {"Include ./x 1-1", "Include lib 2-2", "Include side-effect 3-3"},
     {"<file> -Includes-> ./x", "<file> -Includes-> lib", "<file> -Includes-> side-effect"}},
    {"JsHasNoTypeEdges", Lang::kJs,
     "class S { m(x = 1, ...rest) {} }\n",
     {"Class S 1-1", "Function m 1-1 sig=m(x = 1, ...rest) parent=S"},
     {"m -MemberOf-> S"}},
    {"TsReturnsAndTypedAs", Lang::kTs,
     "function f(a: number): Promise<string> { return g(); }\n"
     "class S {\n"
     "  m(x: string, y?: number, z): boolean { return true; }\n"
     "}\n"
     "function p(x): x is string { return true; }\n",
     {"Function f 1-1 sig=function f(a: number): Promise<string>", "Class S 2-4",
      "Function m 3-3 sig=m(x: string, y?: number, z): boolean parent=S",
      "Function p 5-5 sig=function p(x): x is string"},
     {"f -Calls-> g", "f -Returns-> : Promise<string>", "m -MemberOf-> S", "m -Returns-> : boolean",
      "m -TypedAs-> : string", "m -TypedAs-> : number", "p -Returns-> : x is string"}},
    {"TsClassBases", Lang::kTs,
     "class A extends ns.B<T> implements I, J<K>, x.L {}\n"
     "class C extends D {}\n"
     "class E implements F {}\n",
     {"Class A 1-1", "Class C 2-2", "Class E 3-3"},
     {"A -Inherits-> B", "A -Inherits-> I", "C -Inherits-> D", "E -Inherits-> F"}},
    {"TsAbstractClassIsWalkedThrough", Lang::kTs,
     "abstract class Base {\n"
     "  abstract run(): void;\n"
     "  stop(): void {}\n"
     "}\n",
     {"Function stop 3-3 sig=stop(): void"},
     {"stop -Returns-> : void"}},
    {"TsInterfacesEnumsAliases", Lang::kTs,
     "interface I extends A, B<C>, d.E {\n"
     "  m(): void;\n"
     "}\n"
     "export interface J {}\n"
     "enum Color { Red, Green }\n"
     "type Alias = string | number;\n"
     "export class K { private x: number = 1; }\n",
     {"Interface I 1-3", "Interface J 4-4", "Enum Color 5-5", "Alias Alias 6-6", "Class K 7-7"},
     {"I -Inherits-> A"}},
    {"TsxFile", Lang::kTsx,
     "function App(): JSX.Element { return <div onClick={() => go()} />; }\n"
     "const Btn = () => <button>{label()}</button>;\n"
     "interface Props { x: number }\n",
     {"Function App 1-1 sig=function App(): JSX.Element", "Function Btn 2-2 sig=const Btn = () =>",
      "Interface Props 3-3"},
     {"App -Calls-> go", "App -Returns-> : JSX.Element", "Btn -Calls-> label"}},
};

class JsTsHandlers : public ::testing::TestWithParam<Case> {};

TEST_P(JsTsHandlers, Bakes) {
  const Case& c = GetParam();
  const testing::Rendered r = Bake(c.lang, c.source);
  EXPECT_EQ(r.symbols, c.symbols);
  EXPECT_EQ(r.edges, c.edges);
}

// The fourth argument turns each case's name into the test name, so a failure reads as
// Cases/JsTsHandlers.Bakes/MethodNames rather than as an index.
INSTANTIATE_TEST_SUITE_P(Cases, JsTsHandlers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(JsTsHandlerLimits, DeclarationReadsFirst32Declarators) {
  std::string source = "var a0";
  for (int i = 1; i < 40; ++i) source += ", a" + std::to_string(i);
  const testing::Rendered r = Bake(Lang::kJs, source + ";\n");
  ASSERT_EQ(r.symbols.size(), 32u);
  EXPECT_EQ(r.symbols.back(), "Variable a31 1-1");
}

// Calls of a function that holds filler statements and then calls z. The call
// node is examined at 1 (body) + 1 ("{") + 6 per "x = 1;" + 2 (statement, call).
std::vector<std::string> CallsAfterFiller(int fillers) {
  std::string source = "function f() {\n";
  for (int i = 0; i < fillers; ++i) source += "  x = 1;\n";
  // z() is the only call in the source, so the edge list is either that single edge or empty.
  return Bake(Lang::kJs, source + "  z();\n}\n").edges;
}

// With 1666 fillers the call sits at 1 + 1 + 6 × 1666 + 2 = 10,000, the last node examined; one
// more filler moves it to 10,006, and the edge vanishes.
TEST(JsTsHandlerLimits, CallCollectionExamines10000Nodes) {
  EXPECT_EQ(CallsAfterFiller(1666), std::vector<std::string>{"f -Calls-> z"});  // node 10,000
  // Node 10,006 is past the cap, though fewer than 10,000 of the nodes before it are named.
  EXPECT_EQ(CallsAfterFiller(1667), std::vector<std::string>{});
}

TEST(JsTsHandlerLimits, CollectJsCallsAppendsToTheList) {
  const std::string source = "f(); g.h();";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_javascript());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  // The list starts non-empty to show that collection appends after existing entries. f() yields f
  // and g.h() yields its property name h, in source order.
  std::vector<std::string_view> calls = {"kept"};
  handlers::CollectJsCalls(ts_tree_root_node(tree), source.data(), source.size(), calls);
  // Deleting the tree before the comparison relies on the collected views pointing into source
  // rather than into the tree.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  EXPECT_EQ(calls, (std::vector<std::string_view>{"kept", "f", "h"}));
}

// Truncated and corrupted sources: every text a handler interns stays inside the source.
TEST(JsTsHandlerInput, HostileSourcesStayInside) {
  // Each grammar's sources are joined so that one sweep covers every construct its cases use, and
  // no source is parsed with another grammar.
  for (Lang lang : {Lang::kJs, Lang::kTs, Lang::kTsx}) {
    std::string all;
    for (const Case& c : kCases) {
      if (c.lang == lang) all.append(c.source);
    }
    const auto [language, reg] = Grammar(lang);
    testing::SweepHostileInputs(language, reg, all);
  }
}

// The numeric id of a named node type; ts_language_symbol_for_name returns 0 when the grammar has
// no such named type, which the checks below treat as absent.
TSSymbol KindId(const TSLanguage* language, const char* type) {
  return ts_language_symbol_for_name(language, type, static_cast<uint32_t>(strlen(type)), true);
}

TEST(JsTsRegistration, TypedSetsAddInterfacesEnumsAndAliases) {
  const char* const core[] = {"function_declaration", "class_declaration",   "method_definition",
                              "variable_declaration", "lexical_declaration", "import_statement",
                              "export_statement"};
  const char* const typed[] = {"interface_declaration", "enum_declaration",
                               "type_alias_declaration"};
  for (Lang lang : {Lang::kJs, Lang::kTs, Lang::kTsx}) {
    const auto [language, reg] = Grammar(lang);
    // The three typed node types belong only to the TypeScript and TSX grammars.
    const bool typed_grammar = lang != Lang::kJs;
    HandlerSet set;
    reg(set, const_cast<TSLanguage*>(language));
    size_t filled = 0;
    // Counting over every slot catches a handler registered for an unexpected type as well as a
    // missing one: JS fills the seven core types, and TS and TSX add the three typed ones for ten.
    for (NodeHandler h : set.handlers) filled += h != nullptr;
    EXPECT_EQ(filled, typed_grammar ? 10u : 7u);
    for (const char* type : core) {
      const TSSymbol id = KindId(language, type);
      ASSERT_GT(id, 0) << type;
      EXPECT_NE(set.handlers[id], nullptr) << type;
    }
    for (const char* type : typed) {
      const TSSymbol id = KindId(language, type);
      // The JS grammar may not define these types at all, giving id 0. So rather than demanding an
      // id, the check asks that a handler be present exactly when the grammar is typed.
      EXPECT_EQ(id > 0 && set.handlers[id] != nullptr, typed_grammar) << type;
    }
  }
}

}  // namespace
}  // namespace qel
