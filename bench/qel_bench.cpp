// Times one measurement over a file list and prints it as one JSON line:
//   qel_bench bake  LIST WORKERS [pp [INCLUDE_DIR...]]
//                                      the orchestrator's bake with a given worker count
//                                      (preprocessing only with "pp"), then the search index
//   qel_bench parse LIST THREADS       read + ts_parser_parse_string + ts_tree_delete only
//   qel_bench tags  LIST               parse + the grammar package's tags.scm, one thread
//   qel_bench walk  LIST WORKERS       the bake with empty handler tables (profiling only)
//   qel_bench search LIST WORKERS      substring search times over the baked list (profiling)
//   qel_bench digest LIST WORKERS [pp [INCLUDE_DIR...]]
//                                      checksums of the baked graph, to compare two builds
// LIST holds one path per line. The parse threads take files as the bake's workers do: one at
// a time from a shared index over the bake's take order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "core/symbol_store.h"
#include "engine/bake_orchestrator.h"
#include "extract/handlers/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Grammar {
  const char* key;
  const TSLanguage* (*language)();
  // tags.scm files as the grammar package's tree-sitter.json lists them, under QEL_TS_ROOT.
  std::vector<std::string> tags;
};

const std::vector<Grammar>& Grammars() {
  static const std::vector<Grammar> grammars = {
      {"c", tree_sitter_c, {"tree-sitter-c/queries/tags.scm"}},
      {"cpp", tree_sitter_cpp, {"tree-sitter-cpp/queries/tags.scm"}},
      {"python", tree_sitter_python, {"tree-sitter-python/queries/tags.scm"}},
      {"java", tree_sitter_java, {"tree-sitter-java/queries/tags.scm"}},
      {"javascript", tree_sitter_javascript, {"tree-sitter-javascript/queries/tags.scm"}},
      // typescript's tags.scm holds only what it adds to JavaScript's; tree-sitter.json
      // names both files.
      {"typescript", tree_sitter_typescript,
       {"tree-sitter-typescript/queries/tags.scm", "tree-sitter-javascript/queries/tags.scm"}},
      {"tsx", tree_sitter_tsx,
       {"tree-sitter-typescript/queries/tags.scm", "tree-sitter-javascript/queries/tags.scm"}},
      {"rust", tree_sitter_rust, {"tree-sitter-rust/queries/tags.scm"}},
      {"go", tree_sitter_go, {"tree-sitter-go/queries/tags.scm"}},
      {"csharp", tree_sitter_c_sharp, {"tree-sitter-c-sharp/queries/tags.scm"}},
  };
  return grammars;
}

const Grammar* GrammarOf(const std::string& path) {
  const std::string key = qel::BakeOrchestrator::DetectLang(path);
  for (const Grammar& g : Grammars()) {
    if (key == g.key) return &g;
  }
  return nullptr;
}

