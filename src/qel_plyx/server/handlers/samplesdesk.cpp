// Example route: answers a fixed JSON text that names its own path.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(samplesdesk, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  py::dict ns;
  ns["get"] = pyglue::authenticated(pyglue::method(
      [](py::object self) {
        py::dict example;
        example["data"] = "This is '/qel-canvas/get_example' endpoint!";
        self.attr("finish")(pyglue::json_dumps(example));
      },
      "get"));
  pyglue::make_class(m, "Samplesdesk", py::make_tuple(api_handler), ns);
}
