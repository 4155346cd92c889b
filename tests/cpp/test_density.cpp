/*
 * Checks the density scoring that ranks how much a symbol's neighbourhood says about it, first
 * through DensityEvaluator::Evaluate on hand-built neighbour lists and then through
 * QuerySystem::SmartQuery over a TestGraph. Evaluate looks up a weight by symbol kind and relation
 * for every related element, sums them, and counts how many distinct relation kinds appear. The
 * result is sufficient only when both the score and the kind count reach the config's thresholds.
 * SmartQuery gathers callees and callers and drops some by line span before scoring. It runs a
 * second pass when only one neighbour is found, and it scores Struct with the Class row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/density.h"
#include "graph_test_util.h"

namespace qel {
namespace {

using testing::RelatedLines;
using testing::TestGraph;
using Lines = std::vector<std::string>;
using R = RelationKind;

// Only the relation is set; Evaluate reads nothing else, so name, file and depth stay at their
// defaults.
RelatedSymbol Neighbour(R relation) {
  RelatedSymbol r;
  r.relation = relation;
  return r;
}

std::vector<RelatedSymbol> Neighbours(std::initializer_list<R> relations) {
  std::vector<RelatedSymbol> out;
  for (R r : relations) out.push_back(Neighbour(r));
  return out;
}

// Row index is the SymbolKind value and column index the RelationKind value; a change to either
// enum's order shifts which weight each kind gets.
TEST(DensityConfig, DefaultTableMatchesTheBuiltInWeights) {
  // Columns: Inh Der Mem Has Def Con Inc IncBy Calls CalledBy Ret RetBy Typed TypeOf
  const float expected[12][14] = {
      {0, 0, 1, 0, 0, 0, 0, 0, 3, 2, 2, 0, 1, 0},  // Function
      {3, 2, 1, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},  // Class
      {3, 2, 1, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},  // Struct
      {0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},  // Enum
      {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},  // Variable
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // Macro
      {},                                          // Alias .. File: all zero
      {},
      {},
      {},
      {},
      {},
  };
  const DensityConfig config = DensityConfig::Default();
  for (int k = 0; k < 12; ++k) {
    for (int r = 0; r < 14; ++r) {
      EXPECT_EQ(config.weights[k][r], expected[k][r]) << "kind " << k << " relation " << r;
    }
  }
  EXPECT_EQ(config.score_threshold, 5.0f);
  EXPECT_EQ(config.min_edge_types, 2);
  EXPECT_EQ(config.max_expansions, 3);
  EXPECT_EQ(config.goldilocks_min, 5);
  EXPECT_EQ(config.goldilocks_max, 200);
}

// A default-constructed config shares every scalar with Default() but leaves all 168 weights at
// zero, so it scores nothing while still counting relation kinds.
TEST(DensityConfig, PlainConfigHasTheSameScalarsAndNoWeights) {
  const DensityConfig plain;
  for (const auto& row : plain.weights) {
    for (float w : row) EXPECT_EQ(w, 0.0f);
  }
  const DensityConfig built_in = DensityConfig::Default();
  EXPECT_EQ(plain.score_threshold, built_in.score_threshold);
  EXPECT_EQ(plain.min_edge_types, built_in.min_edge_types);
  EXPECT_EQ(plain.max_expansions, built_in.max_expansions);
  EXPECT_EQ(plain.goldilocks_min, built_in.goldilocks_min);
  EXPECT_EQ(plain.goldilocks_max, built_in.goldilocks_max);
}

// Each list element adds its own weight, so duplicates are not collapsed.
TEST(DensityEvaluator, CountsEveryElementAndEveryKindPresent) {
  const auto related = Neighbours({R::Calls, R::Calls, R::CalledBy, R::DefinedIn});
  const DensityResult d =
      DensityEvaluator::Evaluate(SymbolKind::Function, related, DensityConfig::Default());
  EXPECT_EQ(d.weighted_score, 8.0f);  // 2 x 3.0 + 1 x 2.0; DefinedIn weighs 0 ...
  EXPECT_EQ(d.edge_type_count, 3);    // ... but still counts as a kind
  EXPECT_TRUE(d.sufficient);
  EXPECT_EQ(d.expansions_used, 0);
}

// Unknown and out-of-range kinds have no row, so neither the score nor the kind count grows, and
// even zero thresholds leave the result insufficient.
TEST(DensityEvaluator, KindsWithoutARowScoreNothing) {
  const auto related = Neighbours({R::Calls, R::Inherits});
  DensityConfig config = DensityConfig::Default();
  config.min_edge_types = 0;
  config.score_threshold = 0.0f;
  for (auto kind : {SymbolKind::Unknown, static_cast<SymbolKind>(13),
                    static_cast<SymbolKind>(255)}) {
    const DensityResult d = DensityEvaluator::Evaluate(kind, related, config);
    EXPECT_EQ(d.weighted_score, 0.0f);
    EXPECT_EQ(d.edge_type_count, 0);
    EXPECT_FALSE(d.sufficient);
  }
  // File is the last row and may be weighted.
  config.weights[11][8] = 1.5f;
  EXPECT_EQ(DensityEvaluator::Evaluate(SymbolKind::File, related, config).weighted_score, 1.5f);
}

// Relation values 14 and -1 fall outside the 14 columns and are skipped entirely, adding neither
// weight nor a kind; only the Calls element counts.
TEST(DensityEvaluator, RelationValuesOutsideTheTableAreNotCounted) {
  const auto related = Neighbours({static_cast<R>(14), static_cast<R>(-1), R::Calls});
  const DensityResult d =
      DensityEvaluator::Evaluate(SymbolKind::Function, related, DensityConfig::Default());
  EXPECT_EQ(d.edge_type_count, 1);
  EXPECT_EQ(d.weighted_score, 3.0f);
}

TEST(DensityEvaluator, AccumulatesWithSinglePrecisionFusedSteps) {
  DensityConfig config;
  // Row 0 is Function, the kind passed to Evaluate below.
  config.weights[0][static_cast<int>(R::Calls)] = 0.1f;
  config.weights[0][static_cast<int>(R::Returns)] = 0.7f;
  const auto related =
      Neighbours({R::Returns, R::Calls, R::Returns, R::Calls, R::Returns, R::Calls});
  const DensityResult d = DensityEvaluator::Evaluate(SymbolKind::Function, related, config);
  // Calls first, then Returns fused into it: 0x1.333334p+1 (2.4000001). Unfused or
  // double arithmetic would give 2.39999986.
  EXPECT_EQ(d.weighted_score, 0x1.333334p+1f);
}

// Both comparisons are inclusive: a score of exactly 5.0 with exactly 2 kinds passes, while
// raising either threshold by a step fails.
TEST(DensityEvaluator, SufficiencyNeedsBothThresholds) {
  struct Case {
    float threshold;
    int32_t min_types;
    bool sufficient;
  };
  const auto related = Neighbours({R::Calls, R::CalledBy});  // 5.0 over two kinds
  for (const Case& c : {Case{5.0f, 2, true}, Case{5.01f, 2, false}, Case{5.0f, 3, false},
                        Case{0.0f, 0, true}, Case{std::numeric_limits<float>::quiet_NaN(), 0,
                                                  false}}) {
    DensityConfig config = DensityConfig::Default();
    config.score_threshold = c.threshold;
    config.min_edge_types = c.min_types;
    EXPECT_EQ(DensityEvaluator::Evaluate(SymbolKind::Function, related, config).sufficient,
              c.sufficient)
        << c.threshold << " " << c.min_types;
  }
  // A NaN weight turns the whole score into NaN, which fails even a zero threshold.
  DensityConfig nan_weight = DensityConfig::Default();
  nan_weight.score_threshold = 0.0f;
  nan_weight.weights[0][static_cast<int>(R::Calls)] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(DensityEvaluator::Evaluate(SymbolKind::Function, related, nan_weight).sufficient);
}

// Fixture that fills a TestGraph through Fn, Symbol and Edge, then queries it by name.
class SmartQueryTest : public ::testing::Test {
 protected:
  SmartQueryResult Smart(std::string_view name,
                         const DensityConfig& config = DensityConfig::Default()) {
    // Rebuild runs before every query, so edges added after an earlier Smart call are seen by the
    // next one.
    g.Rebuild();
    return qs.SmartQuery(name, config, g.store, g.pool);
  }
  // A function spanning lines 1..1+span.
  void Fn(std::string_view name, int32_t span = 10) {
    g.Symbol(name, SymbolKind::Function, 1, 1 + span);
  }
  TestGraph g;
  QuerySystem qs;
};

TEST_F(SmartQueryTest, UnknownNameIsEmptyAndInsufficient) {
  Fn("f");
  g.Edge("f", "g");
  const SmartQueryResult r = Smart("missing");
  EXPECT_TRUE(r.data.symbols.empty());
  EXPECT_TRUE(r.data.related.empty());
  EXPECT_TRUE(r.data.related_symbols.empty());
  EXPECT_EQ(r.density.weighted_score, 0.0f);
  EXPECT_EQ(r.density.edge_type_count, 0);
  EXPECT_FALSE(r.density.sufficient);
}

// printf appears only as an edge target: its callers are listed as CalledBy, but with no symbol
// its kind scores nothing.
TEST_F(SmartQueryTest, NameWithoutSymbolScoresAsUnknown) {
  Fn("a");
  Fn("b");
  g.Edge("a", "printf");
  g.Edge("b", "printf");
  const SmartQueryResult r = Smart("printf");
  EXPECT_TRUE(r.data.symbols.empty());
  EXPECT_EQ(RelatedLines(r.data.related_symbols), (Lines{"a CalledBy 1", "b CalledBy 1"}));
  EXPECT_EQ(r.density.weighted_score, 0.0f);
  EXPECT_EQ(r.density.edge_type_count, 0);
  EXPECT_FALSE(r.density.sufficient);
}

// DefinedIn and Includes edges do not appear in related or related_symbols; two Calls (3.0 each)
// and one CalledBy (2.0) give 8.0 over 2 kinds.
TEST_F(SmartQueryTest, FunctionWithTwoCalleesAndOneCallerScoresEight) {
  for (const char* n : {"f", "g1", "g2", "caller"}) Fn(n);
  g.Symbol("a.c", SymbolKind::File, 0, 0);
  g.Symbol("stdio.h", SymbolKind::Include, 1, 1);
  g.Edge("f", "g1");
  g.Edge("f", "a.c", R::DefinedIn);  // not a semantic relation
  g.Edge("f", "stdio.h", R::Includes);
  g.Edge("f", "g2");
  g.Edge("caller", "f");
  const SmartQueryResult r = Smart("f");
  ASSERT_EQ(r.data.symbols.size(), 1u);
  EXPECT_EQ(r.data.related, (Lines{"g1", "g2", "caller"}));
  EXPECT_EQ(RelatedLines(r.data.related_symbols),
            (Lines{"g1 Calls 1", "g2 Calls 1", "caller CalledBy 1"}));
  EXPECT_EQ(r.density.weighted_score, 8.0f);
  EXPECT_EQ(r.density.edge_type_count, 2);
  EXPECT_TRUE(r.density.sufficient);
  EXPECT_EQ(r.density.expansions_used, 1);
}

// With g as the only neighbour, a second pass follows g's own edges and reaches h at depth 2. The
// second pass lists g again, giving three Calls elements at 3.0 each.
TEST_F(SmartQueryTest, LoneNeighbourTriggersASecondPass) {
  Fn("f");
  Fn("g");
  Fn("h");
  g.Edge("f", "g");
  g.Edge("g", "h");
  const SmartQueryResult r = Smart("f");
  EXPECT_EQ(r.data.related, (Lines{"g", "h"}));
  EXPECT_EQ(RelatedLines(r.data.related_symbols),
            (Lines{"g Calls 1", "g Calls 1", "h Calls 2"}));
  EXPECT_EQ(r.density.weighted_score, 9.0f);  // every element counts: 3 x 3.0
  EXPECT_EQ(r.density.edge_type_count, 1);
  EXPECT_EQ(r.density.expansions_used, 2);
}

// related holds each name once, but related_symbols keeps one entry per relation, so peer appears
// as both Calls and CalledBy.
TEST_F(SmartQueryTest, NameReachedBothWaysIsListedOnceInRelatedButTwiceAsSymbol) {
  Fn("f");
  Fn("peer");
  Fn("other");
  g.Edge("f", "peer");
  g.Edge("peer", "f");
  g.Edge("f", "other");
  const SmartQueryResult r = Smart("f");
  EXPECT_EQ(r.data.related, (Lines{"peer", "other"}));
  EXPECT_EQ(RelatedLines(r.data.related_symbols),
            (Lines{"peer Calls 1", "other Calls 1", "peer CalledBy 1"}));
}

// Span is end minus start line, set by Fn. Callees are dropped only above 200. Callers are dropped
// below 5 or above 200, except that spans of 0 or less are kept, as the table shows.
TEST_F(SmartQueryTest, GoldilocksFilterDropsByLineSpan) {
  Fn("f");
  struct Neighbour {
    const char* name;
    int32_t span;
    bool caller;
    bool kept;
  };
  const std::vector<Neighbour> cases = {
      {"callee_3", 3, false, true},     {"callee_200", 200, false, true},
      {"callee_201", 201, false, false}, {"callee_250", 250, false, false},
      {"callee_0", 0, false, true},     {"caller_3", 3, true, false},
      {"caller_4", 4, true, false},      {"caller_5", 5, true, true},
      {"caller_0", 0, true, true},      {"caller_250", 250, true, false},
      {"caller_neg", -7, true, true},
  };
  Lines kept;
  for (const Neighbour& n : cases) {
    Fn(n.name, n.span);
    if (n.caller) {
      g.Edge(n.name, "f");
    } else {
      g.Edge("f", n.name);
    }
  }
  // Kept elements stay in order: callees (forward) first, then callers.
  for (bool callers : {false, true}) {
    for (const Neighbour& n : cases) {
      if (n.caller == callers && n.kept) {
        kept.push_back(std::string(n.name) + (n.caller ? " CalledBy 1" : " Calls 1"));
      }
    }
  }
  const SmartQueryResult r = Smart("f");
  EXPECT_EQ(RelatedLines(r.data.related_symbols), kept);
  // All 11 names stay in related; only related_symbols is filtered.
  EXPECT_EQ(r.data.related.size(), cases.size());  // related is not filtered
}

// Inherits (3.0) plus one HasMember from the field's MemberOf edge (3.0) gives 6.0 from the Class
// row.
TEST_F(SmartQueryTest, StructScoresWithTheClassRow) {
  g.Symbol("S", SymbolKind::Struct, 1, 20);
  g.Symbol("Base", SymbolKind::Class, 1, 20);
  g.Symbol("field", SymbolKind::Variable, 3, 3);
  g.Edge("S", "Base", R::Inherits);
  g.Edge("field", "S", R::MemberOf);
  const SmartQueryResult r = Smart("S");
  EXPECT_EQ(RelatedLines(r.data.related_symbols), (Lines{"Base Inherits 1", "field HasMember 1"}));
  EXPECT_EQ(r.density.weighted_score, 6.0f);
  EXPECT_TRUE(r.density.sufficient);
  // A weight only in the Struct row is never read.
  DensityConfig struct_only;
  struct_only.weights[static_cast<int>(SymbolKind::Struct)][static_cast<int>(R::Inherits)] = 9.0f;
  EXPECT_EQ(Smart("S", struct_only).density.weighted_score, 0.0f);
}

// With no weights the score is 0, yet both relation kinds are still counted, so only the threshold
// blocks sufficiency.
TEST_F(SmartQueryTest, AllZeroConfigScoresZero) {
  for (const char* n : {"f", "g1", "g2", "caller"}) Fn(n);
  g.Edge("f", "g1");
  g.Edge("f", "g2");
  g.Edge("caller", "f");
  DensityConfig plain;
  SmartQueryResult r = Smart("f", plain);
  EXPECT_EQ(r.density.weighted_score, 0.0f);
  EXPECT_EQ(r.density.edge_type_count, 2);
  EXPECT_FALSE(r.density.sufficient);
  plain.score_threshold = 0.0f;
  EXPECT_TRUE(Smart("f", plain).density.sufficient);
  plain.min_edge_types = 3;
  EXPECT_FALSE(Smart("f", plain).density.sufficient);
}

// lonely has no neighbours but a known kind, so zero thresholds make it sufficient. undeclared
// exists only as an edge target and never_seen not at all, so both stay insufficient.
TEST_F(SmartQueryTest, NoThresholdsStillNeedAKnownKind) {
  Fn("lonely");
  Fn("caller");
  g.Edge("caller", "undeclared");
  DensityConfig config = DensityConfig::Default();
  config.min_edge_types = 0;
  config.score_threshold = 0.0f;
  EXPECT_TRUE(Smart("lonely", config).density.sufficient);
  EXPECT_FALSE(Smart("undeclared", config).density.sufficient);
  EXPECT_FALSE(Smart("never_seen", config).density.sufficient);
}

// Each value, including 0 and -5, yields the same related lists, score and expansions_used (2) as
// the default config for this f -> g -> h chain.
TEST_F(SmartQueryTest, MaxExpansionsChangesNothing) {
  Fn("f");
  Fn("g");
  Fn("h");
  g.Edge("f", "g");
  g.Edge("g", "h");
  DensityConfig config = DensityConfig::Default();
  const SmartQueryResult base = Smart("f", config);
  for (int32_t value : {0, 1, 100, -5}) {
    config.max_expansions = value;
    const SmartQueryResult r = Smart("f", config);
    EXPECT_EQ(r.data.related, base.data.related);
    EXPECT_EQ(RelatedLines(r.data.related_symbols), RelatedLines(base.data.related_symbols));
    EXPECT_EQ(r.density.weighted_score, base.density.weighted_score);
    EXPECT_EQ(r.density.expansions_used, base.density.expansions_used);
  }
}

}  // namespace
}  // namespace qel
