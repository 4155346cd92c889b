// Names that several language units share, as thin names over the emission rules.
#pragma once

#include <cstdint>
#include <string_view>

#include <tree_sitter/api.h>

#include "extract/emit.h"

namespace qel::handlers {

inline std::string_view NodeText(TSNode node, const char* source, uint64_t source_length) {
  return emit::NodeText(node, std::string_view(source, source_length));
}

}  // namespace qel::handlers
