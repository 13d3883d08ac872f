// The description of the Tarvel resource (a dataset or a model) that a
// pipeline parameter names.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

PYBIND11_MODULE(tarvelschema, m) {
  py::object literal;
  // Literal is taken from typing. If that raises an ImportError or AttributeError, it comes from
  // typing_extensions instead, and any other error is raised again.
  try {
    literal = pyglue::typing("Literal");
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ImportError) && !err.matches(PyExc_AttributeError)) throw;
    literal = pyglue::import("typing_extensions").attr("Literal");
  }
  py::module_ builtins = pyglue::import("builtins");
  // resource_type must equal one of the two texts in the Literal. The id (a number) and the name
  // (text) may be omitted and are then None.
  pyglue::make_model(
      m, "QelTarvelParameterMetadataModel", "Metadata of QelTarvelResourceParameter.",
      {
          ModelField::required("resource_type", literal[py::make_tuple("tarvel_dataset", "tarvelschema")]),
          ModelField::value("resource_id", pyglue::subscript("Optional", builtins.attr("int")), py::none()),
          ModelField::value("resource_name", pyglue::subscript("Optional", builtins.attr("str")), py::none()),
      });
}
