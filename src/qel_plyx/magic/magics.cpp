// The kernel's magic commands: each parses its option line with IPython's
// magic-arguments parser and hands the argument record to the command module
// function of the same name, which does the work on the kernel's pipeline.
#include <Python.h>

#include <pyglue/pyglue.hpp>
#include <qelnative/connector.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Line commands get only the option line; Cell commands also get the cell body, which run_command
// attaches to the parsed record as `cell`. The kind also picks the IPython decorator that
// registers the method and whether the shown name has one or two percent signs.
enum class Kind { Line, Cell };
// What becomes of the command module's result: discarded, given back, or
// given back only when it is text or None.
enum class Result { Dropped, Passed, Text };

// One `argument(...)` decorator: flags (or a positional name) and keywords.
struct Arg {
  // Either option strings such as "-i" and "--id", or a single positional name. They are passed as
  // positional arguments to IPython's `argument`, which forwards them to argparse's add_argument.
  std::vector<std::string> flags;
  // Keywords for that same call: dest, help, default, type, nargs, action and the like.
  py::dict kwargs;
};

// One row of the command table. The name is both the method name on the magics class and the
// function looked up in the commands module.
struct Command {
  const char* name;
  Kind kind;
  Result result;
  const char* description;
  // Listed in the order the options should appear in help; make_command_method applies them back
  // to front.
  std::vector<Arg> args;
};

// Only help is set, so argparse takes the attribute name from the positional name itself.
Arg positional(const char* dest, const char* help) {
  py::dict kw;
  kw["help"] = help;
  return {{dest}, kw};
}

// A `default` is filled in only when the caller gave none, so an option left out reads as None in
// the parsed record. The dict is a pybind11 handle and is changed in place, so each row builds its
// own.
Arg option(std::vector<std::string> flags, const char* dest, const char* help,
           py::dict kw = py::dict()) {
  kw["dest"] = dest;
  kw["help"] = help;
  if (!kw.contains("default")) kw["default"] = py::none();
  return {std::move(flags), kw};
}

// Adds required=True and then goes through option. A missing required option makes parsing fail,
// whatever default it carries.
Arg required(std::vector<std::string> flags, const char* dest, const char* help,
             py::dict kw = py::dict()) {
  kw["required"] = true;
  return option(std::move(flags), dest, help, kw);
}

// store_true with no default set, so a flag left out reads as False.
Arg flag(std::vector<std::string> flags, const char* dest, const char* help) {
  py::dict kw;
  kw["action"] = "store_true";
  kw["dest"] = dest;
  kw["help"] = help;
  return {std::move(flags), kw};
}

// A fresh dict holding only `type`, used as the starting keywords for option or required.
py::dict with_type(py::object type) {
  py::dict kw;
  kw["type"] = type;
  return kw;
}

// Defaults to the native connector's base URL, the same constant the connector classes use.
Arg base_url() {
  py::dict kw;
  kw["default"] = std::string(qel::connector::kDefaultBaseUrl);
  return option({"-b", "--base_url"}, "base_url", "Base URL for server REST API", kw);
}
// Unlike the connector constructors, which default to kDefaultHeader, the magic option defaults to
// empty text.
Arg header() {
  py::dict kw;
  kw["default"] = "";
  return option({"-h", "--header"}, "header", "Header value to communicate with Jupyter server",
                kw);
}
// The empty default means no cookies unless -c is given.
Arg cookie() {
  py::dict kw;
  kw["default"] = "";
  return option({"-c", "--cookie"}, "cookie", "Cookie value to communicate with Jupyter server",
                kw);
}

// Shared by the single and the multi execute commands: the id option comes first, then three
// store_true flags.
std::vector<Arg> execute_options(Arg ids) {
  return {std::move(ids), flag({"-f", "--send-to-front"}, "send_to_front", "Send captured to front"),
          flag({"-o", "--optimize-memory"}, "optimize_memory", "Optimize in-memory cache"),
          flag({"-p", "--parallel"}, "parallel", "Parallel execution")};
}

