// Cache import route: hands an uploaded archive to the unpacker thread, which
// checks it against the kernel's DAG and restores its component caches, and
// reports progress on the WebSocket channel. The request body is read as it
// arrives, the archive spooled to disk, so the server's memory does not grow
// with the archive; the request waits for the unpacker without holding the
// event loop.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qelnative/cachename.hpp>
#include <qelnative/multipart.hpp>

#include "cacheroute.hpp"

namespace py = pybind11;

namespace {

// The worker thread class, looked up once.
const py::object& unpacker_class() {
  return PYGLUE_CACHED("qel_plyx.server.misc", "CacheDecompressThread");
}

constexpr int kContinue = 100;
constexpr int kOk = 200;

py::dict reply_record() {
  py::dict result;
  result["message"] = "Success.";
  result["result"] = "";
  return result;
}

void reply_message(const py::object& self, int status, std::string message) {
  py::dict result = reply_record();
  result["message"] = message;
  self.attr("_finish_with_result")(py::arg("status_code") = status, py::arg("result") = result);
}

// An error that reached the route: a C++ error gets the route's own reply,
// 500 with its text (see pyglue::answer_error).
py::object answer_error(const py::object& self, const pyglue::CaughtError& caught) {
  return pyglue::answer_error(self, caught, [&](const std::string& text) { reply_message(self, 500, text); });
}

int status_of(const py::object& unpacker) { return py::int_(unpacker.attr("status_code")).cast<int>(); }

// One import that the route follows while its unpacker runs. The route
// waits for the unpacker off the event loop (each pause runs in the loop's
// executor), so the server answers other requests meanwhile.
struct Following : std::enable_shared_from_this<Following> {
  py::object self, unpacker, upload, loop, done;
  cacheroute::ProgressRecord progress;
  long long estimate_size;
  std::string cache_dir;

  Following(py::object self, py::object unpacker, py::object upload, cacheroute::ProgressRecord progress,
            long long estimate_size, std::string cache_dir)
      : self(std::move(self)), unpacker(std::move(unpacker)), upload(std::move(upload)),
        progress(std::move(progress)), estimate_size(estimate_size), cache_dir(std::move(cache_dir)) {
    loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
    done = loop.attr("create_future")();
  }

  // Calls `then` once the unpacker has ended or a quarter second has passed.
  void pause(std::function<void()> then) {
    auto keep = shared_from_this();
    py::object waited = loop.attr("run_in_executor")(py::none(), unpacker.attr("join"), 0.25);
    waited.attr("add_done_callback")(py::cpp_function([keep, then](py::object) {
      try {
        then();
      } catch (...) {
        keep->fail(std::current_exception());
      }
    }));
  }

  void poll() {
    auto keep = shared_from_this();
    if (unpacker.attr("is_stopped")().cast<bool>()) {
      reply();
      return;
    }
    if (status_of(unpacker) == kContinue) {
      const long long current_size = cacheroute::dir_size(unpacker.attr("fill_dir").cast<std::string>());
      progress.send("running", std::min<long long>(100, cacheroute::percent_of(current_size, estimate_size)));
    }
    pause([keep] { keep->poll(); });
  }

  void reply() {
    unpacker.attr("join")();
    upload.attr("close")();  // the spooled archive is gone with it
    py::dict result = reply_record();
    if (status_of(unpacker) == kOk) {
      result["result"] = cache_dir;
      progress.send("successful", 100);
    } else {
      result["message"] = unpacker.attr("err_msg");
    }
    self.attr("_finish_with_result")(py::arg("status_code") = unpacker.attr("status_code"),
                                     py::arg("result") = result);
    pyglue::settle(done, [] {});
  }

