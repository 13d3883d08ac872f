// A compiled Kubeflow pipeline becomes the own component list: the parameters
// pseudo-component (typed, credential variables left out) first, then one
// component per task of the entrypoint's DAG, each after its parents.
#include <pyglue/pyglue.hpp>

#include <string>
#include <utility>

namespace py = pybind11;

namespace {

const char* const kPipelineSpecKey = "pipelines.kubeflow.org/pipeline_spec";

// Raises `type` with a message made by str.format, which keeps any text
// (lone surrogates included) as it is.
template <typename... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args&&... args) {
  py::str message = py::str(format).format(std::forward<Args>(args)...);
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// Declared Kubeflow input type -> parameter type; anything else is "str".
py::dict input_type_map() {
  py::dict map;
  map["Boolean"] = "bool";
  map["Integer"] = "int";
  map["Float"] = "float";
  map["String"] = "str";
  map["JsonObject"] = "dict";
  return map;
}

// The type of a typed-parameter envelope; "JsonObject" is no envelope type.
py::dict envelope_type_map() {
  py::dict map = input_type_map();
  PyDict_DelItemString(map.ptr(), "JsonObject");
  return map;
}

bool is_mapping(const py::handle& value) {
  return py::isinstance(value, PYGLUE_CACHED("collections.abc", "Mapping"));
}

py::str require_text(const py::handle& value, const py::str& what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, "{} must be str, not {}", what, Py_TYPE(value.ptr())->tp_name);
  }
  return py::reinterpret_borrow<py::str>(value);
}

// The name of the type of the value that the text spells as a Python
// literal; "str" when it spells none.
py::str literal_type_name(const py::str& value) {
  try {
    py::object literal = PYGLUE_CACHED("ast", "literal_eval")(value);
    return py::str(py::type::handle_of(literal).attr("__name__"));
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_ValueError) || err.matches(PyExc_SyntaxError)) return py::str("str");
    throw;
  }
}

py::list convert_pipeline_parameters(const py::object& kfp_parameters, const py::object& name_type_map) {
  if (!PyList_Check(kfp_parameters.ptr())) {
    raise(PyExc_TypeError, "kfp_parameters must be a list, not {}", Py_TYPE(kfp_parameters.ptr())->tp_name);
  }
  if (!name_type_map.is_none() && !is_mapping(name_type_map)) {
    raise(PyExc_TypeError, "name_type_map must be a mapping or None, not {}",
          Py_TYPE(name_type_map.ptr())->tp_name);
  }
  py::object types = name_type_map.is_none() ? py::dict() : name_type_map;
  const py::object& is_credential = PYGLUE_CACHED("qel_plyx.common.credential", "is_credential_var_name");
  const py::object& parameter_model = PYGLUE_CACHED("qel_plyx.converter.misc.models", "QelPlyxParameterModel");
  const py::dict& envelope_types = pyglue::once([] { return envelope_type_map(); });

  py::list records;
  for (py::handle parameter : py::reinterpret_borrow<py::list>(kfp_parameters)) {
    py::str name = require_text(parameter.attr("name"), py::str("A parameter's name"));
    if (is_credential(name).cast<bool>()) continue;
    py::object value = require_text(parameter.attr("value"), py::str("The value of parameter {!r}").format(name));
    py::object metadata = py::none();

    py::str type = types.contains(name) ? py::str(types[name]) : literal_type_name(value);
    if (type.equal(py::str("str"))) {
      value = py::repr(value);
    } else if (type.equal(py::str("dict"))) {
      py::object object = pyglue::json_loads(value);
      if (!PyDict_Check(object.ptr())) {
        raise(PyExc_TypeError, "The value of parameter {!r} is no JSON object.", name);
      }
      py::dict decoded = py::reinterpret_borrow<py::dict>(object);
      py::object envelope_metadata = decoded.attr("get")("metadata");
      if (!envelope_metadata.is_none()) {
        // A typed-parameter envelope: its own type, value and metadata.
        type = py::str(envelope_types.attr("get")(decoded.attr("get")("type", "String"), "str"));
        value = decoded.attr("get")("value");
        if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
          raise(PyExc_TypeError, "The envelope value of parameter {!r} must be str or null.", name);
        }
        if (!PyDict_Check(envelope_metadata.ptr())) {
          raise(PyExc_TypeError, "The envelope metadata of parameter {!r} must be a JSON object.", name);
        }
        metadata = envelope_metadata;
      }
    }
    records.append(parameter_model(py::arg("name") = name, py::arg("type") = type,
                                   py::arg("value") = value, py::arg("metadata") = metadata));
  }
  return records;
}

