#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/gram_index.h"
#include "graph_test_util.h"
#include "random_store_util.h"

namespace qel {
namespace {

using testing::PlainFileIds;
using testing::PlainFileSymbols;
using testing::RandomTexts;
using testing::TestGraph;
using Indices = std::vector<uint32_t>;

// The entries whose names hold a query, by a plain scan of them all.
struct Holding {
  Indices symbols;               // their first symbols, in index order
  std::vector<uint32_t> blocks;  // their blocks, ascending
};

// entries: the live names as testing::PlainSearchEntries gives them. The blocks are
// those of the built index, whose entries stay in place when their names go.
Holding PlainHolding(const SymbolStore& store, const std::vector<testing::PlainEntry>& entries,
                     std::string_view query) {
  Holding holding;
  for (const testing::PlainEntry& entry : entries) {
    if (entry.lower_name.find(query) != std::string::npos) holding.symbols.push_back(entry.first_symbol);
  }
  for (size_t i = 0; i < store.search_index.size(); ++i) {
    if (store.search_index[i].lower_name.find(query) == std::string_view::npos) continue;
    const auto block = static_cast<uint32_t>(i / GramIndex::kBlockEntries);
    if (holding.blocks.empty() || holding.blocks.back() != block) holding.blocks.push_back(block);
  }
  return holding;
}

std::vector<uint32_t> CandidateBlocks(const GramIndex& grams, std::string_view query) {
  const GramIndex::Blocks blocks = grams.Candidates(query);
  std::vector<uint32_t> list;
  uint32_t begin = 0;
  uint32_t end = 0;
  while (GramIndex::NextRun(blocks, end, begin, end)) {
    for (uint32_t b = begin; b < end; ++b) list.push_back(b);
  }
  return list;
}

// The search for query at each limit, and its gram candidates, against a plain scan.
void ExpectSearchEqualsPlain(const SymbolStore& store,
                             const std::vector<testing::PlainEntry>& entries,
                             const std::string& query, const std::vector<int32_t>& limits) {
  SCOPED_TRACE(::testing::PrintToString(query));
  const Holding holding = PlainHolding(store, entries, query);
  for (int32_t limit : limits) {
    const size_t most = std::min(holding.symbols.size(), static_cast<size_t>(std::max(limit, 0)));
    ASSERT_EQ(store.SearchBySubstring(query, limit),
              Indices(holding.symbols.begin(), holding.symbols.begin() + most))
        << "limit " << limit;
  }
  if (query.find('\0') != std::string::npos) return;
  const std::vector<uint32_t> candidates = CandidateBlocks(store.search_grams, query);
  if (query.size() <= 3) {
    ASSERT_EQ(candidates, holding.blocks);
  } else {
    ASSERT_TRUE(std::includes(candidates.begin(), candidates.end(), holding.blocks.begin(),
                              holding.blocks.end()));
  }
}

// The indexed search, the file lists and the gram candidates against plain scans.
void ExpectIndexedEqualsPlain(const TestGraph& g, RandomTexts& texts, int queries) {
  const SymbolStore& store = g.store;
  const std::vector<testing::PlainEntry> entries = testing::PlainSearchEntries(store, g.pool);
  for (int q = 0; q < queries; ++q) {
    const std::string query = texts.Query();
    std::vector<int32_t> limits;
    for (int32_t limit = 0; limit <= 50; limit += 1 + static_cast<int32_t>(texts.Below(9))) {
      limits.push_back(limit);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSearchEqualsPlain(store, entries, query, limits));
  }
  const std::vector<StringId> file_ids = PlainFileIds(store);
  ASSERT_EQ(std::vector<StringId>(store.FileIds().begin(), store.FileIds().end()), file_ids);
  for (StringId id : file_ids) ASSERT_EQ(store.LookupByFileId(id), PlainFileSymbols(store, id));
  EXPECT_TRUE(store.LookupByFileId(0).empty());
}

struct RandomStoreCase {
  uint32_t seed;
  int files;
  int symbols_per_file;
  int queries;
};

// Random stores of one to several hundred blocks, the largest built on several
// threads; files are indexed twice now and then, and removed between rounds of queries.
TEST(GramIndex, SearchesAndFileListsEqualPlainScans) {
  for (const RandomStoreCase& c : {RandomStoreCase{1, 1, 3, 200}, RandomStoreCase{2, 6, 40, 300},
                                   RandomStoreCase{3, 40, 70, 300},
                                   RandomStoreCase{4, 700, 130, 150}}) {
    SCOPED_TRACE(c.seed);
    RandomTexts texts(c.seed, false);
    TestGraph g;
    std::vector<std::string> paths;
    for (int f = 0; f < c.files; ++f) {
      const std::string path = texts.OneIn(8) && !paths.empty() ? paths[texts.Below(paths.size())]
                                                                 : texts.Path();
      paths.push_back(path);
      g.Symbol(path, SymbolKind::File, 0, 0, path);
      for (int s = 0; s < c.symbols_per_file; ++s) {
        g.Symbol(texts.Name(), SymbolKind::Function, s + 1, s + 2, path);
      }
    }
    g.Rebuild();
    ExpectIndexedEqualsPlain(g, texts, c.queries);
    for (int round = 0; round < 2 && !paths.empty(); ++round) {
      g.store.RemoveFile(g.pool.Find(paths[texts.Below(paths.size())]), g.pool);
      ExpectIndexedEqualsPlain(g, texts, c.queries / 2);
    }
  }
}

// Four bytes whose gram takes the last key of all, the one a count table one key short
// would lack: a four-byte gram's key ends the key range when its bytes, read as one
// word, times 0x9E3779B1 have their top 21 bits set. Neither NUL nor A-Z, which names
// lose once lowered.
std::string GramOfTheLastKey() {
  constexpr uint32_t kMultiplier = 0x9E3779B1u;
  // The multiplier's inverse modulo 2^32: each step doubles the bits that are right.
  uint32_t inverse = kMultiplier;
  for (int i = 0; i < 5; ++i) inverse *= 2 - kMultiplier * inverse;
  for (uint32_t product = ~uint32_t{0};; --product) {
    const uint32_t word = product * inverse;
    std::string gram(sizeof word, '\0');
    std::memcpy(gram.data(), &word, sizeof word);
    if (std::none_of(gram.begin(), gram.end(),
                     [](char c) { return c == '\0' || (c >= 'A' && c <= 'Z'); })) {
      return gram;
    }
  }
}

// Past 65,536 entries the index is built on several threads into one count table over
// every key, so the grams at the ends of the key range are among the names here.
TEST(GramIndex, ConcurrentBuildSearchesEqualPlainScans) {
  RandomTexts texts(26, false);
  const std::string last = GramOfTheLastKey();
  const std::vector<std::string> edges = {last, "\xff", "\xff\xff", "\xff\xff\xff", "\x01"};
  std::set<std::string> names;
  for (const std::string& edge : edges) {
    names.insert(edge);
    names.insert("a" + edge + "z");
  }
  while (names.size() < 70000) names.insert(texts.Name());
  TestGraph g;
  for (const std::string& name : names) g.Symbol(name);
  g.Rebuild();
  ASSERT_GT(g.store.search_index.size(), size_t{1} << 16);
  std::vector<std::string> queries = edges;
  queries.push_back(last + "z");
  queries.push_back("a" + last);
  for (int q = 0; q < 300; ++q) queries.push_back(texts.Query().substr(0, 1 + texts.Below(5)));
  // Whole results for the rarer queries; for the common ones the candidate blocks are
  // checked whole, and a search of every hit would only slow the sanitizer builds.
  const std::vector<testing::PlainEntry> entries = testing::PlainSearchEntries(g.store, g.pool);
  for (const std::string& query : queries) {
    ASSERT_NO_FATAL_FAILURE(ExpectSearchEqualsPlain(
        g.store, entries, query, {1 + static_cast<int32_t>(texts.Below(40)), 100}));
  }
}

TEST(GramIndex, QueriesOfAnyLengthFindNamesSharingPrefixes) {
  TestGraph g;
  // Sorted neighbours share long prefixes; what follows the shared part must be found.
  for (const char* name : {"abcdefgh", "abcdefgx", "abcdefgxy", "abcz", "b", "xyzw"}) {
    g.Symbol(name);
  }
  g.Rebuild();
  const auto names = [&g](std::string_view query) {
    std::vector<std::string> found;
    for (uint32_t i : g.store.SearchBySubstring(query, 10)) {
      found.emplace_back(g.pool.Resolve(g.store.GetSymbol(i).name_id));
    }
    return found;
  };
  EXPECT_EQ(names("fgx"), (std::vector<std::string>{"abcdefgx", "abcdefgxy"}));
  EXPECT_EQ(names("efgxy"), std::vector<std::string>{"abcdefgxy"});
  EXPECT_EQ(names("cz"), std::vector<std::string>{"abcz"});
  EXPECT_EQ(names("b").size(), 5u);
  EXPECT_TRUE(names("abcdefghx").empty());
  EXPECT_TRUE(names("hx").empty());
}

TEST(GramIndex, EmptyIndexHasNoCandidates) {
  GramIndex grams;
  EXPECT_TRUE(grams.Candidates("a").empty());
  grams.Build({});
  EXPECT_EQ(grams.BlockCount(), 0u);
  EXPECT_TRUE(grams.Candidates("abcd").empty());
  uint32_t begin = 0;
  uint32_t end = 0;
  EXPECT_FALSE(GramIndex::NextRun({}, 0, begin, end));
}

TEST(GramIndex, NextRunWalksRunsOfSetBits) {
  // Blocks 1-2, 63-65 and 127.
  const GramIndex::Blocks blocks = {0b110 | (uint64_t{1} << 63), 0b11 | (uint64_t{1} << 63)};
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint32_t begin = 0;
  uint32_t end = 0;
  while (GramIndex::NextRun(blocks, end, begin, end)) runs.emplace_back(begin, end);
  EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {63, 66}, {127, 128}}));
}