  // Whatever ends the request, the worker is done writing before it does, so
  // no later import meets it there; and a request that fails leaves the
  // previous caches in place. `done` is settled whatever fails here too.
  void fail(std::exception_ptr thrown) {
    auto keep = shared_from_this();
    auto answer = [keep, thrown](py::object) {
      pyglue::settle(keep->done, [&] {
        keep->upload.attr("close")();
        return answer_error(keep->self, pyglue::caught_error(thrown));
      });
    };
    try {
      unpacker.attr("abandon")();
      loop.attr("run_in_executor")(py::none(), unpacker.attr("join"))
          .attr("add_done_callback")(py::cpp_function(answer));
    } catch (...) {
      answer(py::none());
    }
  }
};

// --- the request body, read as it arrives -----------------------------------

constexpr const char* kFileField = "cache_archive";
// The text fields of a form (and a body that is no multipart form) are kept
// in memory; they are a kernel id, not data.
constexpr std::size_t kFieldLimit = 1 << 20;
// Chunked framing around a body that the route measures itself.
constexpr long long kFramingSlack = 1 << 20;

// A multipart body being read: its fields, and its archive in a spool file.
using Upload = qel::multipart::UploadForm;

std::string too_large(long long limit) {
  return "The request body is larger than the " + std::to_string(limit) + " bytes that a cache import may take.";
}

std::string malformed(const std::string& why) { return "The request body is no valid multipart form: " + why + "."; }

// Answers before the body has been read through: what was read goes, and
// the framework closes the connection once the reply is out.
void refuse(const py::object& self, int status, const std::string& message) {
  self.attr("_upload") = py::none();
  reply_message(self, status, message);
}

long long max_body_size(const py::object& self) {
  const py::object& settings_class =
      PYGLUE_CACHED("qel_plyx.server.handlers.cache.configuration", "QelPlyxCacheConfiguration");
  py::object server = self.attr("settings").attr("get")("serverapp");
  py::object settings = server.is_none() ? settings_class() : settings_class(py::arg("parent") = server);
  return settings.attr("import_max_body_size").cast<long long>();
}

// Once the framework has checked the user, the XSRF token and the origin:
// sets up the reading of the body, or refuses a body over the limit. Only
// the route's POST reads a body; any other verb's is dropped as it comes,
// and the framework answers that verb itself (OPTIONS with its pre-flight
// reply, even without a login, as it allows).
void start_reading(const py::object& self) {
  self.attr("_upload") = py::none();
  if (self.attr("_finished").cast<bool>()) return;
  if (!py::str(self.attr("request").attr("method")).equal(py::str("POST"))) return;
  // The body goes to disk as it arrives: only a known user may send one. The
  // refusal is the one the framework gives the verb, only sooner.
  if (self.attr("current_user").is_none()) pyglue::raise(PYGLUE_CACHED("tornado.web", "HTTPError")(403));
  const long long limit = max_body_size(self);
  self.attr("_upload_limit") = limit;
  self.attr("_upload_received") = 0;
  py::object request = self.attr("request");
  // The server's own limit would cut the upload short without the route's
  // reply; the route measures the body itself.
  py::object connection = request.attr("connection");
  if (py::hasattr(connection, "set_max_body_size")) connection.attr("set_max_body_size")(limit + kFramingSlack);
  py::object length = request.attr("headers").attr("get")("Content-Length");
  if (!length.is_none()) {
    long long declared = -1;
    try {
      declared = PYGLUE_CACHED("builtins", "int")(length).cast<long long>();
    } catch (py::error_already_set&) {
      // not a number: the framework refuses it
    }
    if (declared > limit) {
      refuse(self, 413, too_large(limit));
      return;
    }
  }
  const std::string content_type =
      py::str(request.attr("headers").attr("get")("Content-Type", "")).cast<std::string>();
  std::optional<std::string> boundary;
  try {
    boundary = qel::multipart::form_boundary(content_type);
  } catch (const qel::multipart::FormError& e) {
    refuse(self, 400, malformed(e.what()));
    return;
  }
  if (boundary) {
    std::unique_ptr<Upload> form;
    try {
      const std::string spool_folder = cacheroute::path_text(cacheroute::pipelines_root());
      form = std::make_unique<Upload>(*boundary, kFileField, spool_folder, kFieldLimit);
    } catch (const qel::multipart::FormError& e) {
      refuse(self, 400, malformed(e.what()));
      return;
    } catch (const cacheroute::UnsafeCacheRoot& e) {
      refuse(self, 500, e.what());  // the upload is not spooled there
      return;
    }
    self.attr("_upload") = py::cast(form.release(), py::return_value_policy::take_ownership);
  } else {
    self.attr("_upload") = PYGLUE_CACHED("builtins", "bytearray")();
  }
}

// The framework's checks first (a coroutine), then the setting up of the
// body's reading; what the framework awaits settles whatever either throws.
py::object prepare(py::object self) {
  py::object prepared = PYGLUE_CACHED("asyncio", "get_running_loop")().attr("create_future")();
  pyglue::settle_after(
      prepared, [&] { return PYGLUE_CACHED("jupyter_server.base.handlers", "APIHandler").attr("prepare")(self); },
      [self](py::object) {
        start_reading(self);
        return py::none();
      });
  return prepared;
}

void data_received(py::object self, py::buffer chunk) {
  if (self.attr("_finished").cast<bool>()) return;
  py::object upload = self.attr("_upload");
  if (upload.is_none()) return;
  py::buffer_info piece = chunk.request();
  const long long received = self.attr("_upload_received").cast<long long>() + piece.size;
  self.attr("_upload_received") = received;
  const long long limit = self.attr("_upload_limit").cast<long long>();
  if (received > limit) {
    refuse(self, 413, too_large(limit));
    return;
  }
  if (!py::isinstance<Upload>(upload)) {
    if (received > static_cast<long long>(kFieldLimit)) {
      refuse(self, 400,
             malformed("a body that is no multipart form is larger than " + std::to_string(kFieldLimit) + " bytes"));
      return;
    }
    upload.attr("extend")(chunk);
    return;
  }
  Upload& form = upload.cast<Upload&>();
  try {
    py::gil_scoped_release nogil;
    form.feed({static_cast<const unsigned char*>(piece.ptr), static_cast<std::size_t>(piece.size)});
  } catch (const qel::multipart::FormError& e) {
    refuse(self, 400, malformed(e.what()));
  } catch (const std::exception& e) {
    refuse(self, 500, e.what());  // the spool could not be written
  }
}

// The body is complete: its fields become the request's body arguments, as
// the framework gives them for a body it reads itself. False when the form
// is broken (answered).
bool take_form(const py::object& self) {
  py::object upload = self.attr("_upload");
  py::object request = self.attr("request");
  py::dict body_arguments = request.attr("body_arguments");
  if (py::isinstance<Upload>(upload)) {
    Upload& form = upload.cast<Upload&>();
    try {
      form.finish();
    } catch (const qel::multipart::FormError& e) {
      refuse(self, 400, malformed(e.what()));
      return false;
    }
    for (const auto& [name, value] : form.fields()) {
      py::object key = py::bytes(name).attr("decode")("utf-8", "replace");
      body_arguments.attr("setdefault")(key, py::list()).attr("append")(py::bytes(value));
    }
  } else if (!upload.is_none()) {
    try {
      PYGLUE_CACHED("tornado.httputil", "parse_body_arguments")(
          request.attr("headers").attr("get")("Content-Type", ""), PYGLUE_CACHED("builtins", "bytes")(upload),
          body_arguments, request.attr("files"), request.attr("headers"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PYGLUE_CACHED("tornado.httputil", "HTTPInputError"))) throw;
      refuse(self, 400, "The request body is no valid form: " + py::str(e.value()).cast<std::string>() + ".");
      return false;
    }
  }
  py::dict arguments = request.attr("arguments");
  for (auto item : body_arguments) {
    arguments.attr("setdefault")(item.first, py::list()).attr("extend")(item.second);
  }
  return true;
}

void on_connection_close(py::object self) {
  PYGLUE_CACHED("jupyter_server.base.handlers", "APIHandler").attr("on_connection_close")(self);
  self.attr("_upload") = py::none();  // a body cut off midway leaves nothing behind
  // An import whose client leaves before its turn gives the turn up.
  py::object waiting = py::getattr(self, "_waiting_reply", py::none());
  if (!waiting.is_none()) pyglue::settle(waiting, [] {});
}

void on_finish(py::object self) {
  PYGLUE_CACHED("jupyter_server.base.handlers", "APIHandler").attr("on_finish")(self);
  self.attr("_upload") = py::none();
}

constexpr const char* kNoArchive = "The request has no cache_archive file.";

// Whether the kernel id names a pipeline of ours: one folder below the
// pipelines folder (an id that would not is no kernel of ours, whatever the
// cabinet holds) with an entry in the cabinet. Answers the request if not.
bool known_kernel(const py::object& self, const py::object& kernel_id) {
  const std::string kernel_text = kernel_id.cast<std::string>();
  if (!qel::cache::is_folder_safe_kernel_id(kernel_text) || !cacheroute::dag_cabinet().contains(kernel_id)) {
    reply_message(self, 500, "kernel_id: '" + kernel_text + "' not valid.");
    return false;
  }
  return true;
}

bool has_archive(const py::object& self) {
  py::object form = self.attr("_upload");
  return py::isinstance<Upload>(form) && form.cast<Upload&>().has_file();
}

// Starts the request's import in its kernel's turn: None when the request
// was answered at once, else what is done once the reply is out.
py::object begin(py::object self, py::object kernel_id) {
  // The kernel may have gone while the import waited for its turn.
  if (!known_kernel(self, kernel_id)) return py::none();
  const py::object& cabinet = cacheroute::dag_cabinet();
  // The unpacker reads the components while the server goes on serving:
  // its own map, which a later DAG update cannot change under it.
  py::object components = PYGLUE_CACHED("builtins", "dict")(cabinet[kernel_id].attr("components"));
  std::string cache_dir;
  try {
    py::object folder = cacheroute::pipelines_root().attr("__truediv__")(py::str("pipeline-") + kernel_id);
    cache_dir = cacheroute::path_text(folder);
  } catch (const cacheroute::UnsafeCacheRoot& e) {
    reply_message(self, 500, e.what());
    return py::none();
  }

  py::object byte_obj;
  long long estimate_size = 0;
  {
    Upload& form = self.attr("_upload").cast<Upload&>();
    const int fd = form.take_file();
    if (fd < 0) throw std::logic_error("the archive of the form was taken before its import");
    estimate_size = static_cast<long long>(form.file_size());
    try {
      byte_obj = PYGLUE_CACHED("builtins", "open")(fd, "rb");
    } catch (...) {
      ::close(fd);
      throw;
    }
  }

  cacheroute::ProgressRecord progress(py::type::of(self), "import:cache", kernel_id);
  py::object unpacker;
  try {
    progress.send("invalid", 0);
    unpacker = unpacker_class()(py::arg("byte_obj") = byte_obj, py::arg("cache_dir") = cache_dir,
                                py::arg("dag_components") = components);
  } catch (...) {
    byte_obj.attr("close")();
    throw;
  }
  auto following = std::make_shared<Following>(self, unpacker, byte_obj, progress, estimate_size, cache_dir);
  try {
    unpacker.attr("start")();
    progress.send("running", 0);
    following->pause([following] { following->poll(); });
  } catch (...) {
    following->fail(std::current_exception());
  }
  return following->done;
}

// Kernel id to the turn of its latest import: done once that import is
// over. Imports of one kernel run one after the other, in the order they
// came.
py::dict& imports_in_turn() {
  return pyglue::once([] { return py::dict(); });
}

// Answers at once when the request is refused; otherwise returns what the
// framework awaits until the reply is out.
py::object post(py::object self) {
  if (!take_form(self)) return py::none();
  py::object kernel_id;
  if (!cacheroute::read_argument(self, "get_body_argument", "kernel_id", kernel_id)) {
    reply_message(self, 400, "kernel_id is required in the body of the request.");
    return py::none();
  }
  if (!known_kernel(self, kernel_id)) return py::none();
  // Nothing to wait for a turn for.
  if (!has_archive(self)) {
    reply_message(self, 400, kNoArchive);
    return py::none();
  }

  py::object loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
  py::object reply = loop.attr("create_future")();  // what the framework awaits
  py::object turn = loop.attr("create_future")();   // done once this import is over
  py::dict& running = imports_in_turn();
  py::object before = running.attr("get")(kernel_id);
  running[kernel_id] = turn;
  turn.attr("add_done_callback")(py::cpp_function([kernel_id](py::object finished) {
    py::dict& in_turn = imports_in_turn();
    if (in_turn.attr("get")(kernel_id).is(finished)) in_turn.attr("pop")(kernel_id);
  }));
  self.attr("_waiting_reply") = reply;

  // The turn passes on once the reply is settled, whatever settled it; a
  // request whose client left while it waited (its reply settled then)
  // passes it on at once, unrun.
  auto start = [self, kernel_id, reply, turn] {
    auto pass_turn = [turn](py::object) { pyglue::settle(turn, [] {}); };
    try {
      self.attr("_waiting_reply") = py::none();
      pyglue::settle_after(reply, [&] {
        if (reply.attr("done")().cast<bool>()) return py::object(py::none());
        try {
          return begin(self, kernel_id);
        } catch (...) {
          return answer_error(self, pyglue::caught_error());
        }
      });
      reply.attr("add_done_callback")(py::cpp_function(pass_turn));
    } catch (...) {
      pyglue::settle_caught(reply);
      pass_turn(py::none());
    }
  };
  if (before.is_none() || before.attr("done")().cast<bool>()) {
    start();
  } else {
    before.attr("add_done_callback")(py::cpp_function([start](py::object) { start(); }));
  }
  return reply;
}

}  // namespace

