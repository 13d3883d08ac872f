// Front-end WebSocket channel. Every open connection enters the process-wide
// registry and is bound to at most one kernel by the "kernel:info" handshake.
// `transmit` fans a record out to the connections of one kernel; every route
// that pushes records (DAG, cache export and import) takes it as its static
// `transmit`: staticmethod(qel_plyx.server.handlers.livechannel.transmit).
#include <pyglue/pyglue.hpp>
#include <qelnative/wsframe.hpp>

#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

// The handler class, set once the module has built it (its methods need it
// for super() and for the registry).
py::object& handler_class() {
  return pyglue::once([] { return py::object(); });
}

py::list registry() { return handler_class().attr("registry"); }

// One final text frame holding `message` (text, or bytes taken as UTF-8),
// built once for every connection it goes to.
py::bytes text_frame(const py::handle& message) {
  py::bytes payload = PyUnicode_Check(message.ptr())
                          ? py::reinterpret_steal<py::bytes>(PyUnicode_AsUTF8String(message.ptr()))
                          : py::reinterpret_borrow<py::bytes>(message);
  if (!payload || !PyBytes_Check(payload.ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::type_error(std::string("A channel message must be text, not ") +
                         Py_TYPE(message.ptr())->tp_name);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(payload.ptr(), &data, &size);
  const std::string header = qel::ws::text_frame_header(static_cast<std::uint64_t>(size));
  auto frame = py::reinterpret_steal<py::bytes>(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.size()) + size));
  if (!frame) throw py::error_already_set();
  char* out = PyBytes_AS_STRING(frame.ptr());
  std::memcpy(out, header.data(), header.size());
  std::memcpy(out + header.size(), data, static_cast<size_t>(size));
  return frame;
}

// Queues `frame` on a connection's stream. A plain socket stream with nothing
// pending and no write limit first hands it straight to its socket, as the
// stream would itself, less its bookkeeping for each write; what the socket
// does not take at once is queued on the stream behind it, so the order holds.
void queue_frame(const py::object& stream, const py::bytes& frame) {
  const auto* plain_stream = reinterpret_cast<PyTypeObject*>(
      PYGLUE_CACHED("tornado.iostream", "IOStream").ptr());
  if (Py_TYPE(stream.ptr()) == plain_stream && stream.attr("max_write_buffer_size").is_none() &&
      !py::object(stream.attr("writing")()).cast<bool>()) {
    const int fd = py::object(stream.attr("socket").attr("fileno")()).cast<int>();
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(frame.ptr(), &data, &size);
    const auto sent = static_cast<Py_ssize_t>(qel::ws::send_now(fd, data, static_cast<size_t>(size)));
    if (sent == size) return;
    if (sent > 0) {
      auto view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(frame.ptr()));
      if (!view) throw py::error_already_set();
      stream.attr("write")(view[py::slice(sent, size, 1)]);
      return;
    }
  }
  stream.attr("write")(frame);
}

// Writes `message` as one text message to the open connections in registry
// order, to all of them or only to those bound to `kernel_id`. The frame is
// built once and the same bytes go to each connection's stream (the
// channel negotiates no compression, so every connection takes the same
// frame). A connection that is already closing is passed over (it leaves the
// registry on its close); any other failing write ends the walk and goes to
// the caller.
void write_to_connections(const py::handle& message, const py::object* kernel_id) {
  const py::bytes frame = text_frame(message);
  // A snapshot: closing connections edit the registry while we walk.
  py::list connections(py::reinterpret_steal<py::object>(
      PyList_GetSlice(registry().ptr(), 0, PY_SSIZE_T_MAX)));
  for (py::handle ref : connections) {
    py::object connection = ref();
    if (connection.is_none()) continue;
    if (kernel_id != nullptr && !py::object(connection.attr("kernel_id")).equal(*kernel_id)) continue;
    py::object protocol = connection.attr("ws_connection");
    if (protocol.is_none() || py::object(protocol.attr("is_closing")()).cast<bool>()) continue;
    try {
      queue_frame(protocol.attr("stream"), frame);
    } catch (py::error_already_set& err) {
      if (!err.matches(PYGLUE_CACHED("tornado.iostream", "StreamClosedError"))) throw;
    }
  }
}

void transmit(const py::object& kernel_id, const py::object& data) {
  write_to_connections(PYGLUE_CACHED("json", "dumps")(data), &kernel_id);  // encoded once for all
}

