// The steps that both release notice routes share: a record, one question to
// the release service on a worker thread, and the reply back on the loop.
#pragma once

#include "releaseroute.hpp"

#include <optional>

namespace noticeroute {
namespace py = pybind11;

// Where the notice is in the service's "result": the member
// "plyx_release_notice" of an object, or the whole value.
enum class NoticeIn { Member, Whole };

inline py::object new_record() {
  py::object record_class = PYGLUE_CACHED("qel_plyx.server.handlers.update.response", "NoticeResponse");
  py::object success = PYGLUE_CACHED("qel_plyx.server.handlers.update.response", "Result").attr("SUCCESS");
  return record_class(py::arg("result") = success.attr("name"), py::arg("msg") = py::none(),
                      py::arg("data") = py::dict());
}

inline void reply(const py::handle& self, int status, const py::handle& record) {
  self.attr("_finish_with_result")(py::arg("status_code") = PYGLUE_CACHED("http", "HTTPStatus")(status),
                                   py::arg("result") = record.attr("dict")());
}

// The largest notice reply taken, far beyond any real notice: the reply is
// held whole in memory, by up to four requests at once.
constexpr long long kMaxReplyBytes = 16 << 20;

// The notice in the service's 200 reply. Throws when the reply is not what
// the service promises: no JSON, no object, no "result", or (Member) a
// "result" that is no object.
inline py::object notice_of(const py::object& answer, NoticeIn where) {
  py::object reply = answer.attr("json")();
  if (!PyDict_Check(reply.ptr())) throw py::type_error("the release service's reply is no object");
  py::object result = reply[py::str("result")];
  if (where == NoticeIn::Whole) return result;
  if (!PyDict_Check(result.ptr())) throw py::type_error("the release service's result is no object");
  return result.attr("get")("plyx_release_notice", py::dict());
}

// Runs on a worker thread: posts `payload` to the configured endpoint and
// sets the record's outcome. Returns the reply status. The whole request,
// reply body included, has the 3 seconds of the time-out; a longer body is
// an unexpected failure. A reply that is not what the service promises (a
// 200 or 401 body that is no JSON, a 200 body without the notice's place)
// is one more unexpected failure: the front-end gets the record it gets for
// every other, not the framework's bare error.
inline int ask_service(const py::object& record, const char* endpoint, const py::object& payload,
                       NoticeIn where) {
  py::object answer;
  std::optional<releaseroute::ServiceCall> call;
  try {
    py::object url = releaseroute::service_configuration().attr(endpoint);
    call.emplace(releaseroute::kServiceTimeout);
    answer = call->post(url, payload);
    releaseroute::keep_body(answer, kMaxReplyBytes);  // the whole body, within the deadline
    call->check_deadline();
    call->finish();
  } catch (const std::exception& err) {  // Python errors included
    int status = 200;
    const char* outcome = releaseroute::request_failure(call, err, status);
    releaseroute::set_outcome(record, outcome);
    return status;
  }

  int status = 200;
  try {
    if (const char* outcome =
            releaseroute::service_status_outcome(answer.attr("status_code").cast<int>(), status)) {
      releaseroute::set_outcome(record, outcome);
      if (std::string(outcome) == "INVALID_USER") record.attr("data") = answer.attr("json")();
      return status;
    }
    record.attr("data") = notice_of(answer, where);
  } catch (const std::exception&) {  // Python errors included
    releaseroute::set_outcome(record, "UNHANDLED");
    return 500;
  }
  return status;
}

// The route's request from the question on: hands the blocking part to the
// worker pool and returns what the request awaits.
inline py::object ask_off_loop(const py::object& pool, const py::object& self, const py::object& record,
                               const char* endpoint, py::object payload, NoticeIn where) {
  py::object work = pyglue::function(
      [record, endpoint, payload, where]() { return ask_service(record, endpoint, payload, where); },
      "ask_release_service");
  py::object then = pyglue::function(
      [self, record](int status) { reply(self, status, record); }, "reply_with_notice");
  return releaseroute::off_loop(pool, std::move(work), std::move(then));
}

inline py::object notice_pool() {
  return pyglue::once([] { return releaseroute::worker_pool(4, "qel-plyx-notice"); });
}

}  // namespace noticeroute
