// The callback record that a kernel posts to the DAG route.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

PYBIND11_MODULE(hookschema, m) {
  py::object text = pyglue::import("builtins").attr("str");
  // Dict[str, Any] leaves successful and failed as open maps whose keys are text and whose values
  // are not typed.
  py::object json_map = pyglue::subscript("Dict", text, pyglue::typing("Any"));

  // All five fields are required and none has a default.
  pyglue::make_model(m, "QelPlyxHookschema",
                     "Callback Data Model for kernels to send data to server",
                     {
                         ModelField::required("procedure", text),
                         ModelField::required("status", text),
                         ModelField::required("msg", text),
                         ModelField::required("successful", json_map),
                         ModelField::required("failed", json_map),
                     });
}
