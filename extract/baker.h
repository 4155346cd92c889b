// Walks one syntax tree with an explicit stack and a per-language handler table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tree_sitter/api.h>

#include "core/page_buffer.h"
#include "core/string_pool.h"
#include "core/types.h"

namespace qel {

class SymbolStore;

struct StackEntry {
  TSNode node;
  StringId parent_id = 0;
};

// A worker bakes each file into one result that it clears for the next and drops once it
// has grown large; page-backed buffers go back to the system when it does.
struct BakeResult {
  PageVector<BakedSymbol> symbols;
  PageVector<BakedEdge> edges;
};

using NodeHandler = void (*)(TSNode node, const char* source, uint64_t source_length,
                             StringId file_id, StringId parent_id, StringPool& pool,
                             BakeResult& out, std::vector<StackEntry>& stack);
// The function a NodeHandler points to, so that handlers are declared by name alone.
using NodeHandlerFunction = std::remove_pointer_t<NodeHandler>;

struct HandlerSet {
  static constexpr uint32_t kSlots = 1024;
  std::array<NodeHandler, kSlots> handlers{};
};

class SymbolBaker {
 public:
  // Entries taken from the walk stack before a file's walk is cut short.
  static constexpr uint64_t kMaxEntries = 2'000'000;

  BakeResult BakeFile(TSNode root, std::string_view source, std::string_view path,
                      StringPool& pool) const;
  // As BakeFile, appending the file's records to out after whatever it holds, so that
  // the files of one worker can share two growing arrays.
  void BakeFileInto(TSNode root, std::string_view source, std::string_view path,
                    StringPool& pool, BakeResult& out) const;

  const HandlerSet* handler_set = nullptr;
};

struct BakeSystem {
  static uint32_t CreateSymbol(SymbolStore& store, const BakedSymbol& symbol);
  static uint32_t CreateEdge(SymbolStore& store, const BakedEdge& edge);
};

// Stores handler under the named kind of language when 1 <= id < kSlots.
void RegisterHandler(HandlerSet& set, const TSLanguage* language, std::string_view node_type,
                     NodeHandler handler);

}  // namespace qel
