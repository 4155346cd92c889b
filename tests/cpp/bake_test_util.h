// Parse a few lines of source with a real grammar, bake it, and render the result
// as readable lines so that a test compares text against text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "extract/baker.h"
#include "extract/handlers/registry.h"

namespace qel::testing {

using RegisterFn = void (*)(HandlerSet&, TSLanguage*);

inline const char* KindName(SymbolKind kind) {
  static const char* const kNames[] = {"Function", "Class",   "Struct",    "Enum",    "Variable",
                                       "Macro",    "Alias",   "Include",   "Namespace", "Concept",
                                       "Interface", "File",   "Unknown"};
  const auto k = static_cast<unsigned>(kind);
  return k < 13 ? kNames[k] : "?";
}

inline const char* RelationName(RelationKind relation) {
  static const char* const kNames[] = {"Inherits", "DerivedBy",  "MemberOf", "HasMember",
                                       "DefinedIn", "Contains",  "Includes", "IncludedBy",
                                       "Calls",    "CalledBy",   "Returns",  "ReturnedBy",
                                       "TypedAs",  "TypeOf"};
  const auto r = static_cast<unsigned>(relation);
  return r < 14 ? kNames[r] : "?";
}

// One line per symbol: "Kind name start-end [sig=...] [parent=...]";
// one per edge: "from -Relation-> to". The File symbol and DefinedIn edges to
// the file are rendered too unless skip_file is set, since most cases care
// only about the declarations.
struct Rendered {
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

inline Rendered Render(const BakeResult& result, const StringPool& pool, bool skip_file = true) {
  Rendered r;
  const StringId file_id = result.symbols.empty() ? 0 : result.symbols.front().file_id;
  for (const BakedSymbol& s : result.symbols) {
    if (skip_file && s.kind == SymbolKind::File) continue;
    std::string line = std::string(KindName(s.kind)) + " " + std::string(pool.Resolve(s.name_id)) +
                       " " + std::to_string(s.start_line) + "-" + std::to_string(s.end_line);
    if (s.signature_id != 0) line += " sig=" + std::string(pool.Resolve(s.signature_id));
    if (s.parent_id != 0) line += " parent=" + std::string(pool.Resolve(s.parent_id));
    r.symbols.push_back(std::move(line));
  }
  for (const BakedEdge& e : result.edges) {
    if (skip_file && e.relation == RelationKind::DefinedIn && e.to_id == file_id) continue;
    const std::string from = e.from_id == file_id ? "<file>" : std::string(pool.Resolve(e.from_id));
    const std::string to = e.to_id == file_id ? "<file>" : std::string(pool.Resolve(e.to_id));
    r.edges.push_back(from + " -" + RelationName(e.relation) + "-> " + to);
  }
  return r;
}

// Parses source with language, registers handlers with reg (null: empty table)
// and bakes it under path. The pool outlives the call so ids can be resolved.
inline BakeResult ParseAndBake(const TSLanguage* language, RegisterFn reg, std::string_view source,
                               StringPool& pool, std::string_view path = "test.src") {
  static_assert(sizeof(HandlerSet) > 0);
  auto set = std::make_unique<HandlerSet>();
  if (reg != nullptr) reg(*set, const_cast<TSLanguage*>(language));
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  SymbolBaker baker;
  baker.handler_set = set.get();
  BakeResult result = baker.BakeFile(ts_tree_root_node(tree), source, path, pool);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return result;
}

inline Rendered BakeRendered(const TSLanguage* language, RegisterFn reg, std::string_view source,
                             bool skip_file = true) {
  StringPool pool;
  BakeResult result = ParseAndBake(language, reg, source, pool);
  return Render(result, pool, skip_file);
}

}  // namespace qel::testing