// Help text shared by several `-i` options.
constexpr const char* kSelectedCell = "The identifier of selected cell";

// A command's description heads its help; the lines after the first give the
// forms of its cell and option values.
#define QEL_UNSUPPORTED(first) first "\n\nNot supported here: answers with an error."
// A macro rather than a constexpr pointer, so the compiler can join it to the adjacent string
// literals of each description.
#define QEL_SERVER_FORMS                                                                   \
  "-b URL: the Jupyter server's URL with its base path, e.g. -b http://127.0.0.1:8888/\n"   \
  "-h 'NAME=VALUE; NAME=VALUE': request headers, e.g. -h 'Authorization=token TOKEN'\n"     \
  "-c 'NAME=VALUE; NAME=VALUE': cookies, e.g. -c '_xsrf=VALUE'\n"                           \
  "Without -b and -h the records go to http://127.0.0.1:8888 with no token.\n"            \
  "A value that holds spaces or ';' goes in quotes."

constexpr const char* kUpdateDag =
    "Update DAG at once\n\n"
    "The cell is the DAG as JSON:\n"
    "{\"components\": [{\"id\": \"load\", \"name\": \"Load\", \"code\": \"data = [1, 2]\",\n"
    "                 \"parent_ids\": []}, ...]}\n" QEL_SERVER_FORMS;
constexpr const char* kSetParameters =
    "Set parameters for Plyx DAG and send updated parameters info to the clients.\n\n"
    "The cell is a JSON list: [{\"name\": \"alpha\", \"type\": \"float\", \"value\": 0.5}, ...];\n"
    "each name becomes a variable of the notebook.\n" QEL_SERVER_FORMS;
// Also a macro, so the id form given as `ids` is joined as a literal.
#define QEL_EXECUTE(ids)                                             \
  "Execute component synchronously.\n\n"                              \
  "Returns the last evaluated expression if any, otherwise None.\n" ids
constexpr const char* kExecuteOne =
    QEL_EXECUTE("-i ID: a component id of the DAG; the cell is that component's code.");
constexpr const char* kExecuteMany =
    QEL_EXECUTE("-i ID,ID,...: component ids of the DAG joined by commas, no blanks.");

