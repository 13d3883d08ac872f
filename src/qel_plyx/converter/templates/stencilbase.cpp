// Base of the code templates: one Jinja2 environment over the folder that
// holds this module and its template files; rendering formats the program
// text with black, then isort.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

namespace {

void init(const py::object& self) {
  const auto& path = pyglue::import("os.path");
  // The module's file is known only once its import has finished.
  py::object file = pyglue::import("qel_plyx.converter.templates.stencilbase").attr("__file__");
  py::object folder = path.attr("dirname")(path.attr("abspath")(file));
  py::object loader = PYGLUE_CACHED("jinja2", "FileSystemLoader")(folder);
  py::object env = PYGLUE_CACHED("jinja2", "Environment")(py::arg("loader") = loader);
  // What the templates make of kernel texts and values: identifiers,
  // comments and literals only through these.
  py::object utils = pyglue::import("qel_plyx.converter.utils");
  for (const char* helper : {"kfp_argument_names", "is_python_name", "python_literal", "comment_text", "LITERAL_NAMES"}) {
    env.attr("globals")[helper] = utils.attr(helper);
  }
  self.attr("_template_env") = env;
  self.attr("_template") = py::none();
}

py::object render(const py::object& self, const py::kwargs& kwargs) {
  py::object tmpl = self.attr("_template");
  if (tmpl.is_none()) throw std::runtime_error("No Jinja2 templates loaded.");
  py::object code = tmpl.attr("render")(**kwargs);
  code = PYGLUE_CACHED("qel_plyx_core.common", "format_with_black")(py::arg("code") = code);
  code = PYGLUE_CACHED("qel_plyx_core.common", "format_with_isort")(py::arg("code") = code);
  return code;
}

}  // namespace

PYBIND11_MODULE(stencilbase, m) {
  py::object meta = pyglue::import("qel_plyx.common.singleton").attr("SingletonInstance");
  // The engine's formatters are bound with the module, as an import would.
  pyglue::import("qel_plyx_core.common");
  pyglue::import("jinja2");

  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "Stencilbase";
  ns["__init__"] = pyglue::init_method(&init, py::arg("self"));
  ns["render"] = pyglue::method(&render, "render", py::arg("self"));
  m.attr("Stencilbase") = meta("Stencilbase", py::make_tuple(), ns);
}
