// What the release routes share: their JSON reply, outcome codes, the one
// way of posting to the release service, and the hand-off of that blocking
// work to a worker thread so the server's event loop keeps serving.
#pragma once

#include <pyglue/pyglue.hpp>

#ifdef _WIN32
#include <winsock2.h>
#pragma comment(lib, "Ws2_32.lib")
#else
#include <sys/socket.h>
#endif

#include <memory>
#include <optional>
#include <stdexcept>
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

// The release service's time-out: to connect, for each wait for reply data,
// and for the whole of a notice request.
constexpr double kServiceTimeout = 3.0;

// One request to the release service under a whole deadline. The per-wait
// time-outs of the HTTP client let a service that trickles a byte now and
// then hold a request (and its pool thread) for as long as it likes, so at
// the deadline a timer shuts the request's connection down: every wait on it
// ends at once, and the pool thread is free again. The connection is watched
// through a duplicate of its socket taken as soon as it is connected; the
// duplicate stays ours until the call ends, so the shutdown can never reach a
// socket that has been closed and reused meanwhile. Redirects are never
// followed: a 3xx is one more status the routes do not expect.
// Every member runs with the interpreter lock held.
class ServiceCall {
 public:
  explicit ServiceCall(double seconds) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    timer_ = PYGLUE_CACHED("threading", "Timer")(
        seconds, pyglue::function([state]() { state->cut(); }, "cut_at_deadline"));
    timer_.attr("daemon") = true;
    timer_.attr("start")();
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;
  ~ServiceCall() {
    try {
      finish();
    } catch (py::error_already_set&) {
    }
  }

  // POSTs the payload's JSON text (always valid JSON: a value without a JSON
  // form is refused before anything is sent), with no headers of our own,
  // the certificate verified and nothing of the reply read but its head.
  py::object post(const py::handle& url, const py::handle& payload) {
    const std::string body =
        PYGLUE_CACHED("json", "dumps")(payload, py::arg("allow_nan") = false).cast<std::string>();
    session_ = PYGLUE_CACHED("requests", "Session")();
    py::object adapter = watching_adapter()();
    std::shared_ptr<State> state = state_;
    adapter.attr("_qel_plyx_watch") = pyglue::function(
        [state](py::object sock) { state->watch(sock); }, "watch_connection");
    adapter.attr("_qel_plyx_connected") = pyglue::function(
        [state]() { state->connected = true; }, "connection_stands");
    session_.attr("mount")("https://", adapter);
    session_.attr("mount")("http://", adapter);
    return session_.attr("post")(url, py::arg("data") = py::str(body), py::arg("verify") = true,
                                 py::arg("timeout") = kServiceTimeout,
                                 py::arg("allow_redirects") = false, py::arg("stream") = true);
  }

  // The deadline passed and the connection was shut down.
  bool cut() const { return state_->is_cut; }
  // A connection shut at the deadline may look like the end of a reply, so
  // what was read is only taken when the deadline has not passed.
  void check_deadline() const {
    if (cut()) throw std::runtime_error("the release service's deadline passed");
  }
  // The connection stood (TLS included) before that.
  bool connected() const { return state_->connected; }

  // Ends the call: the timer, the connection and the duplicate.
  void finish() {
    if (state_->done) return;
    state_->done = true;
    timer_.attr("cancel")();
    if (session_) session_.attr("close")();
    state_->close_watched();
  }

 private:
  struct State {
    bool is_cut = false;
    bool connected = false;
    bool done = false;
    py::list watched;

    void watch(const py::object& sock) {
      if (done) return;
      py::object copy = sock.attr("dup")();
      watched.append(copy);
      if (is_cut) shut(copy);
    }
    void cut() {
      if (done) return;
      is_cut = true;
      for (py::handle sock : py::list(watched)) shut(sock);
    }
    void close_watched() {
      for (py::handle sock : py::list(watched)) sock.attr("close")();
      watched = py::list();
    }
    // With the interpreter lock kept throughout, so that the duplicate cannot
    // be closed (and its number reused) while it is being shut down. A
    // failure means the service had closed the connection already.
    static void shut(const py::handle& sock) {
      const long long fd = sock.attr("fileno")().cast<long long>();
      if (fd < 0) return;
#ifdef _WIN32
      ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
#endif
    }
  };

  // The client's plain and TLS connection classes, each mapped to a subclass
  // that reports its socket once connected and the moment the connection
  // (TLS included) stands.
  static const py::dict& watched_connections() {
    return pyglue::once([] {
      py::dict classes;
      for (const char* name : {"HTTPConnection", "HTTPSConnection"}) {
        py::object base = pyglue::import("urllib3.connection").attr(name);
        py::dict ns;
        ns["_new_conn"] = pyglue::method(
            [base](py::object self) {
              py::object sock = base.attr("_new_conn")(self);
              self.attr("_qel_plyx_watch")(sock);
              return sock;
            },
            "_new_conn");
        ns["connect"] = pyglue::method(
            [base](py::object self) {
              base.attr("connect")(self);
              self.attr("_qel_plyx_connected")();
            },
            "connect");
        ns["__module__"] = "qel_plyx.server.handlers.update";
        classes[base] = PYGLUE_CACHED("builtins", "type")(std::string("Watched") + name, py::make_tuple(base), ns);
      }
      return classes;
    });
  }

