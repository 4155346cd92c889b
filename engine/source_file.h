// A listed file from disk to syntax tree: reading it whole, and parsing it within a work
// budget. Both decide when a file is skipped and when the bake must fail instead: a file
// that cannot be read or parsed is left out, a process out of resources is an error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "core/page_buffer.h"

namespace qel {

// tree-sitter measures a text in 32-bit offsets, so longer texts cannot be parsed whole.
inline constexpr uint64_t kMaxSourceBytes = std::numeric_limits<uint32_t>::max();

// Whole file into out; false when it cannot be opened or read, is not a regular file,
// or is too long to parse. Throws std::system_error when the process is out of resources.
bool ReadSourceFile(const std::string& path, PageVector<char>& out);

// Parses source whole with parser's language. Null when the parse fails or outgrows its
// work budget, a base plus a share of the length, so that no text holds a worker
// without bound; the parser is then reset for its next text.
TSTree* ParseSource(TSParser* parser, std::string_view source);

}  // namespace qel
