// The text of an error that ends an import or an export, as its reply says
// it. A missing key's own text is the key alone, which tells a reader
// nothing: where the raiser knew more it left a `description`, else the
// text says that the key is missing and who read it.
#pragma once

#include <pyglue/pyglue.hpp>

namespace pyglue {

// A KeyError subclass `MissingKeyError` of module `m`, whose errors keep the
// key as their text and carry words of their own in an attribute.
inline py::object make_missing_key_error(const py::module_& m, const char* doc) {
  py::module_ builtins = import("builtins");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = doc;
  py::object cls = builtins.attr("type")("MissingKeyError", py::make_tuple(builtins.attr("KeyError")), ns);
  m.attr("MissingKeyError") = cls;
  return cls;
}

// Raises `cls` (made by make_missing_key_error) for `key`, with
// `attribute` set to `words`.
[[noreturn]] inline void raise_missing_key(const py::object& cls, const py::object& key, const char* attribute,
                                           const py::object& words) {
  py::object error = cls(key);
  error.attr(attribute) = words;
  raise(error);
}

inline py::str error_text(const py::handle& error, const char* reader) {
  if (PyObject_IsInstance(error.ptr(), PyExc_KeyError) != 1) return py::str(error);
  if (py::hasattr(error, "description")) return py::str(error.attr("description"));
  return py::str("The pipeline lacks the key {} where {} reads it.").format(error, reader);
}

}  // namespace pyglue
