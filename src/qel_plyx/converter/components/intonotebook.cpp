// One Kubeflow component template becomes one notebook cell whose canvas
// metadata describes the same component.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(intonotebook, m) {
  py::module_ models = pyglue::import("qel_plyx.converter.misc.models");
  py::object canvas_model = models.attr("JupyterCellMetadataCanvasModel");
  py::object metadata_model = models.attr("JupyterCellMetadataModel");
  py::object cell_model = models.attr("JupyterCellModel");
  // A module global, looked up at each call like any global of a module.
  m.attr("convert_intonative_component") =
      pyglue::import("qel_plyx.converter.components.intonative").attr("convert_intonative_component");

  m.def(
      "convert_intonotebook_cell",
      [=](const py::object& kfp_component) {
        py::object component = m.attr("convert_intonative_component")(py::arg("kfp_component") = kfp_component);
        py::object id = component.attr("component_id");
        // The whole code is the one line of the source; it is not split.
        py::object source = component.attr("cell_code");
        if (PyUnicode_Check(source.ptr())) {
          py::list whole;
          whole.append(source);
          source = whole;
        }
        // Comment records become maps of their fields on validation; the
        // component's parents are not carried into the cell.
        py::object canvas = canvas_model(
            py::arg("id") = id, py::arg("meta_id") = id, py::arg("name") = component.attr("component_name"),
            py::arg("componentType") = component.attr("component_type"),
            py::arg("comments") = component.attr("comments"),
            py::arg("headerColor") = component.attr("headercolor"));
        // Tags as an empty list: the notebook format has no null tags.
        py::object metadata = metadata_model(py::arg("tags") = py::list(), py::arg("canvas") = canvas);
        return cell_model(py::arg("id") = id, py::arg("metadata") = metadata,
                          py::arg("source") = source);
      },
      py::arg("kfp_component"), "A Kubeflow component template as a notebook cell.");
}
