// One component of a kernel's pipeline as a Kubeflow component: its program
// rendered from the component template, marked by the "qel_plyx" annotation
// that carries the system's own description of it, converted into the
// component's YAML and returned as Base64 text.
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

namespace {

// bound.bind(m) ties this to the module at import. Each bound("...") names one of the attributes
// set on the module there, so a name used below must also be set there.
pyglue::ModuleGlobals bound;

py::str convert_intoflow_component(const py::object& component, const py::object& parameters,
                                   py::object requirements, py::object docker_image) {
  // parameters must be exactly a list, while requirements may be any list or None and docker_image
  // a str or None. All three are checked before any conversion work starts.
  if (!PyList_CheckExact(parameters.ptr())) pyglue::refuse_type("parameters", "a list", parameters);
  if (!requirements.is_none() && !PyList_Check(requirements.ptr())) {
    pyglue::refuse_type("requirements", "a list or None", requirements);
  }
  if (!docker_image.is_none() && !PyUnicode_Check(docker_image.ptr())) {
    pyglue::refuse_type("docker_image", "str or None", docker_image);
  }

  py::object convert_name = bound("convert_component_name");
  py::object name = convert_name(py::arg("name") = component.attr("name"));
  py::list parents;
  // Parent names pass through the same name conversion as the component's own name, so the names
  // the template links match.
  for (py::handle parent : component.attr("parent_names")) parents.append(convert_name(parent));

  // A docker_image of None or "" falls back to "python:" plus the engine's version. Example:
  // version "3.10" gives "python:3.10".
  if (docker_image.is_none() || py::len(docker_image) == 0) {
    py::object version = bound("engine_utils").attr("get_python_version")();
    docker_image = py::str("python:") + py::str(version);
  }
  // None becomes an empty list, so the template is always given a list of requirements.
  if (requirements.is_none()) requirements = py::list();

  py::object b64encode = bound("b64encode");
  py::object version = bound("info").attr("get_version")();
  py::object metadata = component.attr("metadata");
  py::object identifier = component.attr("identifier");
  py::object own_name = component.attr("name");
  // The annotation keeps the component's code as given, Base64-encoded; only the rendered program
  // below gets the formatted code.
  py::object code = b64encode(component.attr("code"));
  py::object type = metadata.attr("componentType");
  py::object header_color = metadata.attr("headerColor");
  py::list comment_maps;
  // Each comment record becomes a plain dict through its dict() before the whole list is encoded.
  for (py::handle comment : metadata.attr("comments")) comment_maps.append(comment.attr("dict")());
  py::object comments = b64encode(comment_maps);
  py::object annotation_component = bound("QelPlyxAnnotationComponentModel")(
      py::arg("identifier") = identifier, py::arg("name") = own_name, py::arg("cell_code") = code,
      py::arg("type") = type, py::arg("headercolor") = header_color,
      py::arg("comments") = comments);
  py::object annotation = bound("QelPlyxAnnotationModel")(py::arg("version") = version,
                                                          py::arg("component") = annotation_component);
  py::dict annotations;
  // The annotation is stored as JSON text under "qel_plyx", so the annotations mapping holds only
  // text values.
  annotations["qel_plyx"] = pyglue::json_dumps(annotation.attr("dict")());

  py::object stencil = bound("Stepstencil")();
  // The code is formatted with black first and isort second, and this result is the code the
  // program contains.
  py::object cell_code =
      bound("format_with_isort")(bound("format_with_black")(component.attr("code")));
  py::object program = stencil.attr("render")(
      py::arg("docker_image") = docker_image, py::arg("requirements") = requirements,
      py::arg("name") = name, py::arg("parents") = parents,
      py::arg("inputs") = component.attr("inputs"), py::arg("outputs") = component.attr("outputs"),
      py::arg("imports") = component.attr("imports"), py::arg("parameters") = parameters,
      py::arg("cell_code") = cell_code, py::arg("annotations") = annotations);
  // The rendered Python program is turned into the component's YAML, and its Base64 form is the
  // value returned.
  py::object yaml_text = bound("kfp_python_to_yaml")(py::arg("code") = program);
  return b64encode(yaml_text);
}

}  // namespace

PYBIND11_MODULE(intoflow, m) {
  // The module is bound before its attributes are set, and the calls above read those attributes
  // by name.
  bound.bind(m);
  py::module_ formatters = pyglue::import("qel_plyx_core.common");
  m.attr("format_with_black") = formatters.attr("format_with_black");
  m.attr("format_with_isort") = formatters.attr("format_with_isort");
  m.attr("engine_utils") = pyglue::import("qel_plyx_core.common.utils");
  py::module_ engine = pyglue::import("qel_plyx_core.misc.models");
  m.attr("QelPlyxDagComponentInfoModel") = engine.attr("QelPlyxDagComponentInfoModel");
  m.attr("QelPlyxPipelineParameterModel") = engine.attr("QelPlyxPipelineParameterModel");
  m.attr("info") = pyglue::import("qel_plyx.common.info");
  py::module_ utils = pyglue::import("qel_plyx.converter.utils");
  // These three utilities are set as module attributes so that bound lookups find them under the
  // same names.
  for (const char* name : {"b64encode", "convert_component_name", "kfp_python_to_yaml"}) {
    m.attr(name) = utils.attr(name);
  }
  py::module_ models = pyglue::import("qel_plyx.converter.misc.models");
  m.attr("QelPlyxAnnotationModel") = models.attr("QelPlyxAnnotationModel");
  m.attr("QelPlyxAnnotationComponentModel") = models.attr("QelPlyxAnnotationComponentModel");
  m.attr("Stepstencil") = pyglue::import("qel_plyx.converter.templates").attr("Stepstencil");
  m.attr("json") = pyglue::import("json");

  m.def("convert_intoflow_component", &convert_intoflow_component, py::arg("component"),
        py::arg("parameters"), py::arg("requirements") = py::none(),
        py::arg("docker_image") = py::none());
}
