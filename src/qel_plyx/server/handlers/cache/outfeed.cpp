// Cache export route: packs the cached components of a kernel's pipeline into
// one archive on a worker thread, reports progress on the WebSocket channel
// and sends the archive as a download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <qelnative/cachename.hpp>
#include <qelnative/os_error.hpp>
#include <qelnative/treewipe.hpp>
#include <qelnative/url.hpp>

#include "cacheroute.hpp"

namespace py = pybind11;
namespace stdfs = std::filesystem;

namespace {

// The worker thread class, looked up once.
const py::object& packer_class() {
  return PYGLUE_CACHED("qel_plyx.server.misc", "CacheCompressThread");
}

constexpr const char* kPipelineJson = "pipeline.json";

py::object& module_object() {
  return pyglue::once([] { return py::object(); });
}

// Reads a query argument; a missing one is answered by the route itself.
bool read_query_argument(const py::object& self, const char* name, py::object& out) {
  if (cacheroute::read_argument(self, "get_query_argument", name, out)) return true;
  self.attr("_finish_with_message")(
      py::arg("status_code") = 400,
      py::arg("message") = std::string(name) + " is required in the parameters of the query.");
  return false;
}

// The record of one cached component in "pipeline.json".
py::dict component_record(const py::handle& component) {
  py::dict record;
  record["component_name"] = component.attr("name");
  record["component_metadata"] = component.attr("metadata").attr("dict")();
  record["component_cell_code"] = component.attr("code");
  record["component_cache_dir"] = component.attr("diskcache_dir");
  record["execution_status"] = component.attr("execution_status");
  record["parent_ids"] = component.attr("parent_ids");
  return record;
}

// Removes the request's temporary folder however the export ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    py::gil_scoped_release release;
    qel::fs::remove_tree_best_effort(path);
  }
};

// The packer's outcome, for the mended packer that reports its failures.
bool packer_failed(const py::object& packer, std::string& error_text) {
  if (py::int_(packer.attr("status_code")).cast<int>() == 200) return false;
  py::object err_msg = packer.attr("err_msg");
  error_text = err_msg.is_none() ? "The cache archive could not be written." : py::str(err_msg).cast<std::string>();
  return true;
}

// The archive's size so far; -1 while the packer has not made it yet. A
// size that cannot be read throws an OsError naming the file.
long long archive_size_if_present(const std::string& path) {
  py::gil_scoped_release release;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return -1;
    qel::throw_os_error(errno, path);
  }
  return static_cast<long long>(st.st_size);
}

// What a failed export answers: a cache root swapped or moved while the
// caches were read is named as refused, in place of the missing file that
// it left behind; any other failure says itself.
std::string why_it_failed(std::string failure) {
  std::string refusal = cacheroute::refusal_now();
  return refusal.empty() ? failure : refusal;
}