void on_message(const py::object& self, const py::object& message) {
  if (!py::isinstance<py::str>(message)) {
    throw py::type_error("The channel takes text messages only.");
  }
  py::object parsed = pyglue::json_loads(message);
  if (!py::isinstance<py::dict>(parsed)) {
    throw py::type_error("A channel message must be a JSON object.");
  }
  py::dict record = parsed;
  if (!record.contains("procedure")) throw py::key_error("procedure");
  if (!py::object(record["procedure"]).equal(py::str("kernel:info"))) return;

  py::object msg = record.contains("msg") ? py::object(record["msg"]) : py::object();
  if (!msg || !py::isinstance<py::dict>(msg) || !msg.contains("kernel_id")) {
    throw py::value_error("A \"kernel:info\" message needs \"msg\" holding \"kernel_id\".");
  }
  py::object kernel_id = msg["kernel_id"];
  py::dict reply;
  reply["procedure"] = "kernel:info";
  reply["status"] = "successful";
  reply["kernelID"] = kernel_id;
  self.attr("kernel_id") = kernel_id;  // refuses a kernel id that is not text
  self.attr("write_message")(pyglue::json_dumps(reply));
}

}  // namespace

PYBIND11_MODULE(livechannel, m) {
  py::object logging_mixin = pyglue::import("qel_plyx_core.common.mixins").attr("LoggingMixin");
  py::object websocket_handler = pyglue::import("tornado.websocket").attr("WebSocketHandler");
  // The identity check (token or login cookie) needs a Jupyter handler in the MRO.
  py::object jupyter_handler = pyglue::import("jupyter_server.base.handlers").attr("JupyterHandler");
  py::object ws_authenticated = pyglue::import("jupyter_server.auth.decorator").attr("ws_authenticated");
  py::object weakref = pyglue::import("weakref").attr("ref");

  py::dict ns;
  ns["__annotations__"] = py::dict(
      py::arg("registry") = "ClassVar[List[weakref.ReferenceType[QelPlyxWebSocketHandler]]]");
  ns["registry"] = py::list();

  ns["__init__"] = pyglue::init_method([](py::object self, py::args args, py::kwargs kwargs) {
    pyglue::super(handler_class(), self).attr("__init__")(*args, **kwargs);
    self.attr("_kernel_id") = "";
  });
  ns["check_origin"] = pyglue::method(
      [websocket_handler, jupyter_handler](py::object self, py::object origin) -> py::object {
        // Opening a connection: the framework's own same-origin rule, the
        // Origin's host:port, lower case, equals the Host header.
        if (!origin.is_none()) return websocket_handler.attr("check_origin")(self, origin);
        // The XSRF check of any other verb asks without an Origin: the
        // server's rule for plain requests answers, so such a verb gets the
        // framework's own refusal (403, or 405 for a verb the route lacks).
        return jupyter_handler.attr("check_origin")(self);
      },
      "check_origin", py::arg("self"), py::arg("origin") = py::none());
  ns["open"] = pyglue::method(
      [weakref](py::object self, py::args, py::kwargs) {
        registry().append(weakref(self));
        // Records are small and wanted at once: without this a record can
        // wait for the acknowledgement of the one before (Nagle against
        // delayed ACKs, some 40 ms).
        self.attr("set_nodelay")(true);
      },
      "open");
  ns["on_message"] = pyglue::method(&on_message, "on_message", py::arg("self"), py::arg("message"));
  ns["kernel_id"] = pyglue::property(
      [](py::object self) -> py::object { return self.attr("_kernel_id"); },
      [](py::object self, py::object value) {
        self.attr("_kernel_id") = pyglue::require_str(value, "kernel_id");
      },
      "kernel_id");
  ns["on_close"] = pyglue::method(
      [](py::object self) {
        py::list entries = registry();
        // Drop this connection and any entry whose connection is gone.
        for (Py_ssize_t i = py::len(entries) - 1; i >= 0; --i) {
          py::object connection = entries[i]();
          if (connection.is_none() || connection.is(self)) {
            PySequence_DelItem(entries.ptr(), i);
          }
        }
      },
      "on_close");
  // No compression: one frame, built once, serves every connection.
  ns["get_compression_options"] = pyglue::method(
      [](py::object) -> py::object { return py::none(); }, "get_compression_options");
  ns["broadcast"] = pyglue::class_method(
      [](py::object /*cls*/, py::object message) { write_to_connections(message, nullptr); },
      "broadcast", py::arg("cls"), py::arg("message"));

  // Authentication: a connection without a logged-in user is refused with 403
  // before the upgrade, so it never opens.
  ns["prepare"] = pyglue::method(
      [jupyter_handler](py::object self) -> py::object {
        return jupyter_handler.attr("prepare")(self, py::arg("_redirect_to_login") = false);
      },
      "prepare");
  ns["get"] = ws_authenticated(websocket_handler.attr("get"));

  handler_class() = pyglue::make_class(
      m, "QelPlyxWebSocketHandler",
      py::make_tuple(logging_mixin, websocket_handler, jupyter_handler), ns,
      "WebSocket connection of the front-end, bound to at most one kernel.");

  m.def("transmit", &transmit, py::arg("kernel_id"), py::arg("data"),
        "Writes `data`, encoded once as JSON text, to every open connection bound to "
        "`kernel_id`.");
}
