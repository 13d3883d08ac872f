// The template class of a Kubeflow pipeline program, bound to "kfp_pipeline.jinja2".
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(flowstencil, m) {
  py::object base = pyglue::import("qel_plyx.converter.templates.stencilbase").attr("Stencilbase");
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [base](const py::object& self) {
        base.attr("__init__")(self);
        py::object tmpl = self.attr("_template_env").attr("get_template")("kfp_pipeline.jinja2");
        // Parameter names become Python names only through this mapping.
        tmpl.attr("globals")["kfp_argument_names"] =
            pyglue::import("qel_plyx.converter.utils").attr("kfp_argument_names");
        self.attr("_template") = tmpl;
      },
      py::arg("self"));
  pyglue::make_class(m, "Flowstencil", py::make_tuple(base), ns);
}
