// Engine methods forward to the engine operation of the same purpose; only the
// context-manager pair adds behaviour of its own. Paths and names come in through the
// argument types of python/text.h.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "core/density.h"
#include "engine/qel_engine.h"
#include "engine/qel_object.h"
#include "python/bindings.h"
#include "python/text.h"

namespace qel::python {

namespace {

QelEngine& Enter(QelEngine& engine) {
  engine.Initialize();
  return engine;
}

void Exit(QelEngine& engine, const py::object&, const py::object&, const py::object&) {
  engine.Release();
}

int IndexFiles(QelEngine& engine, const PathListArg& paths) {
  return engine.IndexLocalFiles(paths.paths);
}

int ReindexFiles(QelEngine& engine, const PathListArg& paths) {
  return engine.ReindexFiles(paths.paths);
}

void RemoveFiles(QelEngine& engine, const PathListArg& paths) { engine.RemoveFiles(paths.paths); }

QueryResult Query(const QelEngine& engine, const NameArg& name, int bfs_depth, uint32_t filter,
                  bool reverse) {
  return engine.Query(name.text, bfs_depth, filter, reverse);
}

SmartQueryResult SmartQuery(const QelEngine& engine, const NameArg& name,
                            const DensityConfig& config) {
  return engine.SmartQuery(name.text, config);
}

std::vector<SymbolEntry> Lookup(const QelEngine& engine, const NameArg& name) {
  return engine.Lookup(name.text);
}

SnippetResult PincerExtract(const PathArg& path, int start_line, int end_line,
                            const NameArg& target_name, int radius) {
  return QelEngine::PincerExtract(path.text, start_line, end_line, target_name.text, radius);
}

std::string GetFileSymbols(const QelEngine& engine, const PathArg& path) {
  return engine.GetFileSymbols(path.text);
}

std::string SearchSymbols(const QelEngine& engine, const NameArg& prefix, int limit) {
  return engine.SearchSymbols(prefix.text, limit);
}

}  // namespace

void BindEngine(py::module_& m) {
  py::class_<QelEngine>(m, "Engine")
      .def(py::init<>())
      .def("initialize", &IQelObject::Initialize, "Initialize engine (must be the first call)")
      .def("release", &IQelObject::Release, "Release engine resources")
      .def("index_files", &IndexFiles,
           "Parse file list and build symbol index. Returns number of processed files.",
           py::arg("file_paths"))
      .def("reindex_files", &ReindexFiles,
           "Remove and re-parse specific files (incremental update)", py::arg("file_paths"))
      .def("remove_files", &RemoveFiles, "Remove symbols/edges for specific files",
           py::arg("file_paths"))
      .def("set_preprocess_config", &QelEngine::SetPreprocessConfig,
           "C preprocessor config (gcc -E)", py::arg("config"))
      .def("query", &Query, "BFS graph traversal by symbol name", py::arg("name"),
           py::arg("bfs_depth") = 2, py::arg("filter") = uint32_t{0}, py::arg("reverse") = false)
      .def("smart_query", &SmartQuery, "Density evaluation + auto-expansion smart query",
           py::arg("name"), py::arg("density_config") = DensityConfig::Default())
      .def("lookup", &Lookup, "Direct lookup by symbol name", py::arg("name"))
      .def("symbol_count", &QelEngine::SymbolCount, "Total number of indexed symbols")
      .def_static("pincer_extract", &PincerExtract,
                  "Extract ±radius lines around target call site from file",
                  py::arg("file_path"), py::arg("start_line"), py::arg("end_line"),
                  py::arg("target_name"), py::arg("radius") = 7)
      .def("get_file_tree", &QelEngine::GetFileTree, "List of indexed files (JSON)")
      .def("get_file_symbols", &GetFileSymbols, "Symbol list for a specific file (JSON)",
           py::arg("path"))
      .def("search_symbols", &SearchSymbols, "Search symbols by name prefix/substring (JSON)",
           py::arg("prefix"), py::arg("limit") = 20)
      .def("__enter__", &Enter)
      .def("__exit__", &Exit);
}

}  // namespace qel::python