// Steps of the export from the "invalid" record to the download. Returns
// normally when the request has been answered; any error goes to the caller's
// failure path with `packer` set once the packer exists.
void export_archive(const py::object& self, const py::dict& cached_pipeline,
                    const std::string& archive_name, cacheroute::ProgressRecord& progress,
                    py::object& packer, TempFolder& temp) {
  progress.send("invalid", 0);
  temp.path = PYGLUE_CACHED("tempfile", "mkdtemp")(py::arg("prefix") = "qelplyx-cache-").cast<std::string>();
  const std::string tarfile_path = (stdfs::path(temp.path) / archive_name).string();
  const std::string pipeline_path = (stdfs::path(temp.path) / kPipelineJson).string();

  const std::string description = pyglue::json_dumps(cached_pipeline);  // ASCII: \u escapes
  {
    py::gil_scoped_release release;
    const int fd = ::open(pipeline_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) qel::throw_os_error(errno, pipeline_path);
    try {
      qel::write_all(fd, description.data(), description.size(), pipeline_path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) qel::throw_os_error(errno, pipeline_path);
  }
  long long estimate_size = static_cast<long long>(description.size());

  py::list cache_info;
  for (auto item : cached_pipeline) {
    py::object dirpath = py::reinterpret_borrow<py::dict>(item.second)["component_cache_dir"];
    if (dirpath.is_none()) continue;
    py::dict entry;
    entry["dirpath"] = dirpath;
    entry["arcname"] = py::str("component-") + py::str(item.first);
    cache_info.append(entry);
    estimate_size += cacheroute::dir_size(dirpath.cast<std::string>());
  }
  py::dict pipeline_info;
  pipeline_info["filepath"] = pipeline_path;
  pipeline_info["arcname"] = kPipelineJson;

  packer = packer_class()(py::arg("tarfile_path") = tarfile_path, py::arg("pipeline_info") = pipeline_info,
                          py::arg("cache_info") = cache_info);
  packer.attr("start")();
  progress.send("running", 0);

  long long tarfile_size = 0;
  while (!packer.attr("is_stopped")().cast<bool>()) {
    const long long size = archive_size_if_present(tarfile_path);
    if (size > tarfile_size) {
      tarfile_size = size;
      progress.send("running", cacheroute::percent_of(size, estimate_size));
    }
    cacheroute::pause_between_polls(packer);
  }
  packer.attr("join")();

  // The caches were read by path: a root that fails its check now may have
  // been swapped while they were packed, and what was packed may be another
  // user's. A partial or missing archive is never offered as a download.
  std::string packer_error;
  std::string refusal = cacheroute::refusal_now();
  if (!refusal.empty() || packer_failed(packer, packer_error)) {
    progress.send("failed", 0);
    self.attr("_finish_with_message")(py::arg("status_code") = 500,
                                      py::arg("message") = refusal.empty() ? packer_error : refusal);
    return;
  }
  progress.send("successful", 100);
  self.attr("_finish_with_artifact")(py::arg("artifact_name") = archive_name,
                                     py::arg("artifact_path") = tarfile_path);
}

void get(py::object self) {
  py::object kernel_id, ipynb_name;
  if (!read_query_argument(self, "kernel_id", kernel_id)) return;
  if (!read_query_argument(self, "ipynb_name", ipynb_name)) return;

  const py::object& cabinet = cacheroute::dag_cabinet();
  if (!cabinet.contains(kernel_id)) {
    self.attr("_finish_with_message")(
        py::arg("status_code") = 500,
        py::arg("message") = py::str("kernel_id: '") + py::str(kernel_id) + py::str("' not valid."));
    return;
  }
  // Caches below a cache root that fails its check are not packed: another
  // user could have put them there. Its refusal comes before what the
  // pipeline lacks, since a refused root is why no component has a cache.
  try {
    cacheroute::pipelines_root();
  } catch (const cacheroute::UnsafeCacheRoot& e) {
    self.attr("_finish_with_message")(py::arg("status_code") = 500, py::arg("message") = e.what());
    return;
  }
  py::object components = cabinet[kernel_id].attr("components");
  if (components.is_none() || py::len(components) == 0) {
    self.attr("_finish_with_message")(py::arg("status_code") = 500,
                                      py::arg("message") = "There are no components in this pipeline.");
    return;
  }
  py::dict cached_pipeline;
  for (py::handle item : components.attr("items")()) {
    py::object id = item[py::int_(0)], component = item[py::int_(1)];
    if (cacheroute::is_cached_component(component)) cached_pipeline[id] = component_record(component);
  }
  if (py::len(cached_pipeline) == 0) {
    self.attr("_finish_with_message")(
        py::arg("status_code") = 500,
        py::arg("message") = "There is no cache to export in this pipeline. Please run at least one component.");
    return;
  }
  const std::string archive_name = qel::cache::archive_name(ipynb_name.cast<std::string>());
  cacheroute::ProgressRecord progress(py::type::of(self), "export:cache", kernel_id);

  py::object packer = py::none();
  std::string failure;
  {
    TempFolder temp;
    try {
      export_archive(self, cached_pipeline, archive_name, progress, packer, temp);
      return;
    } catch (py::error_already_set& err) {
      failure = py::str(err.value()).cast<std::string>();
    } catch (const std::exception& err) {
      failure = err.what();
    }
    // The packer is waited for before its folder goes, so nothing is left
    // behind by a write that was still under way. One that never started
    // has nothing to wait for (and cannot be joined).
    if (!packer.is_none()) {
      packer.attr("stop")();
      if (!packer.attr("ident").is_none()) packer.attr("join")();
    }
  }
  progress.send("failed", 0);
  self.attr("_finish_with_message")(py::arg("status_code") = 500, py::arg("message") = why_it_failed(failure));
}

// Sends the file in chunks of `cache_buffer_size`, flushing each before the
// next is read.
void finish_with_artifact(py::object self, std::string artifact_name, std::string artifact_path) {
  // The file is opened and measured first, so a failure here leaves no
  // download header on the error reply.
  long long size;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(nullptr, &std::fclose);
  {
    py::gil_scoped_release release;
    in.reset(std::fopen(artifact_path.c_str(), "rb"));
    if (!in) qel::throw_os_error(errno, artifact_path);
    struct stat st;
    if (::fstat(::fileno(in.get()), &st) != 0) qel::throw_os_error(errno, artifact_path);
    size = static_cast<long long>(st.st_size);
  }
  self.attr("set_header")("Content-Type", "application/octet-stream");
  self.attr("set_header")("Content-Disposition", "attachment; filename=" + qel::url::quote(artifact_name));
  self.attr("set_header")("Content-Length", std::to_string(size));
  self.attr("set_status")(200);

  const auto chunk_size =
      py::int_(module_object().attr("CACHEGAUGE_INFO")["cache_buffer_size"]).cast<std::size_t>();
  std::string chunk(chunk_size, '\0');
  for (;;) {
    std::size_t got;
    {
      py::gil_scoped_release release;
      got = std::fread(chunk.data(), 1, chunk.size(), in.get());
    }
    if (got == 0) break;
    try {
      self.attr("write")(py::bytes(chunk.data(), got));
      self.attr("flush")();  // started, not awaited
    } catch (py::error_already_set&) {
      try {
        self.attr("_finish_with_message")(py::arg("status_code") = 500,
                                          py::arg("message") = "Cannot transfer file data to the client");
      } catch (py::error_already_set&) {
        // The connection is beyond answering; the download just ends.
      }
      return;
    }
  }
  self.attr("finish")();
}

}  // namespace

