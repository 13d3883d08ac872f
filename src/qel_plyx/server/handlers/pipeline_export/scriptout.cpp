// Python script export: the selected components of the pipeline that a
// kernel last reported, with their parents and the pipeline's parameters,
// rendered through the script template.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

#include <string>

#include "selection.hpp"

namespace py = pybind11;

namespace {

bool contains(const py::handle& container, const py::handle& item) {
  // -1 means the container's membership test raised.
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The failure form of the (text, kind) pair this export answers.
py::tuple error_pair(const py::handle& text) { return py::make_tuple(py::str(text), "error"); }

py::tuple error_pair(const py::error_already_set& err) {
  // Messages are worded through error_text, labelled "the script export".
  return error_pair(pyglue::error_text(err.value(), "the script export"));
}

py::tuple get_pipeline(const py::object& self, const py::object& kernel_id,
                       const py::object& cell_id, const py::object& ipynb_name) {
  pyglue::require_str(kernel_id, "kernel_id");
  pyglue::require_str(cell_id, "cell_id");
  pyglue::require_str(ipynb_name, "ipynb_name");

  py::object cabinet = PYGLUE_CACHED("qel_plyx.server.handlers.graphdesk", "dag_cabinet");
  py::object pipeline = cabinet[kernel_id];  // no entry: the missing-key error goes to the base
  py::object parameters = pipeline.attr("parameters");
  py::object components = pipeline.attr("components");
  // Checked before the selection is decoded, so an empty pipeline gets this message even when
  // cell_id is invalid.
  if (py::len(components) == 0) return error_pair(py::str("There are no components in this pipeline."));

  try {
    py::object selected = selection::decode(cell_id);
    if (!PyList_Check(selected.ptr())) {
      throw py::type_error(std::string("the selection must be a JSON array of component ids, not ") +
                           Py_TYPE(selected.ptr())->tp_name);
    }
    py::dict graphpush;
    // Entries follow the pipeline's component order, not the selection's. Components outside the
    // selection are skipped.
    for (auto item : py::reinterpret_borrow<py::dict>(components)) {
      if (!contains(selected, item.first)) continue;
      py::object component = py::reinterpret_borrow<py::object>(item.second);
      py::list parent_names;
      for (py::handle parent_id : component.attr("parent_ids")) {
        // Parents outside the selection are left out silently. For example, selecting ["b"] when
        // b's parent is a gives b an empty parent_names.
        if (!contains(selected, parent_id)) continue;
        // A selected parent id that names no component of the pipeline ends the export with an
        // error.
        if (!contains(components, parent_id)) {
          return error_pair(py::str("The component {!r} names the parent {!r}, which is no component of the pipeline.")
                                .format(item.first, parent_id));
        }
        parent_names.append(components[parent_id].attr("name"));
      }
      py::dict entry;
      entry["component_name"] = component.attr("name");
      entry["component_cell_code"] = component.attr("code");
      entry["parent_names"] = parent_names;
      graphpush[item.first] = entry;
    }
    py::object stencil = PYGLUE_CACHED("qel_plyx.converter.templates", "Scriptstencil")();
    // The template gets all of the pipeline's parameters, whatever the selection.
    py::object text = stencil.attr("render")(py::arg("parameters") = parameters,
                                             py::arg("graphpush") = graphpush);
    return py::make_tuple(text, "py");
  } catch (py::error_already_set& err) {
    return error_pair(err);
  } catch (py::builtin_exception& err) {
    err.set_error();
    return error_pair(py::error_already_set());
  }
}

}  // namespace

PYBIND11_MODULE(scriptout, m) {
  py::object base = pyglue::import("qel_plyx.server.handlers.pipeline_export.intakebase")
                        .attr("BasePipelineOutfeed");
  // Bound with the module: the registry and the template class.
  m.attr("dag_cabinet") = pyglue::import("qel_plyx.server.handlers.graphdesk").attr("dag_cabinet");
  m.attr("Scriptstencil") = pyglue::import("qel_plyx.converter.templates").attr("Scriptstencil");
  py::dict ns;
  ns["_get_pipeline"] = pyglue::method(&get_pipeline, "_get_pipeline", py::arg("self"),
                                       py::arg("kernel_id"), py::arg("cell_id"),
                                       py::arg("ipynb_name"));
  pyglue::make_class(m, "PyPipelineOutfeed", py::make_tuple(base), ns);
}
