// What the release routes share: their JSON reply, outcome codes, the one
// way of posting to the release service, and the hand-off of that blocking
// work to a worker thread so the server's event loop keeps serving.
#pragma once

#include <pyglue/pyglue.hpp>

#include <string>

namespace releaseroute {
namespace py = pybind11;

// Sets "Content-Type", then "Content-Length" of the record's JSON text in the
// standard encoding (pure ASCII, so characters and bytes agree), then the
// status, and finishes with that same text.
inline void finish_with_result(const py::handle& self, const py::handle& status_code,
                               const py::handle& result) {
  self.attr("set_header")("Content-Type", "application/json");
  const std::string text = pyglue::json_dumps(result);
  self.attr("set_header")("Content-Length", std::to_string(text.size()));
  self.attr("set_status")(py::int_(PYGLUE_CACHED("operator", "index")(status_code).cast<long long>()));
  self.attr("finish")(py::str(text));
}

// Sets the record's "result" to the member's name and "msg" to its message.
inline void set_outcome(const py::handle& record, const char* member) {
  py::object code = PYGLUE_CACHED("qel_plyx.server.handlers.update.response", "Result").attr(member);
  record.attr("result") = code.attr("name");
  record.attr("msg") = code.attr("value");
}

// A fresh release-service configuration; its endpoints come from the server's
// settings. Building it fails when they are missing.
inline py::object service_configuration() {
  return PYGLUE_CACHED("qel_plyx.server.handlers.update.configuration", "QelPlyxUpdateConfiguration")();
}

// One POST to the release service: the payload's JSON text as the body, no
// headers of our own, 3 seconds to connect and for each wait for data, and
// the service's certificate always verified.
inline py::object post_to_service(const py::handle& url, const py::handle& payload) {
  return PYGLUE_CACHED("requests", "post")(url, py::arg("data") = py::str(pyglue::json_dumps(payload)),
                                           py::arg("verify") = true, py::arg("timeout") = 3);
}

// The service could not be reached (refused, unresolvable, TLS or
// certificate failure, connect time-out).
inline bool is_connection_error(py::error_already_set& err) {
  return err.matches(PYGLUE_CACHED("requests.exceptions", "ConnectionError"));
}

// The service's own status, tested in the routes' order. Returns the member
// to report (nullptr for 200) and sets `reply_status` to the front-end's
// status; `INVALID_USER` also carries the service's reply, which the caller
// decodes.
inline const char* service_status_outcome(int service_status, int& reply_status) {
  switch (service_status) {
    case 500: return "BAD_REQUEST_TO_SERVER";
    case 401: return "INVALID_USER";
    case 504: return "TIME_OUT";
    case 200: return nullptr;
    default:
      reply_status = 500;
      return "UNHANDLED";
  }
}

// A pool of worker threads, kept for the life of the process.
inline py::object worker_pool(int workers, const char* name) {
  return PYGLUE_CACHED("concurrent.futures", "ThreadPoolExecutor")(
      py::arg("max_workers") = workers, py::arg("thread_name_prefix") = name);
}

// Runs `work()` on `pool` and, back on the event loop, `then(outcome)` with
// what it returned. Returns the future that the request awaits: it ends when
// `then` has run, or carries the error of either, which the framework
// answers with its own 500.
inline py::object off_loop(const py::object& pool, py::object work, py::object then) {
  py::object loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
  py::object done = loop.attr("create_future")();
  py::object running = loop.attr("run_in_executor")(pool, std::move(work));
  running.attr("add_done_callback")(pyglue::function(
      [done, then = std::move(then)](py::object finished) {
        if (done.attr("done")().cast<bool>()) return;
        if (finished.attr("cancelled")().cast<bool>()) {
          done.attr("cancel")();
          return;
        }
        try {
          then(finished.attr("result")());
          done.attr("set_result")(py::none());
        } catch (py::error_already_set& err) {
          done.attr("set_exception")(err.value());
        }
      },
      "reply_when_done"));
  return done;
}

}  // namespace releaseroute
