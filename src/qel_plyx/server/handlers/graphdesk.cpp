// DAG route: keeps every kernel's latest pipeline information in `dag_cabinet`,
// turns a kernel's callback records into DAG updates, forwards them to the
// front-end connections bound to that kernel and drops vanished kernels.
#include <pyglue/pyglue.hpp>
#include <qelnative/pathscope.hpp>
#include <qelnative/treewipe.hpp>

#include "cache/cacheroute.hpp"

#include <cstring>
#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {

py::dict& dag_cabinet() {
  return pyglue::once([] { return py::dict(); });
}

const py::object& pipeline_info_model() {
  return PYGLUE_CACHED("qel_plyx_core.misc.models", "QelPlyxPipelineInfoModel");
}

py::object empty_pipeline(const py::object& kernel_id) {
  return pipeline_info_model()(py::arg("identifier") = kernel_id,
                               py::arg("components") = py::dict());
}

// ---- Building a kernel's pipeline information from its report ----
//
// A kernel reports its whole pipeline on every change, though mostly one
// component changed. Validating every component and comparing them all again
// would cost a full build each time; instead each component that was posted
// exactly as last time (same JSON value, same types, same key order) takes the
// validated component of the stored information, and only the others are
// validated. The result equals what building the model from the posted
// members gives: validation is a pure function of the posted value. An
// unchanged component is the very object of the previous information, so the
// comparison that makes the DAG update finds it unchanged at once.

// Per kernel: the information last stored for it and the posted component
// objects it was built from. Used only while `dag_cabinet` still holds that
// very information.
py::dict& build_memo() {
  return pyglue::once([] { return py::dict(); });
}

// Whether two decoded JSON values are the same value of the same types:
// 1, 1.0 and true differ (a text field takes them as "1", "1.0" and "True"),
// so do 0.0 and -0.0 and two maps whose keys come in another order.
bool same_json(PyObject* a, PyObject* b) {
  if (a == b) return true;
  PyTypeObject* type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return false;
  if (type == &PyUnicode_Type) return PyUnicode_Compare(a, b) == 0;
  if (type == &PyLong_Type) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
  if (type == &PyFloat_Type) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (type == &PyList_Type) {
    const Py_ssize_t n = PyList_GET_SIZE(a);
    if (n != PyList_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!same_json(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
    }
    return true;
  }
  if (type == &PyDict_Type) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(a, &pa, &ka, &va)) {
      if (!PyDict_Next(b, &pb, &kb, &vb)) return false;
      if (!same_json(ka, kb) || !same_json(va, vb)) return false;
    }
    return true;
  }
  return false;  // no decoded JSON value: validate it afresh
}

// The component model, when the pipeline model takes "components" as a plain
// Dict[str, component model] under its own name and has no validator of its
// own that could see the components as a whole; otherwise none, and every
// report is built in full.
py::object reusable_component_model(const py::object& pipeline_model) {
  py::dict fields = pipeline_model.attr("__fields__");
  if (!fields.contains("components")) return py::none();
  py::object field = fields["components"];
  const py::object shape_dict = pyglue::import("pydantic.v1.fields").attr("SHAPE_DICT");
  py::object component = field.attr("type_");
  py::object key_type = field.attr("key_field").attr("type_");
  const bool plain_dict =
      py::object(field.attr("shape")).equal(shape_dict) &&
      py::object(field.attr("alias")).equal(py::str("components")) &&
      key_type.is(PYGLUE_CACHED("builtins", "str")) &&
      PyType_Check(component.ptr()) &&
      py::bool_(PYGLUE_CACHED("builtins", "issubclass")(component, pyglue::pydantic_v1().attr("BaseModel"))) &&
      py::len(field.attr("class_validators")) == 0 &&
      py::len(field.attr("sub_fields")[py::int_(0)].attr("class_validators")) == 0 &&
      // A validator of any field may read the components among the values.
      !py::bool_(pipeline_model.attr("__validators__")) &&
      !py::bool_(pipeline_model.attr("__pre_root_validators__")) &&
      !py::bool_(pipeline_model.attr("__post_root_validators__"));
  return plain_dict ? component : py::none();
}

struct BuiltPipeline {
  py::object info;  // the pipeline information model
  py::dict posted;  // component id -> the posted object it was built from
  bool reusable = false;  // built by the shortcut, so `posted` describes it
};

