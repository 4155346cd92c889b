// Result records are read-only views of what the engine handed over; configuration
// records are plain read-write settings without their weight table.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/density.h"
#include "core/query_system.h"
#include "core/snippet.h"
#include "engine/preprocessor.h"
#include "python/bindings.h"

namespace qel::python {

namespace {

std::string SymbolEntryRepr(const SymbolEntry& entry) {
  return "<SymbolEntry " + entry.kind + " " + entry.name + " @ " + entry.file_path + ":" +
         std::to_string(entry.start_line) + ">";
}

std::string RelatedSymbolRepr(const RelatedSymbol& related) {
  return "<RelatedSymbol " + related.kind + " " + related.name +
         " depth=" + std::to_string(related.depth) + ">";
}

}  // namespace

void BindResults(py::module_& m) {
  py::class_<SymbolEntry>(m, "SymbolEntry")
      .def_readonly("kind", &SymbolEntry::kind)
      .def_readonly("name", &SymbolEntry::name)
      .def_readonly("parent_class", &SymbolEntry::parent_class)
      .def_readonly("file_path", &SymbolEntry::file_path)
      .def_readonly("start_line", &SymbolEntry::start_line)
      .def_readonly("end_line", &SymbolEntry::end_line)
      .def_readonly("signature", &SymbolEntry::signature)
      .def("__repr__", &SymbolEntryRepr);

  py::class_<RelatedSymbol>(m, "RelatedSymbol")
      .def_readonly("name", &RelatedSymbol::name)
      .def_readonly("kind", &RelatedSymbol::kind)
      .def_readonly("file_path", &RelatedSymbol::file_path)
      .def_readonly("start_line", &RelatedSymbol::start_line)
      .def_readonly("end_line", &RelatedSymbol::end_line)
      .def_readonly("signature", &RelatedSymbol::signature)
      .def_readonly("relation", &RelatedSymbol::relation)
      .def_readonly("depth", &RelatedSymbol::depth)
      .def("__repr__", &RelatedSymbolRepr);

  py::class_<QueryResult>(m, "QueryResult")
      .def_readonly("symbols", &QueryResult::symbols)
      .def_readonly("related", &QueryResult::related)
      .def_readonly("related_symbols", &QueryResult::related_symbols);

  py::class_<DensityResult>(m, "DensityResult")
      .def_readonly("weighted_score", &DensityResult::weighted_score)
      .def_readonly("edge_type_count", &DensityResult::edge_type_count)
      .def_readonly("sufficient", &DensityResult::sufficient)
      .def_readonly("expansions_used", &DensityResult::expansions_used);

  py::class_<SmartQueryResult>(m, "SmartQueryResult")
      .def_readonly("data", &SmartQueryResult::data)
      .def_readonly("density", &SmartQueryResult::density);

  py::class_<SnippetResult>(m, "SnippetResult")
      .def_readonly("file_path", &SnippetResult::file_path)
      .def_readonly("start_line", &SnippetResult::start_line)
      .def_readonly("end_line", &SnippetResult::end_line)
      .def_readonly("code", &SnippetResult::code)
      .def_readonly("pincer_applied", &SnippetResult::pincer_applied);
}

void BindConfigs(py::module_& m) {
  py::class_<DensityConfig>(m, "DensityConfig")
      .def(py::init<>())
      .def_readwrite("score_threshold", &DensityConfig::score_threshold)
      .def_readwrite("min_edge_types", &DensityConfig::min_edge_types)
      .def_readwrite("max_expansions", &DensityConfig::max_expansions)
      .def_readwrite("goldilocks_min", &DensityConfig::goldilocks_min)
      .def_readwrite("goldilocks_max", &DensityConfig::goldilocks_max)
      .def_static("default_config", &DensityConfig::Default);

  py::class_<PreprocessConfig>(m, "PreprocessConfig")
      .def(py::init<>())
      .def_readwrite("enabled", &PreprocessConfig::enabled)
      .def_readwrite("include_paths", &PreprocessConfig::include_paths)
      .def_readwrite("defines", &PreprocessConfig::defines)
      .def_readwrite("extra_flags", &PreprocessConfig::extra_flags)
      .def_readwrite("batch_size", &PreprocessConfig::batch_size);
}

}  // namespace qel::python
