/*
 * Tests the three JSON views of QelEngine, GetFileTree, GetFileSymbols and SearchSymbols, against
 * expected strings and against plain scans of the records. The JsonViews fixture interns names and
 * paths in the engine's string pool and adds symbols straight to its symbol store. Finish must
 * then rebuild the store's indices and search index before any view is read. The first cases check
 * ordering, name derivation, path fallback, search ranking and the escaping of valid and invalid
 * UTF-8. The last case builds random stores, removes files between rounds and requires each view
 * to equal PlainViews byte for byte.
 */
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/qel_engine.h"
#include "engine_test_util.h"
#include "random_store_util.h"

namespace qel {
namespace {

using testing::PlainFileIds;
using testing::PlainFileSymbols;
using testing::RandomTexts;
using testing::TempDir;

// Views over records placed straight into the engine's graph, so that names, paths
// and kinds are exactly what each case needs.
struct JsonViews : ::testing::Test {
  // Held by pointer so that a case can swap in a fresh engine, as the loops over invalid cases and
  // seeds do before each store they build.
  std::unique_ptr<QelEngine> engine = std::make_unique<QelEngine>();

  void Add(std::string_view name, std::string_view file, SymbolKind kind = SymbolKind::Function,
           int32_t line = 1) {
    StringPool& pool = engine->string_pool;
    const StringId name_id = pool.Intern(name);
    engine->symbol_store.AddSymbol(
        CSymbol{name_id, pool.Intern(file), kind, line, line + 1, 0, 0});
  }
  void AddFile(std::string_view file) { Add(file, file, SymbolKind::File, 0); }
  // Called once after all records are added; views read before this would not see the added
  // records through the indices.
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

// With no records, every view gives an empty JSON array, whether the path is unknown or empty and
// whatever the search text.
TEST_F(JsonViews, EmptyStoreGivesEmptyArrays) {
  EXPECT_EQ(engine->GetFileTree(), "[]");
  EXPECT_EQ(engine->GetFileSymbols("a.c"), "[]");
  EXPECT_EQ(engine->GetFileSymbols(""), "[]");
  EXPECT_EQ(engine->SearchSymbols("a", 10), "[]");
}

// b is listed twice and the count is 3, so every listed path is counted; the tree still shows b
// once, ahead of a, in the order the paths were first interned.
TEST_F(JsonViews, FileTreeListsFilesInFirstInternedOrderOnce) {
  TempDir dir;
  const std::string b = dir.Write("b.c", "");
  const std::string a = dir.Write("a.c", "");
  ASSERT_EQ(engine->IndexLocalFiles({b, a, b}), 3);
  EXPECT_EQ(engine->GetFileTree(), "[{\"name\":\"b.c\",\"path\":\"" + b +
                                       "\"},{\"name\":\"a.c\",\"path\":\"" + a + "\"}]");
}

// Only '/' separates: a trailing slash gives an empty name, and a backslash path keeps its whole
// text as the name, written with the backslash escaped.
TEST_F(JsonViews, FileTreeNamesAreTheLastSlashElement) {
  AddFile("plain.c");
  AddFile("dir/sub/");
  AddFile("win\\style.c");
  // A plain function record is enough to put its file in the tree, with name b.c taken after the
  // last slash of a/b.c.
  Add("x", "a/b.c");
  Finish();
  EXPECT_EQ(engine->GetFileTree(),
            "[{\"name\":\"plain.c\",\"path\":\"plain.c\"},"
            "{\"name\":\"\",\"path\":\"dir/sub/\"},"
            "{\"name\":\"win\\\\style.c\",\"path\":\"win\\\\style.c\"},"
            "{\"name\":\"b.c\",\"path\":\"a/b.c\"}]");
}

// Every copy of a.c's records is listed in store order, four entries, and b.c's main is left out.
// The tree lists a.c once. Keys come out sorted as kind, line, name, and a Struct is written as
// ClassNode.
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

// Matching ignores case. Names starting with the text come first, then names containing it, and a
// repeated name appears once. getName precedes GetValue although it was added later, so the order
// is not insertion order. A limit of zero or below, an empty text and an unmatched text all give
// [].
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

// Bytes that are not UTF-8, cut as Python's decoder cuts them: one maximal subpart of a
// well-formed sequence at a time.
struct InvalidCase {
  std::string_view bytes;
  std::string_view replaced;  // U+FFFD per subpart
  std::string_view escaped;   // \udcXX per byte
};

// Each row gives the input bytes, their form in a symbol name and their form in a path.
const InvalidCase kInvalidCases[] = {
    {"caf\xE9", "caf\xEF\xBF\xBD", "caf\\udce9"},
    {"a\x80" "b", "a\xEF\xBF\xBD" "b", "a\\udc80b"},
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\udcc0\\udcaf"},              // overlong
    {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\udce0\\udc80\\udc80"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\udced\\udca0\\udc80"},  // surrogate
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "\\udcf4\\udc90\\udc80\\udc80"},                                        // past U+10FFFF
    {"\xF0\x9F\x98", "\xEF\xBF\xBD", "\\udcf0\\udc9f\\udc98"},               // cut short
    {"\xE1\x80\xE1\x80\x80", "\xEF\xBF\xBD\xE1\x80\x80", "\\udce1\\udc80\xE1\x80\x80"},
    {"\xF0\x9F\x98" "x\xFF", "\xEF\xBF\xBDx\xEF\xBF\xBD", "\\udcf0\\udc9f\\udc98x\\udcff"},
    {"\xF0\x9F\x99\x82\xC3", "\xF0\x9F\x99\x82\xEF\xBF\xBD", "\xF0\x9F\x99\x82\\udcc3"},
};

// A fresh engine per row keeps the tree at one file. The d/ prefix makes the tree name the part
// after the slash. Names replace bad bytes, while paths and the File record's name escape them.
TEST_F(JsonViews, InvalidUtf8IsReplacedInNamesAndEscapedInPaths) {
  for (const InvalidCase& c : kInvalidCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    engine = std::make_unique<QelEngine>();
    const std::string path = "d/" + std::string(c.bytes) + ".c";
    AddFile(path);
    Add(std::string("n") + std::string(c.bytes), path);
    Finish();
    const std::string file = "d/" + std::string(c.escaped) + ".c";
    const std::string name = "n" + std::string(c.replaced);
    EXPECT_EQ(engine->GetFileTree(),
              "[{\"name\":\"" + std::string(c.escaped) + ".c\",\"path\":\"" + file + "\"}]");
    // A File symbol's name is its path and is written as one.
    EXPECT_EQ(engine->GetFileSymbols(path),
              "[{\"kind\":\"FileNode\",\"line\":0,\"name\":\"" + file + "\"},"
              "{\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"" + name + "\"}]");
    EXPECT_EQ(engine->SearchSymbols("n", 5),
              "[{\"file\":\"" + file + "\",\"kind\":\"FunctionNode\",\"line\":1,\"name\":\"" +
                  name + "\"}]");
  }
}

// Valid text is written as the JSON library writes it: every control character, the
// quote, the backslash, DEL and characters of two to four bytes.
TEST_F(JsonViews, ValidTextIsWrittenAsTheJsonLibraryWritesIt) {
  // All single-byte characters from 1 up, so it holds every control character and also a '/'.
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  const std::string names[] = {every, "\xC2\x80\xDF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF",
                               "\xED\x9F\xBF\xEE\x80\x80", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"};
  nlohmann::json symbols = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (const std::string& name : names) {
    const std::string path = name + ".c";
    // A negative line checks that lines are written as signed numbers.
    Add(name, path, SymbolKind::Variable, -7);
    symbols.push_back({{"file", path}, {"kind", "VariableNode"}, {"line", -7}, {"name", name}});
    // Because every contains '/', its tree name is only the text after it. For a path with no
    // slash, rfind gives npos, npos + 1 wraps to 0, and substr keeps the whole path.
    files.push_back({{"name", path.substr(path.rfind('/') + 1)}, {"path", path}});
  }
  Finish();
  EXPECT_EQ(engine->GetFileTree(), files.dump());
  // A file's own view has that file's one record, written without the file key.
  for (size_t i = 0; i < std::size(names); ++i) {
    nlohmann::json one = symbols[i];
    one.erase("file");
    EXPECT_EQ(engine->GetFileSymbols(names[i] + ".c"), nlohmann::json::array({one}).dump());
  }
  // Only every starts with byte 1, so a search for it finds that one record.
  EXPECT_EQ(engine->SearchSymbols("\x01", 10), nlohmann::json::array({symbols[0]}).dump());
}

// The three views as plain scans over the records, as the engine computed them before
// the store kept file lists and gram candidates.
struct PlainViews {
  // Both references must outlive the struct. entries is built from them at construction, so it
  // reflects the store only as it was then.
  const SymbolStore& store;
  const StringPool& pool;
  std::vector<testing::PlainEntry> entries = testing::PlainSearchEntries(store, pool);

  static std::string Slashed(std::string_view text) {
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return slashed;
  }
  // The exact id is used only when the pool knows the path and the id has file records. Otherwise
  // the first file id whose slashed path contains the slashed text is used, and 0 means none was
  // found.
  StringId FindFile(const std::string& path) const {
    const StringId exact = pool.Find(path);
    if (exact != 0 && !PlainFileSymbols(store, exact).empty()) return exact;
    for (StringId id : PlainFileIds(store)) {
      if (Slashed(pool.Resolve(id)).find(Slashed(path)) != std::string::npos) return id;
    }
    return 0;
  }
  // Gives [] when no file is found; otherwise lists the file's records in the order
  // PlainFileSymbols yields them.
  std::string FileSymbols(const std::string& path) const {
    nlohmann::json symbols = nlohmann::json::array();
    const StringId file_id = FindFile(path);
    if (file_id == 0) return symbols.dump();
    for (uint32_t i : PlainFileSymbols(store, file_id)) {
      const CSymbol& s = store.GetSymbol(i);
      symbols.push_back({{"kind", QuerySystem::KindToString(s.kind)},
                         {"line", s.start_line},
                         {"name", pool.Resolve(s.name_id)}});
    }
    return symbols.dump();
  }
  // Takes up to limit prefix hits on the ASCII-lowered text, then adds substring hits not already
  // taken until limit is reached. When limit is 0 or negative the loop breaks at once.
  std::string Search(const std::string& prefix, int limit) const {
    const std::string lowered = LowerAscii(prefix);
    std::vector<uint32_t> hits = testing::PlainSearch(entries, lowered, limit, true);
    for (uint32_t index : testing::PlainSearch(entries, lowered, limit, false)) {
      if (static_cast<int>(hits.size()) >= limit) break;
      if (std::find(hits.begin(), hits.end(), index) == hits.end()) hits.push_back(index);
    }
    nlohmann::json found = nlohmann::json::array();
    for (uint32_t i : hits) {
      const CSymbol& s = store.GetSymbol(i);
      found.push_back({{"file", pool.Resolve(s.file_id)},
                       {"kind", QuerySystem::KindToString(s.kind)},
                       {"line", s.start_line},
                       {"name", pool.Resolve(s.name_id)}});
    }
    return found.dump();
  }
  // The tree name is the text after the last '/', or the whole path when there is none.
  std::string FileTree() const {
    nlohmann::json files = nlohmann::json::array();
    for (StringId id : PlainFileIds(store)) {
      const std::string_view path = pool.Resolve(id);
      const size_t slash = path.rfind('/');
      files.push_back({{"name", slash == std::string_view::npos ? path : path.substr(slash + 1)},
                       {"path", path}});
    }
    return files.dump();
  }
};

// Random stores of valid UTF-8 names, some files indexed twice and some removed
// between rounds: every view equals its plain scan, byte for byte.
TEST_F(JsonViews, ViewsEqualPlainScansOfTheRecords) {
  // Each seed gets a new engine so the three stores do not mix.
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    engine = std::make_unique<QelEngine>();
    RandomTexts texts(seed, true);
    std::vector<std::string> paths;
    for (int f = 0; f < 150; ++f) {
      // About one file in six reuses an earlier path, so its file record and symbols are added a
      // second time.
      const bool again = texts.OneIn(6) && !paths.empty();
      const std::string path = again ? paths[texts.Below(paths.size())] : texts.Path();
      paths.push_back(path);
      AddFile(path);
      const int count = static_cast<int>(texts.Below(40));
      for (int s = 0; s < count; ++s) {
        Add(texts.Name(), path, static_cast<SymbolKind>(texts.Below(13)), s + 1);
      }
    }
    // A text the pool holds only as a name.
    Add(paths[0].substr(paths[0].size() / 2), paths[1]);
    Finish();
    for (int round = 0; round < 3; ++round) {
      // Rebuilt each round because entries is captured at construction and files were removed
      // since the last round.
      const PlainViews plain{engine->symbol_store, engine->string_pool};
      ASSERT_EQ(engine->GetFileTree(), plain.FileTree());
      for (int q = 0; q < 150; ++q) {
        const std::string text = texts.Query();
        // Limits run from 0 to 50, so the empty-result limit is covered too.
        const int limit = static_cast<int>(texts.Below(51));
        ASSERT_EQ(engine->SearchSymbols(text, limit), plain.Search(text, limit))
            << ::testing::PrintToString(text) << " limit " << limit;
      }
      for (int q = 0; q < 60; ++q) {
        const std::string& path = paths[texts.Below(paths.size())];
        // Takes a slice of a real path up to 8 bytes long, clamped at the path's end; it is
        // sometimes replaced by the whole slashed path, a random query or an empty text.
        std::string text = path.substr(texts.Below(path.size()), 1 + texts.Below(8));
        if (texts.OneIn(3)) text = PlainViews::Slashed(path);
        if (texts.OneIn(5)) text = texts.Query();
        if (texts.OneIn(10)) text.clear();
        ASSERT_EQ(engine->GetFileSymbols(text), plain.FileSymbols(text))
            << ::testing::PrintToString(text);
      }
      // Two random paths, which may be the same one, are removed before the views are checked
      // again.
      engine->RemoveFiles({paths[texts.Below(paths.size())], paths[texts.Below(paths.size())]});
    }
  }
}

}  // namespace
}  // namespace qel
