// Placeholder until the store lands.
#pragma once
#include <cstdint>
#include "core/types.h"
namespace qel {
class SymbolStore {
 public:
  uint32_t AddSymbol(const CSymbol&) { return 0; }
  uint32_t AddEdge(const BakedEdge&) { return 0; }
};
}  // namespace qel
