// Base of the release notice routes: their JSON reply.
#include "releaseroute.hpp"

namespace py = pybind11;

// Defines Bulletinbase, an APIHandler subclass whose one added method, _finish_with_result, is how
// the notice routes answer.
PYBIND11_MODULE(bulletinbase, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");
  py::dict ns;
  ns["_finish_with_result"] = pyglue::method(
      [](py::object self, py::object status_code, py::object result) {
        // The status goes through operator.index, so HTTPStatus(400) and a plain 400 set the same
        // reply status.
        releaseroute::finish_with_result(self, status_code, result);
      },
      "_finish_with_result", py::arg("self"), py::arg("status_code"), py::arg("result"));
  pyglue::make_class(m, "Bulletinbase", py::make_tuple(api_handler), ns,
                     "Answers a release notice request with its record as JSON.");
}
