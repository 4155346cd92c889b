#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bake_test_util.h"
#include "extract/handlers/rust.h"

namespace qel {
namespace {

using Lines = std::vector<std::string>;

testing::Rendered BakeRust(const std::string& source) {
  return testing::BakeRendered(tree_sitter_rust(), handlers::RegisterRustHandlers, source);
}

void ExpectCases(const std::vector<testing::BakeCase>& cases) {
  for (const testing::BakeCase& c : cases) {
    testing::ExpectBakes(tree_sitter_rust(), handlers::RegisterRustHandlers, c);
  }
}

TEST(RustHandlers, ImplBlocks) {
  ExpectCases({
      // trait path for a plain type
      {"struct Point { x: i32 }\n"
       "impl fmt::Display for Point {\n"
       "    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { write!(f, \"\") }\n"
       "}\n",
       {"Struct Point 1-1",
        "Function fmt 3-3 sig=fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result parent=Point"},
       {"Point -Inherits-> Display", "fmt -MemberOf-> Point", "fmt -Returns-> Result",
        "fmt -TypedAs-> Formatter"}},
      // generic trait for a generic type
      {"impl<T> From<T> for Wrapper<T> { fn from(t: T) -> Self { Wrapper(t) } }\n",
       {"Function from 1-1 sig=fn from(t: T) -> Self parent=Wrapper"},
       {"Wrapper -Inherits-> From", "from -MemberOf-> Wrapper", "from -Calls-> Wrapper",
        "from -Returns-> Self", "from -TypedAs-> T"}},
      // a path inside a generic type stays whole
      {"impl<T> io::Read for std::boxed::Box<T> {}\n",
       {},
       {"std::boxed::Box -Inherits-> Read"}},
      // inherent impl: no edge, members still get the type as parent
      {"impl Point {\n"
       "    fn new() -> Point { Point { x: 0 } }\n"
       "    const ORIGIN: i32 = 0;\n"
       "    type Out = u8;\n"
       "}\n",
       {"Function new 2-2 sig=fn new() -> Point parent=Point", "Variable ORIGIN 3-3 parent=Point",
        "Alias Out 4-4 parent=Point"},
       {"new -MemberOf-> Point", "new -Returns-> Point", "ORIGIN -MemberOf-> Point",
        "Out -MemberOf-> Point"}},
      // references, tuples and slices name no type: nothing at all
      {"impl Foo for &Bar { fn f() {} }\n"
       "impl Foo for (A, B) { fn g() {} }\n"
       "impl<T> Foo for [T] { fn h() {} }\n",
       {},
       {}},
      // statics and macros keep parent 0 inside an impl
      {"impl P {\n"
       "    static S: i32 = 0;\n"
       "    macro_rules! m { () => {} }\n"
       "}\n",
       {"Variable S 2-2", "Macro m 3-3"},
       {}},
  });
}

TEST(RustHandlers, TraitsModulesAndUses) {
  ExpectCases({
      // supertraits by bare name only; signatures without a body yield nothing
      {"trait Shape: Debug + Clone + fmt::Write + Iterator<Item = u8> + 'static {\n"
       "    fn area(&self) -> f64;\n"
       "    fn name(&self) -> String { String::new() }\n"
       "}\n",
       {"Interface Shape 1-4", "Function name 3-3 sig=fn name(&self) -> String parent=Shape"},
       {"Shape -Inherits-> Debug", "Shape -Inherits-> Clone", "name -MemberOf-> Shape",
        "name -Calls-> new", "name -Returns-> String"}},
      // nested trait keeps its enclosing type as parent
      {"impl P { trait T {} }\n",
       {"Interface T 1-1 parent=P"},
       {"T -MemberOf-> P"}},
      // inline module items have no parent; a declared module is its symbol alone
      {"mod m {\n"
       "    fn f() {}\n"
       "    struct S;\n"
       "}\n"
       "mod decl;\n",
       {"Namespace m 1-4", "Function f 2-2 sig=fn f()", "Struct S 3-3", "Namespace decl 5-5"},
       {}},
      // use arguments as written, without the visibility
      {"pub use std::{fmt, io};\n"
       "use a::b as c;\n"
       "use foo::*;\n"
       "pub(crate) use std::{\n"
       "    io,\n"
       "};\n",
       {"Include std::{fmt, io} 1-1", "Include a::b as c 2-2", "Include foo::* 3-3",
        "Include std::{\n    io,\n} 4-6"},
       {"<file> -Includes-> std::{fmt, io}", "<file> -Includes-> a::b as c",
        "<file> -Includes-> foo::*", "<file> -Includes-> std::{\n    io,\n}"}},
      // structs, enums, aliases, consts and statics at file level
      {"pub struct S<T> { t: T }\n"
       "enum E { A, B(i32) }\n"
       "type Id = u64;\n"
       "const C: i32 = f();\n"
       "static mut G: i32 = 0;\n"
       "macro_rules! mac { () => {} }\n",
       {"Struct S 1-1", "Enum E 2-2", "Alias Id 3-3", "Variable C 4-4", "Variable G 5-5",
        "Macro mac 6-6"},
       {}},
      // items inside parse-error recovery are still found
      {"trait { fn f() {} }\n",
       {"Function f 1-1 sig=fn f()"},
       {}},
  });
}

TEST(RustHandlers, Functions) {
  ExpectCases({
      // first type names of parameters and return; primitives give none
      {"fn k(&self, x: i32, v: Vec<Foo>, r: &mut Bar,\n"
       "     t: (A, B), (a, b): (C, D)) -> Result<Foo, E> {}\n",
       {"Function k 1-2 sig=fn k(&self, x: i32, v: Vec<Foo>, r: &mut Bar,\n"
        "     t: (A, B), (a, b): (C, D)) -> Result<Foo, E>"},
       {"k -Returns-> Result", "k -TypedAs-> Vec", "k -TypedAs-> Bar", "k -TypedAs-> A",
        "k -TypedAs-> C"}},
      // unit, never and primitive returns give no edge
      {"fn a() -> () {}\nfn b() -> ! { loop {} }\nfn c() -> i32 { 0 }\n",
       {"Function a 1-1 sig=fn a() -> ()", "Function b 2-2 sig=fn b() -> !",
        "Function c 3-3 sig=fn c() -> i32"},
       {}},
      // method, path and free calls; macros, generic and parenthesised callees ignored
      {"fn run(&self) {\n"
       "    self.step();\n"
       "    Point::new();\n"
       "    free();\n"
       "    println!(\"{}\", g());\n"
       "    h::<u8>();\n"
       "    (f)();\n"
       "    free();\n"
       "}\n",
       {"Function run 1-9 sig=fn run(&self)"},
       {"run -Calls-> step", "run -Calls-> new", "run -Calls-> free", "run -Calls-> free"}},
      // nested items are not emitted, calls in closures are collected
      {"fn outer() {\n"
       "    fn inner() { deep(); }\n"
       "    let c = || inner();\n"
       "}\n",
       {"Function outer 1-4 sig=fn outer()"},
       {"outer -Calls-> deep", "outer -Calls-> inner"}},
      // signature keeps qualifiers and where clause, trims blanks before the body
      {"pub async unsafe fn f<T>(x: T)\n"
       "    where T: Clone\n"
       "{\n"
       "}\n",
       {"Function f 1-4 sig=pub async unsafe fn f<T>(x: T)\n    where T: Clone"},
       {"f -TypedAs-> T"}},
  });
}

std::string RepeatJoined(const std::string& item, int count, const std::string& sep) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? sep : "") + item;
  return out;
}

