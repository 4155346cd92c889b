#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bake_test_util.h"
#include "extract/emit.h"
#include "extract/handlers/c_family.h"

namespace qel {
namespace {

using testing::BakeCase;

const std::vector<BakeCase>& CCases() {
  static const std::vector<BakeCase> cases = {
      {"#include <stdio.h>\n"
       "#define MAX 10\n"
       "typedef struct Point { int x; int y; } Point;\n"
       "static int add(int a, int b);\n"
       "int g_count = 0, g_flags;\n"
       "int add(int a, int b) { return scale(a) + scale(b) + printf(\"x\"); }\n",
       {"File test.src 0-0", "Include stdio.h 1-2", "Macro MAX 2-3", "Alias Point 3-3",
        "Struct Point 3-3", "Function add 4-4 sig=static int add(int a, int b)",
        "Variable g_count 5-5", "Variable g_flags 5-5",
        "Function add 6-6 sig=int add(int a, int b)"},
       {"<file> -Includes-> stdio.h", "MAX -DefinedIn-> <file>", "Point -DefinedIn-> <file>",
        "Point -DefinedIn-> <file>", "add -DefinedIn-> <file>", "g_count -DefinedIn-> <file>",
        "g_flags -DefinedIn-> <file>", "add -DefinedIn-> <file>", "add -Calls-> printf",
        "add -Calls-> scale"},
       /*with_file=*/true},
      {"count_t length(const text_t *s) { return 0; }",
       {"Function length 1-1 sig=count_t length(const text_t *s)"},
       {"length -Returns-> count_t", "length -TypedAs-> text_t"}},
      {"char *dup(const char *s) { return 0; }",
       {"Function dup 1-1 sig=char *dup(const char *s)"},
       {}},
      {"void g(void) { f(); f(1); f(f(2)); (*fp)(x); }",
       {"Function g 1-1 sig=void g(void)"},
       {"g -Calls-> f"}},
      {"struct Outer { struct Inner { int v; } in; enum Mode { A } m; };",
       {"Struct Outer 1-1", "Struct Inner 1-1 parent=Outer", "Enum Mode 1-1 parent=Outer"},
       {"Mode -MemberOf-> Outer"}},
      {"typedef struct { int x; } Pair;", {"Alias Pair 1-1"}, {}},
      {"int (*handler)(int);", {"Function handler 1-1 sig=int (*handler)(int)"}, {}},
      {"struct S { int x; } s;", {"Variable s 1-1"}, {}},
      {"#include AB\n", {}, {}},
      {"#include CONFIG_H\n", {"Include CONFIG_H 1-2"}, {"<file> -Includes-> CONFIG_H"}},
      // Beyond the worked examples.
      {"#include \"local/util.h\"\n#include <>\n",
       {"Include local/util.h 1-2"},
       {"<file> -Includes-> local/util.h"}},
      {"#define SQUARE(x) ((x) * (x))\n", {"Macro SQUARE 1-2"}, {}},
      {"struct P {\n#define LIMIT 4\n  int x;\n};\n",
       {"Struct P 1-4", "Macro LIMIT 2-3"},
       {}},
      {"union U { int i; float f; };\nenum { A, B };\nenum Color { RED };\n",
       {"Struct U 1-1", "Enum Color 3-3"},
       {}},
      {"typedef int A, B;\ntypedef enum E { X } E;\n",
       {"Alias A 1-1", "Alias E 2-2", "Enum E 2-2"},
       {}},
      {"int a = 1, *b, c[4];\nint *const p;\nstatic const unsigned long n;\n",
       {"Variable a 1-1", "Variable b 1-1", "Variable c 1-1", "Variable p 2-2",
        "Variable n 3-3"},
       {}},
      {"int run(void);\nint **grid(int n);\n",
       {"Function run 1-1 sig=int run(void)", "Function grid 2-2 sig=int **grid(int n)"},
       {}},
      // size_t is a primitive type in this grammar; a struct tag is a type identifier.
      {"node_t *walk(node_t *n, size_t depth, struct tree *t) {\n"
       "  return n->next(walk(n, depth - 1, t));\n"
       "}\n",
       {"Function walk 1-3 sig=node_t *walk(node_t *n, size_t depth, struct tree *t)"},
       {"walk -Calls-> next", "walk -Calls-> walk", "walk -Returns-> node_t",
        "walk -TypedAs-> node_t", "walk -TypedAs-> tree"}},
      {"int main(void)\n{\n  struct Local { int a; } l;\n  return 0;\n}\n",
       {"Function main 1-5 sig=int main(void)"},
       {}},
      // A structure, union or enumeration named without a body is a type reference
      // where it types something else, and a forward declaration where it stands alone.
      {"struct A { struct B *next; int x; };", {"Struct A 1-1"}, {}},
      {"typedef struct C C_t;", {"Alias C_t 1-1"}, {}},
      {"struct N { enum Color c; union U *u; };", {"Struct N 1-1"}, {}},
      {"struct B;", {"Struct B 1-1"}, {}},
      {"struct Ops {\n  int (*open)(struct inode *, struct file *f);\n"
       "  char pad[sizeof(struct T)];\n};\n",
       {"Struct Ops 1-4"},
       {}},
      {"#ifdef X\nstruct F;\nunion G;\n#endif\nenum H;\n",
       {"Struct F 2-2", "Struct G 3-3", "Enum H 5-5"},
       {}},
  };
  return cases;
}

// The common set on C++ trees: qualified names, references and base classes.
const std::vector<BakeCase>& CommonOnCppCases() {
  static const std::vector<BakeCase> cases = {
      {"void Foo::bar() {}",
       {"Function bar 1-1 sig=void Foo::bar() parent=Foo"},
       {"bar -MemberOf-> Foo"}},
      // References lead on to the name as pointers do: each row with its pointer twin.
      {"int& first() { static int x; return x; }\nint* first() { return 0; }\n",
       {"Function first 1-1 sig=int& first()", "Function first 2-2 sig=int* first()"},
       {}},
      {"int&& take();\nint* take();\n",
       {"Function take 1-1 sig=int&& take()", "Function take 2-2 sig=int* take()"},
       {}},
      {"typedef int& ref_t;\ntypedef int* ptr_t;\n", {"Alias ref_t 1-1", "Alias ptr_t 2-2"}, {}},
      // A comment after the sigil is a child of either declarator.
      {"int& /*c*/ first() {}\nint* /*c*/ second() {}\n",
       {"Function first 1-1 sig=int& /*c*/ first()", "Function second 2-2 sig=int* /*c*/ second()"},
       {}},
      {"int& r = g;\nint* p = &g;\nint&& m = 1, *q;\n",
       {"Variable r 1-1", "Variable p 2-2", "Variable m 3-3", "Variable q 3-3"},
       {}},
      {"Foo& Foo::operator=(const Foo& o) { return *this; }\n"
       "Foo* Foo::clone() const { return 0; }\n",
       {"Function operator= 1-1 sig=Foo& Foo::operator=(const Foo& o) parent=Foo",
        "Function clone 2-2 sig=Foo* Foo::clone() const parent=Foo"},
       {"operator= -MemberOf-> Foo", "operator= -Returns-> Foo", "operator= -TypedAs-> Foo",
        "clone -MemberOf-> Foo", "clone -Returns-> Foo"}},
      {"struct D : public B, private C<int> {};",
       {"Struct D 1-1"},
       {"D -Inherits-> B", "D -Inherits-> C"}},
      // Beyond the worked examples.
      {"Foo::~Foo() {}\nvoid ns::Foo::bar() {}\nvoid ::top() {}\n",
       {"Function ~Foo 1-1 sig=Foo::~Foo() parent=Foo",
        "Function bar 2-2 sig=void ns::Foo::bar() parent=ns",
        "Function top 3-3 sig=void ::top()"},
       {"~Foo -MemberOf-> Foo", "bar -MemberOf-> ns"}},
      {"bool operator==(Key a, Key b) { return same(a, b); }",
       {"Function operator== 1-1 sig=bool operator==(Key a, Key b)"},
       {"operator== -Calls-> same", "operator== -TypedAs-> Key"}},
      {"std::vector<Item> all(const std::map<Key, Value>& m) { return {}; }",
       {"Function all 1-1 sig=std::vector<Item> all(const std::map<Key, Value>& m)"},
       {"all -Returns-> Item", "all -Returns-> vector", "all -TypedAs-> Key",
        "all -TypedAs-> Value", "all -TypedAs-> map"}},
      {"void h() { p->next(x); ns::f(); a::b::c(); g<int>(); [](){ k(); }(); }",
       {"Function h 1-1 sig=void h()"},
       {"h -Calls-> b::c", "h -Calls-> f", "h -Calls-> k", "h -Calls-> next"}},
      {"struct Box<int> { };\nstruct E : ns::Base, T<U>::Inner {};\n",
       {"Struct Box<int> 1-1", "Struct E 2-2"},
       {"E -Inherits-> ns::Base", "E -Inherits-> T<U>::Inner"}},
      {"std::string name, *alias;\nauto x = 1;\n",
       {"Variable name 1-1", "Variable alias 1-1", "Variable x 2-2"},
       {}},
  };
  return cases;
}

TEST(CHandlers, CasesBakeAsExpected) {
  testing::ExpectBakes(tree_sitter_c(), handlers::RegisterCommonHandlers, CCases());
}

TEST(CHandlers, CommonSetOnCppTrees) {
  testing::ExpectBakes(tree_sitter_cpp(), handlers::RegisterCommonHandlers, CommonOnCppCases());
}

// Text of n calls c0000() ... in one body, one statement each.
std::string ManyCalls(int n) {
  std::string body = "void big(void) {\n";
  char line[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "  c%04d();\n", i);
    body += line;
  }
  return body + "}\n";
}

TEST(CHandlers, CallCollectionStopsAtItsNodeCap) {
  // The body is the first node taken; each statement then costs four
  // (expression_statement, call_expression, identifier, argument_list), with the
  // call collected on its second. So calls 0..2499 fall inside 10,000 nodes.
  StringPool pool;
  const BakeResult r = testing::ParseAndBake(tree_sitter_c(), handlers::RegisterCommonHandlers,
                                             ManyCalls(3000), pool);
  std::vector<std::string> calls;
  for (const BakedEdge& e : r.edges) {
    if (e.relation == RelationKind::Calls) calls.emplace_back(pool.Resolve(e.to_id));
  }
  ASSERT_EQ(calls.size(), 2500u);
  EXPECT_EQ(calls.front(), "c0000");
  EXPECT_EQ(calls.back(), "c2499");
}

TEST(CHandlers, DeclaratorChainsStopAtTheirCaps) {
  // A definition reaches its function declarator in at most eight moves; a
  // prototype is recognised within six nodes, beyond that it declares a variable.
  testing::ExpectBakes(
      tree_sitter_c(), handlers::RegisterCommonHandlers,
      std::vector<BakeCase>{
          {"int ********def8(void) { return 0; }\nint *********def9(void) { return 0; }\n",
           {"Function def8 1-1 sig=int ********def8(void)"},
           {}},
          {"int *****proto5(void);\nint ******proto6(void);\n",
           {"Function proto5 1-1 sig=int *****proto5(void)", "Variable proto6 2-2"},
           {}},
      });
  // A reference declarator is one move, as a pointer declarator is.
  testing::ExpectBakes(
      tree_sitter_cpp(), handlers::RegisterCommonHandlers,
      std::vector<BakeCase>{
          {"int *******&def8() { return p; }\nint ********&def9() { return p; }\n",
           {"Function def8 1-1 sig=int *******&def8()"},
           {}},
          {"int ****&proto5();\nint *****&proto6();\n",
           {"Function proto5 1-1 sig=int ****&proto5()", "Variable proto6 2-2"},
           {}},
      });
}

TEST(CHandlers, TypeCollectionStopsAtItsNodeCap) {
  // The parameter list is the first node taken; each parameter then costs three
  // (declaration, type, name) with its type second, so type i is node 3 + 3i and
  // T000..T165 fall inside 500 nodes.
  std::string params;
  char param[24];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(param, sizeof param, "%sT%03d a%d", i == 0 ? "" : ", ", i, i);
    params += param;
  }
  const testing::Rendered r = testing::BakeRendered(
      tree_sitter_c(), handlers::RegisterCommonHandlers, "void f(" + params + ") {}\n");
  ASSERT_EQ(r.edges.size(), 166u);
  EXPECT_EQ(r.edges.front(), "f -TypedAs-> T000");
  EXPECT_EQ(r.edges.back(), "f -TypedAs-> T165");
}

