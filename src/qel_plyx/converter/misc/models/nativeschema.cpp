// The system's own pipeline records: parameters, components of the own
// component list, and the annotation that marks a Kubeflow component as ours.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

// Each make_model call registers one model on this module. The annotation component model is kept
// because it is the type of the annotation model's "component" field, so it must be built before
// that model.
PYBIND11_MODULE(nativeschema, m) {
  py::module_ builtins = pyglue::import("builtins");
  py::object text = builtins.attr("str");
  // The builtin list is passed as the factory of the list fields below rather than as a default
  // value.
  py::object new_list = builtins.attr("list");
  py::object text_list = pyglue::subscript("List", text);
  // A map from text to any value; the parameter model's optional metadata has this type.
  py::object any_map = pyglue::subscript("Dict", text, pyglue::typing("Any"));
  // Imported when this module loads, so a missing comment model makes the import of this module
  // fail.
  py::object comment_model = pyglue::import("qel_plyx_core.misc.models").attr("QelPlyxComponentCommentModel");

  // Name, type and value are all text and are required, while metadata may be left out and is then
  // None.
  pyglue::make_model(m, "QelPlyxParameterModel", "A pipeline parameter.",
                     {
                         ModelField::required("name", text),
                         ModelField::required("type", text),
                         ModelField::required("value", text),
                         ModelField::value("metadata", pyglue::subscript("Optional", any_map), py::none()),
                     });

  // Text first: a number given as code becomes its text, and only a list of
  // parameter maps (the parameters pseudo-component) stays a list.
  py::object cell_code = pyglue::subscript("Union", text, pyglue::subscript("List", any_map));
  // Only the id and the name are required, and cell_code defaults to empty text. Each element of
  // the comments field must fit the imported comment model.
  pyglue::make_model(m, "QelPlyxComponentModel", "One component of the own component list.",
                     {
                         ModelField::required("component_id", text),
                         ModelField::required("component_name", text),
                         ModelField::value("component_type", text, py::str("CodeCell")),
                         ModelField::value("cell_code", cell_code, py::str("")),
                         ModelField::value("headercolor", text, py::str("transparent")),
                         ModelField::factory("comments", pyglue::subscript("List", comment_model), new_list),
                         ModelField::factory("parents_name", text_list, new_list),
                         ModelField::value("dependencies", pyglue::subscript("Optional", text_list), py::none()),
                     });

  // Here comments is one text with a default, not a list of comment records as in the component
  // model.
  py::object annotation_component = pyglue::make_model(
      m, "QelPlyxAnnotationComponentModel", "The component carried by the qel_plyx annotation.",
      {
          ModelField::required("identifier", text),
          ModelField::required("name", text),
          ModelField::value("cell_code", text, py::str("")),
          ModelField::value("type", text, py::str("CodeCell")),
          ModelField::value("headercolor", text, py::str("transparent")),
          // Base64 of "[]": no comments.
          ModelField::value("comments", text, py::str("W10=")),
      });

  // A component given as a mapping is checked against the annotation component model above.
  pyglue::make_model(m, "QelPlyxAnnotationModel",
                     "The qel_plyx annotation of a Kubeflow component made by this system.",
                     {
                         ModelField::required("version", text),
                         ModelField::required("component", annotation_component),
                     });
}
