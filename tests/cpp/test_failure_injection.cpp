// Index, reindex and remove with an allocation made to fail at every point of the call
// in turn: the call must raise with every answer of the engine as it was, and the
// engine must then give what an engine that never saw the failure gives.
#include <functional>
#include <limits>
#include <tuple>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "core/density.h"
#include "engine/qel_engine.h"
#include "core/name_search.h"
#include "engine_test_util.h"

namespace qel {
namespace {

using testing::AllocationFault;
using testing::RenderStore;
using testing::TempDir;

// Larger than any of the calls below makes.
constexpr uint64_t kMostAllocations = 200'000;

struct Sources {
  TempDir dir;
  std::string a = dir.Write("a.py",
                            "class Alpha:\n"
                            "    def alpha_one(self):\n"
                            "        return beta_two()\n");
  std::string b = dir.Write("b.c",
                            "struct Beta { int beta_field; };\n"
                            "int beta_two(void) { return gamma_three(1); }\n"
                            "#define BETA_MACRO 2\n");
  std::string c = dir.Write("c.py",
                            "import os\n"
                            "def gamma_three(x):\n"
                            "    return alpha_one(x)\n");
  std::string d = dir.Write("d.py", "class Delta(Alpha):\n    def delta_four(self): pass\n");
  std::string e = dir.Write("e.c", "int epsilon_five(int beta_two) { return beta_two; }\n");

