// Folder sizes measured natively, without the interpreter lock: the cache
// routes measure whole cache trees, also while an import fills one.
#include <pyglue/pyglue.hpp>
#include <qelnative/dirwalk.hpp>
#include <qelnative/os_error.hpp>

#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

std::uint64_t tree_size(const std::string& path) {
  try {
    py::gil_scoped_release release;
    return qel::fs::tree_size(path);
  } catch (const qel::OsError& e) {
    // OSError(errno, text) becomes the matching subclass (PermissionError, ...).
    PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code(), std::string(e.what())).ptr());
    throw py::error_already_set();
  }
}

}  // namespace

PYBIND11_MODULE(treesize, m) {
  m.def("tree_size", &tree_size, py::arg("path"),
        "Total bytes of the regular files below a folder, links not followed.");
}