// Declared parameter name -> parameter type, from the pipeline_spec annotation.
py::dict declared_types(const py::object& annotations) {
  py::dict name_types;
  if (!annotations.contains(kPipelineSpecKey)) return name_types;
  py::object spec = pyglue::json_loads(annotations[kPipelineSpecKey]);
  if (!PyDict_Check(spec.ptr())) throw py::type_error("The pipeline_spec annotation is no JSON object.");
  py::object inputs = spec.attr("get")("inputs", py::list());
  if (!PyList_Check(inputs.ptr())) throw py::type_error("The inputs of the pipeline_spec annotation are no list.");
  const py::dict& input_types = pyglue::once([] { return input_type_map(); });
  for (py::handle input : inputs) {
    if (!PyDict_Check(input.ptr())) throw py::type_error("A declared pipeline input is no JSON object.");
    py::object name = input["name"];
    py::object type = input["type"];
    name_types[require_text(name, py::str("A declared input's name"))] = input_types.attr("get")(type, "str");
  }
  return name_types;
}

// Names or ids taken, and for each text that `first_free` looked at, the
// number it tries next: what it passed stays taken, so a later look for the
// same text starts there. Many tasks of one name and template cost one look
// each, not one per earlier task.
struct Taken {
  py::set texts;
  py::dict next;
};

// `text` when it is not taken, else the first of `text`-2, `text`-3, ...
// that is not; the result is taken.
py::str first_free(const py::str& text, Taken& taken, const py::object& valid = py::none()) {
  auto nth = [&](long n) -> py::str {
    if (n == 1) return text;
    py::str candidate = py::str("{}-{}").format(text, n);
    return valid.is_none() ? candidate : py::str(valid(candidate));
  };
  long n = taken.next.contains(text) ? taken.next[text].cast<long>() : 1;
  py::str candidate = nth(n);
  while (taken.texts.contains(candidate)) candidate = nth(++n);
  taken.next[text] = n + 1;
  taken.texts.add(candidate);
  return candidate;
}

// A component whose name or id an earlier task's component has taken is
// named and identified after its own task: the name followed by "-" and the
// task's name, and an id made the same way (as a valid cell id). Both
// depend on the document alone, so importing it again gives the same.
void make_distinct(const py::object& component, const py::object& task_name, Taken& names, Taken& ids) {
  const py::object& cell_id = PYGLUE_CACHED("qel_plyx.converter.components.intonative", "stable_cell_id");
  py::str name = py::str(component.attr("component_name"));
  py::str id = py::str(component.attr("component_id"));
  if (names.texts.contains(name)) {
    component.attr("component_name") = first_free(py::str("{}-{}").format(name, task_name), names);
  } else {
    names.texts.add(name);
  }
  if (ids.texts.contains(id)) {
    component.attr("component_id") = first_free(cell_id(py::str("{}-{}").format(id, task_name)), ids, cell_id);
  } else {
    ids.texts.add(id);
  }
}

