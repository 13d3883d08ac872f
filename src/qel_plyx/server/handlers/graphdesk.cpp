// DAG route: keeps every kernel's latest pipeline information in `dag_cabinet`,
// turns a kernel's callback records into DAG updates, forwards them to the
// front-end connections bound to that kernel and drops vanished kernels.
#include <pyglue/pyglue.hpp>
#include <qelnative/pathscope.hpp>
#include <qelnative/treewipe.hpp>

#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {

py::dict& dag_cabinet() {
  static auto* cabinet = new py::dict();
  return *cabinet;
}

const py::object& pipeline_info_model() {
  return PYGLUE_CACHED("qel_plyx_core.misc.models", "QelPlyxPipelineInfoModel");
}

py::object empty_pipeline(const py::object& kernel_id) {
  return pipeline_info_model()(py::arg("identifier") = kernel_id,
                               py::arg("components") = py::dict());
}

py::object graphdelta(const py::object& previous, const py::object& current) {
  return PYGLUE_CACHED("qel_plyx.server.misc.functions", "get_graphdelta_info")(previous, current);
}

[[noreturn]] void raise_http_error(int status, const std::string& message) {
  py::object error = PYGLUE_CACHED("tornado.web", "HTTPError")(status, message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void finish_with_result(const py::object& self, int status_code, const py::object& result) {
  const std::string text = pyglue::json_dumps(result);  // ASCII: chars == bytes
  self.attr("set_header")("Content-Type", "application/json");
  self.attr("set_header")("Content-Length", std::to_string(text.size()));
  self.attr("set_status")(status_code);
  self.attr("finish")(text);
}

std::filesystem::path fs_path(const py::handle& text) {
  py::bytes raw = PYGLUE_CACHED("os", "fsencode")(text);
  return std::filesystem::path(raw.cast<std::string>());
}

// Deletes a vanished kernel's cache folder. The folder name comes from what
// the kernel posted, so only folders below the pipeline cache root are
// touched; every deletion error is ignored.
void remove_cache_folder(const py::handle& folder) {
  if (!py::isinstance<py::str>(folder) || py::len(folder) == 0) return;
  std::filesystem::path path, root;
  try {
    path = fs_path(folder);
    py::object temp = PYGLUE_CACHED("qel_plyx_core.common.utils", "APP_TEMP_DIRECTORY");
    root = fs_path(py::str(temp.attr("__truediv__")("pipelines")));
  } catch (py::error_already_set&) {
    return;  // a name the file system cannot hold names no folder
  }
  py::gil_scoped_release release;
  if (qel::fs::is_strictly_inside(path, root)) qel::fs::remove_tree_best_effort(path);
}

void remove_unused_kernels_on_cabinet(const py::object& self) {
  py::set running;
  for (py::handle kernel : self.attr("kernel_manager").attr("list_kernels")()) {
    running.add(kernel["id"]);
  }
  py::dict& cabinet = dag_cabinet();
  py::list vanished;
  for (auto item : cabinet) {
    if (!running.contains(item.first)) vanished.append(item.first);
  }
  for (py::handle kernel_id : vanished) {
    py::object entry = cabinet[kernel_id];
    remove_cache_folder(py::getattr(entry, "diskcache_dir", py::none()));
    PyDict_DelItem(cabinet.ptr(), kernel_id.ptr());
  }
}

void get(const py::object& self, const py::str& kernel_id) {
  py::dict& cabinet = dag_cabinet();
  if (cabinet.contains(kernel_id)) {
    py::object update = graphdelta(empty_pipeline(kernel_id), cabinet[kernel_id]);
    finish_with_result(self, 200, update.attr("dict")());
    return;
  }
  py::dict result;
  result["message"] = py::str("Cannot get dag data in {}.").format(kernel_id);
  finish_with_result(self, 400, result);
}

bool is_empty(const py::handle& value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 0;
}

// Kind rules of the record members the route reads: text or null, or an
// object or null for "successful".
void check_member_kind(const char* name, const py::handle& value) {
  const bool is_object_member = std::string(name) == "successful";
  if (value.is_none()) return;
  if (is_object_member ? py::isinstance<py::dict>(value) : py::isinstance<py::str>(value)) return;
  raise_http_error(500, std::string("\"") + name + "\" must be " +
                            (is_object_member ? "a JSON object" : "text") + " or null.");
}

void post(const py::object& self, const py::str& kernel_id) {
  int status = 200;
  py::dict result;
  result["message"] = "Success.";

  py::object body;
  try {
    body = self.attr("get_json_body")();
  } catch (py::error_already_set& err) {
    // The framework's reader refuses text that is no JSON with 400, but lets a
    // body that is not UTF-8 escape as an unhandled error: it is no JSON either.
    if (!err.matches(PyExc_UnicodeDecodeError)) throw;
    raise_http_error(400, "Invalid JSON in body of request");
  }
  if (!py::isinstance<py::dict>(body)) {
    raise_http_error(500, "The body of the request must be a JSON object.");
  }
  py::dict record = body;
  for (const char* name : {"procedure", "status", "msg", "successful"}) {
    if (!record.contains(name)) {
      result["message"] = std::string(name) + " is required in the body of the request.";
      finish_with_result(self, 400, result);
      return;
    }
    check_member_kind(name, record[name]);
  }

  try {
    py::object msg = record["msg"];
    if (msg.is_none() || is_empty(msg)) PyDict_DelItemString(record.ptr(), "msg");

    if (py::object(record["procedure"]).equal(py::str("pipeline:updated")) &&
        py::object(record["status"]).equal(py::str("successful"))) {
      py::object successful = record["successful"];
      if (successful.is_none()) {
        throw py::type_error("\"successful\" must hold the pipeline information.");
      }
      py::object current = pipeline_info_model()(**py::dict(successful));
      current.attr("identifier") = kernel_id;
      py::dict& cabinet = dag_cabinet();
      py::object previous =
          cabinet.contains(kernel_id) ? py::object(cabinet[kernel_id]) : empty_pipeline(kernel_id);
      py::object update = graphdelta(previous, current);
      record["successful"] = update.attr("dict")();
      cabinet[kernel_id] = current;

      py::object changed = update.attr("updated_components");
      if (is_empty(changed.attr("added")) && is_empty(changed.attr("revised")) &&
          is_empty(changed.attr("deleted"))) {
        return;  // nothing to tell: the framework answers 200 with an empty body
      }
    }
    PYGLUE_CACHED("qel_plyx.server.handlers.livechannel", "transmit")(kernel_id, record);
    remove_unused_kernels_on_cabinet(self);
  } catch (py::error_already_set& err) {
    status = 500;
    result["message"] = py::str(err.value());
  } catch (const std::exception& err) {
    status = 500;
    result["message"] = err.what();
  }
  finish_with_result(self, status, result);
}

}  // namespace

PYBIND11_MODULE(graphdesk, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");
  py::object transmit = pyglue::import("qel_plyx.server.handlers.livechannel").attr("transmit");
  // The DAG update records this route hands out, loaded with the module so a
  // broken model package shows when the route table loads, not on a POST.
  py::module_ models = pyglue::import("qel_plyx.server.misc.models");
  m.attr("QelPlyxGraphdeltaModel") = models.attr("QelPlyxGraphdeltaModel");
  m.attr("QelPlyxGraphdeltaComponentModel") = models.attr("QelPlyxGraphdeltaComponentModel");

  m.attr("dag_cabinet") = dag_cabinet();

  py::dict ns;
  ns["_finish_with_result"] = pyglue::method(
      [](py::object self, py::object status_code, py::object result) {
        finish_with_result(self, py::int_(status_code).cast<int>(), result);
      },
      "_finish_with_result", py::arg("self"), py::arg("status_code"), py::arg("result"));
  ns["get"] = pyglue::authenticated(
      pyglue::method(&get, "get", py::arg("self"), py::arg("kernel_id")));
  ns["post"] = pyglue::authenticated(
      pyglue::method(&post, "post", py::arg("self"), py::arg("kernel_id")));
  ns["_remove_unused_kernels_on_cabinet"] = pyglue::method(
      &remove_unused_kernels_on_cabinet, "_remove_unused_kernels_on_cabinet", py::arg("self"));
  // The one fan-out of the channel, shared with the cache routes.
  ns["transmit"] = PYGLUE_CACHED("builtins", "staticmethod")(transmit);
  pyglue::make_class(m, "Graphdesk", py::make_tuple(api_handler), ns,
                     "DAG route of a kernel: takes its callback records and serves its DAG.");
}
