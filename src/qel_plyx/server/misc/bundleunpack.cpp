// The unpacker thread: checks an uploaded cache archive against the kernel's
// current components and restores it in place of the kernel's cache folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qelnative/bundle.hpp>
#include <qelnative/os_error.hpp>

#include <pyglue/errortext.hpp>

#include "cache_worker.hpp"

extern char** environ;

namespace py = pybind11;

namespace {

constexpr const char* kStructureHint = "Hint: The pipeline structure has changed.";
constexpr const char* kCodeHint = "Hint: The component\u2019s code has changed.";
constexpr const char* kInvalidHint = "Hint: This file is an invalid cache file.";

// Seconds that the comparison of one component's code may take (the module
// attribute CODE_CHECK_SECONDS).
constexpr double kCodeCheckSeconds = 10.0;

void mismatch(py::object& self, const char* hint) {
  self.attr("_err_msg") = py::str(hint);
  self.attr("_status_code") = cache_worker::http_status("BAD_REQUEST");
}

py::object normalised(const py::object& code) {
  py::object sorted = PYGLUE_CACHED("qel_plyx_core.common", "format_with_isort")(code);
  return PYGLUE_CACHED("qel_plyx_core.common", "format_with_black")(sorted);
}

using Clock = std::chrono::steady_clock;

// A process of its own that compares code texts. Crafted code can keep the
// formatter busy for minutes while it holds its interpreter's lock: that
// interpreter must not be the server's. The helper answers one request line
// at a time on a socket that is its standard input and output.
class CodeChecker {
 public:
  static std::unique_ptr<CodeChecker> spawn(const std::string& python, const std::string& bootstrap) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) qel::throw_os_error(errno, "socketpair");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(bootstrap.c_str()), nullptr};
    pid_t pid;
    int err = ::posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (err != 0) {
      ::close(sv[0]);
      qel::throw_os_error(err, python);
    }
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<CodeChecker>(new CodeChecker(pid, sv[0]));
  }

  ~CodeChecker() {
    ::close(fd_);  // an idle helper ends on this; a busy one is killed
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The answer line to `request` (one line), or nothing when `deadline`
  // passes first. Throws when the helper is gone.
  std::optional<std::string> ask(std::string request, Clock::time_point deadline) {
    request += '\n';
    std::size_t sent = 0;
    while (sent < request.size()) {
      if (!wait_for(POLLOUT, deadline)) return std::nullopt;
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("the code comparison stopped");
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
      std::size_t end = answer.find('\n');
      if (end != std::string::npos) return answer.substr(0, end);
      if (!wait_for(POLLIN, deadline)) return std::nullopt;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) throw std::runtime_error("the code comparison stopped");
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("the code comparison stopped");
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  CodeChecker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  bool wait_for(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) throw std::runtime_error("the code comparison stopped");
    }
  }

  pid_t pid_;
  int fd_;
};

// Idle helpers, kept for the next comparison (never freed: they end with the
// server, when their socket closes).
std::mutex idle_mutex;
std::vector<std::unique_ptr<CodeChecker>>& idle_checkers() {
  static auto* idle = new std::vector<std::unique_ptr<CodeChecker>>();
  return *idle;
}

// A code of the comparison that the formatters cannot read; its text says
// whose code it is and where it stops.
struct CodeUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether two codes are the same up to import order and layout, decided in
// a helper process within `seconds`; nothing when the bound is reached. A
// failure of the sorter or formatter is raised with its text. Called with
// the interpreter lock held; waits without it.
std::optional<bool> same_code(const py::object& archived, const py::object& current, double seconds) {
  const std::string request = pyglue::json_dumps(py::make_tuple(archived, current));
  const std::string python = PYGLUE_CACHED("sys", "executable").cast<std::string>();
  const std::string bootstrap =
      "import sys; sys.path[:0] = " + py::repr(pyglue::import("sys").attr("path")).cast<std::string>() +
      "; from qel_plyx.server.misc.bundleunpack import _serve_code_checks; _serve_code_checks()";
  std::optional<std::string> answer;
  {
    py::gil_scoped_release nogil;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_ptr<CodeChecker> checker;
    {
      std::lock_guard<std::mutex> lock(idle_mutex);
      if (!idle_checkers().empty()) {
        checker = std::move(idle_checkers().back());
        idle_checkers().pop_back();
      }
    }
    if (checker) {
      try {
        answer = checker->ask(request, deadline);
      } catch (const std::runtime_error&) {
        checker.reset();  // it ended while it idled: a fresh one takes over
      }
    }
    if (!checker) {
      checker = CodeChecker::spawn(python, bootstrap);
      answer = checker->ask(request, deadline);
    }
    if (answer) {
      std::lock_guard<std::mutex> lock(idle_mutex);
      idle_checkers().push_back(std::move(checker));
    }
  }
  if (!answer) return std::nullopt;
  py::object outcome = pyglue::json_loads(py::str(*answer));
  if (!outcome[py::int_(1)].is_none()) throw CodeUnreadable(outcome[py::int_(1)].cast<std::string>());
  return outcome[py::int_(0)].cast<bool>();
}

