/*
 * Builds the four lookup maps over the symbol and edge records that the runs select, numbering
 * those records upward from symbol_first and edge_first. The name and file maps read symbols, and
 * the from and to maps read edges. Each map is built by its own closure with its own RunReader,
 * because a reader keeps a cursor and must be read from the start in order. Below 65536 edges one
 * task builds all four in turn; otherwise RunTasks gives each map its own task.
 */
#include "core/lookup_maps.h"

#include <functional>
#include <iterator>

#include "core/parallel.h"

namespace qel {

namespace {

// Below this many edges the maps are built one after the other.
constexpr uint32_t kConcurrentBuildRecords = 1u << 16;

}  // namespace

// Sums the run lengths; for example {{0,3},{5,9}} gives 3 + 4 = 7.
size_t CountOf(const RecordRuns& runs) {
  size_t count = 0;
  for (const auto& [begin, end] : runs) count += end - begin;
  return count;
}

LookupMaps BuildLookupMaps(const CSymbol* symbols, const RecordRuns& symbol_runs,
                           uint32_t symbol_first, const BakedEdge* edges,
                           const RecordRuns& edge_runs, uint32_t edge_first) {
  const auto symbol_count = static_cast<uint32_t>(CountOf(symbol_runs));
  const auto edge_count = static_cast<uint32_t>(CountOf(edge_runs));
  // Each call makes a fresh reader positioned at the first run, so no two builds share a cursor.
  const auto symbol_at = [&] { return RunReader<CSymbol>(symbols, symbol_runs); };
  const auto edge_at = [&] { return RunReader<BakedEdge>(edges, edge_runs); };
  LookupMaps built;
  const std::function<void()> builds[] = {
      [&] {
        built.name_index.Build(
            symbol_count, [at = symbol_at()](uint32_t i) mutable { return at(i).name_id; },
            symbol_first);
      },
      [&] {
        built.file_index.Build(
            symbol_count, [at = symbol_at()](uint32_t i) mutable { return at(i).file_id; },
            symbol_first);
      },
      [&] {
        built.from_index.Build(
            edge_count, [at = edge_at()](uint32_t j) mutable { return at(j).from_id; },
            edge_first);
      },
      [&] {
        built.to_index.Build(
            edge_count, [at = edge_at()](uint32_t j) mutable { return at(j).to_id; },
            edge_first);
      },
  };
  // The maps share nothing but the records they read, so a large range builds them at
  // once.
  const size_t tasks = edge_count < kConcurrentBuildRecords ? 1 : std::size(builds);
  // With one task, the loop runs builds 0 to 3 in turn. With four tasks, task t runs only build t.
  RunTasks(tasks, [&](size_t task) {
    for (size_t b = task; b < std::size(builds); b += tasks) builds[b]();
  });
  return built;
}

}  // namespace qel
