#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bake_test_util.h"
#include "extract/handlers/go.h"

namespace qel {
namespace {

using testing::BakeCase;

// Expected edges leave out the DefinedIn edge of every declaration to the file.
const std::vector<BakeCase>& GoCases() {
  static const std::vector<BakeCase> cases = {
      // Package clause and package-level initialisers give no symbol or call; calls
      // come in pre-order, a selector gives the selected name, literals are scanned.
      {"package main\n"
       "\n"
       "var cfg = load()\n"
       "\n"
       "func main() {\n"
       "\tfmt.Println(x.M(), helper(1))\n"
       "\tgo func() { inner() }()\n"
       "}\n",
       {"Variable cfg 3-3", "Function main 5-8 sig=func main()"},
       {"main -Calls-> Println", "main -Calls-> M", "main -Calls-> helper",
        "main -Calls-> inner"}},
      // A function without a body: no signature, no calls.
      {"func asm(x int) int\n", {"Function asm 1-1"}, {"asm -Returns-> int", "asm -TypedAs-> int"}},
      // Pointer receiver, result list, one edge per parameter declaration; a
      // pointer and a variadic parameter give none.
      {"func (s *Server) Handle(a, b int, c *X, d ...string) (int, error) {\n"
       "\treturn s.do(), nil\n"
       "}\n",
       {"Function Handle 1-3 sig=func (s *Server) Handle(a, b int, c *X, d ...string) (int, error) "
        "parent=Server"},
       {"Handle -MemberOf-> Server", "Handle -Calls-> do", "Handle -Returns-> int",
        "Handle -Returns-> error", "Handle -TypedAs-> int"}},
      // A value receiver names its type; generic receivers, pointer or not, give none.
      {"func (s Server) Name() string { return \"\" }\n"
       "func (l *List[T]) Push(v T) {}\n"
       "func (l List[T]) Len() int { return 0 }\n",
       {"Function Name 1-1 sig=func (s Server) Name() string parent=Server",
        "Function Push 2-2 sig=func (l *List[T]) Push(v T)",
        "Function Len 3-3 sig=func (l List[T]) Len() int"},
       {"Name -MemberOf-> Server", "Name -Returns-> string", "Push -TypedAs-> T",
        "Len -Returns-> int"}},
      // Pointer, slice and qualified results give nothing; named results give their types.
      {"func f() *T { return nil }\n"
       "func g() []T { return nil }\n"
       "func h() io.Reader { return nil }\n"
       "func k() (p *T, err error) { return }\n",
       {"Function f 1-1 sig=func f() *T", "Function g 2-2 sig=func g() []T",
        "Function h 3-3 sig=func h() io.Reader", "Function k 4-4 sig=func k() (p *T, err error)"},
       {"k -Returns-> error"}},
      // Repeated declarations give repeated symbols.
      {"func init() {}\nfunc init() {}\n",
       {"Function init 1-1 sig=func init()", "Function init 2-2 sig=func init()"},
       {}},
      // A type group: one symbol per declared type with its own lines; embedded names,
      // pointers and qualified types inherit, generic embeddings do not; embedded
      // interfaces inherit, unions and approximations do not; "=" aliases are Alias.
      {"type (\n"
       "\tPoint struct {\n"
       "\t\tBase\n"
       "\t\t*Ptr\n"
       "\t\tpkg.T\n"
       "\t\tG[int]\n"
       "\t\tx, y int\n"
       "\t}\n"
       "\tShape interface {\n"
       "\t\tReader\n"
       "\t\tio.Writer\n"
       "\t\tint | float64\n"
       "\t\t~string\n"
       "\t\tArea() float64\n"
       "\t}\n"
       "\tID int\n"
       "\tP = Point\n"
       "\tAnon = struct{ Embedded }\n"
       ")\n",
       {"Struct Point 2-8", "Interface Shape 9-15", "Alias ID 16-16", "Alias P 17-17",
        "Alias Anon 18-18"},
       {"Point -Inherits-> Base", "Point -Inherits-> Ptr", "Point -Inherits-> pkg.T",
        "Shape -Inherits-> Reader", "Shape -Inherits-> io.Writer"}},
      // A generic type declaration is indexed like any other.
      {"type Set[K comparable] map[K]struct{}\n", {"Alias Set 1-1"}, {}},
      // Each const or var line declares its first name; grouped var lines count too.
      {"const (\n"
       "\tA, B = 1, 2\n"
       "\tC\n"
       "\t// note\n"
       "\tD = iota\n"
       ")\n"
       "const E = 5\n"
       "var x, y int\n"
       "var (\n"
       "\ta = f()\n"
       "\tb int\n"
       ")\n",
       {"Variable A 2-2", "Variable C 3-3", "Variable D 5-5", "Variable E 7-7", "Variable x 8-8",
        "Variable a 10-10", "Variable b 11-11"},
       {}},
      // Imports: the path alone, double quotes dropped, back quotes kept, empty skipped.
      {"import \"fmt\"\n"
       "import (\n"
       "\t\"os\"\n"
       "\tf \"path/filepath\"\n"
       "\t. \"strings\"\n"
       "\t_ \"embed\"\n"
       "\t`raw/path`\n"
       "\t\"\"\n"
       ")\n",
       {"Include fmt 1-1", "Include os 3-3", "Include path/filepath 4-4", "Include strings 5-5",
        "Include embed 6-6", "Include `raw/path` 7-7"},
       {"<file> -Includes-> fmt", "<file> -Includes-> os", "<file> -Includes-> path/filepath",
        "<file> -Includes-> strings", "<file> -Includes-> embed",
        "<file> -Includes-> `raw/path`"}},
      // Declarations inside a body are never walked.
      {"func outer() {\n\ttype local struct{}\n\tvar v = 1\n\tconst c = 2\n}\n",
       {"Function outer 1-5 sig=func outer()"},
       {}},
  };
  return cases;
}

TEST(GoHandlers, BakesDeclarations) {
  for (const BakeCase& c : GoCases()) {
    testing::ExpectBakes(tree_sitter_go(), handlers::RegisterGoHandlers, c);
  }
}

// Truncated and corrupted sources: every text interned lies inside the source.
TEST(GoHandlers, HostileInputStaysInsideSource) {
  testing::SweepHostileInputs(tree_sitter_go(), handlers::RegisterGoHandlers,
                              testing::JoinSources(GoCases()));
}

TEST(GoHandlers, RegistersEveryNodeType) {
  HandlerSet set;
  const TSLanguage* go = tree_sitter_go();
  handlers::RegisterGoHandlers(set, const_cast<TSLanguage*>(go));
  for (std::string_view type : {"function_declaration", "method_declaration", "type_declaration",
                                "import_declaration", "const_declaration", "var_declaration"}) {
    SCOPED_TRACE(std::string(type));
    const TSSymbol id =
        ts_language_symbol_for_name(go, type.data(), static_cast<uint32_t>(type.size()), true);
    ASSERT_GT(id, 0);
    ASSERT_LT(id, HandlerSet::kSlots);
    EXPECT_NE(set.handlers[id], nullptr);
  }
}

// Names of the symbols of kind, in order, from baking source.
std::vector<std::string> SymbolNames(const std::string& source, SymbolKind kind) {
  StringPool pool;
  const BakeResult r =
      testing::ParseAndBake(tree_sitter_go(), handlers::RegisterGoHandlers, source, pool);
  std::vector<std::string> names;
  for (const BakedSymbol& s : r.symbols) {
    if (s.kind == kind) names.emplace_back(pool.Resolve(s.name_id));
  }
  return names;
}

// "keyword ( line \n line \n ... )" with count lines declaring prefix0, prefix1, ...
std::string Group(std::string_view keyword, int count, std::string_view prefix,
                  std::string_view suffix) {
  std::string text = "package p\n" + std::string(keyword) + " (\n";
  for (int i = 0; i < count; ++i) {
    text += "\t" + std::string(prefix) + std::to_string(i) + std::string(suffix) + "\n";
  }
  return text + ")\n";
}

// The keyword and "(" take two of a const declaration's 128 children, "(" one of an
// import list's 64 and of a var list's 128; line ends are no children.
TEST(GoHandlers, GroupsStopAtTheirChildLimits) {
  const std::vector<std::string> consts =
      SymbolNames(Group("const", 140, "C", " = 1"), SymbolKind::Variable);
  ASSERT_EQ(consts.size(), 126u);
  EXPECT_EQ(consts.back(), "C125");

  const std::vector<std::string> vars =
      SymbolNames(Group("var", 140, "V", " = 1"), SymbolKind::Variable);
  ASSERT_EQ(vars.size(), 127u);
  EXPECT_EQ(vars.back(), "V126");

  const std::vector<std::string> imports =
      SymbolNames(Group("import", 70, "\"m/p", "\""), SymbolKind::Include);
  ASSERT_EQ(imports.size(), 63u);
  EXPECT_EQ(imports.back(), "m/p62");
}

// Each statement "fN()" is six nodes of the scan (statement, call, name, argument
// list, two parentheses) after the block and its "{", so the call of statement k
// (1-based) is node 6k - 2: 1667 of them fit in 10,000.
TEST(GoHandlers, CallScanStopsAfterTenThousandNodes) {
  std::string source = "package p\nfunc big() {\n";
  for (int i = 0; i < 2500; ++i) source += "\tf" + std::to_string(i) + "()\n";
  source += "}\n";
  StringPool pool;
  const BakeResult r =
      testing::ParseAndBake(tree_sitter_go(), handlers::RegisterGoHandlers, source, pool);
  std::vector<std::string_view> calls;
  for (const BakedEdge& e : r.edges) {
    if (e.relation == RelationKind::Calls) calls.push_back(pool.Resolve(e.to_id));
  }
  ASSERT_EQ(calls.size(), 1667u);
  EXPECT_EQ(calls.front(), "f0");
  EXPECT_EQ(calls.back(), "f1666");
}

}  // namespace
}  // namespace qel
