// Self-update route: fetches the newest release package from the release
// service and installs it with the package installer of the interpreter that
// runs the server.
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <qelnative/treewipe.hpp>
#include <qelnative/wheelname.hpp>

#include "releaseroute.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kFileNamePattern = R"re(attachment;\s?filename=[\'\"](.*)[\'\"])re";

const py::object& result_codes() { return PYGLUE_CACHED("qel_plyx.server.handlers.update.response", "Result"); }

// One self-update at a time: a second request waits until the first has
// installed (or failed).
py::object update_pool() {
  return pyglue::once([] { return releaseroute::worker_pool(1, "qel-plyx-selfupdate"); });
}

void reply(const py::handle& self, int status, const py::handle& record) {
  self.attr("_finish_with_result")(py::arg("status_code") = PYGLUE_CACHED("http", "HTTPStatus")(status),
                                   py::arg("result") = record.attr("dict")());
}

// The download request, in the order the service reads it. The installation
// kind is always a wheel, whatever the host's own.
py::dict download_request(const py::object& version) {
  py::object profile = PYGLUE_CACHED("qel_plyx.common.platprofile", "Platprofile")();
  py::object arch = profile.attr("arch");
  if (profile.attr("arch").contains("linux")) arch = py::str("linux");
  py::dict request;
  request["plyx_ver"] = version;
  request["py_ver"] = profile.attr("py_version");
  request["arch"] = arch;
  request["os"] = profile.attr("os");
  request["product_type"] = "whl";
  return request;
}

// The package's base name from "content-disposition"; only a wheel file name
// is taken, so the installer never builds a source archive nor reads the
// name as an option or a marker.
std::string package_name(const py::object& answer) {
  py::object header = answer.attr("headers").attr("get")("content-disposition");
  if (header.is_none()) throw std::runtime_error("the package comes without content-disposition");
  py::object match = PYGLUE_CACHED("re", "search")(kFileNamePattern, header);
  if (match.is_none()) throw std::runtime_error("content-disposition names no file");
  std::string name = PYGLUE_CACHED("os.path", "basename")(match.attr("group")(1)).cast<std::string>();
  if (!qel::release::is_wheel_filename(name)) throw std::runtime_error("the package is no wheel file");
  return name;
}

// Removes the request's temporary folder however the installation ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    py::gil_scoped_release release;
    qel::fs::remove_tree_best_effort(path);
  }
};

void save(const std::string& path, const py::bytes& content) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(content.ptr(), &data, &size) != 0) throw py::error_already_set();
  py::gil_scoped_release release;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, size);
  out.close();
  if (!out) throw std::runtime_error("the package could not be written");
}

// The interpreter's own pip, without a shell, run from the temporary folder:
// "-m" puts the working folder first on the module path, and that folder
// holds nothing but the package.
void install(const std::string& folder, const std::string& package) {
  py::object executable = PYGLUE_CACHED("sys", "executable");
  if (executable.is_none() || py::len(executable) == 0) throw std::runtime_error("no interpreter path");
  py::list command;
  for (py::object part : {executable, py::object(py::str("-m")), py::object(py::str("pip")),
                          py::object(py::str("install")), py::object(py::str("--upgrade")),
                          py::object(py::str(package))}) {
    command.append(part);
  }
  py::object done = PYGLUE_CACHED("subprocess", "run")(command, py::arg("cwd") = folder);
  if (done.attr("returncode").cast<int>() != 0) throw std::runtime_error("the installer failed");
}

// Runs on the update worker thread: asks the service, saves and installs the
// package. Sets the record's outcome and returns the reply status.
int renew(const py::object& record, const py::object& version) {
  py::object answer;
  try {
    py::dict request = download_request(version);
    py::object url = releaseroute::service_configuration().attr("download_endpoint");
    answer = releaseroute::post_to_service(url, request);
    int status = 200;
    if (const char* outcome =
            releaseroute::service_status_outcome(answer.attr("status_code").cast<int>(), status)) {
      releaseroute::set_outcome(record, outcome);
      if (std::string_view(outcome) == "INVALID_USER") record.attr("data") = answer.attr("json")();
      return status;
    }
  } catch (py::error_already_set& err) {
    releaseroute::set_outcome(record, releaseroute::is_connection_error(err) ? "DISCONNECTION" : "UNHANDLED");
    return releaseroute::is_connection_error(err) ? 200 : 500;
  } catch (const std::exception&) {
    releaseroute::set_outcome(record, "UNHANDLED");
    return 500;
  }

  try {
    const std::string name = package_name(answer);
    TempFolder folder{PYGLUE_CACHED("tempfile", "mkdtemp")().cast<std::string>()};
    const std::string path = PYGLUE_CACHED("os.path", "join")(folder.path, name).cast<std::string>();
    save(path, answer.attr("content"));
    install(folder.path, path);
  } catch (const std::exception&) {  // Python errors included
    releaseroute::set_outcome(record, "UNHANDLED");
    return 500;
  }
  return 200;
}

py::object post(py::object self) {
  py::object record = PYGLUE_CACHED("qel_plyx.server.handlers.update.response", "UpdateResponse")(
      py::arg("result") = result_codes().attr("SUCCESS").attr("name"), py::arg("msg") = py::none(),
      py::arg("data") = py::none());
  py::object body = self.attr("get_json_body")();
  py::object version;
  try {
    version = body[py::str("plyx_ver")];
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_KeyError)) throw;  // no object at all: the framework's 500
    record.attr("result") = result_codes().attr("BAD_REQUEST_FROM_CLIENT").attr("name");
    record.attr("msg") = "plyx_ver is required in the body of the request.";
    reply(self, 400, record);
    return py::none();
  }
  py::object work = pyglue::function([record, version]() { return renew(record, version); }, "renew");
  py::object then = pyglue::function([self, record](int status) { reply(self, status, record); }, "reply");
  return releaseroute::off_loop(update_pool(), std::move(work), std::move(then));
}

}  // namespace

PYBIND11_MODULE(selfrenew, m) {
  py::object api_handler = pyglue::import("jupyter_server.base.handlers").attr("APIHandler");
  pyglue::import("qel_plyx.common.platprofile");
  pyglue::import("qel_plyx.server.handlers.update.response");

  py::dict ns;
  ns["_finish_with_result"] = pyglue::method(
      [](py::object self, py::object status_code, py::object result) {
        if (!PyDict_Check(result.ptr())) {
          throw py::type_error(std::string("result must be a dict, not ") + Py_TYPE(result.ptr())->tp_name);
        }
        releaseroute::finish_with_result(self, status_code, result);
      },
      "_finish_with_result", py::arg("self"), py::arg("status_code"), py::arg("result"));
  ns["post"] = pyglue::authenticated(pyglue::method(&post, "post", py::arg("self")));
  pyglue::make_class(m, "Selfrenew", py::make_tuple(api_handler), ns,
                     "Installs the newest release package from the release service.");
}
