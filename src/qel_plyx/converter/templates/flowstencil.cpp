// The template class of a Kubeflow pipeline program, bound to "kfp_pipeline.jinja2".
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(flowstencil, m) {
  py::object base = pyglue::import("qel_plyx.converter.templates.stencilbase").attr("Stencilbase");
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [base](const py::object& self) {
        base.attr("__init__")(self);
        self.attr("_template") = self.attr("_template_env").attr("get_template")("kfp_pipeline.jinja2");
      },
      py::arg("self"));
  pyglue::make_class(m, "Flowstencil", py::make_tuple(base), ns);
}
