#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bake_test_util.h"
#include "extract/handlers/csharp.h"

namespace qel {
namespace {

using Lines = std::vector<std::string>;

testing::Rendered BakeCSharp(const std::string& source) {
  return testing::BakeRendered(tree_sitter_c_sharp(), handlers::RegisterCSharpHandlers, source);
}

void ExpectCases(const std::vector<testing::BakeCase>& cases) {
  testing::ExpectBakes(tree_sitter_c_sharp(), handlers::RegisterCSharpHandlers, cases);
}

TEST(CSharpHandlers, NamespacesAndNestedTypes) {
  ExpectCases({
      // block namespace: types inside have parent 0, nested types the outer type
      {"namespace A.B {\n"
       "  class C { class D {} struct S {} interface I {} }\n"
       "}\n",
       {"Namespace A.B 1-3", "Class C 2-2 sig=class C", "Class D 2-2 sig=class D parent=C",
        "Struct S 2-2 sig=struct S parent=C", "Interface I 2-2 sig=interface I parent=C"},
       {"D -MemberOf-> C", "S -MemberOf-> C", "I -MemberOf-> C"}},
      // file-scoped namespace covers its own line only; later types have parent 0
      {"namespace A.B;\n"
       "class C {\n"
       "}\n",
       {"Namespace A.B 1-1", "Class C 2-3 sig=class C"},
       {}},
      // a namespace inside a type is stored without parent
      {"class O { namespace N { class C {} } }\n",
       {"Class O 1-1 sig=class O", "Namespace N 1-1", "Class C 1-1 sig=class C"},
       {}},
      // a type without a name emits nothing and its members stay unvisited
      {"class C { struct { void M() {} } }\n",
       {"Class C 1-1 sig=class C"},
       {}},
      // a namespace without a name emits nothing
      {"namespace { class C {} }\n",
       {},
       {}},
  });
}

TEST(CSharpHandlers, TypesAndBaseLists) {
  ExpectCases({
      // plain, dotted and generic bases in order
      {"class C : Base, N.IBar, List<int> {}\n",
       {"Class C 1-1 sig=class C : Base, N.IBar, List<int>"},
       {"C -Inherits-> Base", "C -Inherits-> N.IBar", "C -Inherits-> List"}},
      // positional record without body; base with arguments gives no edge
      {"record R(int X) : Base(X), IFoo;\n",
       {"Class R 1-1"},
       {"R -Inherits-> IFoo"}},
      // record with a body, record struct
      {"public record P(string N) { void M() {} }\n"
       "record struct Q(int X) { }\n",
       {"Class P 1-1 sig=public record P(string N)", "Function M 1-1 sig=void M() parent=P",
        "Class Q 2-2 sig=record struct Q(int X)"},
       {"M -MemberOf-> P", "M -Returns-> void"}},
      // attributes, modifiers and line breaks belong to the signature
      {"[Serializable]\n"
       "public sealed class C\n"
       "  : IFoo   \n"
       "{\n"
       "}\n",
       {"Class C 1-5 sig=[Serializable]\npublic sealed class C\n  : IFoo"},
       {"C -Inherits-> IFoo"}},
      // enums and properties: symbol only, nothing inside is read
      {"enum E : byte { A, B }\n"
       "class K { int P { get { return Foo(); } } int Q => Bar(); }\n",
       {"Enum E 1-1", "Class K 2-2 sig=class K", "Variable P 2-2 parent=K",
        "Variable Q 2-2 parent=K"},
       {"P -MemberOf-> K", "Q -MemberOf-> K"}},
      // fields and event fields: one variable per declarator, lines of the declaration
      {"class C {\n"
       "  int f = Init(),\n"
       "      g;\n"
       "  public event EventHandler ev, ev2;\n"
       "}\n",
       {"Class C 1-5 sig=class C", "Variable f 2-3 parent=C", "Variable g 2-3 parent=C",
        "Variable ev 4-4 parent=C", "Variable ev2 4-4 parent=C"},
       {"f -MemberOf-> C", "g -MemberOf-> C", "ev -MemberOf-> C", "ev2 -MemberOf-> C"}},
  });
}

TEST(CSharpHandlers, Methods) {
  ExpectCases({
      // expression body: signature up to the arrow; plain and member calls
      {"class C { int M(int a) => Foo(a) + x.Bar<int>(a) + Baz<int>(a) + y?.Z(); }\n",
       {"Class C 1-1 sig=class C", "Function M 1-1 sig=int M(int a) parent=C"},
       {"M -MemberOf-> C", "M -Calls-> Foo", "M -Calls-> Bar<int>", "M -Returns-> int",
        "M -TypedAs-> int"}},
      // calls repeat; lambdas and local functions are searched but yield no symbol
      {"class C {\n"
       "  void M() {\n"
       "    Log(); Log();\n"
       "    int L() => Inner();\n"
       "    Action a = () => this.Run();\n"
       "  }\n"
       "}\n",
       {"Class C 1-7 sig=class C", "Function M 2-6 sig=void M() parent=C"},
       {"M -MemberOf-> C", "M -Calls-> Log", "M -Calls-> Log", "M -Calls-> Inner",
        "M -Calls-> Run", "M -Returns-> void"}},
      // bodiless interface method keeps its return and parameter edges
      {"interface I { void M(string s); }\n",
       {"Interface I 1-1 sig=interface I", "Function M 1-1 parent=I"},
       {"M -MemberOf-> I", "M -Returns-> void", "M -TypedAs-> string"}},
      // constructor: calls and parameters, no return
      {"class C { public C(int a) { Init(); } }\n",
       {"Class C 1-1 sig=class C", "Function C 1-1 sig=public C(int a) parent=C"},
       {"C -MemberOf-> C", "C -Calls-> Init", "C -TypedAs-> int"}},
      // parameter types: nullable, array and tuple give none
      {"class C { List<T> M(int? a, int[] b, (int, int) c, List<int> d, N.T e, ref T f) {} }\n",
       {"Class C 1-1 sig=class C",
        "Function M 1-1 sig=List<T> M(int? a, int[] b, (int, int) c, List<int> d, N.T e, ref T f) "
        "parent=C"},
       {"M -MemberOf-> C", "M -Returns-> List", "M -TypedAs-> List", "M -TypedAs-> N.T",
        "M -TypedAs-> T"}},
  });
}

TEST(CSharpHandlers, UsingDirectives) {
  ExpectCases({
      // plain, alias, static and global usings
      {"using System;\n"
       "using Foo = System.Text;\n"
       "using static System.Math;\n"
       "global using System.IO;\n",
       {"Include System 1-1", "Include Foo 2-2", "Include System.Math 3-3",
        "Include System.IO 4-4"},
       {"<file> -Includes-> System", "<file> -Includes-> Foo", "<file> -Includes-> System.Math",
        "<file> -Includes-> System.IO"}},
  });
}

std::string Numbered(const std::string& pattern_a, const std::string& pattern_b, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += (i ? ", " : "") + pattern_a + std::to_string(i) + pattern_b + std::to_string(i);
  }
  return out;
}

TEST(CSharpHandlers, ParameterAndBaseListsReadTo64Children) {
  // Parentheses or the colon, plus a comma per entry: entry k is child 2k+1, so 32 are read.
  const testing::Rendered params =
      BakeCSharp("class C { void M(" + Numbered("T", " p", 40) + "); }");
  Lines typed;
  for (const std::string& e : params.edges) {
    if (e.find("-TypedAs->") != std::string::npos) typed.push_back(e);
  }
  ASSERT_EQ(typed.size(), 32u);
  EXPECT_EQ(typed.back(), "M -TypedAs-> T31");

  std::string bases;
  for (int i = 0; i < 40; ++i) bases += (i ? ", B" : "B") + std::to_string(i);
  const testing::Rendered r = BakeCSharp("class C : " + bases + " {}");
  ASSERT_EQ(r.edges.size(), 32u);
  EXPECT_EQ(r.edges.back(), "C -Inherits-> B31");
}

TEST(CSharpHandlers, CallSearchLooksAt10000Nodes) {
  // The block and "{" come first; each "a();" is 7 nodes with the call second,
  // so call i is node 4 + 7i and calls 0 to 1428 fall within the first 10,000.
  std::string body;
  for (int i = 0; i < 1500; ++i) body += " a();";
  const testing::Rendered r = BakeCSharp("class C { void M() {" + body + " } }");
  ASSERT_EQ(r.edges.size(), 1429u + 2);  // plus MemberOf and Returns
  EXPECT_EQ(r.edges[1429], "M -Calls-> a");
  EXPECT_EQ(r.edges.back(), "M -Returns-> void");
}

TEST(CSharpHandlers, SignatureBeforeBodyTrimsOnlyItsSet) {
  // Vertical tab and form feed are not in the trim set and stay.
  const std::string source = "class C\v\f \t\r\n{ }";
  StringPool pool;
  const BakeResult r = testing::ParseAndBake(tree_sitter_c_sharp(),
                                             handlers::RegisterCSharpHandlers, source, pool);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(pool.Resolve(r.symbols[1].signature_id), "class C\v\f");
}

TEST(CSharpHandlers, HostileInputStaysInsideSource) {
  // Truncations and corruptions of a file that reaches every handler: every text
  // baked must come from inside the bytes the handlers were given.
  const char* sample =
      "using Foo = System.Text;\n"
      "namespace A.B {\n"
      "  [Attr] public class C : Base, N.I, List<int> {\n"
      "    int f = 1, g; event E ev;\n"
      "    public C(int a) { Init(); }\n"
      "    T M<T>(string s, N.T t) => x.Run<T>(s) + Go();\n"
      "    int P { get; } enum K { A } struct S {} interface J { void Q(); }\n"
      "  }\n"
      "}\n"
      "record R(int X) : Base(X);\n";
  testing::SweepHostileInputs(tree_sitter_c_sharp(), handlers::RegisterCSharpHandlers, sample);
}

}  // namespace
}  // namespace qel
