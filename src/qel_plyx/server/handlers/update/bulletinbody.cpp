// Release notice route: one notice, chosen by its id.
#include "noticeroute.hpp"

namespace py = pybind11;

namespace {

// The id is the first value of the query argument, read as JSON text (a
// number stays a number); false when it is missing or unreadable, or when it
// holds a number that has no JSON form (NaN, Infinity, 1e999), which the
// service could not read either.
bool read_notice_id(const py::object& self, py::object& notice_id) {
  try {
    py::list values = self.attr("get_query_arguments")("plyx_release_notice_id");
    if (values.empty()) return false;
    notice_id = pyglue::json_loads(values[0]);
    return releaseroute::has_json_form(notice_id);
  } catch (py::error_already_set&) {  // not JSON, or not UTF-8
    return false;
  }
}

py::object get(py::object self) {
  py::object record = noticeroute::new_record();
  py::object notice_id;
  if (!read_notice_id(self, notice_id)) {
    releaseroute::set_outcome(record, "BAD_REQUEST_FROM_CLIENT");
    noticeroute::reply(self, 400, record);
    return py::none();
  }
  py::dict payload;
  payload["plyx_release_notice_id"] = notice_id;
  return noticeroute::ask_off_loop(noticeroute::notice_pool(), self, record, "notice_endpoint", payload,
                                   noticeroute::NoticeIn::Member);
}

}  // namespace

PYBIND11_MODULE(bulletinbody, m) {
  py::object base = pyglue::import("qel_plyx.server.handlers.update.bulletinbase").attr("Bulletinbase");
  pyglue::import("qel_plyx.server.handlers.update.response");
  py::dict ns;
  ns["get"] = pyglue::authenticated(pyglue::method(&get, "get", py::arg("self")));
  pyglue::make_class(m, "Bulletinbody", py::make_tuple(base), ns,
                     "Answers one release notice from the release service.");
}
