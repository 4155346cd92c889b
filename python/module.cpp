// The module body. Signature lines name a bound class only when it was registered
// earlier, and smart_query's default needs DensityConfig, so the order matters.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <system_error>

#include "core/query_system.h"
#include "core/relation_bit.h"
#include "python/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(qel, m) {
  m.doc() = "QEL — Tessivane: in-memory code graph for instant symbol lookup";
  qel::python::BindEnums(m);
  qel::python::BindResults(m);
  qel::python::BindConfigs(m);
  m.attr("ALL_RELATIONS") = py::int_(uint32_t{qel::kAllRelations});
  m.attr("SEMANTIC_RELATIONS") = py::int_(uint32_t{qel::kSemanticRelations});
  m.def("relation_bit", &qel::RelationBit, "Convert RelationKind to bitmask", py::arg("kind"));
  qel::python::BindEngine(m);
  // A process out of descriptors, threads or pipes raises OSError with its errno, as
  // Python's own calls do; the default translation would make it a RuntimeError.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
      const std::error_category& category = failure.code().category();
      if (category != std::generic_category() && category != std::system_category()) throw;
      PyErr_SetObject(PyExc_OSError,
                      py::make_tuple(failure.code().value(), failure.what()).ptr());
    }
  });
}
