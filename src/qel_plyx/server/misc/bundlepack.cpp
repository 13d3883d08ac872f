// The packer thread: writes a kernel's cache archive on its own thread while
// the export route reports progress.
#include <qelnative/bundle.hpp>

#include "cache_worker.hpp"

namespace py = pybind11;

namespace {

// Pairs an entry's path, read under `path_key`, with its "arcname", both as file-system bytes; the
// description uses "filepath", each cache folder "dirpath".
qel::bundle::PackSource pack_source(const py::handle& entry, const char* path_key) {
  return {cache_worker::fs_bytes(entry[py::str(path_key)]), cache_worker::fs_bytes(entry[py::str("arcname")])};
}

void run(py::object self) {
  // Any error becomes the thread's status and text, and the stop flag is set whatever happens.
  cache_worker::run(self, [&] {
    std::string archive = cache_worker::fs_bytes(self.attr("_tarfile_path"));
    auto description = pack_source(self.attr("_pipeline_info"), "filepath");
    std::vector<qel::bundle::PackSource> folders;
    for (py::handle entry : self.attr("_cache_info")) folders.push_back(pack_source(entry, "dirpath"));
    // Every Python value is read into native strings above, so pack runs without the interpreter
    // lock and other Python threads, such as the polling route, keep running.
    py::gil_scoped_release nogil;
    qel::bundle::pack(archive, description, folders);
  });
}

}  // namespace

PYBIND11_MODULE(bundlepack, m) {
  m.attr("PIPELINE_JSON") = "pipeline.json";
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [](py::object self, py::object tarfile_path, py::object pipeline_info, py::object cache_info) {
        // Thread setup and the stop flag come first; the OK outcome is set last.
        cache_worker::init_thread(self);
        self.attr("_tarfile_path") = tarfile_path;
        self.attr("_pipeline_info") = pipeline_info;
        self.attr("_cache_info") = cache_info;
        cache_worker::init_outcome(self);
      },
      py::arg("self"), py::arg("tarfile_path"), py::arg("pipeline_info"), py::arg("cache_info"));
  ns["run"] = pyglue::method(&run, "run");
  cache_worker::add_common_members(ns);
  pyglue::make_class(m, "CacheCompressThread", py::make_tuple(PYGLUE_CACHED("threading", "Thread")), ns,
                     "Compress cache dir to tar.gz file.");
}
