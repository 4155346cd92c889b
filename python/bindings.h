// Registration steps of the module body, one per group of bound types.
#pragma once

#include <pybind11/pybind11.h>

namespace qel::python {

namespace py = pybind11;

// RelationKind, then SymbolKind, members exported to the module.
void BindEnums(py::module_& m);
// SymbolEntry, RelatedSymbol, QueryResult, DensityResult, SmartQueryResult, SnippetResult.
void BindResults(py::module_& m);
// DensityConfig, then PreprocessConfig.
void BindConfigs(py::module_& m);
// Engine; needs every class its signatures name, and DensityConfig for its default.
void BindEngine(py::module_& m);

}  // namespace qel::python
