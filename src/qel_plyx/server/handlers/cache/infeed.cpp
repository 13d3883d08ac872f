// Cache import route: hands an uploaded archive to the unpacker thread, which
// checks it against the kernel's DAG and restores its component caches, and
// reports progress on the WebSocket channel. The request waits for the
// unpacker without holding the event loop.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <qelnative/cachename.hpp>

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

int status_of(const py::object& unpacker) { return py::int_(unpacker.attr("status_code")).cast<int>(); }

// One import that the route follows while its unpacker runs. The route
// waits for the unpacker off the event loop (each pause runs in the loop's
// executor), so the server answers other requests meanwhile.
struct Following : std::enable_shared_from_this<Following> {
  py::object self, unpacker, loop, done;
  cacheroute::ProgressRecord progress;
  long long estimate_size;
  std::string cache_dir;

  Following(py::object self, py::object unpacker, cacheroute::ProgressRecord progress, long long estimate_size,
            std::string cache_dir)
      : self(std::move(self)), unpacker(std::move(unpacker)), progress(std::move(progress)),
        estimate_size(estimate_size), cache_dir(std::move(cache_dir)) {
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
      } catch (py::error_already_set& e) {
        keep->fail(e.value());
      } catch (const std::exception& e) {
        keep->fail(PYGLUE_CACHED("builtins", "RuntimeError")(e.what()));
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
    py::dict result = reply_record();
    if (status_of(unpacker) == kOk) {
      result["result"] = cache_dir;
      progress.send("successful", 100);
    } else {
      result["message"] = unpacker.attr("err_msg");
    }
    self.attr("_finish_with_result")(py::arg("status_code") = unpacker.attr("status_code"),
                                     py::arg("result") = result);
    done.attr("set_result")(py::none());
  }

  // Whatever ends the request, the worker is done writing before it does, so
  // no later import meets it there; and a request that fails leaves the
  // previous caches in place. The error is the framework's to answer.
  void fail(py::object error) {
    unpacker.attr("abandon")();
    auto keep = shared_from_this();
    py::object waited = loop.attr("run_in_executor")(py::none(), unpacker.attr("join"));
    waited.attr("add_done_callback")(py::cpp_function([keep, error](py::object) {
      if (!keep->done.attr("done")().cast<bool>()) keep->done.attr("set_exception")(error);
    }));
  }
};

// Checks the request and starts its import: None when the request was
// answered at once, else what is done once the reply is out.
py::object begin(py::object self, py::object kernel_id) {
  const std::string kernel_text = kernel_id.cast<std::string>();
  const py::object& cabinet = cacheroute::dag_cabinet();
  // An id that would not name one folder below the pipelines folder is no
  // kernel of ours, whatever the cabinet holds.
  if (!qel::cache::is_folder_safe_kernel_id(kernel_text) || !cabinet.contains(kernel_id)) {
    reply_message(self, 500, "kernel_id: '" + kernel_text + "' not valid.");
    return py::none();
  }
  // The unpacker reads the components while the server goes on serving:
  // its own map, which a later DAG update cannot change under it.
  py::object components = PYGLUE_CACHED("builtins", "dict")(cabinet[kernel_id].attr("components"));
  const std::string cache_dir = cacheroute::path_text(
      cacheroute::pipelines_root().attr("__truediv__")(py::str("pipeline-") + kernel_id));

  py::object upload = self.attr("request").attr("files")["cache_archive"][py::int_(0)]["body"];
  py::object byte_obj = PYGLUE_CACHED("io", "BytesIO")(upload);
  const long long estimate_size = static_cast<long long>(py::len(upload));

  cacheroute::ProgressRecord progress(py::type::of(self), "import:cache", kernel_id);
  progress.send("invalid", 0);
  py::object unpacker = unpacker_class()(py::arg("byte_obj") = byte_obj, py::arg("cache_dir") = cache_dir,
                                         py::arg("dag_components") = components);
  unpacker.attr("start")();
  auto following = std::make_shared<Following>(self, unpacker, progress, estimate_size, cache_dir);
  try {
    progress.send("running", 0);
    following->pause([following] { following->poll(); });
  } catch (py::error_already_set& e) {
    following->fail(e.value());
  }
  return following->done;
}

// Kernel id to what is done once its latest import request has replied.
// Imports of one kernel run one after the other, in the order they came.
py::dict& imports_in_turn() {
  return pyglue::once([] { return py::dict(); });
}

// Hands the outcome of `inner` (None: already answered) on to `outer`.
void pass_on(const py::object& inner, const py::object& outer) {
  if (inner.is_none()) {
    outer.attr("set_result")(py::none());
    return;
  }
  inner.attr("add_done_callback")(py::cpp_function([outer](py::object finished) {
    py::object error = finished.attr("exception")();
    if (error.is_none()) {
      outer.attr("set_result")(py::none());
    } else {
      outer.attr("set_exception")(error);
    }
  }));
}

// Answers at once when the request is refused; otherwise returns what the
// framework awaits until the reply is out.
py::object post(py::object self) {
  py::object kernel_id;
  if (!cacheroute::read_argument(self, "get_body_argument", "kernel_id", kernel_id)) {
    reply_message(self, 400, "kernel_id is required in the body of the request.");
    return py::none();
  }
  py::dict& running = imports_in_turn();
  py::object before = running.attr("get")(kernel_id);
  py::object loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
  py::object turn = loop.attr("create_future")();
  running[kernel_id] = turn;
  turn.attr("add_done_callback")(py::cpp_function([kernel_id](py::object finished) {
    py::dict& in_turn = imports_in_turn();
    if (in_turn.attr("get")(kernel_id).is(finished)) in_turn.attr("pop")(kernel_id);
  }));
  auto start = [self, kernel_id, turn] {
    try {
      pass_on(begin(self, kernel_id), turn);
    } catch (py::error_already_set& e) {
      turn.attr("set_exception")(e.value());
    }
  };
  if (before.is_none() || before.attr("done")().cast<bool>()) {
    start();
  } else {
    before.attr("add_done_callback")(py::cpp_function([start](py::object) { start(); }));
  }
  return turn;
}

}  // namespace

PYBIND11_MODULE(infeed, m) {
  cacheroute::dag_cabinet();  // the DAG registry is loaded with the route
  // So is its worker thread: a broken worker module shows when the route
  // table loads, not on the first request.
  unpacker_class();
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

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

  pyglue::make_class(m, "CacheInfeed", py::make_tuple(api_handler), ns,
                     "Restores a kernel pipeline's component caches from an uploaded archive.");
}
