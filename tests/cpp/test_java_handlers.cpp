#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bake_test_util.h"
#include "extract/emit.h"
#include "extract/handlers/java.h"

namespace qel {
namespace {

using testing::BakeCase;

// Expected edges leave out the DefinedIn edge of every declaration to the file.
const std::vector<BakeCase>& JavaCases() {
  static const std::vector<BakeCase> cases = {
      // Superclass before interfaces, members carry the class.
      {"class A extends Base implements I, J<K> {\n"
       "  int x, y = 2;\n"
       "  void m() {}\n"
       "}\n",
       {"Class A 1-4 sig=class A extends Base implements I, J<K>", "Variable x 2-2 parent=A",
        "Variable y 2-2 parent=A", "Function m 3-3 sig=void m() parent=A"},
       {"A -Inherits-> Base", "A -Inherits-> I", "A -Inherits-> J", "x -MemberOf-> A",
        "y -MemberOf-> A", "m -MemberOf-> A"}},
      // Qualified superclass gives one edge per segment.
      {"class B extends x.y.Z {}\n",
       {"Class B 1-1 sig=class B extends x.y.Z"},
       {"B -Inherits-> x", "B -Inherits-> y", "B -Inherits-> Z"}},
      // Generic superclass gives its bare name, never its arguments.
      {"class C extends java.util.ArrayList<Map<String, Integer>> {}\n",
       {"Class C 1-1 sig=class C extends java.util.ArrayList<Map<String, Integer>>"},
       {"C -Inherits-> java", "C -Inherits-> util", "C -Inherits-> ArrayList"}},
      // Record: interfaces only, components and compact constructor ignored.
      {"record R(int a, Other b) implements I {\n"
       "  R { check(); }\n"
       "  static void s() {}\n"
       "}\n",
       {"Class R 1-4 sig=record R(int a, Other b) implements I",
        "Function s 3-3 sig=static void s() parent=R"},
       {"R -Inherits-> I", "s -MemberOf-> R"}},
      // Interface: extended interfaces, constants ignored, abstract method signature.
      {"interface Q extends I, J<T> {\n"
       "  int C = 1;\n"
       "  @Deprecated\n"
       "  List<String> names(Map<K, V> m, int n);\n"
       "}\n",
       {"Interface Q 1-5 sig=interface Q extends I, J<T>",
        "Function names 3-4 sig=@Deprecated\n  List<String> names(Map<K, V> m, int n) parent=Q"},
       {"Q -Inherits-> I", "Q -Inherits-> J", "names -MemberOf-> Q", "names -Returns-> List",
        "names -TypedAs-> Map"}},
      // Enum: interfaces, methods of constant bodies belong to the enum.
      {"enum E implements I, J {\n"
       "  A { void g() { h(); } },\n"
       "  B;\n"
       "  void k() {}\n"
       "}\n",
       {"Enum E 1-5", "Function g 2-2 sig=void g() parent=E",
        "Function k 4-4 sig=void k() parent=E"},
       {"E -Inherits-> I", "E -Inherits-> J", "g -MemberOf-> E", "g -Calls-> h",
        "k -MemberOf-> E"}},
      // Calls in pre-order; constructor calls and object creation give nothing.
      {"class K {\n"
       "  K(Other o) { super(); this.x = new Foo(); a(); o.b().c(d(1)); a(); }\n"
       "}\n",
       {"Class K 1-3 sig=class K", "Function K 2-2 sig=K(Other o) parent=K"},
       {"K -MemberOf-> K", "K -Calls-> a", "K -Calls-> c", "K -Calls-> b", "K -Calls-> d",
        "K -Calls-> a", "K -TypedAs-> Other"}},
      // Return and parameter types.
      {"class T {\n"
       "  int[] a(int x, String s, java.util.List<Foo> l, final Bar... rest) { return null; }\n"
       "  Foo[] b() { return null; }\n"
       "  void c(a.b.C q, Outer<X>.Inner i) {}\n"
       "  abstract Baz d();\n"
       "}\n",
       {"Class T 1-6 sig=class T",
        "Function a 2-2 sig=int[] a(int x, String s, java.util.List<Foo> l, final Bar... rest) "
        "parent=T",
        "Function b 3-3 sig=Foo[] b() parent=T",
        "Function c 4-4 sig=void c(a.b.C q, Outer<X>.Inner i) parent=T",
        "Function d 5-5 sig=abstract Baz d() parent=T"},
       {"a -MemberOf-> T", "a -TypedAs-> String", "a -TypedAs-> java", "a -TypedAs-> util",
        "a -TypedAs-> List", "a -TypedAs-> Bar", "b -MemberOf-> T", "b -Returns-> Foo",
        "c -MemberOf-> T", "c -TypedAs-> a", "c -TypedAs-> b", "c -TypedAs-> C",
        "c -TypedAs-> Outer", "c -TypedAs-> Inner", "d -MemberOf-> T", "d -Returns-> Baz"}},
      // Imports: plain, wildcard, static, static wildcard; package gives nothing.
      {"package a.b;\n"
       "import java.util.List;\n"
       "import java.util.*;\n"
       "import static java.lang.Math.max;\n"
       "import static org.junit.Assert.*;\n",
       {"Include java.util.List 2-2", "Include java.util 3-3", "Include java.lang.Math.max 4-4",
        "Include org.junit.Assert 5-5"},
       {"<file> -Includes-> java.util.List", "<file> -Includes-> java.util",
        "<file> -Includes-> java.lang.Math.max", "<file> -Includes-> org.junit.Assert"}},
      // Annotation type: Class without signature, elements ignored, nested types kept.
      {"@interface Ann {\n"
       "  int v() default 1;\n"
       "  class Nested {}\n"
       "}\n",
       {"Class Ann 1-4", "Class Nested 3-3 sig=class Nested parent=Ann"},
       {"Nested -MemberOf-> Ann"}},
      // Nesting: types in types are members, types in bodies are never reached.
      {"class Outer {\n"
       "  interface In { class Deep {} }\n"
       "  void m() { class Local {} new Object() { void anon() {} }; }\n"
       "}\n",
       {"Class Outer 1-4 sig=class Outer", "Interface In 2-2 sig=interface In parent=Outer",
        "Class Deep 2-2 sig=class Deep parent=In", "Function m 3-3 sig=void m() parent=Outer"},
       {"In -MemberOf-> Outer", "Deep -MemberOf-> In", "m -MemberOf-> Outer"}},
      // A top-level method has no parent and a repeated call gives two edges.
      {"void run() { go(); go(); }\n",
       {"Function run 1-1 sig=void run()"},
       {"run -Calls-> go", "run -Calls-> go"}},
  };
  return cases;
}

TEST(JavaHandlers, BakesDeclarations) {
  for (const BakeCase& c : JavaCases()) {
    testing::ExpectBakes(tree_sitter_java(), handlers::RegisterJavaHandlers, c);
  }
}

// Truncated and corrupted sources: every text interned lies inside the source.
TEST(JavaHandlers, HostileInputStaysInsideSource) {
  testing::SweepHostileInputs(tree_sitter_java(), handlers::RegisterJavaHandlers,
                              testing::JoinSources(JavaCases()));
}

TEST(JavaHandlers, RegistersEveryNodeType) {
  HandlerSet set;
  const TSLanguage* java = tree_sitter_java();
  handlers::RegisterJavaHandlers(set, const_cast<TSLanguage*>(java));
  for (std::string_view type :
       {"class_declaration", "record_declaration", "interface_declaration", "enum_declaration",
        "method_declaration", "constructor_declaration", "field_declaration",
        "import_declaration", "annotation_type_declaration"}) {
    SCOPED_TRACE(std::string(type));
    const TSSymbol id = ts_language_symbol_for_name(java, type.data(),
                                                    static_cast<uint32_t>(type.size()), true);
    ASSERT_GT(id, 0);
    ASSERT_LT(id, HandlerSet::kSlots);
    EXPECT_NE(set.handlers[id], nullptr);
  }
}

// The rendered edges of relation, in order, from baking source.
std::vector<std::string> EdgesOf(const std::string& source, std::string_view relation) {
  const std::string infix = " -" + std::string(relation) + "-> ";
  std::vector<std::string> edges;
  for (std::string& edge :
       testing::BakeRendered(tree_sitter_java(), handlers::RegisterJavaHandlers, source).edges) {
    if (edge.find(infix) != std::string::npos) edges.push_back(std::move(edge));
  }
  return edges;
}

// Each statement "fN();" is seven nodes of the scan (statement, invocation, name,
// argument list, two parentheses, semicolon) after the block and its "{", so the
// invocation of statement k (1-based) is node 7k - 3: 1429 of them fit in 10,000.
TEST(JavaHandlers, CallSearchStopsAfterTenThousandNodes) {
  std::string source = "class Big { void m() {";
  for (int i = 0; i < 3000; ++i) source += " f" + std::to_string(i) + "();";
  const std::vector<std::string> calls = EdgesOf(source + " } }\n", "Calls");
  ASSERT_EQ(calls.size(), 1429u);
  EXPECT_EQ(calls.front(), "m -Calls-> f0");
  EXPECT_EQ(calls.back(), "m -Calls-> f1428");
}

// A generic type's arguments are never put on the search stack, so they do not
// count toward its 10,000 nodes: in "implements G0<X>, G1<X>, ..." the type list
// comes first and each entry is three nodes (generic type, name, comma), so name k
// (0-based) is node 3k + 3 and 3333 of them fit.
TEST(JavaHandlers, TypeNameSearchCountsNoTypeArguments) {
  std::string source = "class Big implements ";
  for (int i = 0; i < 4000; ++i) source += (i ? ", G" : "G") + std::to_string(i) + "<X>";
  const std::vector<std::string> bases = EdgesOf(source + " {}\n", "Inherits");
  ASSERT_EQ(bases.size(), 3333u);
  EXPECT_EQ(bases.back(), "Big -Inherits-> G3332");
}

// Declarators and parameters sit behind a comma each, so 64 children hold 32.
TEST(JavaHandlers, FieldsAndParametersReadTo64Children) {
  std::string fields = "int v0";
  std::string params = "A0 p0";
  for (int i = 1; i < 40; ++i) {
    fields += ", v" + std::to_string(i);
    params += ", A" + std::to_string(i) + " p" + std::to_string(i);
  }
  const std::vector<std::string> members = EdgesOf("class C { " + fields + "; }\n", "MemberOf");
  ASSERT_EQ(members.size(), 32u);
  EXPECT_EQ(members.back(), "v31 -MemberOf-> C");
  const std::vector<std::string> types = EdgesOf("void m(" + params + ") {}\n", "TypedAs");
  ASSERT_EQ(types.size(), 32u);
  EXPECT_EQ(types.back(), "m -TypedAs-> A31");
}

// A Java tree of source, deleted with the value.
struct JavaTree {
  explicit JavaTree(std::string text) : source(std::move(text)) {
    ts_parser_set_language(parser, tree_sitter_java());
    tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                  static_cast<uint32_t>(source.size()));
  }
  ~JavaTree() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  TSNode Root() const { return ts_tree_root_node(tree); }

