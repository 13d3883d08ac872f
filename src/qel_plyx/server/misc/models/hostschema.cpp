// The running Jupyter server's information record.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

PYBIND11_MODULE(hostschema, m) {
  // The three builtin types are fetched once from builtins and reused as field types.
  py::module_ builtins = pyglue::import("builtins");
  py::object text = builtins.attr("str");
  py::object flag = builtins.attr("bool");
  py::object integer = builtins.attr("int");

  // Every field is required with no default, so a record must carry all eleven keys; password and
  // secure are booleans, pid and port integers, and the other seven fields are text.
  pyglue::make_model(m, "JupyterHostprobeModel", "Information of the running Jupyter server.",
                     {
                         ModelField::required("base_url", text),
                         ModelField::required("hostname", text),
                         ModelField::required("password", flag),
                         ModelField::required("pid", integer),
                         ModelField::required("port", integer),
                         ModelField::required("root_dir", text),
                         ModelField::required("secure", flag),
                         ModelField::required("sock", text),
                         ModelField::required("token", text),
                         ModelField::required("url", text),
                         ModelField::required("version", text),
                     });
}