// Builds fresh Python objects for every row, so it runs with Python available. It is called once,
// at module load.
std::vector<Command> command_table() {
  // Python's int, used as an argparse type converter.
  py::object integer = py::module_::import("builtins").attr("int");
  // "-i a,b" -> ["a", "b"]: pieces are neither trimmed nor dropped when empty.
  py::object comma_list = pyglue::function(
      [](py::str text) { return text.attr("split")(","); }, "comma_list");

  // With nargs "?" and const "", there are three outcomes: no -s gives the default None (get),
  // "-s" alone gives "" (back to the default), and "-s /tmp/c" gives "/tmp/c" (set).
  py::dict set_kw;
  set_kw["nargs"] = "?";
  set_kw["const"] = "";
  // int type with nargs "+": "-m 0 1" gives [0, 1], and at least one value is needed.
  py::dict directions_kw = with_type(integer);
  directions_kw["nargs"] = "+";
  // Lambdas rather than shared Args, so each row that uses them gets its own kwargs dict.
  auto backend = [] { return required({"-d", "--backend"}, "backend", "The result store backend URL."); };
  auto broker = [] { return required({"-m", "--broker"}, "broker", "URL of the default broker used."); };
  auto alias = [] { return required({"-n", "--name"}, "name", "Alias name"); };
  auto component_id = [] {
    return required({"-i", "--component_id"}, "component_id", kSelectedCell);
  };

  // Row order is the order in which the methods enter the class namespace.
  return {
      {"qelplyx_set_config", Kind::Line, Result::Dropped,
       "Set configuration variable\n\nForm: %qelplyx_set_config NAME VALUE",
       {positional("var", "Configuration variable"),
        positional("value", "Configuration set value")}},
      {"qelplyx_reference_dag", Kind::Line, Result::Dropped, "Return the QelPlyxDag object.\n\n"
       "Form: %qelplyx_reference_dag NAME, NAME a Python variable name.",
       {positional("dag", "name of the symbol that references the QelPlyxDag object")}},
      {"qelplyx_update_dag", Kind::Cell, Result::Dropped, kUpdateDag,
       {base_url(), header(), cookie()}},
      {"qelplyx_execute_component", Kind::Cell, Result::Passed, kExecuteOne,
       execute_options(required({"-i", "--id"}, "id", "The identifier of this cell"))},
      {"qelplyx_execute_components", Kind::Line, Result::Passed, kExecuteMany,
       execute_options(required({"-i", "--ids"}, "ids", "The identifiers of cells",
                                with_type(comma_list)))},
      {"qelplyx_logging_level", Kind::Line, Result::Dropped,
       "set root logging handler's logging level\n\n"
       "Form: %qelplyx_logging_level LEVEL, LEVEL one of DEBUG, INFO, WARNING, ERROR,\n"
       "CRITICAL (any case) or a number.",
       {positional("level", "root logging handler's logging level")}},
      {"qelplyx_cache_dir", Kind::Line, Result::Text, "Set/get the cache directory for DAG\n\n"
       "Without -s it answers the folder; -s FOLDER sets it; -s alone goes back to the default.",
       {option({"-s", "--set"}, "set", "Set DAG cache directory", set_kw)}},
      {"qelplyx_use_diskcache", Kind::Line, Result::Dropped,
       "Set use_diskcache option for a component. it can affect to the related components\n\n"
       "Form: -i ID turns the disk cache off, -i ID -u turns it on.",
       {required({"-i", "--id"}, "id", "The identifier of selected cell to set diskcache option"),
        flag({"-u", "--use"}, "use", "The option to use diskcache")}},
      {"qelplyx_clear_cache", Kind::Line, Result::Dropped,
       "Clear in-memory cache and diskcache of child nodes, including itself.\n\n"
       "Form: -i ID, a component id of the DAG.",
       {required({"-i", "--id"}, "id", kSelectedCell)}},
      {"qelplyx_clear_all_cache", Kind::Line, Result::Dropped,
       "Clear in-memory cache and diskcache of all nodes.", {}},
      {"qelplyx_set_parameters", Kind::Cell, Result::Dropped, kSetParameters,
       {flag({"-n", "--no-reply"}, "no_reply", "No reply to Websocket channel"), base_url(),
        header(), cookie()}},
      {"qelplyx_logging_filename", Kind::Line, Result::Dropped,
       "Set file logging handler's logging filename\n\n"
       "Form: %qelplyx_logging_filename PATH; log records are written there from now on.",
       {positional("filename", "file logging handler's logging filename")}},
      {"qelplyx_optimize_parameters", Kind::Cell, Result::Dropped,
       QEL_UNSUPPORTED("Tune parameters."),
       {required({"-i", "--id"}, "id",
                 "The id of the component whose last output is to be set as the target value "
                 "to be optimized"),
        required({"-n", "--n_trials"}, "n_trials", "Number of trial to optimize",
                 with_type(integer)),
        required({"-o", "--opt_method"}, "opt_method",
                 "Optimization method to optimize (ex. GridSearch, RandomSearch, TPESearch)"),
        required({"-m", "--directions"}, "directions",
                 "Optimization directions of each objective value. Manimize when 0",
                 directions_kw),
        option({"-e", "--early_stopping_rounds"}, "early_stopping_rounds",
               "Early stopping rounds in optimizing if it exists", with_type(integer)),
        base_url(), header(), cookie()}},
      {"qelplyx_get_target_exp_in_last_exp", Kind::Line, Result::Text,
       "Get last expression and target value expressions in the component\n\n"
       "Form: -i ID; answers the source text of the component's last expression, or None.",
       {required({"-i", "--id"}, "id", kSelectedCell)}},
      {"qelplyx_remote_ping", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Ping the remote server to see if the connection is OK."),
       {backend(), broker()}},
      {"qelplyx_remote_load_config", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Load remote environment config from file."), {}},
      {"qelplyx_remote_save_config", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Save remote environment config to file."), {alias(), backend(), broker()}},
      {"qelplyx_remote_update_config", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Update remote environment config."),
       {alias(), backend(), broker(),
        option({"-u", "--new_name"}, "new_name", "New alias name")}},
      {"qelplyx_remote_remove_config", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Remove remote environment config from file."), {alias()}},
      {"qelplyx_remote_add_component", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Add component to remote environment config."), {alias(), component_id()}},
      {"qelplyx_remote_remove_component", Kind::Line, Result::Text,
       QEL_UNSUPPORTED("Remove component from remote environment config."),
       {alias(), component_id()}},
  };
}

// Sets IPython's UsageError as the pending Python error, then throws error_already_set so pybind11
// hands that exception back to Python unchanged.
[[noreturn]] void usage_error(const std::string& message) {
  PyErr_SetString(PYGLUE_CACHED("IPython.core.error", "UsageError").ptr(), message.c_str());
  throw py::error_already_set();
}

// The command as the user types it: "%name" or "%%name".
std::string shown_name(const char* name, bool cell) {
  // `cell` picks the prefix: "%%qelplyx_update_dag" versus "%qelplyx_cache_dir".
  return (cell ? "%%" : "%") + std::string(name);
}

// Refuses a line or cell that holds text that is no Unicode text: a lone
// surrogate, which only code puts there (a "{name}" expanded into a line, a
// call of the magic). Nothing could carry it on: not the kernel's replies,
// the records posted to the server, nor an exported program.
void require_unicode(const py::str& text, const char* part, const std::string& command) {
  // One-byte strings hold only code points up to 255, so only the two- and four-byte kinds can
  // contain a surrogate.
  if (PyUnicode_KIND(text.ptr()) != PyUnicode_2BYTE_KIND &&
      PyUnicode_KIND(text.ptr()) != PyUnicode_4BYTE_KIND) {
    return;  // Latin-1 text holds no surrogate
  }
  // Scans every code point. The first surrogate found ends the call with a usage error.
  const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      char shown[16];
      std::snprintf(shown, sizeof shown, "\\u%04x", static_cast<unsigned>(c));
      usage_error("The " + std::string(part) + " of " + command +
                  " holds text that is no Unicode text: '" + shown + "' at position " +
                  std::to_string(i) + " is a lone surrogate.");
    }
  }
}

// Parses, hands over, and treats the result by the command's result kind.
py::object run_command(const py::module_& m, const char* name, Result kind, py::object self,
                       const py::object& line, const py::object* cell) {
  // The shown name is built from whether a cell was passed, so messages match what the user typed.
  const std::string command = shown_name(name, cell != nullptr);
  // The line is checked before the cell, so a bad line is reported first. All checks run before
  // any parsing.
  require_unicode(pyglue::require_str(line, "line"), "line", command);
  if (cell != nullptr) require_unicode(pyglue::require_str(*cell, "cell"), "cell", command);
  // IPython's parse_argstring reaches the method's attached parser. That parser's parse_argstring
  // was replaced in unquote_tokens, so parsing goes through the unquoting wrapper.
  py::object args = PYGLUE_CACHED("IPython.core.magic_arguments", "parse_argstring")(
      self.attr(name), line);
  // Only cell commands get `cell` on the record; line commands' records have no such attribute.
  if (cell != nullptr) args.attr("cell") = *cell;
  // The commands module was stored on the module at load. The handler gets the magics instance and
  // the record, by keyword.
  py::object result =
      m.attr("commands").attr(name)(py::arg("plyx_magic") = self, py::arg("args") = args);
  switch (kind) {
    case Result::Dropped:
      return py::none();
    case Result::Passed:
      return result;
    case Result::Text:
      // Text commands pass on None or str. Anything else raises TypeError; an int result, for
      // example, gives "Expected unicode, got int", with the type name capped at 200 characters.
      if (result.is_none() || PyUnicode_Check(result.ptr())) return result;
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode",
                   Py_TYPE(result.ptr())->tp_name);
      throw py::error_already_set();
  }
  // Reached only if `kind` held a value outside the three enumerators.
  return py::none();
}

// IPython splits a magic line like a command line but keeps the quotes that
// hold a token together ('Authorization=token abc' would reach the header
// rules with its quotes). The parser drops the pair of quotes around a token,
// as a shell does; backslashes are left alone.
// A line the splitting refuses (a quote left open) is refused like any line
// that does not fit the options: a usage error.
void unquote_tokens(py::object parser, std::string command) {
  // Parsers live as long as their class, so the cycle through the capture
  // costs nothing.
  parser.attr("parse_argstring") = pyglue::function(
      [parser, command](py::str argstring) {
        // Holds the split tokens.
        py::object split;
        try {
          // arg_split splits the line the way a shell would. A ValueError, such as the one raised
          // for an unclosed quote, becomes a usage error; any other error passes through.
          split = PYGLUE_CACHED("IPython.utils.process", "arg_split")(argstring);
        } catch (py::error_already_set& err) {
          if (!err.matches(PyExc_ValueError)) throw;
          usage_error("The line of " + command + " cannot be split into options: " +
                      py::str(err.value()).cast<std::string>() +
                      " (a quote opened in the line must be closed).");
        }
        // Tokens are rebuilt into a plain list for argparse.
        py::list tokens;
        for (py::handle token : split) {
          py::str text = py::reinterpret_borrow<py::str>(token);
          const auto n = py::len(text);
          // Tokens shorter than two characters stay as they are, so a lone quote is never
          // stripped.
          if (n >= 2) {
            py::str first = text[py::int_(0)];
            if ((first.equal(py::str("'")) || first.equal(py::str("\""))) &&
                first.equal(text[py::int_(-1)])) {
              // Strips exactly one matching pair: "'token abc'" becomes "token abc", "''x''"
              // becomes "'x'", and "'x\"" is left alone.
              text = text[py::slice(1, n - 1, 1)];
            }
          }
          tokens.append(text);
        }
        // Parses the list directly, so argparse does no further splitting.
        return parser.attr("parse_args")(tokens);
      },
      "parse_argstring", py::arg("argstring"));
}

// Builds the command's method and its parser with IPython's own decorators,
// applied as a class statement applies them (innermost first).
py::object make_command_method(const py::module_& m, const Command& cmd) {
  py::object method;
  // Name and kind are copied into the closures because `cmd` belongs to the table vector, which
  // dies after the loop at module load. `name` points to a string literal, which lives for the
  // whole program.
  const char* name = cmd.name;
  const Result kind = cmd.result;
  if (cmd.kind == Kind::Line) {
    method = pyglue::attr_method(
        m,
        [m, name, kind](py::object self, py::object line) {
          return run_command(m, name, kind, self, line, nullptr);
        },
        cmd.name, cmd.description, py::arg("self"), py::arg("line"));
    // line_magic marks the method so that magics_class registers it as a line magic.
    method = PYGLUE_CACHED("IPython.core.magic", "line_magic")(method);
  } else {
    method = pyglue::attr_method(
        m,
        [m, name, kind](py::object self, py::object line, py::object cell) {
          return run_command(m, name, kind, self, line, &cell);
        },
        cmd.name, cmd.description, py::arg("self"), py::arg("line"), py::arg("cell"));
    // cell_magic gives the method the (line, cell) call form.
    method = PYGLUE_CACHED("IPython.core.magic", "cell_magic")(method);
  }
  py::object argument = PYGLUE_CACHED("IPython.core.magic_arguments", "argument");
  // Applying the options from the last to the first puts the table's first option on top, so the
  // parser and the help list them in table order.
  for (auto it = cmd.args.rbegin(); it != cmd.args.rend(); ++it) {
    py::tuple flags(it->flags.size());
    // Each flag becomes a Python str, and the tuple is unpacked as positional arguments to
    // `argument`.
    for (size_t i = 0; i < it->flags.size(); ++i) flags[i] = py::str(it->flags[i]);
    method = argument(*flags, **it->kwargs)(method);
  }
  // magic_arguments is applied last, around the argument decorators. It builds the parser and
  // attaches it as `parser`, so the unquoting step must come after it.
  method = PYGLUE_CACHED("IPython.core.magic_arguments", "magic_arguments")()(method);
  // Replaces the parser's own parse_argstring with the unquoting one; the shown name goes into its
  // error messages.
  unquote_tokens(method.attr("parser"), shown_name(cmd.name, cmd.kind == Kind::Cell));
  return method;
}

}  // namespace

