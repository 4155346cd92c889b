// Call-site excerpt of a line range of a source file.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

struct SnippetResult {
  std::string file_path;
  int32_t start_line = 0;
  int32_t end_line = 0;
  std::string code;
  bool pincer_applied = false;
};

// The operation itself is QuerySystem::PincerExtract (core/query_system.h).

}  // namespace qel
