// Random sequences of index, reindex and remove over a small tree of several languages,
// whose files share names. After every step each engine's answers are compared with
// those of an engine that builds every index anew on every change, byte for byte and in
// order, and with those of a fresh engine given the resulting list.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/density.h"
#include "engine/qel_engine.h"
#include "engine_test_util.h"

namespace qel {
namespace {

using testing::TempDir;

// Names every file draws from, so that files share them: a name's first record moves
// between files, goes away and comes back as files change.
const std::vector<std::string> kNames = {"helper", "Widget", "run", "parse", "Helper",
                                         "HELPER", "emit", "widget_size", "main", "Node"};

std::string Pick(std::mt19937& random, const std::vector<std::string>& from) {
  return from[random() % from.size()];
}

// The text of a file of the language of its extension, defining two or three of the
// names and calling others.
std::string Source(const std::string& extension, std::mt19937& random) {
  const std::string a = Pick(random, kNames);
  const std::string b = Pick(random, kNames);
  const std::string c = Pick(random, kNames);
  if (extension == ".c" || extension == ".h") {
    return "struct " + a + " { int " + b + "; };\nint " + b + "(int x) { return " + c +
           "(x); }\nvoid " + c + "_" + a + "(void) { " + a + "(); }\n";
  }
  if (extension == ".cpp") {
    return "class " + a + " : public " + b + " {\n public:\n  int " + c + "();\n};\nint " + a +
           "::" + c + "() { return " + b + "(); }\n";
  }
  if (extension == ".py") {
    return "class " + a + "(" + b + "):\n    def " + c + "(self):\n        return " + b +
           "()\n\ndef " + b + "_" + c + "():\n    " + a + "()\n";
  }
  if (extension == ".go") {
    return "package p\n\ntype " + a + " struct{}\n\nfunc " + b + "() int { return " + c +
           "() }\n";
  }
  if (extension == ".js") {
    return "class " + a + " extends " + b + " { " + c + "() { return " + b + "(); } }\nfunction " +
           c + "() { " + a + "(); }\n";
  }
  return "struct " + a + " {}\nfn " + b + "() -> " + a + " { " + c + "() }\n";  // .rs
}

const std::vector<std::string> kFiles = {"a.c",  "b.c",  "inc.h", "w.cpp", "m.py",
                                         "n.py", "g.go", "s.js",  "r.rs",  "sub/a.c"};

std::string Render(const SymbolEntry& e) {
  return e.kind + "|" + e.name + "|" + e.parent_class + "|" + e.file_path + "|" +
         std::to_string(e.start_line) + "-" + std::to_string(e.end_line) + "|" + e.signature;
}

std::string Render(const QueryResult& result) {
  std::string text;
  for (const SymbolEntry& e : result.symbols) text += Render(e) + "\n";
  for (const std::string& name : result.related) text += "~" + name + "\n";
  for (const RelatedSymbol& r : result.related_symbols) {
    text += r.name + "|" + r.kind + "|" + r.file_path + "|" + std::to_string(r.start_line) + "-" +
            std::to_string(r.end_line) + "|" + r.signature + "|" +
            std::to_string(static_cast<int>(r.relation)) + "|" + std::to_string(r.depth) + "\n";
  }
  return text;
}

// Every answer the engine gives, in order. The file tree comes apart: a fresh engine
// lists a file where its path was first interned, so it is compared as a set there.
struct Answers {
  std::vector<std::string> ordered;
  std::multiset<std::string> tree;

