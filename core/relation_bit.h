// The relation-mask bit of one relation kind.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace qel {

// Bit n selects relation value n. The shift count wraps at 32 so that every value of
// the underlying type, also one without a member, names a bit instead of overflowing.
constexpr uint32_t RelationBit(RelationKind kind) {
  return uint32_t{1} << (static_cast<uint32_t>(kind) % 32u);
}

}  // namespace qel
