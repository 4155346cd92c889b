/*
 * Checks that each bundled tree-sitter grammar loads, reports an ABI version that both the test's
 * fixed range and the linked runtime accept, and parses a short valid snippet into a tree with no
 * error nodes.
 */
#include <gtest/gtest.h>

#include <string_view>

#include <tree_sitter/api.h>

#include "extract/handlers/registry.h"

namespace {

// One grammar under test: name labels failures through SCOPED_TRACE, language returns the grammar,
// and source is a snippet of that language expected to parse cleanly.
struct GrammarCase {
  const char* name;
  const TSLanguage* (*language)();
  std::string_view source;
};

const GrammarCase kGrammars[] = {
    {"c", tree_sitter_c, "int add(int a, int b) { return a + b; }\n"},
    {"cpp", tree_sitter_cpp, "namespace n { class A { int f() { return 1; } }; }\n"},
    {"c_sharp", tree_sitter_c_sharp, "namespace N { class A { void F() {} } }\n"},
    {"go", tree_sitter_go, "package main\nfunc main() {}\n"},
    {"java", tree_sitter_java, "class A { void f() {} }\n"},
    {"javascript", tree_sitter_javascript, "function f(a) { return a; }\n"},
    {"python", tree_sitter_python, "def f(a):\n    return a\n"},
    {"rust", tree_sitter_rust, "fn main() { let x = 1; }\n"},
    {"typescript", tree_sitter_typescript, "function f(a: number): number { return a; }\n"},
    {"tsx", tree_sitter_tsx, "const x = <div>{1}</div>;\n"},
};

TEST(Grammars, EachParsesValidSourceWithoutErrorsAndHasAcceptedAbi) {
  for (const GrammarCase& g : kGrammars) {
    SCOPED_TRACE(g.name);
    const TSLanguage* language = g.language();
    ASSERT_NE(language, nullptr);
    const uint32_t abi = ts_language_abi_version(language);
    EXPECT_GE(abi, 14u);
    EXPECT_LE(abi, 15u);
    // The runtime's own bounds: ts_parser_set_language below returns false for a grammar whose ABI
    // falls outside them.
    EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));

    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, language));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, g.source.data(),
                                          static_cast<uint32_t>(g.source.size()));
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree);
    // True if any ERROR or MISSING node appears anywhere in the tree, not only at the root.
    EXPECT_FALSE(ts_node_has_error(root));
    // A clean but empty tree would pass the check above; a named child shows the snippet was
    // actually parsed.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

}  // namespace
