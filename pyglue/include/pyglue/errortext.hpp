// The text of an error that ends an import or an export, as its reply says
// it. A missing key's own text is the key alone, which tells a reader
// nothing: where the raiser knew more it left a `description`, else the
// text says that the key is missing and who read it.
#pragma once

#include <pyglue/pyglue.hpp>

namespace pyglue {

inline py::str error_text(const py::handle& error, const char* reader) {
  if (PyObject_IsInstance(error.ptr(), PyExc_KeyError) != 1) return py::str(error);
  if (py::hasattr(error, "description")) return py::str(error.attr("description"));
  return py::str("The pipeline lacks the key {} where {} reads it.").format(error, reader);
}

}  // namespace pyglue