// Why a code text cannot be normalised, in words: `side` names whose code it
// is. The formatter's refusal carries the line and column where it stopped.
std::string unreadable_code(const char* side, const py::handle& error) {
  py::object where = PYGLUE_CACHED("re", "search")(R"(parse[^:\n]*:\s*(\d+):(\d+))", py::str(error));
  std::string text = std::string(side) + " code is no Python that can be formatted";
  if (!where.is_none())
    text += " (line " + where.attr("group")(1).cast<std::string>() + ", column " +
            where.attr("group")(2).cast<std::string>() + ")";
  return text;
}

// The helper's loop: one [archived, current] pair per line in, one
// [same, error text] per line out, until its input ends.
void serve_code_checks() {
  py::object os = pyglue::import("os");
  // The socket is standard input and output; whatever the formatters print
  // goes to standard error instead.
  py::object channel = os.attr("fdopen")(os.attr("dup")(1), "wb");
  os.attr("dup2")(2, 1);
  py::object input = pyglue::import("sys").attr("stdin").attr("buffer");
  for (;;) {
    py::object line = input.attr("readline")();
    if (py::len(line) == 0) return;
    py::object pair = pyglue::json_loads(line.attr("decode")("utf-8"));
    py::list answer;
    const char* side = "the archive's";
    try {
      py::object archived = normalised(pair[py::int_(0)]);
      side = "the kernel's";
      answer.append(py::bool_(archived.equal(normalised(pair[py::int_(1)]))));
      answer.append(py::none());
    } catch (...) {  // each question gets its answer, whatever was thrown
      py::object error = pyglue::caught_error().error;
      answer = py::list();
      answer.append(py::none());
      answer.append(py::str(unreadable_code(side, error)));
    }
    channel.attr("write")(py::str(pyglue::json_dumps(answer) + "\n").attr("encode")("ascii"));
    channel.attr("flush")();
  }
}

double code_check_seconds() {
  return pyglue::import("qel_plyx.server.misc.bundleunpack").attr("CODE_CHECK_SECONDS").cast<double>();
}

// Same components, same parents, same code up to import order and layout.
// Every shared record is examined; the last mismatch's hint is kept.
void compare_pipeline_for_import(py::object self, py::object plyx_pipeline, py::object cached_pipeline) {
  bool shared = false;
  for (py::handle id : cached_pipeline) {
    if (plyx_pipeline.contains(id)) {
      shared = true;
      break;
    }
  }
  if (!shared) mismatch(self, kStructureHint);
  py::object list_type = PYGLUE_CACHED("builtins", "list");
  py::object str_type = PYGLUE_CACHED("builtins", "str");
  for (py::handle item : cached_pipeline.attr("items")()) {
    py::object id = item[py::int_(0)], record = item[py::int_(1)];
    if (!plyx_pipeline.contains(id)) continue;
    py::object component = plyx_pipeline[id];
    const std::string named = "component " + py::repr(id).cast<std::string>();
    if (!PyDict_Check(record.ptr()))
      throw py::type_error("The record of " + named + " in the archive's pipeline.json must be a JSON object, not " +
                           pyglue::value_kind(record) + ".");
    py::object parents = record[py::str("parent_ids")];
    bool texts = py::isinstance(parents, list_type);
    if (texts)
      for (py::handle parent : parents) texts = texts && PyUnicode_Check(parent.ptr());
    if (!texts)
      throw py::type_error("\"parent_ids\" of " + named +
                           " in the archive's pipeline.json must be an array of component ids (texts).");
    if (!py::set(parents).equal(py::set(component.attr("parent_ids")))) mismatch(self, kStructureHint);
    py::object code = record[py::str("component_cell_code")];
    if (!py::isinstance(code, str_type))
      throw py::type_error("\"component_cell_code\" of " + named + " in the archive's pipeline.json must be a text.");
    const double seconds = code_check_seconds();
    std::optional<bool> same;
    try {
      same = same_code(code, component.attr("code"), seconds);
    } catch (const CodeUnreadable& err) {
      throw cache_worker::Failure("INTERNAL_SERVER_ERROR",
                                  "The code of " + named + " cannot be compared: " + err.what() + ".");
    }
    if (!same) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", seconds);
      throw cache_worker::Failure("INTERNAL_SERVER_ERROR",
                                  "The code of component " + py::repr(id).cast<std::string>() +
                                      " could not be compared within " + bound +
                                      " seconds: the archive is refused.");
    }
    if (!*same) mismatch(self, kCodeHint);
  }
}