PYBIND11_MODULE(infeed, m) {
  cacheroute::dag_cabinet();  // the DAG registry is loaded with the route
  // So is its worker thread: a broken worker module shows when the route
  // table loads, not on the first request.
  unpacker_class();
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  py::class_<Upload>(m, "_Upload", py::module_local());

  // The reading of the body as it arrives, apart from the route's own
  // members.
  py::dict reading;
  reading["prepare"] = pyglue::method(&prepare, "prepare");
  reading["data_received"] = pyglue::method(&data_received, "data_received");
  reading["on_connection_close"] = pyglue::method(&on_connection_close, "on_connection_close");
  reading["on_finish"] = pyglue::method(&on_finish, "on_finish");
  py::object upload_handler = pyglue::make_class(
      m, "UploadStreamHandler", py::make_tuple(api_handler), reading,
      "Reads a multipart upload as it arrives: its text fields kept, the archive spooled to disk.");
  upload_handler = PYGLUE_CACHED("tornado.web", "stream_request_body")(upload_handler);

  m.attr("PIPELINE_JSON") = "pipeline.json";

  py::dict ns;
  ns["post"] = pyglue::authenticated(pyglue::method(&post, "post"));
  ns["_finish_with_result"] = pyglue::method(
      [](py::object self, py::object status_code, py::object result) {
        if (!py::isinstance<py::dict>(result)) throw py::type_error("result must be a map");
        cacheroute::finish_json(self, status_code, result);
      },
      "_finish_with_result", py::arg("self"), py::arg("status_code"), py::arg("result"));
  ns["transmit"] = cacheroute::channel_transmit();

  pyglue::make_class(m, "CacheInfeed", py::make_tuple(upload_handler), ns,
                     "Restores a kernel pipeline's component caches from an uploaded archive.");
}
