/*
 * Tests for the symbol store, built through the TestGraph helper that adds symbol and edge records
 * and resolves names through its string pool. Records become visible to lookups only after the
 * store's indices are rebuilt. Name and edge lookups then return ascending record indices. A
 * search index keeps one entry per non-empty name, sorted by the name's ASCII-lowered bytes, and
 * serves prefix and substring queries with a result limit. File removal compacts the records in
 * order and rebuilds every index, while Clear empties the store but keeps its reserved capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "graph_test_util.h"

namespace qel {
namespace {

using testing::TestGraph;
using Indices = std::vector<uint32_t>;

// The names behind a list of symbol indices, for readable expectations.
std::vector<std::string> Names(const TestGraph& g, const Indices& indices) {
  // Resolves each index's name id through the shared pool, keeping the order of the given list so
  // expectations can compare names instead of numbers.
  std::vector<std::string> names;
  for (uint32_t i : indices) names.emplace_back(g.pool.Resolve(g.store.GetSymbol(i).name_id));
  return names;
}

// After a rebuild with no records, every lookup comes back empty, including name id 0 and ids that
// were never interned.
TEST(SymbolStore, EmptyStoreFindsNothing) {
  TestGraph g;
  g.Rebuild();
  EXPECT_TRUE(g.store.LookupByNameId(0).empty());
  EXPECT_TRUE(g.store.LookupByNameId(1).empty());
  EXPECT_TRUE(g.store.EdgesFrom(1).empty());
  EXPECT_TRUE(g.store.EdgesTo(1).empty());
  EXPECT_TRUE(g.store.SearchByPrefix("a", 10).empty());
  EXPECT_TRUE(g.store.SearchBySubstring("a", 10).empty());
}

// Symbol and Edge return the new record's index in the order of adding. The records exist at once,
// but every lookup misses them until RebuildIndices runs; "f" is only a source, so EdgesTo finds
// nothing for it.
TEST(SymbolStore, RecordsAreInvisibleUntilIndicesAreRebuilt) {
  TestGraph g;
  EXPECT_EQ(g.Symbol("f"), 0u);
  EXPECT_EQ(g.Symbol("g"), 1u);
  EXPECT_EQ(g.Edge("f", "g"), 0u);
  EXPECT_TRUE(g.store.LookupByNameId(g.Id("f")).empty());
  EXPECT_TRUE(g.store.EdgesFrom(g.Id("f")).empty());
  g.store.RebuildIndices();
  EXPECT_EQ(g.store.LookupByNameId(g.Id("f")), Indices{0});
  EXPECT_EQ(g.store.EdgesFrom(g.Id("f")), Indices{0});
  EXPECT_EQ(g.store.EdgesTo(g.Id("g")), Indices{0});
  EXPECT_TRUE(g.store.EdgesTo(g.Id("f")).empty());
}

// Repeated names gather every matching index in ascending order, so "dup" gives 0, 2 and 3. The
// edges a→b, c→b and a→d give 0 and 2 from "a", and 0 and 1 into "b".
TEST(SymbolStore, IndicesListEveryRecordAscending) {
  TestGraph g;
  g.Symbol("dup");
  g.Symbol("other");
  g.Symbol("dup");
  g.Symbol("dup");
  g.Edge("a", "b");
  g.Edge("c", "b");
  g.Edge("a", "d");
  g.Rebuild();
  EXPECT_EQ(g.store.LookupByNameId(g.Id("dup")), (Indices{0, 2, 3}));
  EXPECT_EQ(g.store.EdgesFrom(g.Id("a")), (Indices{0, 2}));
  EXPECT_EQ(g.store.EdgesTo(g.Id("b")), (Indices{0, 1}));
  // One search entry per name, pointing at the lowest index.
  EXPECT_EQ(g.store.search_index.size(), 2u);
  EXPECT_EQ(g.store.SearchByPrefix("dup", 10), Indices{0});
}

// 3000 records cycle through 700 names, so name k sits at k, k+700 and so on. For example, k=5
// gives 5, 705, 1405, 2105 and 2805; the lists must not bleed into each other.
TEST(SymbolStore, ManyKeysKeepTheirListsApart) {
  TestGraph g;
  for (int i = 0; i < 3000; ++i) g.Symbol("n" + std::to_string(i % 700));
  g.Rebuild();
  for (int k = 0; k < 700; ++k) {
    Indices expected;
    for (uint32_t i = static_cast<uint32_t>(k); i < 3000; i += 700) expected.push_back(i);
    ASSERT_EQ(g.store.LookupByNameId(g.Id("n" + std::to_string(k))), expected) << k;
  }
  EXPECT_TRUE(g.store.LookupByNameId(g.Id("n700")).empty());
}

// The empty text interns to id 0, which the name lookup still indexes, but the search index leaves
// it out, so it holds only "named".
TEST(SymbolStore, NameIdZeroIsIndexedButNeverSearchable) {
  TestGraph g;
  g.Symbol("");
  g.Symbol("named");
  g.Rebuild();
  EXPECT_EQ(g.store.LookupByNameId(0), Indices{0});
  ASSERT_EQ(g.store.search_index.size(), 1u);
  EXPECT_EQ(g.store.search_index[0].lower_name, "named");
}

// Only A–Z change. The bytes just outside both letter ranges, bytes of 0x80 and above, and an
// embedded NUL all pass through untouched, and the length is kept.
TEST(SymbolStore, LowerAsciiTouchesOnlyAsciiLetters) {
  EXPECT_EQ(LowerAscii("GetValue_42"), "getvalue_42");
  EXPECT_EQ(LowerAscii("@[`{"), "@[`{");  // neighbours of A-Z and a-z
  EXPECT_EQ(LowerAscii("\xC3\x84X\xFF"), "\xC3\x84x\xFF");
  EXPECT_EQ(LowerAscii(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

// The seven names include "Get" and "get", which have different name ids but the same lowered
// text, so both get their own search entries.
class SymbolStoreSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"getName", "Get", "GetValue", "forget", "get", "\xC3\x84rger",
                             "zeta"}) {
      g.Symbol(name);
    }
    g.Rebuild();
  }
  std::vector<std::string> Prefix(std::string_view q, int32_t limit = 100) {
    return Names(g, g.store.SearchByPrefix(q, limit));
  }
  std::vector<std::string> Substring(std::string_view q, int32_t limit = 100) {
    return Names(g, g.store.SearchBySubstring(q, limit));
  }
  TestGraph g;
};

// "\xC3\x84rger" sorts last because its first byte, 0xC3, compares above 'z' when bytes are taken
// as unsigned.
TEST_F(SymbolStoreSearch, IndexIsSortedByLowerName) {
  std::vector<std::string> lowered;
  for (const SearchEntry& e : g.store.search_index) lowered.emplace_back(e.lower_name);
  EXPECT_EQ(lowered, (std::vector<std::string>{"forget", "get", "get", "getname", "getvalue",
                                               "zeta", "\xC3\x84rger"}));
}

// "forget" contains "get" but does not start with it, so the prefix query returns four names: the
// two "get" spellings, then "getName" and "GetValue" in lowered order.
TEST_F(SymbolStoreSearch, PrefixFindsCaseVariantsTogether) {
  const auto hits = Prefix("get");
  ASSERT_EQ(hits.size(), 4u);
  // "Get" and "get" share a lower name; their order is not fixed.
  EXPECT_EQ(std::multiset<std::string>(hits.begin(), hits.begin() + 2),
            (std::multiset<std::string>{"Get", "get"}));
  EXPECT_EQ(hits[2], "getName");
  EXPECT_EQ(hits[3], "GetValue");
}

// Queries are matched against lowered names exactly as given, so a capital letter can never match.
// Bytes of 0x80 and above still match because LowerAscii leaves them alone.
TEST_F(SymbolStoreSearch, QueriesAreNotLowered) {
  EXPECT_TRUE(Prefix("Get").empty());
  EXPECT_TRUE(Substring("Name").empty());
  EXPECT_EQ(Prefix("\xC3\x84"), std::vector<std::string>{"\xC3\x84rger"});
}

// The substring query for "get" also hits "forget", giving 5 hits against 4 for the prefix query.
// A limit of zero or below returns nothing.
TEST_F(SymbolStoreSearch, LimitsCutTheResult) {
  struct Case {
    int32_t limit;
    size_t prefix_hits;
    size_t substring_hits;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{2, 2, 2}, Case{0, 0, 0}, Case{-1, 0, 0},
                        Case{100, 4, 5}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(Prefix("get", c.limit).size(), c.prefix_hits);
    EXPECT_EQ(Substring("get", c.limit).size(), c.substring_hits);
  }
  EXPECT_EQ(Prefix("getn", 1), std::vector<std::string>{"getName"});
}

// Results come in search-index order, so with a limit of 1 "forget" wins because it sorts first.
// "getnames" is longer than any name it could match.
TEST_F(SymbolStoreSearch, SubstringWalksIndexOrder) {
  EXPECT_EQ(Substring("et", 1), std::vector<std::string>{"forget"});
  EXPECT_EQ(Substring("eta"), std::vector<std::string>{"zeta"});
  EXPECT_TRUE(Substring("getnames").empty());
}

// The lower names lie back to back in one text: a match must stay inside one name,
// and a name that matches twice is reported once.
TEST_F(SymbolStoreSearch, SubstringNeverSpansTwoNames) {
  // "forget" is followed by "get" in index order.
  EXPECT_TRUE(Substring("getget").empty());
  // A query that joins the end of "forget" to the start of "get" through a NUL byte still finds
  // nothing.
  EXPECT_TRUE(Substring(std::string_view("t\0g", 3)).empty());
  // Every name holds an "e"; "getvalue" holds two.
  EXPECT_EQ(Substring("e").size(), 7u);
}

// The copy answers queries after the original is cleared, so it must hold its own lowered text and
// lists. Names resolve through g.pool, which both stores share, and "zeta" is the seventh record,
// index 6.
TEST_F(SymbolStoreSearch, CopiedStoreSearchesItsOwnText) {
  SymbolStore copy = g.store;
  g.store.Clear();
  EXPECT_EQ(Names(g, copy.SearchBySubstring("eta", 10)), std::vector<std::string>{"zeta"});
  EXPECT_EQ(Names(g, copy.SearchByPrefix("forg", 10)), std::vector<std::string>{"forget"});
  EXPECT_EQ(copy.LookupByNameId(g.Id("zeta")), Indices{6});
}

// The index sorts most names by their first eight lowered bytes alone; names that share
// them are ordered by the rest, bytes of 0x80 and above after ASCII.
TEST(SymbolStore, NamesSharingALongPrefixSortByTheirWholeText) {
  // The expected order comes from std::string comparison, which compares bytes as unsigned char,
  // so "abcdefgh\xC3" follows "abcdefghz" and "abcdefg" comes before "abcdefgh".
  TestGraph g;
  const std::vector<std::string> names = {"getValueOf", "getvalue",  "GETVALUEAT",
                                          "getvalue_x", "getvaluea", "abcdefgh\xC3",
                                          "abcdefghz",  "abcdefg",   "abcdefgh"};
  for (const std::string& name : names) g.Symbol(name);
  g.Rebuild();
  std::vector<std::string> lowered;
  for (const SearchEntry& e : g.store.search_index) lowered.emplace_back(e.lower_name);
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(LowerAscii(name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lowered, expected);
  // Among names lowered to "getvalue…", '_' (0x5F) sorts before 'a', and "getvaluea" comes before
  // its extension "getvalueat".
  EXPECT_EQ(Names(g, g.store.SearchByPrefix("getvalue", 10)),
            (std::vector<std::string>{"getvalue", "getvalue_x", "getvaluea", "GETVALUEAT",
                                      "getValueOf"}));
  // "abcdefg" lacks the final 'h', so only the three names that go on past "abcdefg" with an 'h'
  // match.
  EXPECT_EQ(Names(g, g.store.SearchBySubstring("defgh", 10)),
            (std::vector<std::string>{"abcdefgh", "abcdefghz", "abcdefgh\xC3"}));
}

// Large stores build their three maps at once; every list must match a plain count.
TEST(SymbolStore, LargeStoreListsMatchAPlainScan) {
  TestGraph g;
  // 997 names under 80000 edges are enough for the store to build its three maps at once, per this
  // test's own comment. Each list is checked against a scan that appends indices in ascending
  // order.
  constexpr int kNames = 997;
  constexpr int kEdges = 80000;
  std::vector<StringId> ids;
  for (int k = 0; k < kNames; ++k) ids.push_back(g.Id("n" + std::to_string(k)));
  for (int i = 0; i < 5000; ++i) {
    g.store.AddSymbol(CSymbol{ids[(i * 7) % kNames], ids[0], SymbolKind::Function, 1, 2, 0, 0});
  }
  for (int j = 0; j < kEdges; ++j) {
    // Runs of one source, as a function's calls come, and scattered targets.
    g.store.AddEdge(BakedEdge{ids[(j / 5) % kNames], ids[(j * 31) % kNames], ids[1],
                              RelationKind::Calls});
  }
  g.store.RebuildIndices();
  std::vector<Indices> by_name(kNames);
  std::vector<Indices> from(kNames);
  std::vector<Indices> to(kNames);
  // For example, symbol 143 gets name (143·7)%997 = 1001%997 = 4, so it lands in by_name[4].
  for (uint32_t i = 0; i < 5000; ++i) by_name[(i * 7) % kNames].push_back(i);
  for (uint32_t j = 0; j < kEdges; ++j) {
    from[(j / 5) % kNames].push_back(j);
    to[(j * 31) % kNames].push_back(j);
  }
  for (int k = 0; k < kNames; ++k) {
    ASSERT_EQ(g.store.LookupByNameId(ids[k]), by_name[k]) << k;
    ASSERT_EQ(g.store.EdgesFrom(ids[k]), from[k]) << k;
    ASSERT_EQ(g.store.EdgesTo(ids[k]), to[k]) << k;
  }
  EXPECT_TRUE(g.store.EdgesFrom(g.Id("absent")).empty());
}

// An empty query matches no names, although it is a prefix and a substring of every one.
TEST_F(SymbolStoreSearch, EmptyQueryFindsNothing) {
  EXPECT_TRUE(Prefix("").empty());
  EXPECT_TRUE(Substring("").empty());
}

// "getvaluex" runs past "getvalue" and "zz" sorts after "zeta", so neither has a match.
TEST_F(SymbolStoreSearch, ProperPrefixSortsFirst) {
  EXPECT_EQ(Prefix("getv"), std::vector<std::string>{"GetValue"});
  EXPECT_TRUE(Prefix("getvaluex").empty());
  EXPECT_TRUE(Prefix("zz").empty());
}

// Removing a.c keeps the other records in their old relative order and renumbers them from 0. It
// drops a.c's edges and rebuilds the lookups over the new indices, so c1 moves to index 2.
TEST(SymbolStore, RemoveFileCompactsStably) {
  TestGraph g;
  g.Symbol("a1", SymbolKind::Function, 1, 2, "a.c");
  g.Symbol("b1", SymbolKind::Function, 1, 2, "b.c");
  g.Symbol("a2", SymbolKind::Function, 1, 2, "a.c");
  g.Symbol("b2", SymbolKind::Function, 1, 2, "b.c");
  g.Symbol("c1", SymbolKind::Function, 1, 2, "c.c");
  g.Edge("a1", "x", RelationKind::Calls, "a.c");
  g.Edge("b1", "x", RelationKind::Calls, "b.c");
  g.Edge("c1", "x", RelationKind::Calls, "c.c");
  g.Rebuild();

  g.store.RemoveFile(g.Id("a.c"), g.pool);
  EXPECT_EQ(Names(g, {0, 1, 2}), (std::vector<std::string>{"b1", "b2", "c1"}));
  EXPECT_EQ(g.store.SymbolCount(), 3u);
  EXPECT_EQ(g.store.LookupByNameId(g.Id("c1")), Indices{2});
  EXPECT_TRUE(g.store.LookupByNameId(g.Id("a1")).empty());
  ASSERT_EQ(g.store.EdgeCount(), 2u);
  EXPECT_EQ(g.store.EdgesTo(g.Id("x")), (Indices{0, 1}));
  EXPECT_EQ(g.store.GetEdge(1).from_id, g.Id("c1"));
  // The strings stay in the pool.
  EXPECT_NE(g.pool.Find("a1"), 0u);
}

TEST(SymbolStore, RemoveFilesMatchesRemovingEachFileInTurn) {
  const auto build = [](TestGraph& g) {
    g.Symbol("a1", SymbolKind::Function, 1, 2, "a.c");
    g.Symbol("b1", SymbolKind::Function, 1, 2, "b.c");
    g.Symbol("c1", SymbolKind::Function, 1, 2, "c.c");
    g.Symbol("a2", SymbolKind::Function, 1, 2, "a.c");
    g.Edge("a1", "x", RelationKind::Calls, "a.c");
    g.Edge("b1", "x", RelationKind::Calls, "b.c");
    g.Edge("c1", "x", RelationKind::Calls, "c.c");
    g.Rebuild();
  };
  TestGraph each;
  build(each);
  each.store.RemoveFile(each.Id("c.c"), each.pool);
  each.store.RemoveFile(each.Id("a.c"), each.pool);
  TestGraph once;
  build(once);
  const StringId ids[] = {once.Id("c.c"), once.Id("never.c"), once.Id("a.c"), once.Id("c.c")};
  once.store.RemoveFiles(ids, once.pool);
  EXPECT_EQ(Names(once, {0}), Names(each, {0}));
  EXPECT_EQ(once.store.SymbolCount(), 1u);
  ASSERT_EQ(once.store.EdgeCount(), 1u);
  EXPECT_EQ(once.store.EdgesTo(once.Id("x")), Indices{0});
  EXPECT_EQ(once.store.LookupByNameId(once.Id("b1")), Indices{0});
}

// The records were added but never indexed. Removing a file that no record belongs to still leaves
// index 0 findable, so the removal rebuilds the indices.
TEST(SymbolStore, RemoveFileOfUnknownIdOnlyRebuildsIndices) {
  TestGraph g;
  g.Symbol("kept");
  g.Edge("kept", "x");
  g.store.RemoveFile(g.Id("never.c"), g.pool);
  EXPECT_EQ(g.store.SymbolCount(), 1u);
  EXPECT_EQ(g.store.EdgeCount(), 1u);
  EXPECT_EQ(g.store.LookupByNameId(g.Id("kept")), Indices{0});
  EXPECT_EQ(g.store.EdgesFrom(g.Id("kept")), Indices{0});
}

// After removal new_one sits at index 0, and the search entries must point at the compacted
// records, not the old positions.
TEST(SymbolStore, RemoveFileRebuildsTheSearchIndex) {
  TestGraph g;
  g.Symbol("old_one", SymbolKind::Function, 1, 2, "a.c");
  g.Symbol("new_one", SymbolKind::Function, 1, 2, "b.c");
  g.Rebuild();
  g.store.RemoveFile(g.Id("a.c"), g.pool);
  // Entries past the end of the compacted records would be read out of range.
  EXPECT_EQ(g.store.SearchByPrefix("new", 5), Indices{0});
  EXPECT_EQ(g.store.SearchBySubstring("w_o", 5), Indices{0});
  EXPECT_TRUE(g.store.SearchByPrefix("old", 5).empty());
  EXPECT_TRUE(g.store.SearchBySubstring("d_o", 5).empty());
}

TEST(SymbolStore, ClearEmptiesEverythingAndKeepsCapacity) {
  TestGraph g;
  // The reserved sizes set a capacity floor that Clear must keep, while all records, lookups and
  // search entries go.
  g.store.Reserve(64, 32);
  g.Symbol("f");
  g.Edge("f", "g");
  g.Rebuild();
  g.store.Clear();
  EXPECT_EQ(g.store.SymbolCount(), 0u);
  EXPECT_EQ(g.store.EdgeCount(), 0u);
  EXPECT_GE(g.store.symbols.capacity(), 64u);
  EXPECT_GE(g.store.edges.capacity(), 32u);
  EXPECT_TRUE(g.store.LookupByNameId(g.Id("f")).empty());
  EXPECT_TRUE(g.store.EdgesFrom(g.Id("f")).empty());
  EXPECT_TRUE(g.store.SearchByPrefix("f", 5).empty());
  EXPECT_TRUE(g.store.SearchBySubstring("f", 5).empty());
}

}  // namespace
}  // namespace qel
