// Cache size route: bytes taken by all pipeline caches, or by the cached
// components of one kernel's pipeline.
#include <string>

#include "../cache/cacheroute.hpp"

namespace py = pybind11;

namespace {

py::object http_status(const char* name) { return PYGLUE_CACHED("http", "HTTPStatus").attr(name); }

py::tuple answer(const char* status, py::dict record) { return py::make_tuple(http_status(status), record); }

py::str size_text(long long bytes) { return py::str(std::to_string(bytes) + "B"); }

py::tuple get_info(py::object self) {
  py::dict record;
  py::object kernel_id;
  try {
    kernel_id = self.attr("get_query_argument")("kernel_id", py::none());
  } catch (py::error_already_set& err) {
    record["message"] = py::str(err.value());
    return answer("BAD_REQUEST", record);
  }

  if (kernel_id.is_none() || py::len(kernel_id) == 0) {
    long long total;
    try {
      total = cacheroute::dir_size(cacheroute::path_text(cacheroute::pipelines_root()));
    } catch (const cacheroute::UnsafeCacheRoot& e) {
      record["message"] = e.what();
      return answer("INTERNAL_SERVER_ERROR", record);
    } catch (const std::exception&) {  // a Python error or a size that is no integer
      record["message"] = "Fail to estimate cache size";
      return answer("INTERNAL_SERVER_ERROR", record);
    }
    record["cache_size"] = size_text(total);
    return answer("OK", record);
  }

  const py::object& cabinet = cacheroute::dag_cabinet();
  if (!cabinet.contains(kernel_id)) {
    record["message"] = py::str("kernel_id ") + py::str(kernel_id) + py::str(" is not valid.");
    return answer("BAD_REQUEST", record);
  }
  // Caches below a refused root are not measured: a size of "0B" would hide
  // why the pipeline has none.
  try {
    cacheroute::pipelines_root();
  } catch (const cacheroute::UnsafeCacheRoot& e) {
    record["message"] = e.what();
    return answer("INTERNAL_SERVER_ERROR", record);
  }
  // Only the component folders count; the pipeline's own folder is named,
  // not measured.
  py::object entry = cabinet[kernel_id];
  py::object cache_dir = entry.attr("diskcache_dir");
  if (!cache_dir.is_none() && !py::isinstance<py::str>(cache_dir)) {
    throw py::type_error("diskcache_dir must be a text or none");
  }
  long long total = 0;
  for (py::handle component : entry.attr("components").attr("values")()) {
    if (!cacheroute::is_cached_component(component)) continue;
    py::object dir = component.attr("diskcache_dir");
    if (dir.is_none()) continue;
    if (!py::isinstance<py::str>(dir)) throw py::type_error("diskcache_dir must be a text or none");
    total += cacheroute::dir_size(dir.cast<std::string>());
  }
  record["cache_dir"] = cache_dir;
  record["cache_size"] = size_text(total);
  return answer("OK", record);
}

}  // namespace

PYBIND11_MODULE(cachegauge, m) {
  cacheroute::dag_cabinet();  // the DAG registry is loaded with the route
  py::object base = pyglue::import("qel_plyx.server.handlers.info.intakebase").attr("BaseInfoHandler");
  py::dict ns;
  ns["_get_info"] = pyglue::method(&get_info, "_get_info", py::arg("self"));
  pyglue::make_class(m, "CacheInfoHandler", py::make_tuple(base), ns,
                     "Reports the bytes that the pipeline caches take.");
}