std::vector<std::string> ReadList(const char* file) {
  std::ifstream in(file);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

// Whole file, read the way the bake reads it (one buffer sized by fstat).
bool ReadFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    out.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
      if (got < 0) ok = false;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using Parser = std::unique_ptr<TSParser, ParserDeleter>;

// Parses path with parser, switching grammar when needed; null when not parsed.
TSTree* Parse(TSParser* parser, const std::string& path, std::string& text,
              const Grammar** current) {
  const Grammar* g = GrammarOf(path);
  if (g == nullptr || !ReadFile(path, text)) return nullptr;
  if (g != *current) {
    ts_parser_set_language(parser, g->language());
    *current = g;
  }
  return ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
}

// The trailing "pp [INCLUDE_DIR...]" of the bake and digest modes.
struct Preprocess {
  bool enabled = false;
  std::vector<std::string> include_paths;
};

Preprocess PreprocessArgs(int argc, char** argv) {
  Preprocess pp;
  pp.enabled = argc > 4 && std::string(argv[4]) == "pp";
  if (pp.enabled) pp.include_paths.assign(argv + 5, argv + argc);
  return pp;
}

// Preprocessing runs only where a compiler was found, as in the module.
void Configure(qel::BakeOrchestrator& orchestrator, const Preprocess& pp) {
  orchestrator.preprocess_config.enabled = pp.enabled && orchestrator.compiler != nullptr;
  orchestrator.preprocess_config.include_paths = pp.include_paths;
}

// handlers false leaves the tables empty: the walk alone, for profiling.
int Bake(const std::vector<std::string>& paths, unsigned workers, const Preprocess& pp,
         bool handlers = true) {
  qel::BakeOrchestrator orchestrator;
  orchestrator.Initialize();
  if (!handlers) orchestrator.Release();
  Configure(orchestrator, pp);
  qel::SymbolStore store;
  qel::StringPool pool;
  const auto start = Clock::now();
  const int files = orchestrator.BakeLocalFiles(paths, store, pool, workers);
  const double seconds = SecondsSince(start);
  // The serial tail, which the bake ends with, timed again on its own: the lookup
  // indices and the search index.
  const auto rebuild_start = Clock::now();
  store.RebuildIndices();
  const double rebuild_seconds = SecondsSince(rebuild_start);
  const auto search_start = Clock::now();
  store.BuildSearchIndex(pool);
  const double search_seconds = SecondsSince(search_start);
  std::printf(
      "{\"seconds\": %.4f, \"files\": %d, \"symbols\": %u, \"edges\": %u, \"strings\": %zu, "
      "\"arena\": %llu, \"bake_cpu_ms\": %lld, \"rebuild_seconds\": %.4f, "
      "\"search_seconds\": %.4f, \"preprocessed_files\": %u}\n",
      seconds, files, store.SymbolCount(), store.EdgeCount(), pool.id_map.size(),
      static_cast<unsigned long long>(pool.ArenaLength()),
      static_cast<long long>(orchestrator.bake_stats.parse_ms.load()), rebuild_seconds,
      search_seconds, orchestrator.bake_stats.preprocessed_files.load());
  return 0;
}

// The graph of a bake, its search index built, and the bake's file counts.
struct Baked {
  qel::SymbolStore store;
  qel::StringPool pool;
  int files = 0;
  bool preprocessed = false;
  uint32_t preprocessed_files = 0;
  uint32_t read_files = 0;
};

Baked BakeAndIndex(const std::vector<std::string>& paths, unsigned workers,
                   const Preprocess& pp = {}) {
  qel::BakeOrchestrator orchestrator;
  orchestrator.Initialize();
  Configure(orchestrator, pp);
  Baked baked;
  baked.files = orchestrator.BakeLocalFiles(paths, baked.store, baked.pool, workers);
  baked.preprocessed = orchestrator.preprocess_config.enabled;
  baked.preprocessed_files = orchestrator.bake_stats.preprocessed_files.load();
  baked.read_files = orchestrator.bake_stats.read_files.load();
  return baked;
}

// Times the store's two searches over the baked list (profiling only), with the build
// time and size of the file lists and of the gram index.
int Search(const std::vector<std::string>& paths, unsigned workers) {
  Baked baked = BakeAndIndex(paths, workers);
  const auto grams_start = Clock::now();
  baked.store.search_grams.Build(baked.store.search_index);
  const double grams_seconds = SecondsSince(grams_start);
  const qel::SymbolStore& store = baked.store;
  const double symbols = std::max(1u, store.SymbolCount());
  const size_t file_bytes = store.file_index.MemoryBytes() + store.file_ids.capacity() * 4;
  std::printf("{\"seconds\": 0, \"symbols\": %u, \"names\": %zu, \"text_bytes\": %zu, "
              "\"grams_seconds\": %.4f, \"gram_bytes\": %zu, \"gram_bytes_per_symbol\": %.2f, "
              "\"blocks\": %u, \"file_index_bytes\": %zu, \"file_index_bytes_per_symbol\": %.2f",
              store.SymbolCount(), store.search_index.size(), store.search_text.size(),
              grams_seconds, store.search_grams.MemoryBytes(),
              store.search_grams.MemoryBytes() / symbols, store.search_grams.BlockCount(),
              file_bytes, file_bytes / symbols);
  size_t hits = 0;
  for (const char* query : {"get", "ocket", "ocket_", "zqxjkvw", "e", "eqzx", "iontro"}) {
    constexpr int kCalls = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) hits += store.SearchBySubstring(query, 20).size();
    std::printf(", \"substring_%s_us\": %.1f", query, SecondsSince(start) * 1e6 / kCalls);
    // The same search as a find per entry, for comparison with the one-text scan.
    const auto loop_start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      size_t found = 0;
      for (const qel::SearchEntry& entry : store.search_index) {
        if (found >= 20) break;
        if (entry.lower_name.find(query) != std::string_view::npos) ++found;
      }
      hits += found;
    }
    std::printf(", \"per_entry_%s_us\": %.1f", query, SecondsSince(loop_start) * 1e6 / kCalls);
  }
  std::printf(", \"hits\": %zu}\n", hits);
  return 0;
}

