// The engine's pipeline parameters and DAG, rebuilt from a notebook with
// canvas metadata or from the own component list.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

namespace {

// These are the Python callables that the extractors call. iskeyword rejects parameter names, and
// the four engine classes build parameters, nodes, edges and the DAG.
struct Bindings {
  py::object iskeyword;
  py::object parameter_model;
  py::object component_model;
  py::object edge_model;
  py::object dag_model;
};

// The first call imports both modules and builds the struct; every later call returns that same
// struct.
const Bindings& bindings() {
  // Kept for the life of the process, like every cached binding.
  return pyglue::once([] {
    py::module_ engine = pyglue::import("qel_plyx_core.misc.models");
    return Bindings{pyglue::import("keyword").attr("iskeyword"),
                    engine.attr("QelPlyxPipelineParameterModel"), engine.attr("QelPlyxComponentModel"),
                    engine.attr("QelPlyxDagEdgeModel"), engine.attr("QelPlyxDagModel")};
  });
}

// Key test of a notebook mapping: by `in`, never by attribute.
bool has_key(const py::handle& mapping, const char* key) { return mapping.contains(key); }

// Only an exact list passes, and a list subclass is refused. The canvas parameters below are
// instead tested with PyList_Check, which accepts subclasses.
py::list require_exact_list(const py::object& value, const char* name) {
  if (!PyList_CheckExact(value.ptr())) pyglue::refuse_type(name, "list", value);
  return py::reinterpret_borrow<py::list>(value);
}

py::list extract_parameters_from_ipynb(const py::object& ipynb_content) {
  py::object entries = py::list();
  // If there is no metadata.canvas, entries stays an empty list and no parameters are returned. If
  // canvas lacks "parameters", the result is also empty, but an explicit null raises below.
  if (has_key(ipynb_content, "metadata") && has_key(ipynb_content["metadata"], "canvas")) {
    entries = ipynb_content["metadata"]["canvas"].attr("get")("parameters", py::list());
    if (!entries.is_none() && !PyList_Check(entries.ptr())) {
      throw py::type_error(std::string("The canvas parameters must be a list, not ") +
                           Py_TYPE(entries.ptr())->tp_name);
    }
    if (entries.is_none()) throw py::type_error("The canvas parameters are null, not a list.");
  }
  py::list result;
  for (py::handle entry : entries) {
    // The str() conversion means a non-text name such as 5 becomes "5", which then fails
    // isidentifier.
    py::str name(entry[py::str("name")]);
    // A name must work as a variable of the generated program.
    if (!name.attr("isidentifier")().cast<bool>() || bindings().iskeyword(name).cast<bool>()) {
      py::str message = py::str("The name of parameter [{}] cannot be a python variable name").format(name);
      // The message is raised as a KeyError with the message as its only argument, and
      // error_already_set hands that exception to Python unchanged.
      PyErr_SetObject(PyExc_KeyError, message.ptr());
      throw py::error_already_set();
    }
    // A plain-dict copy of the entry is spread as keyword arguments to the parameter model,
    // whatever mapping type the notebook used.
    py::dict copy = PYGLUE_CACHED("builtins", "dict")(entry);
    result.append(pyglue::call_spread(bindings().parameter_model, copy));
  }
  return result;
}

py::object extract_graph_from_ipynb(const py::object& ipynb_content) {
  py::list nodes, edges;
  const py::str empty("");
  // A mapping without "cells" raises here. Only cells whose canvas sets isComponent to a true
  // value become nodes.
  for (py::handle cell : ipynb_content["cells"]) {
    if (!has_key(cell, "metadata") || !has_key(cell["metadata"], "canvas")) continue;
    py::object canvas = cell["metadata"]["canvas"];
    if (!py::bool_(canvas.attr("get")("isComponent", false))) continue;
    // A missing id becomes "", and that empty id is then the child of every edge added for this
    // cell.
    py::object id = canvas.attr("get")("id", empty);
    nodes.append(bindings().component_model(py::arg("id") = id, py::arg("name") = canvas.attr("get")("name", empty),
                                            py::arg("code") = empty.attr("join")(cell.attr("get")("source", empty))));
    // parents is read by indexing, not get, so a component canvas without "parents" raises. Each
    // parent's "id" becomes an edge's parent, or "" if it has none.
    for (py::handle parent : canvas["parents"]) {
      edges.append(bindings().edge_model(py::arg("parent") = parent.attr("get")("id", empty), py::arg("child") = id));
    }
  }
  return bindings().dag_model(py::arg("nodes") = nodes, py::arg("edges") = edges);
}

py::list extract_parameters_from_kfp(const py::object& converted_plyx_pipeline) {
  py::list components = require_exact_list(converted_plyx_pipeline, "converted_plyx_pipeline");
  py::list result;
  for (py::handle component : components) {
    // Only the component typed "PipelineParameters" contributes. Plain strings in its cell_code
    // are skipped, and every other item must answer get for name, type and value.
    if (!py::object(component.attr("component_type")).equal(py::str("PipelineParameters"))) continue;
    for (py::handle item : component.attr("cell_code")) {
      if (PyUnicode_Check(item.ptr())) continue;
      result.append(bindings().parameter_model(py::arg("name") = item.attr("get")("name"),
                                               py::arg("type") = item.attr("get")("type"),
                                               py::arg("value") = item.attr("get")("value")));
    }
  }
  return result;
}

py::object extract_graph_from_kfp(const py::object& converted_plyx_pipeline) {
  py::list components = require_exact_list(converted_plyx_pipeline, "converted_plyx_pipeline");
  // Component name -> id; the parameters pseudo-component has no id.
  py::dict ids;
  for (py::handle component : components) {
    py::object id = component.attr("component_id");
    // Components with an empty id, such as the parameters pseudo-component, stay out of the map.
    if (!id.equal(py::str(""))) ids[component.attr("component_name")] = id;
  }
  py::list nodes, edges;
  for (py::handle component : components) {
    if (!py::object(component.attr("component_type")).equal(py::str("CodeCell"))) continue;
    py::object id = component.attr("component_id");
    nodes.append(bindings().component_model(py::arg("id") = id, py::arg("name") = component.attr("component_name"),
                                            py::arg("code") = component.attr("cell_code")));
    for (py::handle parent_name : component.attr("parents_name")) {
      // Looking up a parent name that is not in the map, whether unknown or the id-less parameters
      // component, raises KeyError.
      edges.append(bindings().edge_model(py::arg("parent") = ids[parent_name], py::arg("child") = id));
    }
  }
  return bindings().dag_model(py::arg("nodes") = nodes, py::arg("edges") = edges);
}

}  // namespace

PYBIND11_MODULE(extract, m) {
  // Resolving the bindings at import means a missing engine module fails the import itself rather
  // than the first call.
  bindings();
  // Declared types of the arguments; importing them checks that they exist.
  m.attr("NotebookNode") = pyglue::import("nbformat").attr("NotebookNode");
  m.attr("ConvertedQelPlyxComponentModel") =
      pyglue::import("qel_plyx.converter.misc.models").attr("QelPlyxComponentModel");

  m.def("extract_parameters_from_ipynb", &extract_parameters_from_ipynb, py::arg("ipynb_content"),
        "The pipeline parameters of a notebook's canvas metadata.");
  m.def("extract_graph_from_ipynb", &extract_graph_from_ipynb, py::arg("ipynb_content"),
        "The pipeline DAG drawn in a notebook's canvas metadata.");
  m.def("extract_parameters_from_kfp", &extract_parameters_from_kfp, py::arg("converted_plyx_pipeline"),
        "The pipeline parameters of an own component list.");
  m.def("extract_graph_from_kfp", &extract_graph_from_kfp, py::arg("converted_plyx_pipeline"),
        "The pipeline DAG of an own component list.");
}