TEST(CHandlers, DeclaratorNameFollowsDeclarators) {
  struct NameCase {
    const char* source;
    const char* name;
  };
  // Declarations whose first declarator leads to the name; the cap of ten
  // steps ends a chain of eleven pointer levels with no name.
  const NameCase cases[] = {
      {"int *const p;", "p"},
      {"int (*handler)(int);", "handler"},
      {"int (((x)));", "x"},
      {"int ********* deep;", "deep"},
      {"int ********** deeper;", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.source);
    const testing::ParsedTree parsed(tree_sitter_c(), c.source);
    const TSNode declaration = ts_node_named_child(parsed.Root(), 0);
    EXPECT_EQ(handlers::DeclaratorName(emit::Field(declaration, "declarator"), parsed.source),
              c.name);
  }
  EXPECT_EQ(handlers::DeclaratorName(TSNode{}, "x"), "");
  EXPECT_EQ(handlers::ScopeTail(TSNode{}, "x"), "");
  EXPECT_TRUE(handlers::CollectTypeIdentifiers(TSNode{}, "x").empty());
}

TEST(CHandlers, HostileInputsStayInsideTheSource) {
  testing::SweepHostileInputs(tree_sitter_c(), handlers::RegisterCommonHandlers,
                              testing::JoinSources(CCases()));
}

}  // namespace
}  // namespace qel
