// What the cache routes share: their JSON replies, the cached-component test,
// the pipelines folder, progress records and the poll pause.
#pragma once

#include <unistd.h>

#include <pyglue/pyglue.hpp>
#include <qelnative/privatedir.hpp>

#include <stdexcept>
#include <string>

namespace cacheroute {
namespace py = pybind11;

// Sets "Content-Type", then "Content-Length" of the record's JSON text, then
// the status, and finishes with the record object. The length is that of
// tornado's own encoding of the record, which is what goes on the wire.
inline void finish_json(const py::handle& self, const py::handle& status_code,
                        const py::dict& record) {
  const std::string text = PYGLUE_CACHED("tornado.escape", "json_encode")(record).cast<std::string>();
  self.attr("set_header")("Content-Type", "application/json");
  self.attr("set_header")("Content-Length", std::to_string(text.size()));
  self.attr("set_status")(py::int_(py::reinterpret_borrow<py::object>(status_code)));
  self.attr("finish")(record);
}

// The reply record {"message": message}; only a text is accepted.
inline void finish_with_message(const py::handle& self, const py::handle& status_code,
                                const py::handle& message) {
  if (!py::isinstance<py::str>(message)) throw py::type_error("message must be a text");
  py::dict record;
  record["message"] = message;
  finish_json(self, status_code, record);
}

// Compares an engine status field with one member's text; none never matches
// and anything but text or none is refused.
inline bool status_is(const py::handle& value, const std::string& text) {
  if (value.is_none()) return false;
  if (!py::isinstance<py::str>(value)) throw py::type_error("a status must be a text or none");
  return value.cast<std::string>() == text;
}

// A component whose run succeeded and whose results sit in its disk cache.
inline bool is_cached_component(const py::handle& component) {
  const std::string& successful = pyglue::once([] {
    return PYGLUE_CACHED("qel_plyx_core.misc", "QelPlyxComponentStatus").attr("SUCCESSFUL").attr("value").cast<std::string>();
  });
  const std::string& cached = pyglue::once([] {
    return PYGLUE_CACHED("qel_plyx_core.misc", "QelPlyxDiskcacheStatus").attr("CACHED").attr("value").cast<std::string>();
  });
  // Both are read before either is tested, as the engine reports them.
  py::object execution_status = component.attr("execution_status");
  py::object diskcache_status = component.attr("diskcache_status");
  return status_is(execution_status, successful) && status_is(diskcache_status, cached);
}

// The DAG registry of the server: kernel id to pipeline information.
inline const py::object& dag_cabinet() {
  return PYGLUE_CACHED("qel_plyx.server.handlers.graphdesk", "dag_cabinet");
}

// A route class's static `transmit`: the channel's one fan-out to the
// connections bound to a kernel.
inline py::object channel_transmit() {
  return PYGLUE_CACHED("builtins", "staticmethod")(
      PYGLUE_CACHED("qel_plyx.server.handlers.livechannel", "transmit"));
}

// Reads a request argument with `reader` ("get_query_argument" or
// "get_body_argument"); false when the request lacks it.
inline bool read_argument(const py::handle& self, const char* reader, const char* name, py::object& out) {
  try {
    out = self.attr(reader)(name);
    return true;
  } catch (py::error_already_set& err) {
    if (!err.matches(PYGLUE_CACHED("tornado.web", "MissingArgumentError"))) throw;
    return false;
  }
}

inline std::string path_text(const py::handle& path) {
  return PYGLUE_CACHED("os", "fspath")(path).cast<std::string>();
}

// The engine's cache root, or its pipelines folder, failed its check; the
// text names the folder and says what is wrong. Each cache route answers it
// with its own error reply.
class UnsafeCacheRoot : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the engine's cache root and its "pipelines" folder, making what is
// missing when `create` is set; throws UnsafeCacheRoot with the text the
// user sees.
inline void check_pipelines_root(const py::object& temp, bool create) {
  const std::string root = path_text(temp);
  try {
    py::gil_scoped_release nogil;
    ::close(qel::fs::open_private_folders(root, {"pipelines"}, create));
  } catch (const qel::fs::UnsafeFolder& e) {
    throw UnsafeCacheRoot(std::string("The cache folder ") + e.what() +
                          ". Remove it (it is made again, private to you), or point QEL_PLYX_TEMP_DIR at a "
                          "folder of your own.");
  }
}

// The folder that holds every kernel's pipeline caches (a path value), and
// the one way the server reaches it. The engine's cache root and its
// "pipelines" folder are made private to this user when missing and checked
// before each use: no link, this user's own, writable by no one else, so no
// other local user can read the caches or plant anything among them. A
// folder that fails throws UnsafeCacheRoot before anything there is read or
// written. The folders are used by path afterwards: below a private root no
// one but this user can swap them.
inline py::object pipelines_root() {
  py::object temp = PYGLUE_CACHED("qel_plyx_core.common.utils", "APP_TEMP_DIRECTORY");
  check_pipelines_root(temp, true);
  return temp.attr("__truediv__")("pipelines");
}

// The root checked again once a route's work below it is over: its refusal
// as it is now (swapped for a link, made another's, moved away meanwhile),
// or empty when it still passes. A root that changed under the work tells
// the user more than the missing file it left behind. Nothing is made.
inline std::string refusal_now() {
  try {
    check_pipelines_root(PYGLUE_CACHED("qel_plyx_core.common.utils", "APP_TEMP_DIRECTORY"), false);
  } catch (const UnsafeCacheRoot& e) {
    return e.what();
  }
  return {};
}

// get_dir_size of the package: total bytes below a folder.
inline long long dir_size(const std::string& path) {
  return PYGLUE_CACHED("qel_plyx.server.misc", "get_dir_size")(py::arg("path") = path).cast<long long>();
}

// The poll pause of the cache routes: a quarter second, cut short when the
// worker ends, so a quick export or import is not held back by the pause.
// The wait leaves the interpreter to the worker.
inline void pause_between_polls(const py::handle& worker) {
  worker.attr("join")(py::arg("timeout") = 0.25);
}

// One request's progress record, changed in place and sent whole through the
// route's own `transmit` after each change.
class ProgressRecord {
 public:
  ProgressRecord(py::object route_class, const char* procedure, py::object kernel_id)
      : route_class_(std::move(route_class)), kernel_id_(std::move(kernel_id)) {
    msg_["status"] = "invalid";
    msg_["progress"] = 0;
    record_["procedure"] = procedure;
    record_["msg"] = msg_;
  }
  void send(const char* status, long long progress) {
    msg_["status"] = status;
    msg_["progress"] = progress;
    route_class_.attr("transmit")(py::arg("kernel_id") = kernel_id_, py::arg("data") = record_);
  }

 private:
  py::object route_class_;
  py::object kernel_id_;
  py::dict record_;
  py::dict msg_;
};

// Integer part of (size / estimate) * 100, worked out in floating point.
inline long long percent_of(long long size, long long estimate) {
  if (estimate <= 0) return 100;
  return static_cast<long long>(static_cast<double>(size) / static_cast<double>(estimate) * 100.0);
}

}  // namespace cacheroute
