// Density grading of a smart query's neighbourhood.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/query_system.h"
#include "core/types.h"

namespace qel {

inline constexpr int kWeightedKinds = 12;     // Function .. File
inline constexpr int kWeightedRelations = 14;  // Inherits .. TypeOf

struct DensityConfig {
  // Row: SymbolKind value; column: RelationKind value. All zero unless Default().
  std::array<std::array<float, kWeightedRelations>, kWeightedKinds> weights{};
  float score_threshold = 5.0f;
  int32_t min_edge_types = 2;
  int32_t max_expansions = 3;  // carried for callers; the smart query never reads it
  int32_t goldilocks_min = 5;
  int32_t goldilocks_max = 200;

  // The same scalars with the built-in weight table.
  static DensityConfig Default();
};

struct DensityResult {
  float weighted_score = 0.0f;
  int32_t edge_type_count = 0;
  bool sufficient = false;
  int32_t expansions_used = 0;
};

struct SmartQueryResult {
  QueryResult data;
  DensityResult density;
};

struct DensityEvaluator {
  static DensityResult Evaluate(SymbolKind kind, std::span<const RelatedSymbol> related,
                                const DensityConfig& config);
};

}  // namespace qel
