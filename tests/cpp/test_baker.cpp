/*
 * Checks how SymbolBaker walks a tree-sitter tree into symbols and edges. A file symbol named by
 * the path always comes first. A HandlerSet indexed by node kind decides which nodes produce
 * anything. The walk runs from an explicit stack that handlers fill through emit::PushChildren,
 * and it stops at a cap of two million entries. Handler registration keeps only named kinds of the
 * given grammar, and a later registration replaces an earlier one. BakeSystem then copies baked
 * records into a SymbolStore unchanged, numbering symbols and edges separately.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bake_test_util.h"
#include "core/symbol_store.h"
#include "extract/emit.h"
#include "extract/handlers/c_family.h"

namespace qel {
namespace {

// With no registration function, the bake still yields the file symbol, named by the path handed
// to ParseAndBake, and no edges.
TEST(SymbolBaker, EmptyTableYieldsFileSymbolAlone) {
  StringPool pool;
  BakeResult r = testing::ParseAndBake(tree_sitter_c(), nullptr, "int main(void) { return 0; }\n",
                                       pool, "a.c");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].kind, SymbolKind::File);
  EXPECT_EQ(pool.Resolve(r.symbols[0].name_id), "a.c");
  EXPECT_TRUE(r.edges.empty());
}

// A parsed C text that outlives the test's bakes.
struct ParsedC : testing::ParsedTree {
  // The parsed tree and its source stay alive together, so the same root can be baked several
  // times, as RootIsNeverHandedToAHandler does.
  explicit ParsedC(std::string_view text) : ParsedTree(tree_sitter_c(), text) {}
};

// A fresh SymbolBaker is built on each call, so no state passes from one bake to the next; the
// path given here becomes the file symbol's name.
BakeResult Bake(const HandlerSet* set, TSNode root, std::string_view source, StringPool& pool,
                std::string_view path = "f.c") {
  SymbolBaker baker;
  baker.handler_set = set;
  return baker.BakeFile(root, source, path, pool);
}

// The const_cast is there because RegisterCommonHandlers takes a non-const TSLanguage pointer
// while tree_sitter_c returns a const one.
std::unique_ptr<HandlerSet> CommonSet() {
  auto set = std::make_unique<HandlerSet>();
  handlers::RegisterCommonHandlers(*set, const_cast<TSLanguage*>(tree_sitter_c()));
  return set;
}

// Records each node it is handed as an Unknown symbol named by the node's kind,
// then lets the walk go on below it.
void RecordNode(TSNode node, const char*, uint64_t, StringId file_id, StringId parent_id,
                StringPool& pool, BakeResult& out, std::vector<StackEntry>& stack) {
  // The symbol's name is the grammar's kind string, such as "compound_statement", and its
  // signature id is 0.
  out.symbols.push_back(BakedSymbol{pool.Intern(ts_node_type(node)), file_id, SymbolKind::Unknown,
                                    emit::StartLine(node), emit::EndLine(node), 0, parent_id});
  // Children are pushed with the same parent_id this node received, so every node this handler
  // records hangs under one parent.
  emit::PushChildren(node, parent_id, stack);
}

TEST(SymbolBaker, EmptyRootYieldsFileSymbolAlone) {
  ParsedC parsed("");
  // An empty source gives a root with no children, so nothing below the root can add a symbol.
  ASSERT_EQ(ts_node_child_count(parsed.Root()), 0u);
  auto set = CommonSet();
  StringPool pool;
  const BakeResult r = Bake(set.get(), parsed.Root(), parsed.source, pool);
  ASSERT_EQ(r.symbols.size(), 1u);
  const BakedSymbol& file = r.symbols[0];
  EXPECT_EQ(pool.Resolve(file.name_id), "f.c");
  // The path is interned once and that id serves as both the file symbol's name and its file id.
  EXPECT_EQ(file.file_id, file.name_id);
  EXPECT_EQ(file.kind, SymbolKind::File);
  EXPECT_EQ(file.start_line, 0);
  EXPECT_EQ(file.end_line, 0);
  EXPECT_EQ(file.signature_id, 0u);
  EXPECT_EQ(file.parent_id, 0u);
  EXPECT_TRUE(r.edges.empty());
}

// Without a handler set the struct, the function and the macro below produce nothing, and neither
// does the call inside the function.
TEST(SymbolBaker, NullTableYieldsFileSymbolAlone) {
  ParsedC parsed("struct S { int x; };\nint f(void) { return g(); }\n#define M 1\n");
  StringPool pool;
  const BakeResult r = Bake(nullptr, parsed.Root(), parsed.source, pool);
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].kind, SymbolKind::File);
  EXPECT_TRUE(r.edges.empty());
}

// Even an empty path yields a file symbol, and its id is shared with every other symbol through
// file_id.
TEST(SymbolBaker, EmptyPathGivesIdZero) {
  ParsedC parsed("int v;\n");
  auto set = CommonSet();
  StringPool pool;
  const BakeResult r = Bake(set.get(), parsed.Root(), parsed.source, pool, "");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].name_id, 0u);
  EXPECT_EQ(r.symbols[0].file_id, 0u);
  EXPECT_EQ(r.symbols[1].file_id, 0u);
}

TEST(SymbolBaker, RootIsNeverHandedToAHandler) {
  ParsedC parsed("void f(void) {\n  { int x; }\n  {}\n}\n");
  HandlerSet set;
  RegisterHandler(set, tree_sitter_c(), "translation_unit", RecordNode);
  RegisterHandler(set, tree_sitter_c(), "compound_statement", RecordNode);
  StringPool pool;

  const BakeResult whole = Bake(&set, parsed.Root(), parsed.source, pool);
  EXPECT_EQ(testing::Render(whole, pool).symbols,
            (std::vector<std::string>{"Unknown compound_statement 1-4",
                                      "Unknown compound_statement 2-2",
                                      "Unknown compound_statement 3-3"}));

  // Baking from the function body: the body is the root, its blocks are not.
  const TSNode body = emit::Field(ts_node_named_child(parsed.Root(), 0), "body");
  // Here the body is the root, so only the two blocks inside it are recorded, even though a
  // handler is registered for its kind.
  const BakeResult inner = Bake(&set, body, parsed.source, pool);
  EXPECT_EQ(testing::Render(inner, pool).symbols,
            (std::vector<std::string>{"Unknown compound_statement 2-2",
                                      "Unknown compound_statement 3-3"}));
}

// The #ifdef node has no handler, so the walk goes through it and its children keep S as their
// parent.
TEST(SymbolBaker, UnhandledNodesPassTheParentOn) {
  // The conditional between the structure and its nested types has no handler.
  const testing::Rendered r = testing::BakeRendered(
      tree_sitter_c(), handlers::RegisterCommonHandlers,
      "struct S {\n#ifdef X\n  struct T { int a; } t;\n  enum E { A } e;\n#endif\n};\n");
  EXPECT_EQ(r.symbols, (std::vector<std::string>{"Struct S 1-6", "Struct T 3-3 parent=S",
                                                 "Enum E 4-4 parent=S"}));
  EXPECT_EQ(r.edges, std::vector<std::string>{"E -MemberOf-> S"});
}

TEST(SymbolBaker, ErrorNodesAreWalkedThrough) {
  // The broken initializer "(1 + ;" puts an error node in the tree; the walk continues into it and
  // still finds S and y, while x is not reported.
  ParsedC parsed("int x = (1 + ; struct S { int a; }; int y;\n");
  ASSERT_TRUE(ts_node_has_error(parsed.Root()));
  auto set = CommonSet();
  StringPool pool;
  const BakeResult r = Bake(set.get(), parsed.Root(), parsed.source, pool);
  EXPECT_EQ(testing::Render(r, pool).symbols,
            (std::vector<std::string>{"Struct S 1-1", "Variable y 1-1"}));
}

// Twenty thousand nested struct specifiers would overflow the call stack if the walk recursed, so
// this test passes only if the walk is iterative.
TEST(SymbolBaker, DeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 20000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "struct A {\n";
  text += "int z;\n";
  // Each inner struct closes as "} a;", and the last "};" closes the outermost one, so every level
  // is a field of the level above.
  for (int i = 1; i < kDepth; ++i) text += "} a;\n";
  text += "};\n";
  ParsedC parsed(text);
  auto set = CommonSet();
  StringPool pool;
  const BakeResult r = Bake(set.get(), parsed.Root(), parsed.source, pool);
  // One Struct symbol per nesting level, plus the file symbol. The innermost struct opens on line
  // kDepth and its parent is the next struct out, also named A.
  ASSERT_EQ(r.symbols.size(), static_cast<size_t>(kDepth) + 1);
  EXPECT_EQ(r.symbols.back().start_line, kDepth);
  EXPECT_EQ(pool.Resolve(r.symbols.back().parent_id), "A");
}

// Worked numbers: 3 * 666,332 + 3 = 1,998,999 entries for the block. That leaves 2,000,000 -
// 1,998,999 = 1,001 entries, enough for declarations v0 through v1000 out of 3000.
TEST(SymbolBaker, WalkStopsAfterTwoMillionEntries) {
  // A top-level block of n statements "x;" costs 3n + 3 entries (the block, its
  // braces, and per statement the statement, the identifier and the semicolon);
  // each declaration after it costs one, since its handler pushes nothing.
  constexpr int kStatements = 666'332;
  constexpr int kBlockEntries = 3 * kStatements + 3;
  constexpr int kDeclarationsInside = 2'000'000 - kBlockEntries;
  std::string text = "{\n";
  text.reserve(2 * kStatements + 40'000);
  for (int i = 0; i < kStatements; ++i) text += "x;";
  text += "\n}\n";
  for (int i = 0; i < 3000; ++i) text.append("int v").append(std::to_string(i)).append(";\n");
  ParsedC parsed(text);
  auto set = CommonSet();
  StringPool pool;
  const BakeResult r = Bake(set.get(), parsed.Root(), parsed.source, pool);
  // The 1,001 declarations inside the cap, plus the file symbol; the last symbol baked must be
  // v1000.
  ASSERT_EQ(r.symbols.size(), static_cast<size_t>(kDeclarationsInside) + 1);
  char last[16];
  std::snprintf(last, sizeof last, "v%d", kDeclarationsInside - 1);
  EXPECT_EQ(pool.Resolve(r.symbols.back().name_id), last);
  // Each declaration baked inside the cap contributes exactly one edge.
  EXPECT_EQ(r.edges.size(), static_cast<size_t>(kDeclarationsInside));
}

// An unknown kind, the anonymous ";" and an empty name each leave the whole table null.
TEST(HandlerRegistration, NamedKindsOnlyAndLaterWins) {
  const TSLanguage* c = tree_sitter_c();
  HandlerSet set;
  RegisterHandler(set, c, "no_such_node_type", RecordNode);
  RegisterHandler(set, c, ";", RecordNode);  // anonymous kinds are never registered
  RegisterHandler(set, c, "", RecordNode);
  for (NodeHandler h : set.handlers) EXPECT_EQ(h, nullptr);

  RegisterHandler(set, c, "declaration", RecordNode);
  RegisterHandler(set, c, "declaration", handlers::HandleCDeclaration);
  // The slot is the grammar's symbol id for the named kind "declaration", whose length is 11.
  const TSSymbol id = ts_language_symbol_for_name(c, "declaration", 11, true);
  EXPECT_EQ(set.handlers[id], handlers::HandleCDeclaration);
  // Slot 0 is not touched by any of these registrations.
  EXPECT_EQ(set.handlers[0], nullptr);
}

// The C++ set keeps every common handler in the same slot and fills exactly six further slots.
TEST(HandlerRegistration, CppStartsFromTheCommonSet) {
  TSLanguage* cpp = const_cast<TSLanguage*>(tree_sitter_cpp());
  HandlerSet common;
  HandlerSet full;
  handlers::RegisterCommonHandlers(common, cpp);
  handlers::RegisterCppHandlers(full, cpp);
  int added = 0;
  for (uint32_t i = 0; i < HandlerSet::kSlots; ++i) {
    if (common.handlers[i] != nullptr) {
      EXPECT_EQ(full.handlers[i], common.handlers[i]);
    } else if (full.handlers[i] != nullptr) {
      ++added;
    }
  }
  EXPECT_EQ(added, 6);
  // The C grammar lacks the C++ kinds, so they leave its table as the common one.
  HandlerSet c_only;
  HandlerSet c_with_cpp;
  // Registering against the C grammar, the C++ kinds cannot be looked up, so both tables come out
  // identical.
  handlers::RegisterCommonHandlers(c_only, const_cast<TSLanguage*>(tree_sitter_c()));
  handlers::RegisterCppHandlers(c_with_cpp, const_cast<TSLanguage*>(tree_sitter_c()));
  EXPECT_EQ(c_only.handlers, c_with_cpp.handlers);
}

// CreateSymbol and CreateEdge each count from 0 on their own, and the same record can be stored
// twice.
TEST(BakeSystem, CopiesRecordsUnchanged) {
  SymbolStore store;
  // The positional fields are name, file, kind, start line, end line, signature and parent.
  const BakedSymbol s{7, 3, SymbolKind::Macro, 4, 5, 9, 11};
  const BakedEdge e{7, 11, 3, RelationKind::MemberOf};
  EXPECT_EQ(BakeSystem::CreateSymbol(store, s), 0u);
  EXPECT_EQ(BakeSystem::CreateSymbol(store, s), 1u);
  EXPECT_EQ(BakeSystem::CreateEdge(store, e), 0u);
  const CSymbol& c = store.GetSymbol(1);
  EXPECT_EQ(c.name_id, 7u);
  EXPECT_EQ(c.file_id, 3u);
  EXPECT_EQ(c.kind, SymbolKind::Macro);
  EXPECT_EQ(c.start_line, 4);
  EXPECT_EQ(c.end_line, 5);
  EXPECT_EQ(c.signature_id, 9u);
  EXPECT_EQ(c.parent_id, 11u);
  const BakedEdge& stored = store.GetEdge(0);
  EXPECT_EQ(stored.from_id, 7u);
  EXPECT_EQ(stored.to_id, 11u);
  EXPECT_EQ(stored.file_id, 3u);
  EXPECT_EQ(stored.relation, RelationKind::MemberOf);
}

}  // namespace
}  // namespace qel
