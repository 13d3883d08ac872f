// Latest release notice route.
#include "noticeroute.hpp"

namespace py = pybind11;

namespace {

// Posts an empty payload to notice_latest_endpoint on the four-thread notice pool, and
// NoticeIn::Whole takes the service's whole "result" as the record's data, not its
// plyx_release_notice member.
py::object get(py::object self) {
  return noticeroute::ask_off_loop(noticeroute::notice_pool(), self, noticeroute::new_record(),
                                   "notice_latest_endpoint", py::dict(), noticeroute::NoticeIn::Whole);
}

}  // namespace

PYBIND11_MODULE(bulletinnewest, m) {
  // Subclassing Bulletinbase gives get the _finish_with_result that reply calls.
  py::object base = pyglue::import("qel_plyx.server.handlers.update.bulletinbase").attr("Bulletinbase");
  pyglue::import("qel_plyx.server.handlers.update.response");
  py::dict ns;
  ns["get"] = pyglue::authenticated(pyglue::method(&get, "get", py::arg("self")));
  pyglue::make_class(m, "Bulletinnewest", py::make_tuple(base), ns,
                     "Answers the latest release notice from the release service.");
}
