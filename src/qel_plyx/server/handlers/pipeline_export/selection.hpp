// The selection of an export: the query argument cell_id, the JSON text of
// an array of component ids.
#pragma once

#include <pyglue/pyglue.hpp>

#include <string>

namespace selection {
namespace py = pybind11;

// The decoded selection. A text that cannot be decoded is refused with words
// that name the argument and what it must be, beside the decoder's own
// account of where the text goes wrong.
inline py::object decode(const py::handle& cell_id) {
  const std::string needed = "cell_id must be the JSON text of an array of component ids; ";
  try {
    return pyglue::json_loads(cell_id);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError)) throw py::value_error(needed + "it is nested too deeply to be read.");
    if (!e.matches(PYGLUE_CACHED("json", "JSONDecodeError"))) throw;
    throw py::value_error(needed + "it is no JSON text: " + py::str(e.value()).cast<std::string>());
  }
}

}  // namespace selection
