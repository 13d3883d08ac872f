// Profile of the host that runs the server: system, architecture, interpreter
// version and installation kind, as the release service is told them.
#include <pyglue/pyglue.hpp>

#include <string>

namespace py = pybind11;

namespace {

// Interpreter paths of the desktop installations, two per system, the older
// layout first.
constexpr const char* kMacOld =
    R"re((/Users/[a-zA-Z0-9_]+)?/Applications/Plyx\.app/Contents/Resources/qel-plyx-venv/bin/python)re";
constexpr const char* kMacNew = R"re(/Users/[a-zA-Z0-9_]+/Library/Plyx/miniconda3/bin/python)re";
constexpr const char* kWinOld =
    R"re([A-Z]:\\(Users\\[a-zA-Z0-9_]+\\)?Plyx\\resources\\qel-plyx-venv\\Scripts\\python\.exe)re";
constexpr const char* kWinNew =
    R"re([A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Plyx\\miniconda3\\python\.exe)re";
constexpr const char* kLinuxOld = R"re(/opt/Plyx/resources/qel-plyx-venv/bin/python)re";
constexpr const char* kLinuxNew = R"re(/home/[a-zA-Z0-9_]+/\.config/Plyx/miniconda3/bin/python)re";

// fullmatch requires the whole path to match, not just a prefix. Example:
// "/opt/Plyx/resources/qel-plyx-venv/bin/python3" does not match the Linux older pattern because
// of the trailing "3".
bool full_match(const char* pattern, const py::handle& path) {
  return !PYGLUE_CACHED("re", "fullmatch")(pattern, path).is_none();
}

// os is the already-normalized name. Any system other than mac, windows or linux is "whl" with no
// pattern tested.
std::string product_type(const std::string& os, const py::handle& executable) {
  const char* older = nullptr;
  const char* newer = nullptr;
  if (os == "mac") {
    older = kMacOld, newer = kMacNew;
  } else if (os == "windows") {
    older = kWinOld, newer = kWinNew;
  } else if (os == "linux") {
    older = kLinuxOld, newer = kLinuxNew;
  } else {
    return "whl";
  }
  // A match against either layout of the system counts as a desktop installation.
  return full_match(older, executable) || full_match(newer, executable) ? "desktop" : "whl";
}

void init(py::object self) {
  py::module_ platform = pyglue::import("platform");
  py::module_ sys = pyglue::import("sys");

  // The system name is lowercased, e.g. "Darwin" becomes "darwin", which is then renamed "mac";
  // "Windows" and "Linux" become "windows" and "linux".
  std::string os = py::str(platform.attr("system")().attr("lower")());
  if (os == "darwin") os = "mac";
  self.attr("_os") = os;

  py::object arch = platform.attr("uname")().attr("machine");
  // "AMD64" is renamed to "x86_64" so the same machine has one name across systems; any other
  // value, such as "arm64", is kept as reported.
  if (py::str(arch).cast<std::string>() == "AMD64") arch = py::str("x86_64");
  self.attr("_arch") = arch;

  py::object version = sys.attr("version_info");
  // Only major and minor are kept. Example: version_info 3.11.4 gives "3.11".
  self.attr("_py_version") =
      py::str(version.attr("major")).cast<std::string>() + "." + py::str(version.attr("minor")).cast<std::string>();

  // sys.executable is the running interpreter's path, and it is matched against the patterns of
  // this system.
  self.attr("_product_type") = product_type(os, sys.attr("executable"));
}

py::object field_reader(const char* field, const char* name) {
  // Each property is read-only: it returns the stored underscore attribute and defines no setter.
  return pyglue::property([field](py::object self) { return self.attr(field); }, name);
}

}  // namespace

PYBIND11_MODULE(platprofile, m) {
  m.attr("REGEX_MAC_EXECUTABLE_OLD") = kMacOld;
  m.attr("REGEX_MAC_EXECUTABLE_NEW") = kMacNew;
  m.attr("REGEX_WIN_EXECUTABLE_OLD") = kWinOld;
  m.attr("REGEX_WIN_EXECUTABLE_NEW") = kWinNew;
  m.attr("REGEX_LINUX_EXECUTABLE_OLD") = kLinuxOld;
  m.attr("REGEX_LINUX_EXECUTABLE_NEW") = kLinuxNew;

  py::dict ns;
  ns["__init__"] = pyglue::init_method(&init, py::arg("self"));
  ns["os"] = field_reader("_os", "os");
  ns["arch"] = field_reader("_arch", "arch");
  ns["py_version"] = field_reader("_py_version", "py_version");
  ns["product_type"] = field_reader("_product_type", "product_type");
  // Each value is read through its property as its pair is produced.
  ns["__iter__"] = pyglue::method(
      [](py::object self) {
        // Each pair is built from the public property name, so iteration reports exactly what the
        // properties return.
        py::object pair = pyglue::function(
            [self](py::str key) { return py::make_tuple(key, self.attr(key)); }, "pair");
        // The result yields the four (name, value) pairs in a fixed order, so dict(profile) gives
        // a mapping with those four keys. map is lazy, so each value is read only when its pair is
        // reached.
        return PYGLUE_CACHED("builtins", "iter")(PYGLUE_CACHED("builtins", "map")(
            pair, py::make_tuple("os", "arch", "py_version", "product_type")));
      },
      "__iter__", py::arg("self"));
  // The class is created with an empty tuple of bases.
  pyglue::make_class(m, "Platprofile", py::tuple(), ns,
                     "The host's system, architecture, interpreter version and installation kind.");
}
