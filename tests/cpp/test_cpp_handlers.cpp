/*
 * Table-driven checks of RegisterCppHandlers on the C++ grammar. They cover namespaces, anonymous
 * and unnamed scopes, classes with bases and templates, concepts, using-aliases, friend functions,
 * qualified method definitions, and class specifiers without a body. Each BakeCase pairs a source
 * with the symbols and edges it must render to. The same case sources are joined and fed to a
 * hostile-input sweep. A separate test checks that base clauses are looked for only among a node's
 * first 256 children.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bake_test_util.h"
#include "extract/handlers/c_family.h"

namespace qel {
namespace {

using testing::BakeCase;

const std::vector<BakeCase>& CppCases() {
  // Built once on first use. CasesBakeAsExpected reuses the table, and so does the hostile-input
  // sweep through JoinSources. Only the first case sets with_file, so only it lists the File
  // symbol and the DefinedIn edges to the file.
  static const std::vector<BakeCase> cases = {
      {"namespace geo { class Shape { public: virtual double area() const { return 0; } }; "
       "class Circle : public Shape { double r; }; }",
       {"File test.src 0-0", "Namespace geo 1-1", "Class Shape 1-1",
        "Function area 1-1 sig=virtual double area() const parent=Shape", "Class Circle 1-1"},
       {"geo -DefinedIn-> <file>", "Shape -DefinedIn-> <file>", "area -DefinedIn-> <file>",
        "area -MemberOf-> Shape", "Circle -DefinedIn-> <file>", "Circle -Inherits-> Shape"},
       /*with_file=*/true},
      {"namespace { int hidden; }", {"Variable hidden 1-1"}, {}},
      {"namespace a::b { }", {"Namespace b 1-1"}, {}},
      {"namespace a::b::c { }", {"Namespace a 1-1"}, {}},
      {"template<typename T> class Box { T get() { return v; } T v; };",
       {"Class Box 1-1", "Function get 1-1 sig=T get() parent=Box"},
       {"get -MemberOf-> Box", "get -Returns-> T"}},
      {"template<> class Box<int> { };", {"Class Box 1-1"}, {}},
      {"template<typename T> concept Small = sizeof(T) < 4;", {"Concept Small 1-1"}, {}},
      {"template<typename T> using Vec = std::vector<T>;", {"Alias Vec 1-1"}, {}},
      {"class Widget { friend void swap(Widget&, Widget&); };",
       {"Class Widget 1-1", "Function swap 1-1 sig=void swap(Widget&, Widget&) parent=Widget"},
       {"swap -MemberOf-> Widget"}},
      {"class { int x; } anon;", {"Variable anon 1-1"}, {}},
      // Beyond the worked examples.
      {"namespace fs = std::filesystem;\nnamespace n { }\nnamespace n { }\n",
       {"Namespace fs 1-1", "Namespace n 2-2", "Namespace n 3-3"},
       {}},
      {"namespace outer {\nstruct Node { int v; };\nvoid visit(Node* n) {}\n}\n",
       {"Namespace outer 1-4", "Struct Node 2-2", "Function visit 3-3 sig=void visit(Node* n)"},
       {"visit -TypedAs-> Node"}},
      {"class K {\n  using size_type = unsigned;\n  enum Kind { A };\n"
       "  template<typename T> void put(T t) {}\n  class Inner {};\n};\n",
       {"Class K 1-6", "Alias size_type 2-2", "Enum Kind 3-3 parent=K",
        "Function put 4-4 sig=void put(T t) parent=K", "Class Inner 5-5 parent=K"},
       {"Kind -MemberOf-> K", "put -MemberOf-> K", "put -TypedAs-> T"}},
      {"void Box::resize(int n) {}\nvoid a::Box::f() {}\n"
       "template<typename T> void Box<T>::clear() {}\n",
       {"Function resize 1-1 sig=void Box::resize(int n) parent=Box",
        "Function f 2-2 sig=void a::Box::f() parent=a",
        "Function clear 3-3 sig=void Box<T>::clear() parent=Box"},
       {"resize -MemberOf-> Box", "f -MemberOf-> a", "clear -MemberOf-> Box"}},
      {"class D : public B, protected ns::C, private T<int> {};\nclass ns::Named {};\n",
       {"Class D 1-1", "Class ns::Named 2-2"},
       {"D -Inherits-> B", "D -Inherits-> ns::C", "D -Inherits-> T"}},
      {"template<typename T>\nrequires Small<T>\nT twice(T t) { return t + t; }\n",
       {"Function twice 3-3 sig=T twice(T t)"},
       {"twice -Returns-> T", "twice -TypedAs-> T"}},
      // Methods returning references are found as their pointer twins are; prototypes of
      // either kind inside a class body are not indexed.
      {"struct S { int& at(int i) { return v[i]; } int* ptr() { return v; } int v[4]; };",
       {"Struct S 1-1", "Function at 1-1 sig=int& at(int i) parent=S",
        "Function ptr 1-1 sig=int* ptr() parent=S"},
       {"at -MemberOf-> S", "ptr -MemberOf-> S"}},
      {"class V { V& self() { return *this; } };\nclass P { P* self() { return this; } };\n",
       {"Class V 1-1", "Function self 1-1 sig=V& self() parent=V", "Class P 2-2",
        "Function self 2-2 sig=P* self() parent=P"},
       {"self -MemberOf-> V", "self -Returns-> V", "self -MemberOf-> P", "self -Returns-> P"}},
      {"template<class T> class Vec {\n  T& operator[](size_t i) { return d[i]; }\n"
       "  T&& take() { return static_cast<T&&>(d[0]); }\n  T* data() { return d; }\n"
       "  T& front();\n  T* back();\n  T* d;\n};\n",
       {"Class Vec 1-8", "Function operator[] 2-2 sig=T& operator[](size_t i) parent=Vec",
        "Function take 3-3 sig=T&& take() parent=Vec", "Function data 4-4 sig=T* data() parent=Vec"},
       {"operator[] -MemberOf-> Vec", "operator[] -Returns-> T", "take -MemberOf-> Vec",
        "take -Returns-> T", "data -MemberOf-> Vec", "data -Returns-> T"}},
      // Class and enumeration specifiers without a body: type references where they type
      // something, forward declarations where they stand alone or have no declarator.
      {"class A { class Inner; };", {"Class A 1-1", "Class Inner 1-1 parent=A"}, {}},
      {"class N {\n  std::vector<struct S> v;\n  enum Color c;\n  class U* u = nullptr;\n"
       "  void f(struct P* p = nullptr, class Q& q);\n  int n = sizeof(struct R);\n};\n"
       "static_assert(sizeof(class T) > 0);\ntypedef class K& kref;\n",
       {"Class N 1-7", "Alias kref 9-9"},
       {}},
      {"template<class T> struct X;\nenum class E;\nextern \"C\" { struct F; }\n"
       "namespace n { class G; }\n#ifdef Y\nclass H;\n#endif\n",
       {"Struct X 1-1", "Enum E 2-2", "Struct F 3-3", "Namespace n 4-4", "Class G 4-4",
        "Class H 6-6"},
       {}},
      // An unnamed class is transparent: its members keep the incoming parent.
      {"class { void hidden() {} };\nnamespace { class Open {}; }\n",
       {"Function hidden 1-1 sig=void hidden()", "Class Open 2-2"},
       {}},
  };
  return cases;
}

