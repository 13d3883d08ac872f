// Base of the pipeline import routes: one JSON reply method.
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(intakebase, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  py::dict ns;
  ns["_finish_with_result"] = pyglue::method(
      [](py::object self, py::object status_code, py::object result) {
        if (!PyDict_Check(result.ptr())) {
          throw py::type_error(std::string("result must be a dict, not ") + Py_TYPE(result.ptr())->tp_name);
        }
        // The default JSON form escapes every non-ASCII character, so the
        // text's length is also its length in bytes.
        py::str text = PYGLUE_CACHED("json", "dumps")(result);
        self.attr("set_header")("Content-Type", "application/json");
        self.attr("set_header")("Content-Length", py::str(py::int_(py::len(text))));
        self.attr("set_status")(py::int_(status_code));
        self.attr("finish")(text);
      },
      "_finish_with_result", py::arg("self"), py::arg("status_code"), py::arg("result"));

  pyglue::make_class(m, "BasePipelineInfeed", py::make_tuple(api_handler), ns,
                     "Base of the pipeline import handlers.");
}
