// How text crosses the module's edge. The graph holds bytes: paths as the file system
// gave them and names as the source files spelled them, neither always UTF-8.
//
// In:  a path as os.fsencode makes it (a str through the file-system encoding, its
//      surrogate escapes back to their bytes), a name as UTF-8 with the same escapes
//      taken back, so that the name of a File symbol (its path) can be asked for again;
//      bytes and bytearray as they are.
// Out: a path as os.fsdecode makes it; other text as UTF-8 with U+FFFD for each
//      maximal invalid subpart, as bytes.decode("utf-8", "replace") gives.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel::python {

namespace py = pybind11;

// Arguments. Each shows as the type it stands for in signature lines.
struct NameArg {
  std::string text;
};
struct PathArg {
  std::string text;
};
struct PathListArg {
  std::vector<std::string> paths;
};

// Results.
py::str PathText(std::string_view path);
py::str NameText(std::string_view text);
// The name of a File symbol is its path.
py::str SymbolName(std::string_view name, std::string_view kind);
// A new list of new str, each made by convert.
py::list TextList(const std::vector<std::string>& texts, py::str (*convert)(std::string_view));
// A representation: every byte that is not UTF-8 shown as \xNN, so that it always prints.
py::str ReprText(std::string_view text);

// The bytes of a path argument; false (no Python error set) when it is refused.
bool LoadPath(py::handle source, std::string& out);
bool LoadPathList(py::handle source, std::vector<std::string>& out);
bool LoadName(py::handle source, std::string& out);

}  // namespace qel::python

namespace pybind11::detail {

template <>
struct type_caster<qel::python::NameArg> {
  PYBIND11_TYPE_CASTER(qel::python::NameArg, const_name("str"));
  bool load(handle source, bool) { return qel::python::LoadName(source, value.text); }
};

template <>
struct type_caster<qel::python::PathArg> {
  PYBIND11_TYPE_CASTER(qel::python::PathArg, const_name("str"));
  bool load(handle source, bool) { return qel::python::LoadPath(source, value.text); }
};

template <>
struct type_caster<qel::python::PathListArg> {
  PYBIND11_TYPE_CASTER(qel::python::PathListArg, const_name("list[str]"));
  bool load(handle source, bool) { return qel::python::LoadPathList(source, value.paths); }
};

}  // namespace pybind11::detail
