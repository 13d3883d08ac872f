// Tarvel pipelines: Kubeflow pipeline YAML whose resource parameters carry a
// typed description of the Tarvel dataset or model they name, whose Python
// packages are listed in an annotation and whose containers get a working
// directory.
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

namespace {

// Parameters whose name starts with this prefix are converted even when they carry no metadata,
// e.g. "TARVEL_DATA_PATH_train".
constexpr const char* kDataPathPrefix = "TARVEL_DATA_PATH";
constexpr const char* kDefaultWorkingDir = "/home/jovyan";

// Lookups through bound(...) below fetch, by name, the attributes that PYBIND11_MODULE sets on the
// module.
pyglue::ModuleGlobals bound;

void require_text_or_none(const py::handle& value, const char* name) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) pyglue::refuse_type(name, "str or None", value);
}

// PySequence_Contains returns -1 on error, so the pending Python exception is rethrown instead of
// being read as "absent". For a dict this checks keys.
bool contains(const py::handle& container, const py::handle& item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Lowers the type name and maps it to a Tarvel type; anything unlisted falls back to "String",
// e.g. "Int" gives "Integer" and "list" gives "String".
py::str tarvel_type(const py::object& type) {
  py::object lowered = type.attr("lower")();
  py::dict table;
  table["bool"] = "Boolean";
  table["int"] = "Integer";
  table["float"] = "Float";
  table["str"] = "String";
  return table.attr("get")(lowered, "String");
}

py::list convert_intotarvel_parameters(const py::object& parameters) {
  // Only an exact list is accepted here; subclasses are refused, unlike in postprocess.
  if (!PyList_CheckExact(parameters.ptr())) pyglue::refuse_type("parameters", "a list", parameters);
  py::object metadata_model = bound("QelTarvelParameterMetadataModel");
  py::object parameter_model = bound("QelPlyxPipelineParameterModel");
  py::list result;
  for (py::handle item : parameters) {
    py::object parameter = py::reinterpret_borrow<py::object>(item);
    py::object name = parameter.attr("name");
    py::object metadata = parameter.attr("metadata");
    // A parameter is rewritten if it has the data-path prefix or has its own metadata; all others
    // pass through unchanged and keep their order.
    const bool converted =
        name.attr("startswith")(kDataPathPrefix).cast<bool>() || !metadata.is_none();
    if (!converted) {
      result.append(parameter);
      continue;
    }
    py::str type = tarvel_type(parameter.attr("type"));
    py::object description;
    // With no metadata, the parameter can only be here because of the prefix, so it is described
    // as a Tarvel dataset.
    if (metadata.is_none()) {
      description = metadata_model(py::arg("resource_type") = "tarvel_dataset");
    } else {
      py::dict copy;  // the parameter's own description, as keywords
      // Merging with override=1 accepts any mapping as metadata and turns its keys into keyword
      // arguments; a non-mapping raises here.
      if (PyDict_Merge(copy.ptr(), metadata.ptr(), 1) < 0) throw py::error_already_set();
      description = metadata_model(**copy);
    }
    py::dict envelope;
    envelope["type"] = type;
    envelope["value"] = parameter.attr("value");
    envelope["metadata"] = description.attr("dict")();
    // The replacement has type "dict" and a value that is the repr of the envelope, i.e. Python
    // literal text rather than JSON, e.g. {'type': 'Integer', 'value': 5, 'metadata': {...}}.
    result.append(parameter_model(py::arg("name") = name, py::arg("type") = "dict",
                                  py::arg("value") = py::repr(envelope)));
  }
  return result;
}

py::str postprocess(const py::object& kfp_pipeline_yaml, py::object python_packages,
                    py::object working_dir) {
  if (!PyUnicode_Check(kfp_pipeline_yaml.ptr())) {
    pyglue::refuse_type("kfp_pipeline_yaml", "str", kfp_pipeline_yaml);
  }
  if (!python_packages.is_none() && !PyList_Check(python_packages.ptr())) {
    pyglue::refuse_type("python_packages", "a list or None", python_packages);
  }
  require_text_or_none(working_dir, "working_dir");
  // None defaults are applied after the type checks: no packages becomes an empty list, and no
  // directory becomes the home default.
  if (python_packages.is_none()) python_packages = py::list();
  if (working_dir.is_none()) working_dir = py::str(kDefaultWorkingDir);

  py::object yaml = bound("pyyaml");
  py::object document =
      yaml.attr("load")(kfp_pipeline_yaml, py::arg("Loader") = bound("YamlLoader"));
  if (!PyDict_Check(document.ptr())) pyglue::refuse_type("the pipeline document", "a mapping", document);
  // Missing "metadata" and "annotations" maps are created inside the document so the writes below
  // land in the dumped output.
  if (!contains(document, py::str("metadata"))) document["metadata"] = py::dict();
  py::object metadata = document["metadata"];
  if (!PyDict_Check(metadata.ptr())) pyglue::refuse_type("the pipeline's \"metadata\"", "a mapping", metadata);
  if (!contains(metadata, py::str("annotations"))) metadata["annotations"] = py::dict();
  py::object annotations = metadata["annotations"];
  if (!PyDict_Check(annotations.ptr())) {
    pyglue::refuse_type("the pipeline's \"annotations\"", "a mapping", annotations);
  }
  // Stored as JSON text, overwriting any earlier value, e.g. ["numpy"] becomes '["numpy"]' and no
  // packages becomes "[]".
  annotations["python_packages"] = pyglue::json_dumps(python_packages);
  // "spec" and "templates" must exist; a missing key raises.
  for (py::handle tmpl : document["spec"]["templates"]) {
    // Only templates with a container get a working directory, and any existing workingDir is
    // replaced.
    if (contains(tmpl, py::str("container"))) {
      py::object container = py::reinterpret_borrow<py::object>(tmpl)["container"];
      container["workingDir"] = working_dir;
    }
  }
  // With no stream given, dump returns the YAML as a string.
  return yaml.attr("dump")(document, py::arg("Dumper") = bound("YamlDumper"));
}

py::str convert_intotarvel_pipeline(const py::object& dag, const py::object& working_dir) {
  require_text_or_none(working_dir, "working_dir");
  py::object requirements = dag.attr("python_requirements");
  if (!requirements.is_none() && !PyList_Check(requirements.ptr())) {
    pyglue::refuse_type("python_requirements", "a list or None", requirements);
  }
  // A None result passes this check but is then refused by postprocess, which requires str.
  py::object text = bound("convert_intoflow_pipeline")(py::arg("dag") = dag);
  if (!text.is_none() && !PyUnicode_Check(text.ptr())) {
    pyglue::refuse_type("the Kubeflow pipeline YAML", "str", text);
  }
  // The DAG's python_requirements become the python_packages annotation.
  return postprocess(text, requirements, working_dir);
}

}  // namespace

