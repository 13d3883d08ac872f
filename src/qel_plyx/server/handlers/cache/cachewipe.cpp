// Cache clearing route: one POST removes every kernel's pipeline caches.
#include <filesystem>

#include <qelnative/treewipe.hpp>

#include "cacheroute.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cachewipe, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  py::dict ns;
  ns["post"] = pyglue::authenticated(pyglue::method(
      [](py::object self) {
        std::filesystem::path root;
        try {
          // The root is checked, and made private when missing, before anything is removed; a
          // refused root gets a 500 with the refusal's text and nothing is touched.
          root = cacheroute::path_text(cacheroute::pipelines_root());
        } catch (const cacheroute::UnsafeCacheRoot& e) {
          self.attr("_finish_with_message")(py::arg("status_code") = 500, py::arg("message") = e.what());
          return;
        }
        const char* message = "Success";
        bool gone;
        {
          // The interpreter is left to other threads while the tree is removed, which may take
          // long.
          py::gil_scoped_release release;
          gone = qel::fs::remove_tree_best_effort(root);
        }
        // Only a complete removal gets a fresh, empty root, private again; a
        // failure to make it is the framework's 500.
        if (gone) {
          cacheroute::pipelines_root();
        } else {
          message = "Cache files were not completely removed.";
        }
        // A complete and a partial removal both answer 206; only the message tells them apart.
        self.attr("_finish_with_message")(py::arg("status_code") = 206,
                                          py::arg("message") = message);
      },
      "post"));

  // Replies with the JSON record {"message": message}; a message that is not text raises a type
  // error instead.
  ns["_finish_with_message"] = pyglue::method(
      [](py::object self, py::object status_code, py::object message) {
        cacheroute::finish_with_message(self, status_code, message);
      },
      "_finish_with_message", py::arg("self"), py::arg("status_code"), py::arg("message"));

  pyglue::make_class(m, "ClearCacheDirHandler", py::make_tuple(api_handler), ns,
                     "Removes the pipeline caches of every kernel.");
}
