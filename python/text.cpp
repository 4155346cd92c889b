#include "python/text.h"

#include <string>

#include "core/query_system.h"

namespace qel::python {

namespace {

bool AssignBytes(PyObject* bytes, std::string& out) {
  out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  return true;
}

// bytes and bytearray as they are.
bool LoadRaw(PyObject* source, std::string& out) {
  if (PyBytes_Check(source)) return AssignBytes(source, out);
  if (!PyByteArray_Check(source)) return false;
  out.assign(PyByteArray_AS_STRING(source), static_cast<size_t>(PyByteArray_GET_SIZE(source)));
  return true;
}

// A str's bytes by encode; false, with the error cleared, when it refuses.
bool LoadEncoded(PyObject* source, std::string& out, PyObject* (*encode)(PyObject*)) {
  PyObject* encoded = encode(source);
  if (encoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  const auto owner = py::reinterpret_steal<py::object>(encoded);
  return AssignBytes(encoded, out);
}

// Every str without lone surrogates has a UTF-8 form, which CPython keeps with the str:
// the common case costs one copy.
bool LoadUtf8(PyObject* source, std::string& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(source, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

PyObject* EncodeSurrogateEscaped(PyObject* text) {
  return PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape");
}

// With UTF-8 and surrogate escapes, as on every UTF-8 and C locale, a str's UTF-8 form,
// when it has one, is also its file-system form.
bool FileSystemIsUtf8() {
  static const bool utf8 = [] {
    const py::module_ sys = py::module_::import("sys");
    return py::str(sys.attr("getfilesystemencoding")()).cast<std::string>() == "utf-8" &&
           py::str(sys.attr("getfilesystemencodeerrors")()).cast<std::string>() ==
               "surrogateescape";
  }();
  return utf8;
}

py::str Steal(PyObject* text) {
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

bool LoadName(py::handle source, std::string& out) {
  PyObject* object = source.ptr();
  if (!PyUnicode_Check(object)) return LoadRaw(object, out);
  return LoadUtf8(object, out) || LoadEncoded(object, out, EncodeSurrogateEscaped);
}

bool LoadPath(py::handle source, std::string& out) {
  PyObject* object = source.ptr();
  if (!PyUnicode_Check(object)) return LoadRaw(object, out);
  if (FileSystemIsUtf8() && LoadUtf8(object, out)) return true;
  return LoadEncoded(object, out, PyUnicode_EncodeFSDefault);
}

// As a list of str arguments is taken: any sequence but str and bytes.
bool LoadPathList(py::handle source, std::vector<std::string>& out) {
  if (!py::isinstance<py::sequence>(source) || py::isinstance<py::bytes>(source) ||
      py::isinstance<py::str>(source)) {
    return false;
  }
  const auto items = py::reinterpret_borrow<py::sequence>(source);
  out.clear();
  out.reserve(items.size());
  for (const auto& item : items) {
    if (!LoadPath(item, out.emplace_back())) return false;
  }
  return true;
}

py::str PathText(std::string_view path) {
  return Steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::str NameText(std::string_view text) {
  return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

py::str SymbolName(std::string_view name, std::string_view kind) {
  return kind == QuerySystem::KindToString(SymbolKind::File) ? PathText(name) : NameText(name);
}

py::list TextList(const std::vector<std::string>& texts, py::str (*convert)(std::string_view)) {
  py::list list(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), convert(texts[i]).release().ptr());
  }
  return list;
}

py::str ReprText(std::string_view text) {
  return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                    "backslashreplace"));
}

}  // namespace qel::python
