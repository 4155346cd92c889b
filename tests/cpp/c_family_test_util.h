// Case tables and hostile-input sweeps shared by the C and C++ handler tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bake_test_util.h"

namespace qel::testing {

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

// Parses text, then bakes it while the handlers see only its first `visible`
// bytes, held in a buffer of exactly that size so that a sanitizer catches any
// read past it. Every text the bake interns must lie inside those bytes.
inline void ExpectBakeStaysInside(const TSLanguage* language, RegisterFn reg,
                                  std::string_view text, size_t visible) {
  auto set = std::make_unique<HandlerSet>();
  reg(*set, const_cast<TSLanguage*>(language));
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  auto buffer = std::make_unique<char[]>(visible == 0 ? 1 : visible);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(visible), buffer.get());
  const std::string_view source(buffer.get(), visible);

  SymbolBaker baker;
  baker.handler_set = set.get();
  StringPool pool;
  const BakeResult result = baker.BakeFile(ts_tree_root_node(tree), source, "f", pool);
  ts_tree_delete(tree);
  ts_parser_delete(parser);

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
