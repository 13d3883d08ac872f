// Tarvel export: the whole pipeline that a kernel last reported, once every
// component has run, as Kubeflow pipeline YAML with the Tarvel additions.
// All work happens on a deep copy of the registry entry.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

namespace {

pyglue::ModuleGlobals bound;

py::tuple get_pipeline(const py::object& self, const py::object& kernel_id,
                       const py::object& cell_id, const py::object& ipynb_name) {
  pyglue::require_str(kernel_id, "kernel_id");
  pyglue::require_str(cell_id, "cell_id");
  pyglue::require_str(ipynb_name, "ipynb_name");

  // The deep copy takes the conversions and the kfp_component assignments below, leaving the
  // registry entry untouched. A kernel with no entry raises here, outside the try, to the caller.
  py::object pipeline = bound("dag_cabinet")[kernel_id].attr("copy")(py::arg("deep") = true);
  py::object components = pipeline.attr("components");
  py::object parameters = pipeline.attr("parameters");
  // The directory part of ipynb_name: "proj/a.ipynb" gives "proj", and "a.ipynb" gives "".
  py::object working_dir = PYGLUE_CACHED("os.path", "dirname")(ipynb_name);
  if (py::len(components) == 0) {
    return py::make_tuple(py::str("There are no components in this pipeline."), "error");
  }

  try {
    // A pipeline without parameters has none to convert.
    if (parameters.is_none()) parameters = py::list();
    // The converted parameters replace those of the copy and are passed to every component
    // conversion.
    parameters = bound("convert_intotarvel_parameters")(py::arg("parameters") = parameters);
    pipeline.attr("parameters") = parameters;
    // Components are visited in the pipeline's order. The first one not marked "successful" ends
    // the whole export, even when earlier ones have already been converted.
    for (auto item : py::reinterpret_borrow<py::dict>(components)) {
      py::object component = py::reinterpret_borrow<py::object>(item.second);
      if (!py::object(component.attr("execution_status")).equal(py::str("successful"))) {
        py::object raw_name = component.attr("name");
        if (!raw_name.is_none() && !PyUnicode_Check(raw_name.ptr())) {
          throw py::type_error(std::string("a component's name must be str or None, not ") +
                               Py_TYPE(raw_name.ptr())->tp_name);
        }
        // A None name becomes "None". For example, name "train" with id "c1" gives "train(c1)
        // execution was not successful."
        py::str name = py::str(raw_name);
        return py::make_tuple(name + py::str("(") + py::str(item.first) +
                                  py::str(") execution was not successful."),
                              "error");
      }
      component.attr("kfp_component") = bound("convert_intotarvel_component")(
          py::arg("component") = component, py::arg("parameters") = parameters);
    }
    // The pipeline is handed over whole, with the converted parameters and each component's
    // kfp_component set.
    py::object text = bound("convert_intotarvel_pipeline")(py::arg("dag") = pipeline,
                                                           py::arg("working_dir") = working_dir);
    return py::make_tuple(text, "yaml");
  } catch (py::error_already_set& err) {
    // A worker that ended is the server's failure, not the pipeline's: it
    // goes up to the route, which answers it as such.
    if (err.matches(bound("WorkerEnded"))) throw;
    // Any other Python error becomes an error pair worded by error_text.
    return py::make_tuple(pyglue::error_text(err.value(), "the Tarvel export"), "error");
  } catch (py::builtin_exception& err) {
    // C++-side refusals, such as the type_error about a component's name, become the pending
    // Python error and are worded like the rest.
    err.set_error();
    py::error_already_set raised;
    return py::make_tuple(pyglue::error_text(raised.value(), "the Tarvel export"), "error");
  }
}

}  // namespace

PYBIND11_MODULE(tarvelout, m) {
  // get_pipeline reaches the names set below through bound, under the same names.
  bound.bind(m);
  py::object base = pyglue::import("qel_plyx.server.handlers.pipeline_export.intakebase")
                        .attr("BasePipelineOutfeed");
  m.attr("convert_intotarvel_component") =
      pyglue::import("qel_plyx.converter.components").attr("convert_intotarvel_component");
  py::module_ pipeline = pyglue::import("qel_plyx.converter.pipeline");
  m.attr("convert_intotarvel_parameters") = pipeline.attr("convert_intotarvel_parameters");
  m.attr("convert_intotarvel_pipeline") = pipeline.attr("convert_intotarvel_pipeline");
  // The error class that get_pipeline lets through to the route instead of answering it as an
  // export error.
  m.attr("WorkerEnded") = pyglue::import("qel_plyx.common.workerpool").attr("WorkerEnded");
  m.attr("dag_cabinet") = pyglue::import("qel_plyx.server.handlers.graphdesk").attr("dag_cabinet");
  py::dict ns;
  ns["_get_pipeline"] = pyglue::method(&get_pipeline, "_get_pipeline", py::arg("self"),
                                       py::arg("kernel_id"), py::arg("cell_id"),
                                       py::arg("ipynb_name"));
  pyglue::make_class(m, "QelTarvelPipelineOutfeed", py::make_tuple(base), ns);
}
