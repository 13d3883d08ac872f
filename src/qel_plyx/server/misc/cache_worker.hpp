// What the two cache worker threads share: a real threading.Thread subclass
// whose run() ends with its stop flag set, and whose outcome is an HTTP
// status and an error text.
#pragma once
#include <pyglue/pyglue.hpp>

#include <exception>
#include <functional>
#include <string>

namespace cache_worker {
namespace py = pybind11;

inline py::object http_status(const char* name) {
  return PYGLUE_CACHED("http", "HTTPStatus").attr(name);
}

// A failure with a chosen status; any other error is a 500 with its text.
struct Failure : std::exception {
  Failure(const char* status, std::string text) : status(status), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  const char* status;
  std::string text;
};

// A path argument (text, bytes or path object) in the file system's bytes.
inline std::string fs_bytes(const py::handle& path) {
  return PYGLUE_CACHED("os", "fsencode")(path).cast<std::string>();
}
inline py::object fs_text(const std::string& path) {
  return PYGLUE_CACHED("os", "fsdecode")(py::bytes(path));
}

// Thread.__init__ (joinable, not daemon) and the stop flag: the first field.
inline void init_thread(const py::object& self) {
  PYGLUE_CACHED("threading", "Thread").attr("__init__")(self, py::arg("daemon") = false);
  self.attr("_stop_event") = PYGLUE_CACHED("threading", "Event")();
}
// The outcome fields, set last by the constructor.
inline void init_outcome(const py::object& self) {
  self.attr("_status_code") = http_status("OK");
  self.attr("_err_msg") = py::none();
}

// Native texts may carry file names that are not UTF-8.
inline py::str text_of(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

inline void fail(const py::object& self, const char* status, const std::string& text) {
  self.attr("_status_code") = http_status(status);
  self.attr("_err_msg") = text_of(text);
}

// run(): clears the flag, runs `body`, turns any error into the outcome, and
// sets the flag last whatever happened: the route polls the flag until it
// is set.
inline void run(const py::object& self, const std::function<void()>& body) {
  self.attr("_stop_event").attr("clear")();
  try {
    try {
      body();
    } catch (const Failure& f) {
      fail(self, f.status, f.text);
    } catch (...) {
      fail(self, "INTERNAL_SERVER_ERROR", pyglue::caught_error().text());
    }
  } catch (...) {
    self.attr("_stop_event").attr("set")();
    throw;
  }
  self.attr("_stop_event").attr("set")();
}

// stop(), is_stopped(), and the read-only status_code and err_msg.
inline void add_common_members(py::dict& ns) {
  ns["stop"] = pyglue::method([](py::object self) { self.attr("_stop_event").attr("set")(); }, "stop");
  ns["is_stopped"] = pyglue::method(
      [](py::object self) { return self.attr("_stop_event").attr("is_set")().cast<bool>(); },
      "is_stopped");
  ns["status_code"] =
      pyglue::property([](py::object self) { return self.attr("_status_code"); }, "status_code");
  ns["err_msg"] = pyglue::property([](py::object self) { return self.attr("_err_msg"); }, "err_msg");
}

}  // namespace cache_worker
