/*
 * Parses Python sources through the shared bake helper with the Python handlers registered, then
 * compares the rendered symbol and edge lines with expected lists. One parameterized test is
 * driven by a table of cases. Further tests probe the read limits on base classes, imported
 * modules and the call scan. Another sweeps truncated and corrupted inputs built from every table
 * source, and a last one checks that registration fills a handler slot for each handled node type.
 * Each expected list is compared whole, so order and repeats matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bake_test_util.h"

namespace qel {
namespace {

// One table row. name labels the generated test, source is parsed as a single file, and symbols
// and edges are the rendered lines expected, in emission order. Line numbers in them are 1-based,
// so "Class A 1-6" spans the first six source lines.
struct Case {
  const char* name;
  const char* source;
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter, so
// failures show the case name rather than its source and vectors.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Fixes the grammar and registration to Python so each test supplies only the source text.
testing::Rendered BakePython(std::string_view source) {
  return testing::BakeRendered(tree_sitter_python(), handlers::RegisterPythonHandlers, source);
}

// Expectations worth noting. Inside a function body only calls are kept, including those of nested
// definitions. if/else and try add no scope, so their members keep the enclosing parent. "__all__"
// and "____" are skipped while "___" and "__x" survive. Of c = d = 3 only c becomes a variable,
// and tuple, list, attribute, subscript and augmented targets give none. Imports yield the module
// path plus each original imported name, with aliases dropped. A call's own edge comes before
// calls inside its callee expression, and repeated calls repeat their edges.
const Case kCases[] = {
    {"MethodsAndNestedClasses",
     "class A(Base, mod.Mixin, metaclass=M, *more):\n"
     "    x = 1\n"
     "    def m(self) -> int:\n"
     "        return helper(self.y)\n"
     "    class Inner(Generic[T]):\n"
     "        def n(self): pass\n",
     {"Class A 1-6", "Variable x 2-2 parent=A", "Function m 3-4 sig=def m(self) -> int parent=A",
      "Class Inner 5-6 parent=A", "Function n 6-6 sig=def n(self) parent=Inner"},
     {"A -Inherits-> Base", "A -Inherits-> Mixin", "x -MemberOf-> A", "m -MemberOf-> A",
      "m -Calls-> helper", "m -Returns-> int", "n -MemberOf-> Inner"}},
    {"DecoratedAndAsync",
     "@decorator\n"
     "@other(setup())\n"
     "async def f(a, b: int = 2) -> List[int]:\n"
     "    await g()\n"
     "class C:\n"
     "    @staticmethod\n"
     "    def s(): pass\n"
     "@dataclass\n"
     "class D: pass\n",
     {"Function f 3-4 sig=async def f(a, b: int = 2) -> List[int]", "Class C 5-7",
      "Function s 7-7 sig=def s() parent=C", "Class D 9-9"},
     {"f -Calls-> g", "f -Returns-> List[int]", "s -MemberOf-> C"}},
    {"MultiLineSignatureDropsColonAndWhitespace",
     "def f(\n"
     "    a,\n"
     "    b,\n"
     ") -> mod.T  :\n"
     "    pass\n",
     {"Function f 1-5 sig=def f(\n    a,\n    b,\n) -> mod.T"},
     {"f -Returns-> mod.T"}},
    {"NothingInsideFunctionBodies",
     "def outer():\n"
     "    def inner(): pass\n"
     "    class K: pass\n"
     "    y = 1\n"
     "    self.z = 2\n"
     "    inner()\n",
     {"Function outer 1-6 sig=def outer()"},
     {"outer -Calls-> inner"}},
    {"ConditionalsAreTransparent",
     "if X:\n"
     "    def f(): pass\n"
     "else:\n"
     "    v = 1\n"
     "class C:\n"
     "    if Y:\n"
     "        w = 2\n"
     "    try:\n"
     "        def g(self): pass\n"
     "    except E:\n"
     "        pass\n",
     {"Function f 2-2 sig=def f()", "Variable v 4-4", "Class C 5-11", "Variable w 7-7 parent=C",
      "Function g 9-9 sig=def g(self) parent=C"},
     {"w -MemberOf-> C", "g -MemberOf-> C"}},
    {"DunderNamesSkipped",
     "__all__ = []\n"
     "__version__ = '1'\n"
     "____ = 0\n"
     "_private = 1\n"
     "__x = 2\n"
     "___ = 3\n",
     {"Variable _private 4-4", "Variable __x 5-5", "Variable ___ 6-6"},
     {}},
    {"AssignmentTargets",
     "a, b = 1, 2\n"
     "[l1, l2] = xs\n"
     "c = d = 3\n"
     "e: int\n"
     "f: str = 'x'\n"
     "obj.attr = 4\n"
     "arr[0] = 5\n"
     "n += 1\n",
     {"Variable c 3-3", "Variable e 4-4", "Variable f 5-5"},
     {}},
    {"CallScanOrder",
     "def f():\n"
     "    obj.method()\n"
     "    a.b.c()\n"
     "    super().__init__()\n"
     "    make()()\n"
     "    (lambda: 0)()\n"
     "    xs[0]()\n"
     "    g(h(1))\n"
     "    g(h(1))\n"
     "    def nested():\n"
     "        deep()\n",
     {"Function f 1-11 sig=def f()"},
     {"f -Calls-> method", "f -Calls-> c", "f -Calls-> __init__", "f -Calls-> super",
      "f -Calls-> make", "f -Calls-> g", "f -Calls-> h", "f -Calls-> g", "f -Calls-> h",
      "f -Calls-> deep"}},
    {"CallsOutsideFunctionsIgnored",
     "print('x')\n"
     "v = compute()\n"
     "class C:\n"
     "    setup()\n"
     "    w = build()\n",
     {"Variable v 2-2", "Class C 3-5", "Variable w 5-5 parent=C"},
     {"w -MemberOf-> C"}},
    {"ReturnAnnotationShapes",
     "def a(): pass\n"
     "def b() -> 'Fwd': pass\n"
     "def c() -> Dict[str, int]: pass\n",
     {"Function a 1-1 sig=def a()", "Function b 2-2 sig=def b() -> 'Fwd'",
      "Function c 3-3 sig=def c() -> Dict[str, int]"},
     {"b -Returns-> 'Fwd'", "c -Returns-> Dict[str, int]"}},
    {"Imports",
     "from . import a, b as c\n"
     "from pkg.sub import x, y\n"
     "from .mod import z\n"
     "from .. import *\n"
     "import os.path as p, sys\n"
     "import json\n",
     {"Include . 1-1", "Include a 1-1", "Include b 1-1", "Include pkg.sub 2-2", "Include .mod 3-3",
      "Include z 3-3", "Include .. 4-4", "Include os.path 5-5", "Include sys 5-5",
      "Include json 6-6"},
     {"<file> -Includes-> .", "<file> -Includes-> a", "<file> -Includes-> b",
      "<file> -Includes-> pkg.sub", "<file> -Includes-> .mod", "<file> -Includes-> z",
      "<file> -Includes-> ..", "<file> -Includes-> os.path", "<file> -Includes-> sys",
      "<file> -Includes-> json"}},
    {"ImportsInsideClassHaveNoParent",
     "class C:\n"
     "    import os\n",
     {"Class C 1-2", "Include os 2-2"},
     {"<file> -Includes-> os"}},
};

// Empty fixture, needed only to bind Case as the parameter type for TEST_P.
class PythonHandlers : public ::testing::TestWithParam<Case> {};

// Each row runs as its own test and compares both vectors whole.
TEST_P(PythonHandlers, Bakes) {
  const Case& c = GetParam();
  const testing::Rendered r = BakePython(c.source);
  EXPECT_EQ(r.symbols, c.symbols);
  EXPECT_EQ(r.edges, c.edges);
}

// The generator uses Case::name as the test suffix, so every row needs a unique name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PythonHandlers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Names "p0".."p{count-1}" joined by ", ".
std::string NameList(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? ", p" : "p") + std::to_string(i);
  return list;
}

// Forty bases are written, but only p0 to p31 become Inherits edges, in source order; the rest are
// dropped without error.
TEST(PythonHandlerLimits, ClassReadsFirst32Bases) {
  const testing::Rendered r = BakePython("class A(" + NameList(40) + "): pass\n");
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back("A -Inherits-> p" + std::to_string(i));
  EXPECT_EQ(r.edges, expected);
}

TEST(PythonHandlerLimits, ImportReadsFirst32Modules) {
  const testing::Rendered r = BakePython("import " + NameList(40) + "\n");
  // The exact count is asserted first so front and back are never read from a short vector.
  ASSERT_EQ(r.symbols.size(), 32u);
  EXPECT_EQ(r.symbols.front(), "Include p0 1-1");
  EXPECT_EQ(r.symbols.back(), "Include p31 1-1");
}

// Calls of a body that calls a, then holds filler statements, then calls z.
// z's call is node 7 (block and "a()") + 5 per "x = 1" + 2 per "pass" + 2.
std::vector<std::string> CallsAroundFiller(int assignments, int passes) {
  // The node arithmetic in the comment above depends on these exact filler statements; changing
  // them moves where z's call falls.
  std::string source = "def f():\n    a()\n";
  for (int i = 0; i < assignments; ++i) source += "    x = 1\n";
  for (int i = 0; i < passes; ++i) source += "    pass\n";
  source += "    z()\n";
  return BakePython(source).edges;
}

// Tracing the formula: 7 + 5 × 13,105 + 2 × 1 + 2 = 65,536, so z is found. 7 + 5 × 13,104 + 2 × 4
// + 2 = 65,537, one past the limit, so only a remains.
TEST(PythonHandlerLimits, CallScanTakes65536NodesAnonymousOnesIncluded) {
  // z's call is node 65,536: the last one taken.
  EXPECT_EQ(CallsAroundFiller(13105, 1),
            (std::vector<std::string>{"f -Calls-> a", "f -Calls-> z"}));
  // Node 65,537 is not reached, though the named nodes up to it number far fewer.
  EXPECT_EQ(CallsAroundFiller(13104, 4), (std::vector<std::string>{"f -Calls-> a"}));
}

// Truncated and corrupted sources: every text a handler interns stays inside the source.
TEST(PythonHandlerInput, HostileSourcesStayInside) {
  std::string all;
  // All table sources are joined into one file, so a single sweep reaches every handler the table
  // exercises.
  for (const Case& c : kCases) all.append(c.source);
  testing::SweepHostileInputs(tree_sitter_python(), handlers::RegisterPythonHandlers, all);
}

// Checks registration directly, without parsing: each listed node type must resolve to a grammar
// symbol and have a non-null handler at that symbol's index.
TEST(PythonRegistration, FillsASlotForEveryNodeType) {
  HandlerSet set;
  const TSLanguage* language = tree_sitter_python();
  // The cast only adapts to the registration signature, which takes a non-const language pointer.
  handlers::RegisterPythonHandlers(set, const_cast<TSLanguage*>(language));
  for (const char* type : {"function_definition", "class_definition", "import_statement",
                           "import_from_statement", "decorated_definition", "assignment"}) {
    // The final true asks for the named node of that type.
    const TSSymbol id = ts_language_symbol_for_name(language, type,
                                                    static_cast<uint32_t>(strlen(type)), true);
    // A zero id counts as not found, and ASSERT ends the test before handlers is indexed with it.
    ASSERT_GT(id, 0) << type;
    EXPECT_NE(set.handlers[id], nullptr) << type;
  }
}

}  // namespace
}  // namespace qel
