// Credential variables of user code: names that begin with a fixed prefix,
// declared in code by directive lines, and whose values live in the kernel
// shell's user namespace.
#include <Python.h>

#include <pyglue/pyglue.hpp>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

// Every credential variable name starts with this prefix; is_credential_var_name tests for it and
// Python code reads it as CREDENTIAL_VAR_PREFIX.
constexpr std::string_view kVarPrefix = "plyx_credential__";
// A directive line must begin with exactly this text, trailing space included, at the very start
// of the line; the variable name follows it.
constexpr std::string_view kDirectivePrefix = "# plyx-credential: ";

// The shell is looked up on each call and a missing shell raises, so no caller ever pushes into or
// reads from a namespace of None.
py::object running_shell() {
  py::object shell = PYGLUE_CACHED("IPython", "get_ipython")();
  if (shell.is_none()) throw std::runtime_error("No running IPython shell.");
  return shell;
}

}  // namespace

PYBIND11_MODULE(credential, m) {
  m.attr("CREDENTIAL_VAR_PREFIX") = std::string(kVarPrefix);
  m.attr("CREDENTIAL_DIRECTIVE_PREFIX") = std::string(kDirectivePrefix);

  m.def(
      "is_credential_var_name",
      [](const py::object& var_name) {
        // Compared as Python text: a name may hold lone surrogates, which
        // have no UTF-8 form.
        return pyglue::require_str(var_name, "var_name")
            .attr("startswith")(py::str(std::string(kVarPrefix)))
            .cast<bool>();
      },
      py::arg("var_name"), "Returns True if given var_name is of credential variable");

  m.def(
      "inject_credential_to_user_ns",
      [](const py::object& var_name, const py::object& value) {
        // Both arguments are type-checked before the shell is looked up, so a wrong type fails the
        // same way inside or outside a shell.
        pyglue::require_str(var_name, "var_name");
        pyglue::require_str(value, "value");
        py::dict entry;
        entry[var_name] = value;
        // push binds each key of the given mapping as a variable of the user namespace; here that
        // is the single name.
        running_shell().attr("push")(entry);
      },
      py::arg("var_name"), py::arg("value"),
      "Put value into the running shell's user namespace under var_name");

  m.def(
      "generate_credential_directive",
      [](const py::object& var_name) {
        py::str name = pyglue::require_str(var_name, "var_name");
        // Example: var_name "plyx_credential__db" gives "\n# plyx-credential:
        // plyx_credential__db\n"; the newlines on both sides keep the directive on its own line
        // when it is appended to other code.
        return py::str("\n" + std::string(kDirectivePrefix)) + name + py::str("\n");
      },
      py::arg("var_name"), "Generate credential directive for given variable name");

  m.def(
      "get_credentials_from_code",
      [](const py::object& code) {
        py::str text = pyglue::require_str(code, "code");
        py::str prefix{std::string(kDirectivePrefix)};
        py::dict credentials;  // first declaration keeps its place
        py::object user_ns;
        for (py::handle line : text.attr("split")("\n")) {
          if (!line.attr("startswith")(prefix).cast<bool>()) continue;
          // replace drops every copy of the prefix in the line, and the bare split() then splits
          // on any whitespace. A stray "\r" from a Windows line end is dropped along with the
          // rest. Example: "# plyx-credential: db extra" gives ["db", "extra"], and only "db" is
          // used.
          py::list words = line.attr("replace")(prefix, "").attr("split")();
          // A directive with only whitespace after its prefix names no variable, so it is refused
          // instead of being skipped.
          if (words.empty()) {
            throw py::value_error("Credential directive without a variable name: " +
                                  py::repr(line).cast<std::string>());
          }
          // The shell is looked up at the first directive only, so code without directives returns
          // an empty dict even when no shell runs.
          if (!user_ns) user_ns = running_shell().attr("user_ns");
          py::object name = words[0];
          // A name missing from the namespace maps to "". A repeated name writes its value again
          // but keeps the position of its first occurrence.
          credentials[name] = user_ns.attr("get")(name, "");
        }
        return credentials;
      },
      py::arg("code"), "Check code for credential directive and return credentials");
}
