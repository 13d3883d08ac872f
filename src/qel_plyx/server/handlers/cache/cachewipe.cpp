// Cache clearing route: one POST removes every kernel's pipeline caches.
#include <filesystem>
#include <system_error>

#include <qelnative/treewipe.hpp>

#include "cacheroute.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cachewipe, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  py::dict ns;
  ns["post"] = pyglue::authenticated(pyglue::method(
      [](py::object self) {
        const std::filesystem::path root = cacheroute::path_text(cacheroute::pipelines_root());
        const char* message = "Success";
        bool gone;
        {
          py::gil_scoped_release release;
          // A root that is a link is left alone: the caches lie at its
          // target, which is never followed, so it is reported as not
          // removed rather than replaced by an empty folder.
          std::error_code ec;
          gone = !std::filesystem::is_symlink(root, ec) && qel::fs::remove_tree_best_effort(root);
          // Only a complete removal gets a fresh, empty root; a failure to
          // make it is the framework's 500.
          if (gone) std::filesystem::create_directories(root);
        }
        if (!gone) message = "Cache files were not completely removed.";
        self.attr("_finish_with_message")(py::arg("status_code") = 206,
                                          py::arg("message") = message);
      },
      "post"));

  ns["_finish_with_message"] = pyglue::method(
      [](py::object self, py::object status_code, py::object message) {
        cacheroute::finish_with_message(self, status_code, message);
      },
      "_finish_with_message", py::arg("self"), py::arg("status_code"), py::arg("message"));

  pyglue::make_class(m, "ClearCacheDirHandler", py::make_tuple(api_handler), ns,
                     "Removes the pipeline caches of every kernel.");
}