// Builds the pipeline information from the members of "successful", reusing
// the validated components of `previous` (built from `previous_posted`) that
// were posted unchanged. Empty `info` when the report must be built in full.
BuiltPipeline build_reusing(const py::dict& successful, const py::object& previous,
                            const py::dict& previous_posted) {
  const py::object& pipeline_model = pipeline_info_model();
  // Kept for the life of the process, like every cached framework object.
  const py::object& component_model = pyglue::once([&] {
    try {
      return reusable_component_model(pipeline_model);
    } catch (py::error_already_set&) {
      return py::object(py::none());  // a model of another make: build in full
    }
  });
  if (component_model.is_none() || !successful.contains("components")) return {};
  py::object posted_components = successful["components"];
  if (!PyDict_CheckExact(posted_components.ptr())) return {};

  py::object previous_components =
      previous ? py::object(previous.attr("components")) : py::object(py::dict());
  py::dict components, posted;
  const py::object validate = component_model.attr("validate");
  auto put = [](const py::dict& map, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(map.ptr(), key, value) < 0) throw py::error_already_set();
  };
  // The posted map stays unchanged while it is walked: validation only reads.
  Py_ssize_t position = 0;
  PyObject *component_id, *value;
  while (PyDict_Next(posted_components.ptr(), &position, &component_id, &value)) {
    if (!PyUnicode_CheckExact(component_id)) return {};
    PyObject* earlier = previous ? PyDict_GetItemWithError(previous_posted.ptr(), component_id)
                                 : nullptr;
    PyObject* reused = earlier && same_json(value, earlier)
                           ? PyDict_GetItemWithError(previous_components.ptr(), component_id)
                           : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (reused != nullptr) {
      put(components, component_id, reused);
      put(posted, component_id, earlier);
    } else {
      put(components, component_id, validate(py::handle(value)).ptr());
      put(posted, component_id, value);
    }
  }
  auto members = py::reinterpret_steal<py::dict>(PyDict_Copy(successful.ptr()));
  if (!members) throw py::error_already_set();
  members["components"] = py::dict();
  py::object info = pipeline_model(**members);
  // The components field takes its validated map as is; set it in place of
  // the empty one so the field keeps its place and stays among the set ones.
  py::dict(info.attr("__dict__"))["components"] = components;
  return {info, posted, true};
}

// The pipeline information of a report for `kernel_id`, as building the model
// from the members of "successful" gives it. A report that the shortcut cannot
// take, or that fails in it, is built in full, so that a refusal carries the
// model's own complete error.
BuiltPipeline build_pipeline_info(const py::str& kernel_id, const py::dict& successful,
                                  const py::dict& cabinet) {
  py::object previous;
  py::dict previous_posted;
  PyObject* remembered = PyDict_GetItemWithError(build_memo().ptr(), kernel_id.ptr());
  PyObject* stored = PyDict_GetItemWithError(cabinet.ptr(), kernel_id.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  if (remembered != nullptr && stored != nullptr && PyTuple_GET_ITEM(remembered, 0) == stored) {
    previous = py::reinterpret_borrow<py::object>(stored);
    previous_posted = py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(remembered, 1));
  }
  try {
    BuiltPipeline built = build_reusing(successful, previous, previous_posted);
    if (built.info) return built;
  } catch (py::error_already_set&) {
    // the full build below raises the model's own error
  }
  return {pipeline_info_model()(**successful), py::dict(), false};
}

void remember_build(const py::str& kernel_id, const BuiltPipeline& built) {
  if (built.reusable) {
    build_memo()[kernel_id] = py::make_tuple(built.info, built.posted);
  } else if (PyDict_DelItem(build_memo().ptr(), kernel_id.ptr()) < 0) {
    PyErr_Clear();  // nothing remembered
  }
}

py::object graphdelta(const py::object& previous, const py::object& current) {
  return PYGLUE_CACHED("qel_plyx.server.misc.functions", "get_graphdelta_info")(previous, current);
}

[[noreturn]] void raise_http_error(int status, const std::string& message) {
  pyglue::raise(PYGLUE_CACHED("tornado.web", "HTTPError")(status, message));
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
    root = fs_path(py::str(cacheroute::pipelines_root()));
  } catch (py::error_already_set&) {
    return;  // a name the file system cannot hold names no folder
  } catch (const cacheroute::UnsafeCacheRoot&) {
    return;  // nothing is removed below a root that fails its check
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
  // What pipelines were built from is kept only for kernels still listed.
  py::dict& memo = build_memo();
  py::list forgotten;
  for (auto item : memo) {
    if (!cabinet.contains(item.first)) forgotten.append(item.first);
  }
  for (py::handle kernel_id : forgotten) PyDict_DelItem(memo.ptr(), kernel_id.ptr());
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
      py::dict& cabinet = dag_cabinet();
      BuiltPipeline built = build_pipeline_info(kernel_id, py::dict(successful), cabinet);
      py::object current = built.info;
      current.attr("identifier") = kernel_id;
      py::object previous =
          cabinet.contains(kernel_id) ? py::object(cabinet[kernel_id]) : empty_pipeline(kernel_id);
      py::object update = graphdelta(previous, current);
      record["successful"] = update.attr("dict")();
      cabinet[kernel_id] = current;
      remember_build(kernel_id, built);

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
