/*
 * Exercises the graph query layer over small graphs assembled with TestGraph. It covers label
 * conversion between symbol kinds and strings, the pairing of each relation with its inverse, and
 * Lookup of every symbol bearing a name. It also covers Query, a breadth-first walk from a name
 * bounded by depth, a relation filter and a direction. The graph must be rebuilt after symbols and
 * edges are added and before it is queried; the fixture's Walk does that on every call. The walk
 * tests pin down result order, which edge first reaches a name, exclusion of the start name and
 * the cap on visited names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/relation_bit.h"
#include "graph_test_util.h"

namespace qel {
namespace {

using testing::RelatedLines;
using testing::TestGraph;
using Lines = std::vector<std::string>;
using R = RelationKind;

// Shares one graph and one QuerySystem across a test. Symbols and edges may be added between Walk
// calls, since each Walk rebuilds first.
class QueryTest : public ::testing::Test {
 protected:
  // By default every relation is queried, in the forward direction; depth counts edges from the
  // start name.
  QueryResult Walk(std::string_view name, int32_t depth, uint32_t filter = kAllRelations,
                   bool reverse = false) {
    g.Rebuild();
    return qs.Query(name, depth, filter, reverse, g.store, g.pool);
  }
  TestGraph g;
  QuerySystem qs;
};

TEST(QueryKinds, LabelsForEveryKind) {
  // Struct shares the Class label, and values outside the enum, such as 13 and 255, fall back to
  // "Unknown".
  const std::vector<std::pair<SymbolKind, std::string_view>> cases = {
      {SymbolKind::Function, "FunctionNode"},   {SymbolKind::Class, "ClassNode"},
      {SymbolKind::Struct, "ClassNode"},        {SymbolKind::Enum, "EnumNode"},
      {SymbolKind::Variable, "VariableNode"},   {SymbolKind::Macro, "MacroNode"},
      {SymbolKind::Alias, "AliasNode"},         {SymbolKind::Include, "IncludeNode"},
      {SymbolKind::Namespace, "NamespaceNode"}, {SymbolKind::Concept, "ConceptNode"},
      {SymbolKind::Interface, "InterfaceNode"}, {SymbolKind::File, "FileNode"},
      {SymbolKind::Unknown, "Unknown"},         {static_cast<SymbolKind>(13), "Unknown"},
      {static_cast<SymbolKind>(255), "Unknown"},
  };
  for (const auto& [kind, label] : cases) {
    EXPECT_EQ(QuerySystem::KindToString(kind), label);
  }
}

TEST(QueryKinds, LabelsMapBackExactly) {
  // Converting each kind 0 to 11 to its label and back returns the same kind. Struct is the
  // exception: it comes back as Class because both share "ClassNode".
  for (int k = 0; k <= 11; ++k) {
    const auto kind = static_cast<SymbolKind>(k);
    const SymbolKind expected = kind == SymbolKind::Struct ? SymbolKind::Class : kind;
    EXPECT_EQ(QuerySystem::StringToKind(QuerySystem::KindToString(kind)), expected) << k;
  }
  // Parsing is exact. Case changes, trailing spaces and enum spellings such as "Struct" do not
  // match, and "Unknown" maps to Unknown.
  for (std::string_view other : {"Unknown", "classnode", "ClassNode ", "", "Struct"}) {
    EXPECT_EQ(QuerySystem::StringToKind(other), SymbolKind::Unknown) << other;
  }
}

TEST(QueryKinds, InverseRelationPairsAndPassesOthersThrough) {
  // Relations 0 to 13 pair by flipping the lowest bit, so 0 and 1 swap, as do 12 and 13; values
  // outside that range come back unchanged.
  for (int v = 0; v <= 13; ++v) {
    EXPECT_EQ(static_cast<int>(InverseRelation(static_cast<R>(v))), v ^ 1) << v;
  }
  EXPECT_EQ(InverseRelation(static_cast<R>(14)), static_cast<R>(14));
  EXPECT_EQ(InverseRelation(static_cast<R>(-1)), static_cast<R>(-1));
}

TEST_F(QueryTest, LookupResolvesEveryField) {
  // Both symbols named Box must come back, in insertion order. The struct is labelled "ClassNode",
  // and an omitted signature reads back empty.
  g.Symbol("Box", SymbolKind::Struct, 3, 9, "src/box.h", "struct Box", "");
  g.Symbol("size", SymbolKind::Function, 5, 6, "src/box.h", "int size() const", "Box");
  g.Symbol("Box", SymbolKind::Function, 20, 22, "src/box.cpp");
  g.Rebuild();
  const auto entries = qs.Lookup("Box", g.store, g.pool);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "ClassNode");
  EXPECT_EQ(entries[0].name, "Box");
  EXPECT_EQ(entries[0].file_path, "src/box.h");
  EXPECT_EQ(entries[0].start_line, 3);
  EXPECT_EQ(entries[0].end_line, 9);
  EXPECT_EQ(entries[0].signature, "struct Box");
  EXPECT_EQ(entries[0].parent_class, "");
  EXPECT_EQ(entries[1].kind, "FunctionNode");
  EXPECT_EQ(entries[1].file_path, "src/box.cpp");
  EXPECT_EQ(entries[1].signature, "");

  const auto member = qs.Lookup("size", g.store, g.pool);
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0].parent_class, "Box");
  // parent_class carries the name given to Symbol; extras stay empty when nothing adds them.
  EXPECT_TRUE(member[0].extras.empty());
}

TEST_F(QueryTest, UnknownNamesGiveEmptyResults) {
  g.Symbol("f");
  g.Edge("f", "g");
  g.Rebuild();
  // Names differing only in case, file paths and the empty string all match nothing, for both
  // Lookup and Query.
  for (std::string_view name : {"never", "", "src/a.c", "F"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(qs.Lookup(name, g.store, g.pool).empty());
    const QueryResult r = qs.Query(name, 3, kAllRelations, false, g.store, g.pool);
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_TRUE(r.related.empty());
    EXPECT_TRUE(r.related_symbols.empty());
  }
  EXPECT_EQ(g.pool.Find("never"), 0u);  // looking up never interns
}

TEST_F(QueryTest, NoWalkWithoutDepthOrEdges) {
  g.Symbol("f");
  g.Symbol("g");
  g.Edge("f", "g");
  // A depth of zero or below still returns the start symbol but walks no edge.
  for (int32_t depth : {0, -1, -100}) {
    const QueryResult r = Walk("f", depth);
    EXPECT_EQ(r.symbols.size(), 1u);
    EXPECT_TRUE(r.related.empty());
  }
  // A separate graph with symbols and no edges gives the same result even at depth 5.
  TestGraph no_edges;
  no_edges.Symbol("f");
  no_edges.Symbol("g");
  no_edges.Rebuild();
  const QueryResult r = qs.Query("f", 5, kAllRelations, false, no_edges.store, no_edges.pool);
  EXPECT_EQ(r.symbols.size(), 1u);
  EXPECT_TRUE(r.related.empty());
}

TEST_F(QueryTest, DepthLimitsTheWalkBreadthFirst) {
  // a -> b -> d, a -> c -> e -> f
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) g.Symbol(n);
  g.Edge("a", "b");
  g.Edge("a", "c");
  g.Edge("b", "d");
  g.Edge("c", "e");
  g.Edge("e", "f");
  // related_symbols lists each name with the relation of the edge that reached it and its depth,
  // in breadth-first order. Depth 50 still stops after the five reachable names.
  EXPECT_EQ(RelatedLines(Walk("a", 1).related_symbols), (Lines{"b Calls 1", "c Calls 1"}));
  EXPECT_EQ(RelatedLines(Walk("a", 2).related_symbols),
            (Lines{"b Calls 1", "c Calls 1", "d Calls 2", "e Calls 2"}));
  EXPECT_EQ(Walk("a", 3).related, (Lines{"b", "c", "d", "e", "f"}));
  EXPECT_EQ(Walk("a", 50).related.size(), 5u);
}

TEST_F(QueryTest, FirstEdgeInBreadthFirstOrderWins) {
  for (const char* n : {"a", "b", "c"}) g.Symbol(n);
  g.Edge("a", "b", R::Calls);
  g.Edge("b", "c", R::Calls);
  g.Edge("a", "c", R::TypedAs);  // added later, but c is still first met at depth 1
  g.Edge("a", "b", R::Returns);
  // b is first reached by Calls, so the later Returns edge to it is ignored. c is reached at depth
  // 1 through TypedAs, so the depth 2 Calls path from b is never reported.
  EXPECT_EQ(RelatedLines(Walk("a", 2).related_symbols), (Lines{"b Calls 1", "c TypedAs 1"}));
}

TEST_F(QueryTest, CyclesAndSelfEdgesNeverReportTheStart) {
  g.Symbol("ping");
  g.Symbol("pong");
  g.Edge("ping", "pong");
  g.Edge("pong", "ping");
  g.Edge("ping", "ping");
  // The start name counts as visited before the walk begins, so ping is never listed, though edges
  // lead back to it in either direction.
  EXPECT_EQ(Walk("ping", 10).related, Lines{"pong"});
  EXPECT_EQ(Walk("ping", 10, kAllRelations, true).related, Lines{"pong"});

  TestGraph self;
  self.Symbol("loop");
  self.Edge("loop", "loop");
  self.Rebuild();
  EXPECT_TRUE(qs.Query("loop", 3, kAllRelations, false, self.store, self.pool).related.empty());
  EXPECT_TRUE(qs.Query("loop", 3, kAllRelations, true, self.store, self.pool).related.empty());
}

TEST_F(QueryTest, ReverseWalkReportsTheInverseOfEachStoredRelation) {
  const std::vector<std::pair<R, std::string>> cases = {
      {R::Inherits, "DerivedBy"}, {R::MemberOf, "HasMember"}, {R::DefinedIn, "Contains"},
      {R::Includes, "IncludedBy"}, {R::Calls, "CalledBy"},   {R::Returns, "ReturnedBy"},
      {R::TypedAs, "TypeOf"},
  };
  // Each relation gets a fresh graph. A reverse walk from dst reports src under the inverse label
  // even though dst has no symbol yet. dst's symbol is added before the forward walk because
  // related_symbols lists only names that have one.
  for (const auto& [stored, reported] : cases) {
    TestGraph t;
    t.Symbol("src");
    t.Edge("src", "dst", stored);
    t.Rebuild();
    const QueryResult r = qs.Query("dst", 1, RelationBit(stored), true, t.store, t.pool);
    EXPECT_EQ(RelatedLines(r.related_symbols), Lines{"src " + reported + " 1"});
    // Forward from the source reports the stored relation itself.
    t.Symbol("dst");
    t.Rebuild();
    const QueryResult f = qs.Query("src", 1, RelationBit(stored), false, t.store, t.pool);
    EXPECT_EQ(RelatedLines(f.related_symbols),
              Lines{std::string("dst ") + testing::RelationName(stored) + " 1"});
  }
}

TEST_F(QueryTest, FilterTestsTheStoredRelationInBothDirections) {
  g.Symbol("caller");
  g.Symbol("Base");
  g.Symbol("f");
  g.Edge("caller", "f", R::Calls);
  g.Edge("f", "Base", R::Inherits);
  g.Edge("f", "lib", R::Calls);

  // The filter is checked against the stored relation. Going forward from f, only the Calls edge
  // to lib passes, and Inherits must be added to reach Base.
  EXPECT_EQ(Walk("f", 1, RelationBit(R::Calls)).related, Lines{"lib"});
  EXPECT_EQ(Walk("f", 1, RelationBit(R::Inherits) | RelationBit(R::Calls)).related,
            (Lines{"Base", "lib"}));
  // In reverse, the same Calls bit selects the stored edge from caller to f, which is reported as
  // CalledBy.
  EXPECT_EQ(RelatedLines(Walk("f", 1, RelationBit(R::Calls), true).related_symbols),
            Lines{"caller CalledBy 1"});
  // Reverse-kind bits match no stored edge, whichever way the walk goes.
  const uint32_t reverse_bits = RelationBit(R::CalledBy) | RelationBit(R::DerivedBy);
  EXPECT_TRUE(Walk("f", 3, reverse_bits).related.empty());
  EXPECT_TRUE(Walk("f", 3, reverse_bits, true).related.empty());
}

TEST_F(QueryTest, EdgeTargetWithoutSymbolsIsStillWalked) {
  // "printf" bears no symbol: named in related, absent from related_symbols,
  // and its own edges are followed.
  g.Symbol("main");
  g.Symbol("vfprintf");
  g.Edge("main", "printf");
  g.Edge("printf", "vfprintf");
  const QueryResult forward = Walk("main", 2);
  EXPECT_EQ(forward.related, (Lines{"printf", "vfprintf"}));
  EXPECT_EQ(RelatedLines(forward.related_symbols), Lines{"vfprintf Calls 2"});

  // A reverse walk from a name with no symbol leaves symbols empty, yet still finds main through
  // the stored Calls edge.
  const QueryResult callers = Walk("printf", 1, RelationBit(R::Calls), true);
  EXPECT_TRUE(callers.symbols.empty());
  EXPECT_EQ(RelatedLines(callers.related_symbols), Lines{"main CalledBy 1"});
}

TEST_F(QueryTest, RelatedSymbolDescribesTheFirstSymbolOfTheName) {
  // When several symbols share a name, the related entry takes every field from the first one
  // added, here the variable in first.c.
  g.Symbol("f");
  g.Symbol("g", SymbolKind::Variable, 7, 7, "first.c", "int g");
  g.Symbol("g", SymbolKind::Function, 30, 40, "second.c", "void g()");
  g.Edge("f", "g", R::TypedAs);
  const QueryResult r = Walk("f", 1);
  ASSERT_EQ(r.related_symbols.size(), 1u);
  const RelatedSymbol& s = r.related_symbols[0];
  EXPECT_EQ(s.name, "g");
  EXPECT_EQ(s.kind, "VariableNode");
  EXPECT_EQ(s.file_path, "first.c");
  EXPECT_EQ(s.start_line, 7);
  EXPECT_EQ(s.end_line, 7);
  EXPECT_EQ(s.signature, "int g");
  EXPECT_EQ(s.relation, R::TypedAs);
  EXPECT_EQ(s.depth, 1);
}

TEST_F(QueryTest, VisitedCapStopsAtNineThousandNineHundredNinetyNine) {
  g.Symbol("hub");
  // There are twenty thousand callees at depth 1, but only 9,999 are kept: the first ones in edge
  // order. Both result lists stop at the same name.
  for (int i = 0; i < 20'000; ++i) {
    const std::string callee = "callee_" + std::to_string(i);
    g.Symbol(callee);
    g.Edge("hub", callee);
  }
  const QueryResult r = Walk("hub", 1);
  ASSERT_EQ(r.related.size(), 9'999u);
  ASSERT_EQ(r.related_symbols.size(), 9'999u);
  EXPECT_EQ(r.related.front(), "callee_0");
  EXPECT_EQ(r.related.back(), "callee_9998");
  EXPECT_EQ(r.related_symbols.back().name, "callee_9998");
}

TEST_F(QueryTest, VisitedCapCountsNamesAcrossDepths) {
  // 100 names at depth 1, each with 200 callees: the cap ends the walk inside depth 2.
  for (int i = 0; i < 100; ++i) {
    const std::string mid = "mid_" + std::to_string(i);
    // root and the mid names have no symbols; edges alone make them walkable.
    g.Edge("root", mid);
    for (int j = 0; j < 200; ++j) g.Edge(mid, mid + "_" + std::to_string(j));
  }
  const QueryResult r = Walk("root", 5);
  EXPECT_EQ(r.related.size(), 9'999u);
  EXPECT_EQ(r.related.back(), "mid_49_98");  // 100 + 49 * 200 + 99 names
}

}  // namespace
}  // namespace qel