  // The HTTP client's adapter, with the pool of each request making watched
  // connections that report to this call.
  static const py::object& watching_adapter() {
    return pyglue::once([] {
      py::object base = pyglue::import("requests.adapters").attr("HTTPAdapter");
      py::dict ns;
      ns["get_connection_with_tls_context"] = pyglue::method(
          [base](py::object self, py::object request, py::object verify, py::object proxies, py::object cert) {
            py::object pool = base.attr("get_connection_with_tls_context")(
                self, request, verify, py::arg("proxies") = proxies, py::arg("cert") = cert);
            py::object plain = pool.attr("ConnectionCls");
            if (!watched_connections().contains(plain)) return pool;
            py::object watched = watched_connections()[plain];
            py::object watch = self.attr("_qel_plyx_watch");
            py::object connected = self.attr("_qel_plyx_connected");
            pool.attr("ConnectionCls") = pyglue::function(
                [watched, watch, connected](py::args args, py::kwargs kwargs) {
                  py::object connection = watched(*args, **kwargs);
                  connection.attr("_qel_plyx_watch") = watch;
                  connection.attr("_qel_plyx_connected") = connected;
                  return connection;
                },
                "watched_connection");
            return pool;
          },
          "get_connection_with_tls_context", py::arg("self"), py::arg("request"), py::arg("verify"),
          py::arg("proxies") = py::none(), py::arg("cert") = py::none());
      ns["__module__"] = "qel_plyx.server.handlers.update";
      return PYGLUE_CACHED("builtins", "type")("WatchingAdapter", py::make_tuple(base), ns);
    });
  }

  std::shared_ptr<State> state_;
  py::object timer_;
  py::object session_;
};

// Whether a value has a JSON text: no NaN or infinity anywhere in it.
inline bool has_json_form(const py::handle& value) {
  try {
    PYGLUE_CACHED("json", "dumps")(value, py::arg("allow_nan") = false);
    return true;
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError)) throw;
    return false;
  }
}

constexpr Py_ssize_t kChunkBytes = 1 << 20;

// Hands the reply body to `take(chunk, data, size)` chunk by chunk, as the
// client decodes it; a body of more than `max_bytes` in all is refused.
template <class Take>
void read_body(const py::object& answer, long long max_bytes, Take&& take) {
  long long total = 0;
  for (py::handle chunk : answer.attr("iter_content")(py::arg("chunk_size") = kChunkBytes)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    total += size;
    if (total > max_bytes) throw std::runtime_error("the release service's reply is larger than allowed");
    take(chunk, data, size);
  }
}

// Reads the whole reply body, refusing more than `max_bytes`; the reply's
// `content` and `json()` then give what was read.
inline void keep_body(const py::object& answer, long long max_bytes) {
  py::list chunks;
  read_body(answer, max_bytes, [&chunks](py::handle chunk, const char*, Py_ssize_t) { chunks.append(chunk); });
  answer.attr("_content") = py::bytes("").attr("join")(chunks);
}

// The service could not be reached (refused, unresolvable, TLS or
// certificate failure, connect time-out).
inline bool is_connection_error(const py::error_already_set& err) {
  return err.matches(PYGLUE_CACHED("requests.exceptions", "ConnectionError"));
}

// The outcome of a failed request step, setting `reply_status`. A passed
// deadline is a time-out: a connection failure while connecting, an
// unexpected failure once the connection (TLS included) stands. Otherwise a
// connection failure or an unexpected failure.
inline const char* request_failure(const std::optional<ServiceCall>& call, const std::exception& err,
                                   int& reply_status) {
  if (call && call->cut()) {
    reply_status = call->connected() ? 500 : 200;
    return call->connected() ? "UNHANDLED" : "DISCONNECTION";
  }
  const auto* python_error = dynamic_cast<const py::error_already_set*>(&err);
  if (python_error != nullptr && is_connection_error(*python_error)) {
    reply_status = 200;
    return "DISCONNECTION";
  }
  reply_status = 500;
  return "UNHANDLED";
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
// `then` has run, or carries the error of either (whatever was thrown),
// which the framework answers with its own 500.
inline py::object off_loop(const py::object& pool, py::object work, py::object then) {
  py::object loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
  py::object done = loop.attr("create_future")();
  pyglue::settle_after(
      done, [&] { return loop.attr("run_in_executor")(pool, std::move(work)); },
      [then = std::move(then)](py::object outcome) {
        then(outcome);
        return py::none();
      });
  return done;
}

}  // namespace releaseroute