py::list convert_intonative_pipeline(const py::module_& m, const py::object& kfp_pipeline) {
  py::list result;
  py::dict name_types = declared_types(kfp_pipeline.attr("metadata").attr("annotations"));
  py::object spec = kfp_pipeline.attr("spec");

  // Through the module's name, so the parameter step can be replaced alone.
  py::list parameters = m.attr("convert_pipeline_parameters")(
      py::arg("kfp_parameters") = spec.attr("arguments").attr("parameters"),
      py::arg("name_type_map") = name_types);
  if (!parameters.empty()) {
    py::list cell_code;
    for (py::handle record : parameters) cell_code.append(record.attr("dict")());
    result.append(PYGLUE_CACHED("qel_plyx.converter.misc.models", "QelPlyxComponentModel")(
        py::arg("component_id") = "", py::arg("component_name") = "Parameters",
        py::arg("component_type") = "PipelineParameters", py::arg("cell_code") = cell_code));
  }

  py::object entrypoint = spec.attr("entrypoint");
  py::object tasks = py::list();
  bool entrypoint_found = false;
  py::dict component_info_map;
  for (py::handle kfp_template : spec.attr("templates")) {
    py::object name = kfp_template.attr("name");
    if (name.equal(entrypoint)) {
      py::object dag = kfp_template.attr("dag");
      if (dag.is_none()) {
        raise(PyExc_AttributeError, "The entrypoint template {!r} has no dag.", name);
      }
      tasks = dag.attr("tasks");
      entrypoint_found = true;
    } else {
      component_info_map[name] = kfp_template;
    }
  }
  // The components are the entrypoint's tasks: a pipeline whose entrypoint
  // runs none while it has templates to run would import as nothing.
  if (!component_info_map.empty() && !entrypoint_found) {
    raise(PyExc_ValueError, "The entrypoint {!r} names no template of the pipeline, so none of its {} templates "
          "would be imported.", entrypoint, py::len(component_info_map));
  }
  if (!component_info_map.empty() && py::len(tasks) == 0) {
    raise(PyExc_ValueError, "The entrypoint template {!r} has no tasks, so none of the pipeline's {} other "
          "templates would be imported.", entrypoint, py::len(component_info_map));
  }

  const py::object& convert_component =
      PYGLUE_CACHED("qel_plyx.converter.components", "convert_intonative_component");
  py::object graph = PYGLUE_CACHED("networkx", "DiGraph")();
  py::object add_node = graph.attr("add_node");
  // Dependencies name tasks: each task's name, and its template's name as a
  // fallback, lead to the component converted for that task.
  py::dict task_component_names;
  py::dict template_component_names;
  // Every task is a component of its own, also where two tasks run one
  // template or two templates convert to one name: names and ids taken.
  Taken names;
  Taken ids;
  // Each template is converted once, and each task that runs it gets a copy
  // of its own: a template's program or annotation may be megabytes long,
  // and the tasks that run it thousands.
  py::dict converted;
  for (py::handle task : tasks) {
    py::object template_name = task.attr("template");
    if (!component_info_map.contains(template_name)) {
      PyErr_SetObject(PyExc_KeyError, template_name.ptr());
      throw py::error_already_set();
    }
    if (!converted.contains(template_name)) {
      converted[template_name] = convert_component(py::arg("kfp_component") = component_info_map[template_name]);
    }
    py::object component = converted[template_name].attr("copy")();
    component.attr("dependencies") = task.attr("dependencies");
    make_distinct(component, task.attr("name"), names, ids);
    py::object component_name = component.attr("component_name");
    add_node(component_name, py::arg("component") = component);
    template_component_names[template_name] = component_name;
    task_component_names[task.attr("name")] = component_name;
  }

  py::object nodes = graph.attr("nodes");
  py::object add_edge = graph.attr("add_edge");
  for (py::handle node : py::list(nodes)) {
    py::object component = nodes[node]["component"];
    py::object dependencies = component.attr("dependencies");
    py::list parents;
    if (!dependencies.is_none()) {
      for (py::handle dependency : dependencies) {
        py::object parent = task_component_names.attr("get")(dependency);
        if (parent.is_none()) parent = template_component_names.attr("get")(dependency);
        if (parent.is_none()) {
          raise(PyExc_ValueError, "Component {!r} depends on {!r}, which is no task of the pipeline.",
                node, dependency);
        }
        parents.append(parent);
      }
    }
    component.attr("parents_name") = parents;
    for (py::handle parent : parents) add_edge(parent, node);
  }

  for (py::handle node : PYGLUE_CACHED("networkx", "topological_sort")(graph)) {
    result.append(nodes[node]["component"]);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(intonative, m) {
  // Loaded now, so that a missing piece fails the import of this module.
  pyglue::import("qel_plyx.common.credential");
  pyglue::import("qel_plyx.converter.misc.models");
  pyglue::import("networkx");

  m.def("convert_pipeline_parameters", &convert_pipeline_parameters, py::arg("kfp_parameters"),
        py::arg("name_type_map") = py::none(),
        "Kubeflow run arguments as typed pipeline parameters, credential variables left out.");
  m.def(
      "convert_intonative_pipeline",
      [m](const py::object& kfp_pipeline) { return convert_intonative_pipeline(m, kfp_pipeline); },
      py::arg("kfp_pipeline"), "A Kubeflow pipeline model as the own component list.");
}
