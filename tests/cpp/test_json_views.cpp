#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/qel_engine.h"
#include "engine_test_util.h"

namespace qel {
namespace {

using testing::TempDir;

// Views over records placed straight into the engine's graph, so that names, paths
// and kinds are exactly what each case needs.
struct JsonViews : ::testing::Test {
  std::unique_ptr<QelEngine> engine = std::make_unique<QelEngine>();

  void Add(std::string_view name, std::string_view file, SymbolKind kind = SymbolKind::Function,
           int32_t line = 1) {
    StringPool& pool = engine->string_pool;
    const StringId name_id = pool.Intern(name);
    engine->symbol_store.AddSymbol(
        CSymbol{name_id, pool.Intern(file), kind, line, line + 1, 0, 0});
  }
  void AddFile(std::string_view file) { Add(file, file, SymbolKind::File, 0); }
  void Finish() {
    engine->symbol_store.RebuildIndices();
    engine->symbol_store.BuildSearchIndex(engine->string_pool);
  }
  bool LockIsFree() const {
    if (!engine->mutex.try_lock()) return false;
    engine->mutex.unlock();
    return true;
  }
};

TEST_F(JsonViews, EmptyStoreGivesEmptyArrays) {
  EXPECT_EQ(engine->GetFileTree(), "[]");
  EXPECT_EQ(engine->GetFileSymbols("a.c"), "[]");
  EXPECT_EQ(engine->GetFileSymbols(""), "[]");
  EXPECT_EQ(engine->SearchSymbols("a", 10), "[]");
}

TEST_F(JsonViews, FileTreeListsFilesInFirstInternedOrderOnce) {
  TempDir dir;
  const std::string b = dir.Write("b.c", "");
  const std::string a = dir.Write("a.c", "");
  ASSERT_EQ(engine->IndexLocalFiles({b, a, b}), 3);
  EXPECT_EQ(engine->GetFileTree(), "[{\"name\":\"b.c\",\"path\":\"" + b +
                                       "\"},{\"name\":\"a.c\",\"path\":\"" + a + "\"}]");
}

TEST_F(JsonViews, FileTreeNamesAreTheLastSlashElement) {
  AddFile("plain.c");
  AddFile("dir/sub/");
  AddFile("win\\style.c");
  Add("x", "a/b.c");
  Finish();
  EXPECT_EQ(engine->GetFileTree(),
            "[{\"name\":\"plain.c\",\"path\":\"plain.c\"},"
            "{\"name\":\"\",\"path\":\"dir/sub/\"},"
            "{\"name\":\"win\\\\style.c\",\"path\":\"win\\\\style.c\"},"
            "{\"name\":\"b.c\",\"path\":\"a/b.c\"}]");
}

TEST_F(JsonViews, FileSymbolsListEveryCopyInStoreOrder) {
  AddFile("a.c");
  Add("point", "a.c", SymbolKind::Struct, 3);
  Add("main", "b.c", SymbolKind::Function, 9);
  AddFile("a.c");
  Add("point", "a.c", SymbolKind::Struct, 3);
  Finish();
  const std::string expected =
      "[{\"kind\":\"FileNode\",\"line\":0,\"name\":\"a.c\"},"
      "{\"kind\":\"ClassNode\",\"line\":3,\"name\":\"point\"},"
      "{\"kind\":\"FileNode\",\"line\":0,\"name\":\"a.c\"},"
      "{\"kind\":\"ClassNode\",\"line\":3,\"name\":\"point\"}]";
  EXPECT_EQ(engine->GetFileSymbols("a.c"), expected);
  EXPECT_EQ(engine->GetFileTree(),
            "[{\"name\":\"a.c\",\"path\":\"a.c\"},{\"name\":\"b.c\",\"path\":\"b.c\"}]");
}

TEST_F(JsonViews, FileSymbolsFallBackToSlashNormalisedSubstrings) {
  Add("first", "lib/other.c");
  Add("helper", "src\\util.c", SymbolKind::Function, 4);
  Add("util.c", "lib/names.c", SymbolKind::Variable, 2);  // the text is known as a name only
  Finish();
  const std::string util = "[{\"kind\":\"FunctionNode\",\"line\":4,\"name\":\"helper\"}]";
  EXPECT_EQ(engine->GetFileSymbols("src\\util.c"), util);
  EXPECT_EQ(engine->GetFileSymbols("src/util.c"), util);
  EXPECT_EQ(engine->GetFileSymbols("util.c"), util);
  EXPECT_EQ(engine->GetFileSymbols("names"),
            "[{\"kind\":\"VariableNode\",\"line\":2,\"name\":\"util.c\"}]");
  // An empty text is in every path, so the lowest file id wins.
  EXPECT_EQ(engine->GetFileSymbols(""),
            "[{\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"first\"}]");
  EXPECT_EQ(engine->GetFileSymbols("nowhere.c"), "[]");
}

TEST_F(JsonViews, SearchListsPrefixHitsThenSubstringHits) {
  Add("forget", "a.c");
  Add("GetValue", "b.c", SymbolKind::Variable, 7);
  Add("getName", "a.c", SymbolKind::Function, 2);
  Add("getName", "c.c", SymbolKind::Function, 5);  // a second declaration, listed once
  Finish();
  EXPECT_EQ(engine->SearchSymbols("Get", 20),
            "[{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":2,\"name\":\"getName\"},"
            "{\"file\":\"b.c\",\"kind\":\"VariableNode\",\"line\":7,\"name\":\"GetValue\"},"
            "{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"forget\"}]");
  EXPECT_EQ(engine->SearchSymbols("GET", 1),
            "[{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":2,\"name\":\"getName\"}]");
  EXPECT_EQ(engine->SearchSymbols("et", 2),
            "[{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"forget\"},"
            "{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":2,\"name\":\"getName\"}]");
  EXPECT_EQ(engine->SearchSymbols("get", 0), "[]");
  EXPECT_EQ(engine->SearchSymbols("get", -3), "[]");
  EXPECT_EQ(engine->SearchSymbols("", 20), "[]");
  EXPECT_EQ(engine->SearchSymbols("zzz", 20), "[]");
}

TEST_F(JsonViews, TextIsWrittenAsUtf8AndEscapedOnlyWhereRequired) {
  Add("gr\xC3\xB6\xC3\x9F" "e", "q\"uote.c");
  Finish();
  EXPECT_EQ(engine->GetFileSymbols("q\"uote.c"),
            "[{\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"gr\xC3\xB6\xC3\x9F" "e\"}]");
  EXPECT_EQ(engine->GetFileTree(), "[{\"name\":\"q\\\"uote.c\",\"path\":\"q\\\"uote.c\"}]");
}

void ExpectInvalidUtf8(const std::function<std::string()>& view) {
  try {
    const std::string text = view();
    ADD_FAILURE() << "returned " << text;
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_EQ(error.id, 316);
  }
}

TEST_F(JsonViews, InvalidUtf8RaisesTheJsonErrorAndReleasesTheLock) {
  Add("good", "a.c");
  Add("bad\xFF", "a.c");
  Add("other", "b\xFF.c");
  Finish();
  ExpectInvalidUtf8([&] { return engine->GetFileSymbols("a.c"); });
  EXPECT_TRUE(LockIsFree());
  ExpectInvalidUtf8([&] { return engine->SearchSymbols("bad", 5); });
  EXPECT_TRUE(LockIsFree());
  ExpectInvalidUtf8([&] { return engine->GetFileTree(); });
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(engine->SearchSymbols("goo", 5),
            "[{\"file\":\"a.c\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"good\"}]");
  EXPECT_EQ(engine->SymbolCount(), 3u);
}

}  // namespace
}  // namespace qel