TEST(SymbolStore, FileListsHoldEveryCopyAndFollowRemovals) {
  TestGraph g;
  g.Symbol("a1", SymbolKind::Function, 1, 2, "a.c");
  g.Symbol("b1", SymbolKind::Function, 1, 2, "b.c");
  g.Symbol("a1", SymbolKind::Function, 1, 2, "a.c");  // a.c indexed twice
  g.Symbol("none", SymbolKind::Function, 1, 2, "");
  g.Symbol("c1", SymbolKind::Function, 1, 2, "c.c");
  g.Rebuild();
  EXPECT_EQ(g.store.LookupByFileId(g.Id("a.c")), (Indices{0, 2}));
  EXPECT_EQ(g.store.LookupByFileId(0), Indices{3});
  EXPECT_EQ(std::vector<StringId>(g.store.FileIds().begin(), g.store.FileIds().end()),
            (std::vector<StringId>{g.Id("a.c"), g.Id("b.c"), g.Id("c.c")}));
  g.store.RemoveFile(g.Id("a.c"), g.pool);
  EXPECT_TRUE(g.store.LookupByFileId(g.Id("a.c")).empty());
  EXPECT_EQ(g.store.LookupByFileId(g.Id("c.c")), Indices{2});
  EXPECT_EQ(g.store.FileIds().size(), 2u);
  SymbolStore copy = g.store;
  g.store.Clear();
  EXPECT_TRUE(g.store.FileIds().empty());
  EXPECT_TRUE(g.store.LookupByFileId(g.Id("b.c")).empty());
  EXPECT_EQ(copy.LookupByFileId(g.Id("b.c")), Indices{0});
}

}  // namespace
}  // namespace qel