TEST(RustHandlers, TypeSearchLooksAt256Nodes) {
  // In "(i32, ..., Foo)" the tuple, "(" and each "i32" with its "," are misses:
  // 2 + 2k of them precede Foo, so Foo is reached for k = 126 and not for k = 127.
  for (const auto& [k, found] : {std::pair{126, true}, std::pair{127, false}}) {
    SCOPED_TRACE(k);
    const testing::Rendered r =
        BakeRust("fn f() -> (" + RepeatJoined("i32", k, ", ") + ", Foo) {}\n");
    EXPECT_EQ(r.edges, found ? Lines{"f -Returns-> Foo"} : Lines{});
  }
}

TEST(RustHandlers, ParameterListReadTo64Children) {
  // "(" and each parameter with its "," : parameter k sits at child 2k+1, so 32 are read.
  std::string params;
  for (int i = 0; i < 40; ++i) {
    params += (i ? ", p" : "p") + std::to_string(i) + ": T" + std::to_string(i);
  }
  const testing::Rendered r = BakeRust("fn f(" + params + ") {}\n");
  ASSERT_EQ(r.edges.size(), 32u);
  EXPECT_EQ(r.edges.front(), "f -TypedAs-> T0");
  EXPECT_EQ(r.edges.back(), "f -TypedAs-> T31");
}

TEST(RustHandlers, SupertraitsReadTo64NamedBounds) {
  // The "+" between bounds are anonymous and do not count: 64 of 70 names are read.
  std::string bounds;
  for (int i = 0; i < 70; ++i) bounds += (i ? " + T" : "T") + std::to_string(i);
  const testing::Rendered r = BakeRust("trait S: " + bounds + " {}\n");
  ASSERT_EQ(r.edges.size(), 64u);
  EXPECT_EQ(r.edges.back(), "S -Inherits-> T63");
}

TEST(RustHandlers, CallSearchLooksAt10000Nodes) {
  // The block and "{" come first; each "a();" is 7 nodes with the call second,
  // so call i is node 4 + 7i and calls 0 to 1428 fall within the first 10,000.
  const testing::Rendered r = BakeRust("fn f() {" + RepeatJoined(" a();", 1500, "") + " }\n");
  EXPECT_EQ(r.edges.size(), 1429u);
}

TEST(RustHandlers, HostileInputStaysInsideSource) {
  // Truncations and corruptions of a file that reaches every handler: every text
  // baked must come from inside the bytes the handlers were given.
  const char* sample =
      "use std::{fmt, io};\n"
      "pub trait Shape: Debug + Clone { fn name(&self) -> String { String::new() } }\n"
      "impl<T> fmt::Display for Wrapper<T> {\n"
      "    fn fmt(&self, f: &mut Formatter) -> Result<(), E> { self.go(); T::make(); free() }\n"
      "    const C: u8 = 1;\n"
      "}\n"
      "mod m { struct S; enum E { A } type A = B; static X: i32 = 0; }\n"
      "macro_rules! mac { () => {} }\n";
  testing::SweepHostileInputs(tree_sitter_rust(), handlers::RegisterRustHandlers, sample);
}

}  // namespace
}  // namespace qel
