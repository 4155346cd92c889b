// Parse a few lines of source with a real grammar, bake it, and render the result
// as readable lines so that a test compares text against text; case tables and
// hostile-input sweeps for every language's handler tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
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

// A tree parsed from its own copy of text, deleted with the value.
struct ParsedTree {
  ParsedTree(const TSLanguage* language, std::string_view text) : source(text) {
    ts_parser_set_language(parser, language);
    tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                  static_cast<uint32_t>(source.size()));
  }
  ~ParsedTree() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  ParsedTree(const ParsedTree&) = delete;
  ParsedTree& operator=(const ParsedTree&) = delete;
  TSNode Root() const { return ts_tree_root_node(tree); }

  std::string source;
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
};

// Parses text with language, registers handlers with reg (null: empty table) and
// bakes the tree under path with source as the text the handlers see (the parsed
// text itself, or a view that differs from it). The pool outlives the call so
// ids can be resolved.
inline BakeResult BakeParsed(const TSLanguage* language, RegisterFn reg, std::string_view text,
                             std::string_view source, StringPool& pool, std::string_view path) {
  auto set = std::make_unique<HandlerSet>();
  if (reg != nullptr) reg(*set, const_cast<TSLanguage*>(language));
  const ParsedTree parsed(language, text);
  SymbolBaker baker;
  baker.handler_set = set.get();
  return baker.BakeFile(parsed.Root(), source, path, pool);
}

inline BakeResult ParseAndBake(const TSLanguage* language, RegisterFn reg, std::string_view source,
                               StringPool& pool, std::string_view path = "test.src") {
  return BakeParsed(language, reg, source, source, pool, path);
}

inline Rendered BakeRendered(const TSLanguage* language, RegisterFn reg, std::string_view source,
                             bool skip_file = true) {
  StringPool pool;
  BakeResult result = ParseAndBake(language, reg, source, pool);
  return Render(result, pool, skip_file);
}

struct BakeCase {
  const char* source;
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
  // Also render the File symbol and the DefinedIn edges, to pin their order.
  bool with_file = false;
};

inline void ExpectBakes(const TSLanguage* language, RegisterFn reg, const BakeCase& c) {
  SCOPED_TRACE(c.source);
  const Rendered r = BakeRendered(language, reg, c.source, !c.with_file);
  EXPECT_EQ(r.symbols, c.symbols);
  EXPECT_EQ(r.edges, c.edges);
}
inline void ExpectBakes(const TSLanguage* language, RegisterFn reg,
                        const std::vector<BakeCase>& cases) {
  for (const BakeCase& c : cases) ExpectBakes(language, reg, c);
}

// Parses text, then bakes it while the handlers see only its first `visible`
// bytes, held in a buffer of exactly that size so that a sanitizer catches any
// read past it. Every text the bake interns must lie inside those bytes.
inline void ExpectBakeStaysInside(const TSLanguage* language, RegisterFn reg,
                                  std::string_view text, size_t visible) {
  auto buffer = std::make_unique<char[]>(visible == 0 ? 1 : visible);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(visible), buffer.get());
  const std::string_view source(buffer.get(), visible);
  StringPool pool;
  const BakeResult result = BakeParsed(language, reg, text, source, pool, "f");

  ASSERT_FALSE(result.symbols.empty());
  ASSERT_EQ(result.symbols[0].kind, SymbolKind::File);
  const StringId file_id = result.symbols[0].file_id;
  auto inside = [&](StringId id) {
    const std::string_view s = pool.Resolve(id);
    return !s.empty() && source.find(s) != std::string_view::npos;
  };
  for (size_t i = 1; i < result.symbols.size(); ++i) {
    const BakedSymbol& s = result.symbols[i];
    EXPECT_TRUE(inside(s.name_id)) << pool.Resolve(s.name_id);
    if (s.signature_id != 0) {
      EXPECT_TRUE(inside(s.signature_id)) << pool.Resolve(s.signature_id);
    }
    if (s.parent_id != 0) {
      EXPECT_TRUE(inside(s.parent_id)) << pool.Resolve(s.parent_id);
    }
    EXPECT_LE(s.start_line, s.end_line);
  }
  for (const BakedEdge& e : result.edges) {
    EXPECT_TRUE(e.from_id == file_id || inside(e.from_id)) << pool.Resolve(e.from_id);
    EXPECT_TRUE(e.to_id == file_id || inside(e.to_id)) << pool.Resolve(e.to_id);
  }
}

// Every prefix of good, a few hundred seeded corruptions of it, and good baked
// against a tree parsed from a longer text.
inline void SweepHostileInputs(const TSLanguage* language, RegisterFn reg, std::string_view good) {
  for (size_t n = 0; n <= good.size(); ++n) {
    ExpectBakeStaysInside(language, reg, good.substr(0, n), n);
  }
  static constexpr std::string_view kNoise = "{}()[];:*&<>#\"'\\,=~\n\t \x80\xff";
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string text(good);
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = kNoise[random() % kNoise.size()]; break;
        case 1: text.erase(at, 1 + random() % 6); break;
        default: text.insert(at, 1, kNoise[random() % kNoise.size()]); break;
      }
    }
    ExpectBakeStaysInside(language, reg, text, text.size());
  }
  for (size_t n = 0; n <= good.size(); n += 7) {
    ExpectBakeStaysInside(language, reg, good, n);
  }
}

inline std::string JoinSources(const std::vector<BakeCase>& cases) {
  std::string all;
  for (const BakeCase& c : cases) all.append(c.source).append("\n");
  return all;
}

}  // namespace qel::testing
