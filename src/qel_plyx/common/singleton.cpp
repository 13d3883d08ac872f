// The metaclass that gives a class one object per process: the first call
// creates it, every later call returns it.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

namespace {

py::dict& instances() {
  return pyglue::once([] { return py::dict(); });
}

// type.__call__ of the class, run only when the class has no object yet; a
// constructor that raises stores nothing, so the next call tries again.
py::object call(const py::object& cls, const py::args& args, const py::kwargs& kwargs) {
  py::dict& map = instances();
  if (!map.contains(cls)) {
    py::object type_call = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyType_Type)).attr("__call__");
    map[cls] = type_call(cls, *args, **kwargs);
  }
  return map[cls];
}

}  // namespace

PYBIND11_MODULE(singleton, m) {
  py::dict ns;
  ns["_instances"] = instances();
  py::dict annotations;
  annotations["_instances"] = pyglue::subscript("Dict", pyglue::typing("Any"), pyglue::typing("Any"));
  ns["__annotations__"] = annotations;
  ns["__call__"] = pyglue::method(&call, "__call__", py::arg("cls"));
  pyglue::make_class(m, "SingletonInstance",
                     py::make_tuple(py::reinterpret_borrow<py::object>(
                         reinterpret_cast<PyObject*>(&PyType_Type))),
                     ns, "Singleton base class.");
}