TEST(CppHandlers, CasesBakeAsExpected) {
  // ExpectBakes bakes each case with the full C++ handler set and compares the rendered symbols
  // and edges.
  testing::ExpectBakes(tree_sitter_cpp(), handlers::RegisterCppHandlers, CppCases());
}

// Zero-based: the keyword is child 0, 253 attributes take children 1 to 253, the name is 254 and
// the clause 255, which is still searched. With 254 attributes the clause moves to 256, which is
// beyond the search.
TEST(CppHandlers, BaseClausesAreSoughtAmongTheFirst256Children) {
  // The keyword, the attributes and the name come first: after 253 attributes the
  // clause is child 255 and still read, after 254 it is child 256 and not.
  auto with_attributes = [](const char* head, int count, const char* name) {
    std::string text = head;
    for (int i = 0; i < count; ++i) text += " [[a]]";
    // Produces text such as "struct [[a]] [[a]] Read : B {};" followed by a newline.
    return text + " " + name + " : B {};\n";
  };
  for (const char* head : {"struct", "class"}) {
    SCOPED_TRACE(head);
    // Both declarations sit in one source, so a single bake must yield Read's Inherits edge and
    // none for Unread.
    const std::string source =
        with_attributes(head, 253, "Read") + with_attributes(head, 254, "Unread");
    EXPECT_EQ(testing::BakeRendered(tree_sitter_cpp(), handlers::RegisterCppHandlers, source).edges,
              std::vector<std::string>{"Read -Inherits-> B"});
  }
}

TEST(CppHandlers, HostileInputsStayInsideTheSource) {
  // The sweep starts from every case source joined together, baked with the full C++ handler set.
  testing::SweepHostileInputs(tree_sitter_cpp(), handlers::RegisterCppHandlers,
                              testing::JoinSources(CppCases()));
}

}  // namespace
}  // namespace qel
