// The template class of the Python program of one Kubeflow component, bound to "kfp_component.jinja2".
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(stepstencil, m) {
  py::object base = pyglue::import("qel_plyx.converter.templates.stencilbase").attr("Stencilbase");
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [base](const py::object& self) {
        base.attr("__init__")(self);
        py::object tmpl = self.attr("_template_env").attr("get_template")("kfp_component.jinja2");
        // Parameter names become Python names only through this mapping.
        tmpl.attr("globals")["kfp_argument_names"] =
            pyglue::import("qel_plyx.converter.utils").attr("kfp_argument_names");
        self.attr("_template") = tmpl;
      },
      py::arg("self"));
  pyglue::make_class(m, "Stepstencil", py::make_tuple(base), ns);
}
