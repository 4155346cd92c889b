/*
 * Builds the default weight table and grades a symbol's related symbols. It counts them per
 * relation kind and sums each count times the weight in the symbol kind's row. The result is
 * sufficient when both the number of distinct relation kinds and the score reach the config's
 * thresholds.
 */
#include "core/density.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace qel {

namespace {

constexpr size_t kRelationCount = kWeightedRelations;

void SetRow(DensityConfig& config, SymbolKind kind,
            std::initializer_list<std::pair<RelationKind, float>> cells) {
  // Cells not named keep weight 0.
  for (const auto& [relation, weight] : cells) {
    config.weights[static_cast<size_t>(kind)][static_cast<size_t>(relation)] = weight;
  }
}

}  // namespace

DensityConfig DensityConfig::Default() {
  using R = RelationKind;
  DensityConfig config;
  SetRow(config, SymbolKind::Function,
         {{R::MemberOf, 1.0f}, {R::Calls, 3.0f}, {R::CalledBy, 2.0f}, {R::Returns, 2.0f},
          {R::TypedAs, 1.0f}});
  for (SymbolKind type : {SymbolKind::Class, SymbolKind::Struct}) {
    SetRow(config, type,
           {{R::Inherits, 3.0f}, {R::DerivedBy, 2.0f}, {R::MemberOf, 1.0f},
            {R::HasMember, 3.0f}, {R::Contains, 2.0f}});
  }
  SetRow(config, SymbolKind::Enum, {{R::MemberOf, 1.0f}, {R::Contains, 2.0f}});
  SetRow(config, SymbolKind::Variable, {{R::MemberOf, 1.0f}, {R::TypedAs, 2.0f}});
  SetRow(config, SymbolKind::Macro, {{R::Contains, 1.0f}});
  return config;
}

DensityResult DensityEvaluator::Evaluate(SymbolKind kind, std::span<const RelatedSymbol> related,
                                         const DensityConfig& config) {
  DensityResult result;
  const auto row = static_cast<size_t>(kind);
  // A kind outside the table gets the default result, which is not sufficient.
  if (row >= static_cast<size_t>(kWeightedKinds)) return result;

  std::array<uint64_t, kRelationCount> counts{};
  for (const RelatedSymbol& r : related) {
    const auto value = static_cast<uint32_t>(r.relation);
    // Relations without a column are ignored.
    if (value < kRelationCount) ++counts[value];
  }
  for (size_t r = 0; r < kRelationCount; ++r) {
    if (counts[r] == 0) continue;
    // A relation kind counts toward edge_type_count even when its weight is 0. For example, a
    // Function with 2 Calls and 1 MemberOf scores 2*3+1*1=7 with 2 kinds, which is sufficient
    // under the defaults.
    ++result.edge_type_count;
    // One rounding per step, in single precision.
    result.weighted_score =
        std::fmaf(static_cast<float>(counts[r]), config.weights[row][r], result.weighted_score);
  }
  result.sufficient = result.edge_type_count >= config.min_edge_types &&
                      result.weighted_score >= config.score_threshold;
  return result;
}

}  // namespace qel
