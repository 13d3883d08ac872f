// Server-app information route: the running Jupyter server's information
// record plus the request's own cookies.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

namespace {

// "name=value" for each request cookie, in the collection's order, joined by "; ".
py::str cookie_text(const py::object& handler) {
  py::list pairs;
  for (py::handle cookie : handler.attr("cookies").attr("values")()) {
    pairs.append(py::str("{}={}").format(cookie.attr("key"), cookie.attr("value")));
  }
  return py::str("; ").attr("join")(pairs);
}

py::tuple get_info(const py::object& self) {
  int status = 200;
  py::object result;
  try {
    // Looked up per request: the probe belongs to the package, not to us.
    py::object probe = pyglue::import("qel_plyx.server.misc").attr("JupyterHostprobe")();
    py::object info = probe.attr("dict")();
    if (!py::isinstance<py::dict>(info)) throw py::type_error("The server information is no map.");
    info["cookie"] = cookie_text(self);
    result = info;
  } catch (const std::exception&) {  // error_already_set included
    status = 500;
    py::dict failure;
    failure["message"] = "Failed to get information.";
    result = failure;
  }
  return py::make_tuple(status, result);
}

}  // namespace

PYBIND11_MODULE(hostdesk, m) {
  py::object base =
      pyglue::import("qel_plyx.server.handlers.info.intakebase").attr("BaseInfoHandler");
  py::dict ns;
  ns["_get_info"] = pyglue::method(&get_info, "_get_info", py::arg("self"));
  pyglue::make_class(m, "HostprobeHandler", py::make_tuple(base), ns,
                     "Information of the running Jupyter server, with the request's cookies.");
}