PYBIND11_MODULE(intotarvel, m) {
  bound.bind(m);
  m.attr("json") = pyglue::import("json");
  m.attr("typing") = pyglue::import("typing");
  py::module_ yaml = pyglue::import("yaml");
  m.attr("pyyaml") = yaml;
  // The document comes from a kernel's names and code: read it with the safe
  // loader, which builds no Python objects from tags (C variant when present).
  m.attr("YamlLoader") = py::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader")
                                                           : yaml.attr("SafeLoader");
  // safe_dump's writer; libyaml's when present (same documents, much faster
  // on the large documents of long pipelines).
  m.attr("YamlDumper") = py::hasattr(yaml, "CSafeDumper") ? yaml.attr("CSafeDumper")
                                                           : yaml.attr("SafeDumper");
  py::module_ engine = pyglue::import("qel_plyx_core.misc.models");
  m.attr("QelPlyxGraphpushModel") = engine.attr("QelPlyxGraphpushModel");
  m.attr("QelPlyxPipelineParameterModel") = engine.attr("QelPlyxPipelineParameterModel");
  m.attr("QelTarvelParameterMetadataModel") =
      pyglue::import("qel_plyx.converter.misc.models").attr("QelTarvelParameterMetadataModel");
  m.attr("convert_intoflow_pipeline") =
      pyglue::import("qel_plyx.converter.pipeline.intoflow").attr("convert_intoflow_pipeline");

  m.def("convert_intotarvel_parameters", &convert_intotarvel_parameters, py::arg("parameters"));
  m.def("convert_intotarvel_pipeline", &convert_intotarvel_pipeline, py::arg("dag"),
        py::arg("working_dir") = py::none());
  // The post-processing step is also exposed on its own, with the same None defaults as
  // convert_intotarvel_pipeline.
  m.def("_postprocess", &postprocess, py::arg("kfp_pipeline_yaml"),
        py::arg("python_packages") = py::none(), py::arg("working_dir") = py::none());
}