// FNV-1a over bytes, folded into h.
uint64_t Fold(uint64_t h, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

// Checksums of the records (ids as stored), the pool's arena and the search index after
// a bake, with the bake's counts: equal output means an identical graph, ids included.
int Digest(const std::vector<std::string>& paths, unsigned workers, const Preprocess& pp) {
  const Baked baked = BakeAndIndex(paths, workers, pp);
  const qel::SymbolStore& store = baked.store;
  const qel::StringPool& pool = baked.pool;
  const int files = baked.files;
  uint64_t symbols = 0xcbf29ce484222325ull;
  for (const qel::CSymbol& s : store.symbols) {
    const uint32_t fields[] = {s.name_id, s.file_id, static_cast<uint32_t>(s.kind),
                               static_cast<uint32_t>(s.start_line),
                               static_cast<uint32_t>(s.end_line), s.signature_id, s.parent_id};
    symbols = Fold(symbols, fields, sizeof fields);
  }
  uint64_t edges = 0xcbf29ce484222325ull;
  for (const qel::BakedEdge& e : store.edges) {
    const uint32_t fields[] = {e.from_id, e.to_id, e.file_id, static_cast<uint32_t>(e.relation)};
    edges = Fold(edges, fields, sizeof fields);
  }
  const uint64_t arena = Fold(0xcbf29ce484222325ull, pool.arena.data(), pool.arena.size());
  uint64_t search = Fold(0xcbf29ce484222325ull, store.search_text.data(), store.search_text.size());
  for (const qel::SearchEntry& entry : store.search_index) {
    const uint32_t fields[] = {entry.name_id, entry.first_symbol};
    search = Fold(search, fields, sizeof fields);
  }
  std::printf("{\"seconds\": 0, \"files\": %d, \"symbols\": %u, \"edges\": %u, "
              "\"pp\": %s, \"preprocessed_files\": %u, \"read_files\": %u, "
              "\"symbol_sum\": \"%016llx\", \"edge_sum\": \"%016llx\", \"arena_sum\": \"%016llx\", "
              "\"search_sum\": \"%016llx\"}\n",
              files, store.SymbolCount(), store.EdgeCount(), baked.preprocessed ? "true" : "false",
              baked.preprocessed_files, baked.read_files,
              static_cast<unsigned long long>(symbols), static_cast<unsigned long long>(edges),
              static_cast<unsigned long long>(arena), static_cast<unsigned long long>(search));
  return 0;
}

// Sizes as the bake's take order wants them; a file that cannot be stat'ed counts 0.
std::vector<uint64_t> FileSizes(const std::vector<std::string>& paths) {
  std::vector<uint64_t> sizes(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat info {};
    if (::stat(paths[i].c_str(), &info) == 0) sizes[i] = static_cast<uint64_t>(info.st_size);
  }
  return sizes;
}

int ParseOnly(const std::vector<std::string>& paths, unsigned threads) {
  const unsigned workers = qel::BakeOrchestrator::WorkerCount(threads, paths.size());
  std::vector<uint64_t> parsed(workers, 0);
  const auto start = Clock::now();
  // The bake stats its files before it starts its workers: inside the timed span.
  const std::vector<size_t> order =
      qel::BakeOrchestrator::TakeOrder(FileSizes(paths), workers);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      Parser parser(ts_parser_new());
      const Grammar* current = nullptr;
      std::string text;
      for (size_t k = next.fetch_add(1, std::memory_order_relaxed); k < order.size();
           k = next.fetch_add(1, std::memory_order_relaxed)) {
        TSTree* tree = Parse(parser.get(), paths[order[k]], text, &current);
        if (tree == nullptr) continue;
        ts_tree_delete(tree);
        ++parsed[w];
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds = SecondsSince(start);
  uint64_t files = 0;
  for (uint64_t n : parsed) files += n;
  std::printf("{\"seconds\": %.4f, \"files\": %llu}\n", seconds,
              static_cast<unsigned long long>(files));
  return 0;
}

// The grammar's tags queries, concatenated; null (with a message) when they do not compile.
TSQuery* TagsQuery(const Grammar& g) {
  std::string source;
  for (const std::string& file : g.tags) {
    std::string part;
    if (!ReadFile(std::string(QEL_TS_ROOT) + "/" + file, part)) {
      std::fprintf(stderr, "qel_bench: cannot read %s\n", file.c_str());
      return nullptr;
    }
    source += part + "\n";
  }
  uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* query = ts_query_new(g.language(), source.data(), static_cast<uint32_t>(source.size()),
                                &error_offset, &error);
  if (query == nullptr) {
    std::fprintf(stderr, "qel_bench: tags query of %s fails at offset %u (error %d)\n", g.key,
                 error_offset, static_cast<int>(error));
  }
  return query;
}

int Tags(const std::vector<std::string>& paths) {
  std::map<const Grammar*, TSQuery*> queries;
  for (const Grammar& g : Grammars()) queries[&g] = TagsQuery(g);
  Parser parser(ts_parser_new());
  TSQueryCursor* cursor = ts_query_cursor_new();
  const Grammar* current = nullptr;
  std::string text;
  uint64_t files = 0;
  uint64_t captures = 0;
  const auto start = Clock::now();
  for (const std::string& path : paths) {
    TSTree* tree = Parse(parser.get(), path, text, &current);
    if (tree == nullptr) continue;
    ++files;
    if (TSQuery* query = queries[current]) {
      ts_query_cursor_exec(cursor, query, ts_tree_root_node(tree));
      TSQueryMatch match;
      while (ts_query_cursor_next_match(cursor, &match)) captures += match.capture_count;
    }
    ts_tree_delete(tree);
  }
  const double seconds = SecondsSince(start);
  ts_query_cursor_delete(cursor);
  for (auto& [g, query] : queries) {
    if (query != nullptr) ts_query_delete(query);
  }
  std::printf("{\"seconds\": %.4f, \"files\": %llu, \"captures\": %llu}\n", seconds,
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(captures));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qel_bench bake LIST WORKERS [pp [INCLUDE_DIR...]] | parse LIST THREADS | "
               "tags LIST | walk LIST WORKERS | search LIST WORKERS | "
               "digest LIST WORKERS [pp [INCLUDE_DIR...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::vector<std::string> paths = ReadList(argv[2]);
  const unsigned count = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
  if (mode == "bake") return Bake(paths, count, PreprocessArgs(argc, argv));
  if (mode == "search") return Search(paths, count);
  if (mode == "digest") return Digest(paths, count, PreprocessArgs(argc, argv));
  if (mode == "walk") return Bake(paths, count, {}, false);
  if (mode == "parse") return ParseOnly(paths, count);
  if (mode == "tags") return Tags(paths);
  return Usage();
}
