// Result records are read-only views of what the engine handed over; configuration
// records are plain read-write settings without their weight table.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "core/density.h"
#include "core/query_system.h"
#include "core/snippet.h"
#include "engine/preprocessor.h"
#include "python/bindings.h"
#include "python/text.h"

namespace qel::python {

namespace {

py::str SymbolEntryRepr(const SymbolEntry& entry) {
  return ReprText("<SymbolEntry " + entry.kind + " " + entry.name + " @ " + entry.file_path +
                  ":" + std::to_string(entry.start_line) + ">");
}

py::str RelatedSymbolRepr(const RelatedSymbol& related) {
  return ReprText("<RelatedSymbol " + related.kind + " " + related.name +
                  " depth=" + std::to_string(related.depth) + ">");
}

// A read-only attribute whose str is made by convert from a string member.
template <typename Record>
auto TextOf(std::string Record::*member, py::str (*convert)(std::string_view)) {
  return [member, convert](const Record& record) { return convert(record.*member); };
}

template <typename Record>
py::str NameOf(const Record& record) {
  return SymbolName(record.name, record.kind);
}

}  // namespace

void BindResults(py::module_& m) {
  py::class_<SymbolEntry>(m, "SymbolEntry")
      .def_readonly("kind", &SymbolEntry::kind)
      .def_property_readonly("name", &NameOf<SymbolEntry>)
      .def_property_readonly("parent_class", TextOf(&SymbolEntry::parent_class, NameText))
      .def_property_readonly("file_path", TextOf(&SymbolEntry::file_path, PathText))
      .def_readonly("start_line", &SymbolEntry::start_line)
      .def_readonly("end_line", &SymbolEntry::end_line)
      .def_property_readonly("signature", TextOf(&SymbolEntry::signature, NameText))
      .def("__repr__", &SymbolEntryRepr);

  py::class_<RelatedSymbol>(m, "RelatedSymbol")
      .def_property_readonly("name", &NameOf<RelatedSymbol>)
      .def_readonly("kind", &RelatedSymbol::kind)
      .def_property_readonly("file_path", TextOf(&RelatedSymbol::file_path, PathText))
      .def_readonly("start_line", &RelatedSymbol::start_line)
      .def_readonly("end_line", &RelatedSymbol::end_line)
      .def_property_readonly("signature", TextOf(&RelatedSymbol::signature, NameText))
      .def_readonly("relation", &RelatedSymbol::relation)
      .def_readonly("depth", &RelatedSymbol::depth)
      .def("__repr__", &RelatedSymbolRepr);

  py::class_<QueryResult>(m, "QueryResult")
      .def_readonly("symbols", &QueryResult::symbols)
      .def_property_readonly("related",
                             [](const QueryResult& result) { return TextList(result.related, NameText); })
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
      .def_property_readonly("file_path", TextOf(&SnippetResult::file_path, PathText))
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

  py::class_<PreprocessConfig> preprocess(m, "PreprocessConfig");
  // Include paths are paths: they cross as the paths of Engine methods do.
  const auto set_include_paths = [](PreprocessConfig& config, PathListArg paths) {
    config.include_paths = std::move(paths.paths);
  };
  preprocess.def(py::init<>())
      .def_readwrite("enabled", &PreprocessConfig::enabled)
      .def_property(
          "include_paths",
          [](const PreprocessConfig& config) { return TextList(config.include_paths, PathText); },
          py::cpp_function(set_include_paths, py::is_method(preprocess)))
      .def_readwrite("defines", &PreprocessConfig::defines)
      .def_readwrite("extra_flags", &PreprocessConfig::extra_flags)
      .def_readwrite("batch_size", &PreprocessConfig::batch_size);
}

}  // namespace qel::python