  std::vector<std::string> Files() const { return {a, b, c, d, e}; }
};

// How the call after the history brings the indices up to date: by an update of what
// changed, or by a full build.
enum class Commit { kUpdate, kFullBuild };

std::unique_ptr<QelEngine> EngineWith(const std::vector<std::string>& history, Commit commit) {
  auto engine = std::make_unique<QelEngine>();
  engine->Initialize();
  engine->SetPreprocessConfig(PreprocessConfig{});  // no compiler: the same on every machine
  engine->IndexLocalFiles(history);
  engine->symbol_store.full_build_share =
      commit == Commit::kUpdate ? std::numeric_limits<double>::infinity() : 0.0;
  return engine;
}

void Render(std::ostream& out, const SymbolEntry& s) {
  out << s.kind << '|' << s.name << '|' << s.parent_class << '|' << s.file_path << '|'
      << s.start_line << '-' << s.end_line << '|' << s.signature << '|';
  for (const std::string& extra : s.extras) out << extra << ',';
  out << '\n';
}

void Render(std::ostream& out, const QueryResult& result) {
  for (const SymbolEntry& s : result.symbols) Render(out, s);
  for (const std::string& name : result.related) out << "related " << name << '\n';
  for (const RelatedSymbol& r : result.related_symbols) {
    out << r.name << '|' << r.kind << '|' << r.file_path << '|' << r.start_line << '-'
        << r.end_line << '|' << r.signature << '|' << static_cast<int>(r.relation) << '|'
        << r.depth << '\n';
  }
}

// Every position an index holds lies inside the records it points into.
void ExpectIndicesInRange(const SymbolStore& store) {
  const auto within = [](const IndexMap& map, uint32_t count) {
    bool inside = true;
    map.ForEach([&](uint32_t, const IndexList& list) {
      for (uint32_t at : list) inside = inside && at < count;
    });
    return inside;
  };
  const auto symbols = static_cast<uint32_t>(store.symbols.size());
  const auto edges = static_cast<uint32_t>(store.edges.size());
  EXPECT_TRUE(within(store.name_index, symbols));
  EXPECT_TRUE(within(store.file_index, symbols));
  EXPECT_TRUE(within(store.from_index, edges));
  EXPECT_TRUE(within(store.to_index, edges));
  for (const SearchEntry& entry : store.search_index) {
    if (entry.first_symbol != kDeadEntry) {
      ASSERT_LT(entry.first_symbol, symbols);
    }
    ASSERT_GE(entry.lower_name.data(), store.search_text.data());
    ASSERT_LE(entry.lower_name.data() + entry.lower_name.size(),
              store.search_text.data() + store.search_text.size());
  }
}

// Every answer the engine gives about the sources, and its records.
std::string Answers(const QelEngine& engine, const Sources& sources) {
  ExpectIndicesInRange(engine.symbol_store);
  std::ostringstream out;
  out << "count " << engine.SymbolCount() << '\n' << engine.GetFileTree() << '\n';
  for (const std::string& path : sources.Files()) out << engine.GetFileSymbols(path) << '\n';
  for (const char* name : {"Alpha", "alpha_one", "Beta", "beta_two", "gamma_three", "Delta",
                           "delta_four", "epsilon_five", "BETA_MACRO", "os"}) {
    for (const SymbolEntry& s : engine.Lookup(name)) Render(out, s);
    Render(out, engine.Query(name, 3, 0, false));
    Render(out, engine.Query(name, 2, 0, true));
    const SmartQueryResult smart = engine.SmartQuery(name, DensityConfig::Default());
    Render(out, smart.data);
    out << smart.density.weighted_score << ' ' << smart.density.edge_type_count << ' '
        << smart.density.sufficient << ' ' << smart.density.expansions_used << '\n';
  }
  // Prefixes, and texts found only inside names.
  for (const char* text : {"a", "beta", "eta_t", "lpha_o", "amma", "e", "_"}) {
    out << engine.SearchSymbols(text, 100) << '\n';
  }
  for (const std::string& line : RenderStore(engine.symbol_store, engine.string_pool)) {
    out << line << '\n';
  }
  return out.str();
}

using Call = std::function<void(QelEngine&)>;

// Fails allocation n of the call for n = 0, 1, ... until the call makes fewer than n.
void Sweep(const Sources& sources, const std::vector<std::string>& history, const Call& call,
           std::tuple<bool, Commit> how) {
  const auto [and_after, commit] = how;
  std::unique_ptr<QelEngine> engine = EngineWith(history, commit);
  const std::string before = Answers(*engine, sources);
  std::unique_ptr<QelEngine> reference = EngineWith(history, commit);
  call(*reference);
  const std::string after = Answers(*reference, sources);
  ASSERT_NE(before, after);

  for (uint64_t n = 0; n < kMostAllocations; ++n) {
    bool threw = false;
    bool fired = false;
    {
      const AllocationFault fault(n, and_after);
      try {
        call(*engine);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      fired = fault.Fired();
    }
    if (threw) {
      // The same engine takes the next fault: failures must leave nothing behind.
      ASSERT_EQ(Answers(*engine, sources), before) << "allocation " << n << " failed";
      continue;
    }
    // A failure that the call absorbed must not change what it gives.
    ASSERT_EQ(Answers(*engine, sources), after) << "allocation " << n << " failed";
    if (!fired) return;
    engine = EngineWith(history, commit);
  }
  FAIL() << "the call still allocates after " << kMostAllocations << " allocations";
}

struct FailureInjection : ::testing::TestWithParam<std::tuple<bool, Commit>> {
  Sources sources;
};

TEST_P(FailureInjection, IndexFiles) {
  // A new file, and a second copy of one already indexed.
  Sweep(sources, {sources.a, sources.b, sources.c},
        [&](QelEngine& engine) { engine.IndexLocalFiles({sources.d, sources.a}); }, GetParam());
}

TEST_P(FailureInjection, ReindexFiles) {
  Sweep(sources, {sources.a, sources.b, sources.c},
        [&](QelEngine& engine) { engine.ReindexFiles({sources.b, sources.a, sources.e}); },
        GetParam());
}

TEST_P(FailureInjection, RemoveFiles) {
  Sweep(sources, {sources.a, sources.b, sources.c, sources.d},
        [&](QelEngine& engine) { engine.RemoveFiles({sources.b, sources.d}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    , FailureInjection,
    ::testing::Combine(::testing::Values(false, true),
                       ::testing::Values(Commit::kUpdate, Commit::kFullBuild)),
    [](const ::testing::TestParamInfo<std::tuple<bool, Commit>>& param) {
      return std::string(std::get<0>(param.param) ? "EveryAllocationFromTheNth"
                                                  : "TheNthAllocation") +
             (std::get<1>(param.param) == Commit::kUpdate ? "OfAnUpdate" : "OfAFullBuild");
    });

}  // namespace
}  // namespace qel
