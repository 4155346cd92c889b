#include <gtest/gtest.h>

#include "bake_test_util.h"

namespace qel {
namespace {

TEST(SymbolBaker, EmptyTableYieldsFileSymbolAlone) {
  StringPool pool;
  BakeResult r = testing::ParseAndBake(tree_sitter_c(), nullptr, "int main(void) { return 0; }\n",
                                       pool, "a.c");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].kind, SymbolKind::File);
  EXPECT_EQ(pool.Resolve(r.symbols[0].name_id), "a.c");
  EXPECT_TRUE(r.edges.empty());
}

}  // namespace
}  // namespace qel