PYBIND11_MODULE(outfeed, m) {
  module_object() = py::reinterpret_borrow<py::object>(m);
  cacheroute::dag_cabinet();  // the DAG registry is loaded with the route
  // So is its worker thread: a broken worker module shows when the route
  // table loads, not on the first request.
  packer_class();
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");

  m.attr("PIPELINE_JSON") = kPipelineJson;
  py::dict gauge;
  gauge["cache_buffer_size"] = 4194304;
  m.attr("CACHEGAUGE_INFO") = gauge;

  py::dict ns;
  ns["_finish_with_message"] = pyglue::method(
      [](py::object self, py::object status_code, py::object message) {
        cacheroute::finish_with_message(self, status_code, message);
      },
      "_finish_with_message", py::arg("self"), py::arg("status_code"), py::arg("message"));
  ns["_finish_with_artifact"] = pyglue::method(&finish_with_artifact, "_finish_with_artifact", py::arg("self"),
                                               py::arg("artifact_name"), py::arg("artifact_path"));
  ns["get"] = pyglue::authenticated(pyglue::method(&get, "get"));
  ns["transmit"] = cacheroute::channel_transmit();

  pyglue::make_class(m, "CacheOutfeed", py::make_tuple(api_handler), ns,
                     "Exports the cached components of a kernel's pipeline as one archive.");
}