// The description's JSON value. What keeps it from being read is said in
// words, not in the decoder's.
py::object read_description(const std::string& bytes) {
  constexpr const char* kName = "The archive's pipeline.json";
  py::object text;
  try {
    text = py::bytes(bytes).attr("decode")("utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    throw py::value_error(std::string(kName) + " is no UTF-8 text.");
  }
  try {
    return pyglue::json_loads(text);
  } catch (py::error_already_set& e) {
    if (e.matches(PYGLUE_CACHED("json", "JSONDecodeError"))) {
      py::object error = e.value();
      throw py::value_error(std::string(kName) + " is no JSON text (it breaks off or goes wrong at line " +
                            py::str(error.attr("lineno")).cast<std::string>() + ", column " +
                            py::str(error.attr("colno")).cast<std::string>() + ").");
    }
    if (e.matches(PyExc_RecursionError))
      throw py::value_error(std::string(kName) + " is nested too deeply to be read.");
    throw;
  }
}

// The description's text parsed and checked, holding the interpreter lock
// only while it runs.
qel::bundle::Verdict check_description(py::object& self, std::string bytes) {
  py::gil_scoped_acquire gil;
  try {
    py::object parsed = read_description(bytes);
    if (!py::isinstance<py::dict>(parsed))
      throw py::type_error("The archive's pipeline.json must hold a JSON object of component records, not " +
                           pyglue::value_kind(parsed) + ".");
    self.attr("_compare_pipeline_for_import")(py::arg("plyx_pipeline") = self.attr("_dag_components"),
                                              py::arg("cached_pipeline") = parsed);
    py::object status = self.attr("_status_code");
    bool rejected = status.equal(cache_worker::http_status("BAD_REQUEST"));
    return rejected ? qel::bundle::Verdict::Reject : qel::bundle::Verdict::Accept;
  } catch (py::error_already_set& e) {
    // A record without one of the compared keys marks an invalid file.
    if (e.matches(PyExc_KeyError)) throw cache_worker::Failure("NOT_IMPLEMENTED", kInvalidHint);
    throw cache_worker::Failure("INTERNAL_SERVER_ERROR", py::str(e.value()).cast<std::string>());
  }
}

// The descriptor of a stream over a regular file, or -1.
int file_of(const py::object& stream) {
  if (!py::hasattr(stream, "fileno")) return -1;
  int fd;
  try {
    fd = stream.attr("fileno")().cast<int>();
  } catch (py::error_already_set&) {
    return -1;  // a stream without a descriptor of its own
  }
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
}

void run(py::object self) {
  cache_worker::run(self, [&] {
    py::object byte_obj = self.attr("_byte_obj");
    // The upload from the stream's position. A stream over a file is read
    // from the file itself, a piece at a time; an in-memory stream made over
    // the framework's bytes hands those very bytes out, without a copy (its
    // getbuffer() would copy them first).
    int upload_fd = -1;
    std::uint64_t upload_offset = 0;
    py::object view;
    if (py::isinstance(byte_obj, PYGLUE_CACHED("io", "BytesIO"))) {
      view = py::memoryview(byte_obj.attr("getvalue")());
      view = view[PYGLUE_CACHED("builtins", "slice")(byte_obj.attr("tell")(), py::none())];
    } else if ((upload_fd = file_of(byte_obj)) >= 0) {
      upload_offset = byte_obj.attr("tell")().cast<std::uint64_t>();
    } else {
      view = py::memoryview(py::bytes(byte_obj.attr("read")()));
    }
    py::buffer_info upload;
    if (upload_fd < 0) upload = py::buffer(view).request();
    std::string cache_dir = cache_worker::fs_bytes(self.attr("_cache_dir"));
    qel::bundle::RestoreHooks hooks;
    hooks.check = [&](std::string description) { return check_description(self, std::move(description)); };
    hooks.extracting = [&](const std::string& fill_dir) {
      py::gil_scoped_acquire gil;
      self.attr("_fill_dir") = cache_worker::fs_text(fill_dir);
      self.attr("_status_code") = cache_worker::http_status("CONTINUE");
    };
    // The last word before the new caches go in place: an import that its
    // route gave up on writes nothing.
    hooks.proceed = [&] {
      py::gil_scoped_acquire gil;
      if (self.attr("_abandoned").cast<bool>()) return false;
      self.attr("_committing") = true;
      return true;
    };
    qel::bundle::RestoreOutcome outcome;
    try {
      py::gil_scoped_release nogil;
      outcome = upload_fd >= 0
                    ? qel::bundle::restore(upload_fd, upload_offset, cache_dir, hooks)
                    : qel::bundle::restore({static_cast<const unsigned char*>(upload.ptr),
                                            static_cast<std::size_t>(upload.size)},
                                           cache_dir, hooks);
    } catch (const qel::bundle::InvalidArchive&) {
      self.attr("_fill_dir") = self.attr("_cache_dir");
      throw cache_worker::Failure("NOT_IMPLEMENTED", kInvalidHint);
    } catch (...) {
      self.attr("_fill_dir") = self.attr("_cache_dir");  // the staging folder is gone
      throw;
    }
    self.attr("_fill_dir") = self.attr("_cache_dir");
    if (outcome == qel::bundle::RestoreOutcome::Abandoned)
      throw cache_worker::Failure("INTERNAL_SERVER_ERROR", "The import was given up before its caches were put in place.");
    if (outcome == qel::bundle::RestoreOutcome::Restored) {
      self.attr("_status_code") = cache_worker::http_status("OK");
      self.attr("_err_msg") = py::none();
    }
  });
}

}  // namespace