  std::string source;
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
};

TEST(JavaHandlers, TypeNamesSkipTypeArgumentsAtAnyDepth) {
  const JavaTree t("class P { Map.Entry<List<A>, B>[] f(Outer<X>.Mid<Y>.Inner p) {} }");
  // program > class_declaration > body > method_declaration
  const TSNode method =
      ts_node_named_child(emit::Field(ts_node_named_child(t.Root(), 0), "body"), 0);
  std::vector<std::string_view> names;
  for (const char* field : {"type", "parameters"}) {
    handlers::CollectJavaTypeNames(emit::Field(method, field), t.source.data(), t.source.size(),
                                   names);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"Map", "Entry", "Outer", "Mid", "Inner"}));
}

TEST(JavaHandlers, NamelessDeclarationEmitsAndPushesNothing) {
  // The root has no "name" field: as with a declaration whose name is missing,
  // nothing is emitted and its children are not pushed.
  const JavaTree t("class A { int x; void m() {} }");
  StringPool pool;
  for (NodeHandler handler : {handlers::HandleJavaClass, handlers::HandleJavaInterface,
                              handlers::HandleJavaEnum, handlers::HandleJavaMethod,
                              handlers::HandleJavaAnnotationType}) {
    BakeResult out;
    std::vector<StackEntry> stack;
    handler(t.Root(), t.source.data(), t.source.size(), 1, 0, pool, out, stack);
    EXPECT_TRUE(out.symbols.empty());
    EXPECT_TRUE(out.edges.empty());
    EXPECT_TRUE(stack.empty());
  }
}

}  // namespace
}  // namespace qel
