#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(qel, m) {
  m.doc() = "QEL — Tessivane: in-memory code graph for instant symbol lookup";
}