PYBIND11_MODULE(bundleunpack, m) {
  m.attr("PIPELINE_JSON") = "pipeline.json";
  m.attr("CODE_CHECK_SECONDS") = kCodeCheckSeconds;
  m.def("_serve_code_checks", &serve_code_checks, "Compares code texts for the unpacker, in a process of its own.");
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [](py::object self, py::object byte_obj, py::object cache_dir, py::object dag_components) {
        cache_worker::init_thread(self);
        self.attr("_byte_obj") = byte_obj;
        self.attr("_cache_dir") = cache_dir;
        self.attr("_dag_components") = dag_components;
        cache_worker::init_outcome(self);
        self.attr("_fill_dir") = cache_dir;
        self.attr("_abandoned") = false;
        self.attr("_committing") = false;
      },
      py::arg("self"), py::arg("byte_obj"), py::arg("cache_dir"), py::arg("dag_components"));
  ns["run"] = pyglue::method(&run, "run");
  ns["_compare_pipeline_for_import"] =
      pyglue::method(&compare_pipeline_for_import, "_compare_pipeline_for_import", py::arg("self"),
                     py::arg("plyx_pipeline"), py::arg("cached_pipeline"));
  // Gives the import up unless its caches are already going in place;
  // whether it was in time.
  ns["abandon"] = pyglue::method(
      [](py::object self) {
        self.attr("_abandoned") = true;
        return !self.attr("_committing").cast<bool>();
      },
      "abandon");
  ns["fill_dir"] = pyglue::property([](py::object self) { return self.attr("_fill_dir"); }, "fill_dir");
  cache_worker::add_common_members(ns);
  pyglue::make_class(m, "CacheDecompressThread", py::make_tuple(PYGLUE_CACHED("threading", "Thread")), ns,
                     "Decompress imported cache to cache directory");
}