  static Answers Of(const QelEngine& engine, const std::vector<std::string>& paths) {
    Answers answers;
    std::vector<std::string>& out = answers.ordered;
    out.push_back("count " + std::to_string(engine.SymbolCount()));
    std::vector<std::string> names = kNames;
    names.push_back("absent");
    for (const std::string& name : kNames) names.push_back(name + "_" + kNames[name.size() % 5]);
    const DensityConfig config = DensityConfig::Default();
    for (const std::string& name : names) {
      std::string lookup;
      for (const SymbolEntry& e : engine.Lookup(name)) lookup += Render(e) + "\n";
      out.push_back("lookup " + name + "\n" + lookup);
      out.push_back("query> " + name + "\n" + Render(engine.Query(name, 2, 0, false)));
      out.push_back("query< " + name + "\n" + Render(engine.Query(name, 3, 0, true)));
      const SmartQueryResult smart = engine.SmartQuery(name, config);
      out.push_back("smart " + name + "\n" + Render(smart.data) +
                    std::to_string(smart.density.weighted_score) + " " +
                    std::to_string(smart.density.edge_type_count) + " " +
                    std::to_string(smart.density.sufficient) + " " +
                    std::to_string(smart.density.expansions_used));
    }
    for (const char* text : {"h", "he", "w", "wid", "e", "n", "_", "r", "idg", "x"}) {
      for (int limit : {1, 2, 3, 50}) {
        out.push_back("search " + std::string(text) + " " + std::to_string(limit) + " " +
                      engine.SearchSymbols(text, limit));
      }
    }
    for (const std::string& path : paths) {
      out.push_back("file " + path + " " + engine.GetFileSymbols(path));
    }
    for (const auto& file : nlohmann::json::parse(engine.GetFileTree())) {
      answers.tree.insert(file.dump());
    }
    out.push_back("tree " + engine.GetFileTree());
    return answers;
  }
};

std::unique_ptr<QelEngine> NewEngine(double full_build_share) {
  auto engine = std::make_unique<QelEngine>();
  engine->Initialize();
  // The compiler is not part of what is compared.
  engine->SetPreprocessConfig(PreprocessConfig{});
  engine->symbol_store.full_build_share = full_build_share;
  return engine;
}

// A full build on every change: how every index was brought up to date before updates.
constexpr double kAlwaysFullBuild = 0.0;
// Never a full build once the graph holds records.
constexpr double kNeverFullBuild = std::numeric_limits<double>::infinity();

struct Model {
  // The files whose records the graph holds, in record order.
  std::vector<std::string> list;

