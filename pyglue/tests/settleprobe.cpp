// A test module of the binding layer: runs its future-settling helpers with
// bodies that end in each way C++ code can end, so that a test can look at
// the future each leaves behind.
#include <pyglue/pyglue.hpp>

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

struct NoStdError {};

// What a body does, by name: returns a value, or throws one kind of error.
py::object run(const std::string& how) {
  if (how == "value") return py::str("the value");
  if (how == "python") py::module_::import("builtins").attr("int")("x");
  if (how == "python-raised") {
    PyErr_SetString(PyExc_LookupError, "raised by the interpreter");
    throw py::error_already_set();
  }
  if (how == "builtin") throw py::key_error("cache_archive");
  if (how == "std") throw std::runtime_error("a C++ error");
  if (how == "unknown") throw NoStdError{};
  if (how == "thrown-object") throw py::object(py::module_::import("tornado.web").attr("HTTPError")(403));
  if (how == "thrown-class") throw py::object(py::reinterpret_borrow<py::object>(PyExc_PermissionError));
  if (how == "thrown-value") throw py::object(py::int_(7));
  if (how == "cancelled") pyglue::raise(py::module_::import("asyncio").attr("CancelledError")());
  if (how == "stop") throw py::stop_iteration("done");
  throw std::invalid_argument("no such way: " + how);
}

}  // namespace

PYBIND11_MODULE(_settleprobe, m) {
  m.def("settle", [](py::object future, std::string how) { pyglue::settle(future, [&] { return run(how); }); },
        "Settles `future` by a body that ends as `how` says.");
  m.def(
      "settle_after",
      [](py::object future, py::object awaitable, std::string how) {
        pyglue::settle_after(future, [awaitable] { return awaitable; },
                             [how](py::object result) { return how == "pass" ? result : run(how); });
      },
      "Settles `future` from `awaitable`, then by a step that ends as `how` says ('pass': its result).");
  m.def(
      "caught_native",
      [](std::string how) -> py::tuple {
        try {
          run(how);
        } catch (...) {
          pyglue::CaughtError caught = pyglue::caught_error();
          return py::make_tuple(caught.error, caught.native);
        }
        return py::make_tuple(py::none(), false);
      },
      "(the error, whether it came from C++) for a body that ends as `how` says.");
}
