// Self-update route: fetches the newest release package from the release
// service and installs it with the package installer of the interpreter that
// runs the server.
#include <fstream>
#include <optional>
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

// The package's base name from "content-disposition". The header must have
// the service's form ("attachment;", at most one blank, a quoted
// "filename="); the name itself is the value of the filename parameter as
// the standard parser of the header reads it, never text of another
// parameter. A header with more than one file name is refused. Only a wheel
// file name is taken, so the installer never builds a source archive nor
// reads the name as an option or a marker.
std::string package_name(const py::object& answer) {
  py::object header = answer.attr("headers").attr("get")("content-disposition");
  if (header.is_none()) throw std::runtime_error("the package comes without content-disposition");
  if (PYGLUE_CACHED("re", "search")(kFileNamePattern, header).is_none()) {
    throw std::runtime_error("content-disposition names no file");
  }
  py::object parsed = PYGLUE_CACHED("email.message", "Message")();
  parsed.attr("__setitem__")("content-disposition", header);
  int names = 0;
  for (py::handle param : parsed.attr("get_params")(py::arg("header") = "content-disposition")) {
    if (py::str(param[py::int_(0)]).cast<std::string>() == "filename") ++names;
  }
  if (names != 1) throw std::runtime_error("content-disposition names no single file");
  std::string name = py::str(parsed.attr("get_filename")()).cast<std::string>();
  // Single quotes are the service's other way of quoting the name.
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
  name = PYGLUE_CACHED("os.path", "basename")(name).cast<std::string>();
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

// What the configuration allows a download and its installation.
struct Limits {
  double deadline = 0;           // seconds for the whole download
  long long max_bytes = 0;       // size of the package
  double installer_seconds = 0;  // run time of the installer
};

Limits limits_of(const py::object& configuration) {
  return {configuration.attr("download_deadline").cast<double>(),
          configuration.attr("download_max_bytes").cast<long long>(),
          configuration.attr("installer_time_limit").cast<double>()};
}

// Streams the reply body into the file chunk by chunk, so that a package is
// never held whole in memory; more than `max_bytes` is refused.
void save(const std::string& path, const py::object& answer, const releaseroute::ServiceCall& call,
          long long max_bytes) {
  py::object declared = answer.attr("headers").attr("get")("content-length");
  if (!declared.is_none() && py::int_(declared).cast<long long>() > max_bytes) {
    throw std::runtime_error("the package is larger than allowed");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  releaseroute::read_body(answer, max_bytes, [&out](py::handle, const char* data, Py_ssize_t size) {
    py::gil_scoped_release release;
    out.write(data, size);
    if (!out) throw std::runtime_error("the package could not be written");
  });
  out.close();
  if (!out) throw std::runtime_error("the package could not be written");
  call.check_deadline();
}

// Ends the installer and every process it started.
void end_installer(const py::object& child) {
  if (!child.attr("poll")().is_none()) return;
  if (py::str(PYGLUE_CACHED("os", "name")).cast<std::string>() == "nt") {
    PYGLUE_CACHED("subprocess", "run")(
        py::make_tuple("taskkill", "/F", "/T", "/PID", py::str(child.attr("pid"))),
        py::arg("stdout") = PYGLUE_CACHED("subprocess", "DEVNULL"),
        py::arg("stderr") = PYGLUE_CACHED("subprocess", "DEVNULL"));
    child.attr("kill")();
  } else {
    try {
      PYGLUE_CACHED("os", "killpg")(child.attr("pid"), PYGLUE_CACHED("signal", "SIGKILL"));
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_ProcessLookupError)) throw;
    }
  }
  child.attr("wait")();
}

// The interpreter's own pip, without a shell, run from the temporary folder:
// "-m" puts the working folder first on the module path, and that folder
// holds nothing but the package. It runs in a process group of its own, so
// that at the time limit it is ended with everything it started.
void install(const std::string& folder, const std::string& package, double seconds) {
  py::object executable = PYGLUE_CACHED("sys", "executable");
  if (executable.is_none() || py::len(executable) == 0) throw std::runtime_error("no interpreter path");
  py::list command;
  for (py::object part : {executable, py::object(py::str("-m")), py::object(py::str("pip")),
                          py::object(py::str("install")), py::object(py::str("--upgrade")),
                          py::object(py::str(package))}) {
    command.append(part);
  }
  py::dict options;
  options["cwd"] = folder;
  if (py::str(PYGLUE_CACHED("os", "name")).cast<std::string>() == "nt") {
    options["creationflags"] = PYGLUE_CACHED("subprocess", "CREATE_NEW_PROCESS_GROUP");
  } else {
    options["start_new_session"] = true;
  }
  py::object child = PYGLUE_CACHED("subprocess", "Popen")(command, **options);
  py::object returncode;
  try {
    returncode = child.attr("wait")(py::arg("timeout") = seconds);
  } catch (py::error_already_set& err) {
    end_installer(child);
    if (err.matches(PYGLUE_CACHED("subprocess", "TimeoutExpired"))) {
      throw std::runtime_error("the installer ran past its time limit");
    }
    throw;
  }
  if (returncode.cast<int>() != 0) throw std::runtime_error("the installer failed");
}

// Runs on the update worker thread: asks the service, saves and installs the
// package. Sets the record's outcome and returns the reply status.
int renew(const py::object& record, const py::object& version) {
  py::object answer;
  std::optional<releaseroute::ServiceCall> call;
  Limits limits;
  try {
    py::dict request = download_request(version);
    py::object configuration = releaseroute::service_configuration();
    py::object url = configuration.attr("download_endpoint");
    limits = limits_of(configuration);
    call.emplace(limits.deadline);
    answer = call->post(url, request);
    int status = 200;
    if (const char* outcome =
            releaseroute::service_status_outcome(answer.attr("status_code").cast<int>(), status)) {
      releaseroute::set_outcome(record, outcome);
      if (std::string_view(outcome) == "INVALID_USER") {
        releaseroute::keep_body(answer, limits.max_bytes);
        record.attr("data") = answer.attr("json")();
      }
      call->check_deadline();
      return status;
    }
  } catch (const std::exception& err) {  // Python errors included
    int status = 200;
    releaseroute::set_outcome(record, releaseroute::request_failure(call, err, status));
    record.attr("data") = py::none();
    return status;
  }

  try {
    const std::string name = package_name(answer);
    TempFolder folder{PYGLUE_CACHED("tempfile", "mkdtemp")().cast<std::string>()};
    const std::string path = PYGLUE_CACHED("os.path", "join")(folder.path, name).cast<std::string>();
    save(path, answer, *call, limits.max_bytes);
    call->finish();
    install(folder.path, path, limits.installer_seconds);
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
  // What is posted to the service must be JSON: a version holding NaN or an
  // infinity has no JSON text, and is answered as a body that is no JSON.
  if (!releaseroute::has_json_form(version)) {
    pyglue::raise(PYGLUE_CACHED("tornado.web", "HTTPError")(400, "Invalid JSON in body of request"));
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
