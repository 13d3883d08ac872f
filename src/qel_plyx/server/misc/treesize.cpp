// Folder sizes measured natively, without the interpreter lock: the cache
// routes measure whole cache trees, also while an import fills one.
#include <pyglue/pyglue.hpp>
#include <qelnative/dirwalk.hpp>
#include <qelnative/os_error.hpp>

#include <string>

namespace py = pybind11;

namespace {

std::uint64_t tree_size(const std::string& path) {
  try {
    py::gil_scoped_release release;
    return qel::fs::tree_size(path);
  } catch (const qel::OsError& e) {
    pyglue::raise_os_error(e.code(), e.path());
  }
}

}  // namespace

PYBIND11_MODULE(treesize, m) {
  m.def("tree_size", &tree_size, py::arg("path"),
        "Total bytes of the regular files below a folder, links not followed.");
}