  void Drop(const std::vector<std::string>& paths) {
    std::erase_if(list, [&](const std::string& p) {
      return std::find(paths.begin(), paths.end(), p) != paths.end();
    });
  }
};

class IncrementalUpdates : public ::testing::TestWithParam<uint32_t> {};

TEST_P(IncrementalUpdates, AnswersEqualAFullRebuildAndAFreshEngine) {
  std::mt19937 random(GetParam());
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  std::vector<std::string> paths;
  for (const std::string& file : kFiles) paths.push_back((dir.path() / file).string());
  const auto extension = [](const std::string& path) {
    return std::filesystem::path(path).extension().string();
  };
  const auto write = [&](const std::string& path) {
    dir.Write(std::filesystem::relative(path, dir.path()).string(),
              Source(extension(path), random));
  };
  for (const std::string& path : paths) write(path);

  // Updates only; a full build when the changed share passes a third; a full build
  // every time.
  std::vector<std::unique_ptr<QelEngine>> engines;
  for (double share : {kNeverFullBuild, 0.34, kAlwaysFullBuild}) engines.push_back(NewEngine(share));
  QelEngine& reference = *engines.back();
  Model model;
  std::set<std::string> present(paths.begin(), paths.end());

  const auto some = [&](size_t most) {
    std::vector<std::string> chosen;
    const size_t count = 1 + random() % most;
    for (size_t i = 0; i < count; ++i) chosen.push_back(Pick(random, paths));
    return chosen;
  };
  const std::string never_indexed = dir.Missing("never.c");

  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = random() % 10;
    std::vector<std::string> chosen = some(op < 2 ? 6 : 2);
    std::string said;
    if (op < 3) {
      for (auto& engine : engines) engine->IndexLocalFiles(chosen);
      for (const std::string& p : chosen) {
        if (present.count(p)) model.list.push_back(p);
      }
      said = "index";
    } else if (op < 8) {
      // A file changed, vanished or came back on disk, then is reindexed; now and then
      // one file many times over.
      if (op == 7) chosen.assign(1 + random() % 4, chosen.front());
      for (const std::string& p : chosen) {
        if (random() % 5 == 0 && present.count(p)) {
          std::filesystem::remove(p);
          present.erase(p);
        } else {
          write(p);
          present.insert(p);
        }
      }
      for (auto& engine : engines) engine->ReindexFiles(chosen);
      model.Drop(chosen);
      for (const std::string& p : chosen) {
        if (present.count(p)) model.list.push_back(p);
      }
      said = "reindex";
    } else {
      if (op == 9) chosen.push_back(never_indexed);
      for (auto& engine : engines) engine->RemoveFiles(chosen);
      model.Drop(chosen);
      said = "remove";
    }
    SCOPED_TRACE(said);

    const Answers expected = Answers::Of(reference, paths);
    for (size_t e = 0; e + 1 < engines.size(); ++e) {
      const Answers got = Answers::Of(*engines[e], paths);
      ASSERT_EQ(got.ordered.size(), expected.ordered.size());
      for (size_t i = 0; i < got.ordered.size(); ++i) {
        ASSERT_EQ(got.ordered[i], expected.ordered[i]) << "engine " << e;
      }
    }
    auto fresh = NewEngine(kAlwaysFullBuild);
    fresh->IndexLocalFiles(model.list);
    const Answers anew = Answers::Of(*fresh, paths);
    ASSERT_EQ(anew.tree, expected.tree);
    // All but the tree's order.
    for (size_t i = 0; i + 1 < anew.ordered.size(); ++i) {
      ASSERT_EQ(expected.ordered[i], anew.ordered[i]);
    }
  }
  // The share that lets updates and full builds alternate crossed the boundary both ways.
  EXPECT_GT(engines[0]->symbol_store.commits.updates, 10u);
  EXPECT_GT(engines[1]->symbol_store.commits.updates, 0u);
  EXPECT_GT(engines[1]->symbol_store.commits.full_builds, 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IncrementalUpdates, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// Names that first appear after the full build sit in the search delta; those equal once
// lowered are ordered there by first symbol, which a removal may have left dead.
TEST(IncrementalUpdates, NamesNewSinceTheFullBuildKeepTheirOrderWhenTheyMeetInCase) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"base.c", "int unrelated(void) { return 0; }\n"},
      {"a.c", "int herd(void) { return 1; }\n"},
      {"b.c", "int HERD(void) { return 2; }\n"},
      {"c.c", "int herd(void) { return 3; }\n"},
      {"d.c", "int Herd(void) { return 4; }\n"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, text] : files) paths.push_back(dir.Write(name, text));
  const auto at = [&](std::initializer_list<int> which) {
    std::vector<std::string> chosen;
    for (int i : which) chosen.push_back(paths[i]);
    return chosen;
  };
  enum Op { kIndex, kRemove, kReindex };
  const std::vector<std::pair<Op, std::vector<std::string>>> steps = {
      {kIndex, at({0})},
      // herd's first record goes while another stays; then HERD meets it.
      {kIndex, at({1})}, {kIndex, at({3})}, {kRemove, at({1})}, {kIndex, at({2})},
      // herd and HERD met while herd's first record lived; then it goes.
      {kIndex, at({1})}, {kRemove, at({3})}, {kIndex, at({4})}, {kRemove, at({1})},
      {kReindex, at({2, 4})}, {kRemove, at({2})}, {kIndex, at({1, 3})},
  };
  auto updated = NewEngine(kNeverFullBuild);
  auto reference = NewEngine(kAlwaysFullBuild);
  Model model;
  for (size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto& [op, chosen] = steps[step];
    for (QelEngine* engine : {updated.get(), reference.get()}) {
      if (op == kIndex) engine->IndexLocalFiles(chosen);
      if (op == kRemove) engine->RemoveFiles(chosen);
      if (op == kReindex) engine->ReindexFiles(chosen);
    }
    if (op != kIndex) model.Drop(chosen);
    if (op != kRemove) model.list.insert(model.list.end(), chosen.begin(), chosen.end());
    auto fresh = NewEngine(kAlwaysFullBuild);
    fresh->IndexLocalFiles(model.list);
    const Answers expected = Answers::Of(*reference, paths);
    EXPECT_EQ(Answers::Of(*updated, paths).ordered, expected.ordered);
    const Answers anew = Answers::Of(*fresh, paths);
    EXPECT_EQ(anew.tree, expected.tree);
    EXPECT_EQ(std::vector(anew.ordered.begin(), anew.ordered.end() - 1),
              std::vector(expected.ordered.begin(), expected.ordered.end() - 1));
  }
  EXPECT_EQ(updated->symbol_store.commits.full_builds, 1u);
}

}  // namespace
}  // namespace qel