PYBIND11_MODULE(magics, m) {
  py::object logging_mixin = pyglue::import("qel_plyx_core.common.mixins").attr("LoggingMixin");
  py::object magics_base = pyglue::import("IPython.core.magic").attr("Magics");
  py::object configurable = pyglue::import("traitlets.config").attr("Configurable");
  py::object get_ipykernel_id = pyglue::import("qel_plyx.common").attr("get_ipykernel_id");
  py::object callback_cls = pyglue::import("qel_plyx_core.callbacks").attr("QelPlyxPipelineCallback");
  py::object pipeline_cls = pyglue::import("qel_plyx_core.pipeline").attr("QelPlyxPipeline");
  // Imported once at load and kept on the module, where run_command finds the handler functions.
  m.attr("commands") = pyglue::import("qel_plyx.magic.commands");

  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [magics_base, configurable, get_ipykernel_id, callback_cls, pipeline_cls](
          py::object self, py::args args, py::kwargs kwargs) {
        // The Magics base gets every argument, including `shell`.
        magics_base.attr("__init__")(self, *args, **kwargs);
        // The configurable base again, with the keywords alone. "shell" is
        // the Magics base's own and already taken; traitlets refuses
        // unknown keywords (today with a warning, later with an error).
        py::dict config_kwargs(kwargs);
        // The key was checked just before deletion, so removing it does not fail.
        if (config_kwargs.contains("shell")) PyDict_DelItemString(config_kwargs.ptr(), "shell");
        configurable.attr("__init__")(self, **config_kwargs);
        // The kernel id is read from the shell that the Magics base stored. It names the pipeline,
        // so it must be set before the pipeline is built.
        self.attr("plyx_ipykernel_id") =
            get_ipykernel_id(py::arg("ipython_shell") = self.attr("shell"));
        // The callback is created before the pipeline because the pipeline takes it as an
        // argument.
        self.attr("plyx_pipeline_callback") =
            callback_cls(py::arg("endpoint") = std::string(qel::connector::kDefaultBaseUrl));
        self.attr("plyx_pipeline") =
            pipeline_cls(py::arg("identifier") = self.attr("plyx_ipykernel_id"),
                         py::arg("callback") = self.attr("plyx_pipeline_callback"));
      });
  // Each command becomes a decorated class attribute under its own name.
  for (const Command& cmd : command_table()) ns[cmd.name] = make_command_method(m, cmd);

  // LoggingMixin comes before Magics in the bases.
  py::object cls = pyglue::make_class(m, "QelPlyxMagics", py::make_tuple(logging_mixin, magics_base),
                                      ns, "A class to manage canvas magic commands");
  // magics_class wraps the finished class and gathers the methods marked by line_magic and
  // cell_magic, so it runs only after every command is in the namespace.
  m.attr("QelPlyxMagics") = PYGLUE_CACHED("IPython.core.magic", "magics_class")(cls);
}
