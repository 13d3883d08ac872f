// Kubeflow import route: the YAML of a compiled pipeline comes in, the own
// component list ("dag") or a notebook ("ipynb") goes out.
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

namespace {

// The safe loader builds plain data only: a document can name no Python
// object to construct or call. The C variant when it is there.
py::object pick_yaml_loader() {
  py::module_ yaml = pyglue::import("yaml");
  if (py::hasattr(yaml, "CSafeLoader")) return yaml.attr("CSafeLoader");
  return yaml.attr("SafeLoader");
}

// Pauses the cyclic garbage collector for a scope. Reading and converting a
// large pipeline makes hundreds of thousands of container objects, none of
// them in a cycle; the collector would walk all of them again and again and
// make the request's cost grow faster than the pipeline.
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  GcPause() : was_enabled_(PYGLUE_CACHED("gc", "isenabled")().cast<bool>()) {
    if (was_enabled_) PYGLUE_CACHED("gc", "disable")();
  }
  ~GcPause() {
    // A destructor must not throw: the call result is dropped as is.
    if (was_enabled_) Py_XDECREF(PyObject_CallNoArgs(PYGLUE_CACHED("gc", "enable").ptr()));
  }
#endif
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

py::object http_status(const char* member) {
  return PYGLUE_CACHED("http", "HTTPStatus").attr(member);
}

// The reply's result for one pipeline document; raises on every failure.
py::object convert(const py::object& kfp_yaml, const py::str& import_type, bool base64_encode,
                   const py::object& loader) {
  GcPause pause;
  py::object document = PYGLUE_CACHED("yaml", "load")(kfp_yaml, py::arg("Loader") = loader);
  if (!PyDict_Check(document.ptr())) {
    throw py::type_error(std::string("The pipeline document must be a mapping, not ") +
                         Py_TYPE(document.ptr())->tp_name);
  }
  py::object kfp_pipeline = pyglue::call_spread(
      PYGLUE_CACHED("qel_plyx.converter.misc.models", "KfpPipelineModel"), py::reinterpret_borrow<py::dict>(document));
  document = py::none();  // the model holds what is needed; free the rest now

  if (import_type.equal(py::str("dag"))) {
    py::list components;
    for (py::handle component : PYGLUE_CACHED("qel_plyx.converter.pipeline", "convert_intonative_pipeline")(
             py::arg("kfp_pipeline") = kfp_pipeline)) {
      components.append(component.attr("dict")());
    }
    return std::move(components);
  }
  if (import_type.equal(py::str("ipynb"))) {
    py::object notebook = PYGLUE_CACHED("qel_plyx.converter.pipeline", "convert_intonotebook_notebook")(
        py::arg("kfp_pipeline") = kfp_pipeline);
    py::object text = PYGLUE_CACHED("json", "dumps")(notebook.attr("dict")());
    if (base64_encode) text = PYGLUE_CACHED("qel_plyx.converter.utils", "b64encode")(text);
    return text;
  }
  throw py::value_error("import_type must be 'dag' or 'ipynb'.");
}

}  // namespace

PYBIND11_MODULE(flowintake, m) {
  py::object base = pyglue::import("qel_plyx.server.handlers.pipeline_import.intakebase").attr("BasePipelineInfeed");
  // Bound now, so that a missing converter fails the import of this module.
  pyglue::import("qel_plyx.converter.pipeline");
  pyglue::import("qel_plyx.converter.misc.models");
  pyglue::import("qel_plyx.converter.utils");
  m.attr("YamlLoader") = pick_yaml_loader();

  py::dict ns;
  ns["post"] = pyglue::authenticated(pyglue::method(
      [m](py::object self) {
        py::object status = http_status("OK");
        py::dict reply;
        reply["message"] = "Success.";
        reply["result"] = py::none();

        py::object body = self.attr("get_json_body")();
        if (!PyDict_Check(body.ptr())) {
          throw py::type_error(std::string("The request body must be a JSON object, not ") +
                               Py_TYPE(body.ptr())->tp_name);
        }
        py::dict request = py::reinterpret_borrow<py::dict>(body);
        if (!request.contains("kfp_yaml")) {
          reply["message"] = "kfp_yaml is required in the body of the request.";
          self.attr("_finish_with_result")(py::arg("status_code") = http_status("BAD_REQUEST"),
                                           py::arg("result") = reply);
          return;
        }
        py::object kfp_yaml = request["kfp_yaml"];
        if (!kfp_yaml.is_none() && !PyUnicode_Check(kfp_yaml.ptr())) {
          throw py::type_error("kfp_yaml must be a text");
        }
        py::object import_type = request.attr("get")("import_type", "dag");
        if (!PyUnicode_Check(import_type.ptr())) throw py::type_error("import_type must be a text");
        const bool base64_encode = py::bool_(request.attr("get")("base64_encode", false));

        try {
          reply["result"] = convert(kfp_yaml, import_type.attr("lower")(), base64_encode, m.attr("YamlLoader"));
        } catch (py::error_already_set& err) {
          if (!err.matches(PyExc_Exception)) throw;
          status = http_status("INTERNAL_SERVER_ERROR");
          reply["message"] = py::str(err.value());
        } catch (const std::exception& err) {
          // Errors raised by this module's own C++ code.
          status = http_status("INTERNAL_SERVER_ERROR");
          reply["message"] = py::str(err.what());
        }
        self.attr("_finish_with_result")(py::arg("status_code") = status, py::arg("result") = reply);
      },
      "post"));

  pyglue::make_class(m, "KfpPipelineInfeed", py::make_tuple(base), ns,
                     "Imports a compiled Kubeflow pipeline as a component list or a notebook.");
}
