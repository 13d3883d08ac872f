// Posts the kernel pipeline's callback records to the server's DAG route of
// this kernel. Fire-and-forget: the reply is never read, and an unreachable
// server or an unusable address is passed over in silence.
#include <pyglue/pyglue.hpp>
#include <qelnative/connector.hpp>

#include "connector_state.hpp"

namespace py = pybind11;
namespace qc = qel::connector;

namespace {
// Connect and read time-out of one POST, in seconds.
constexpr int kTimeoutSeconds = 3;
constexpr const char* kRecordFields[] = {"procedure", "status", "msg", "successful", "failed"};
}  // namespace

PYBIND11_MODULE(graphpush, m) {
  py::object connector = pyglue::import("qel_plyx.magic.server_connectors.hostprobe")
                             .attr("HostprobeConnector");
  py::object get_ipykernel_id = pyglue::import("qel_plyx.common").attr("get_ipykernel_id");

  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [connector, get_ipykernel_id](py::object self, py::object base_url, py::object header,
                                    py::object cookie) {
        pyglue::require_str(base_url, "base_url");
        pyglue::require_str(header, "header");
        pyglue::require_str(cookie, "cookie");
        connector.attr("__init__")(self);
        const std::string kernel_id = connector_state::native_text(py::str(get_ipykernel_id(
            py::arg("ipython_shell") = PYGLUE_CACHED("IPython", "get_ipython")())));
        connector_state::install(
            self, qc::make_sender(connector_state::native_text(base_url),
                                  connector_state::native_text(header),
                                  connector_state::native_text(cookie), kernel_id));
      },
      py::arg("self"), py::arg("base_url") = std::string(qc::kDefaultBaseUrl),
      py::arg("header") = std::string(qc::kDefaultHeader), py::arg("cookie") = "");

  ns["__call__"] = pyglue::method(
      [](py::object self, py::object callback_data) {
        py::dict body;  // member order fixed here, whatever the record's own order
        for (const char* field : kRecordFields) body[field] = callback_data.attr(field);
        try {
          // Only the reply's head is awaited; its body is never read, so one
          // that never ends or cannot be decoded neither holds up nor fails
          // the call.
          PYGLUE_CACHED("requests", "post")(
              self.attr("_endpoint"), py::arg("data") = pyglue::json_dumps(body),
              py::arg("headers") = self.attr("_headers"),
              py::arg("cookies") = self.attr("_cookies"), py::arg("timeout") = kTimeoutSeconds,
              py::arg("stream") = true)
              .attr("close")();
        } catch (py::error_already_set& e) {
          // Unusable URL or header, no connection, connection dropped: not
          // the caller's concern. A server that stays silent is (read
          // time-out), and so is a record without JSON form (TypeError).
          if (e.matches(PyExc_ValueError) ||
              e.matches(PYGLUE_CACHED("requests.exceptions", "ConnectionError")) ||
              e.matches(PYGLUE_CACHED("requests.exceptions", "MissingSchema")))
            return;
          throw;
        }
      },
      "__call__", py::arg("self"), py::arg("callback_data"));

  pyglue::make_class(m, "QelPlyxGraphpushUpdater", py::make_tuple(connector), ns,
                     "Sends the kernel pipeline's callback records to the server's DAG route.");
}
