// Own-format export: the system's own component list, read from the canvas
// metadata of the notebook file that the front-end names.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

#include <cctype>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "selection.hpp"

namespace py = pybind11;

namespace {

// Python truth of the value. `PyObject_IsTrue` returns -1 when the object's own truth test raises,
// and that error is raised here rather than read as false.
bool truthy(const py::handle& value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// Python's `in` test. -1 means the container's membership test raised, and that error is raised
// here.
bool contains(const py::handle& container, const py::handle& item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Bound to this module on import. The missing-key error class is looked up through it by name.
pyglue::ModuleGlobals bound;

// map[key]; when it is absent, the missing-key error of this module, which
// says what lacks the key: `owner` is "the notebook", or for a part of a cell
// what stands before the cell's name ("the canvas metadata of"; empty for
// the cell itself), which the export fills in.
py::object item(const py::dict& map, const char* key, const std::string& owner) {
  // Borrowed reference, or null when the key is absent. The borrow below takes its own reference,
  // so the value outlives later changes to the map.
  PyObject* value = PyDict_GetItemString(map.ptr(), key);
  // The raised error carries `owner`, which the export reads back to build its message. Example:
  // item(canvas, "id", "the canvas metadata of") with no "id" reports the key "id" with that
  // owner.
  if (value == nullptr) pyglue::raise_missing_key(bound("MissingKeyError"), py::str(key), "owner", py::str(owner));
  return py::reinterpret_borrow<py::object>(value);
}

// The key must exist (otherwise it is the missing-key error, with `owner`) and must hold a dict.
// `what` names the value in the type refusal.
py::dict object_member(const py::dict& map, const char* key, const std::string& owner, const std::string& what) {
  py::object value = item(map, key, owner);
  if (!PyDict_Check(value.ptr())) pyglue::refuse_type(what, "a JSON object", value);
  return value;
}

// None and str pass unchanged; anything else is refused under the name `what`.
py::object text_or_null(const py::object& value, const std::string& what) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) pyglue::refuse_type(what, "text or null", value);
  return value;
}

// Optional member: the fallback applies only when the key is absent. An explicit JSON null stays
// None.
py::object member_or(const py::dict& map, const char* key, py::object fallback) {
  PyObject* value = PyDict_GetItemString(map.ptr(), key);
  return value == nullptr ? fallback : py::reinterpret_borrow<py::object>(value);
}

// Only an exact list is accepted; a list subclass is refused too. The result has the same shape as
// a component, with an empty id, no parents, and the parameter list as its code, so it sits first
// in the output beside the cells.
py::dict parse_parameters_info(const py::object& /*self*/, const py::object& parameters) {
  if (!PyList_CheckExact(parameters.ptr())) pyglue::refuse_type("parameters", "a list", parameters);
  py::dict result;
  result["component_id"] = "";
  result["component_name"] = "Parameters";
  result["component_type"] = "PipelineParameters";
  result["cell_code"] = parameters;
  result["parents_name"] = py::list();
  return result;
}

// Returns an empty dict for a cell that is no component or is not selected; the export drops empty
// results. Missing keys raise the missing-key error with an owner that missing_in_cell later
// completes with the cell's position.
py::dict parse_cell_info(const py::object& /*self*/, const py::object& cell_arg,
                         const py::object& selected_ids_arg) {
  if (!PyDict_Check(cell_arg.ptr())) pyglue::refuse_type("cell", "a JSON object", cell_arg);
  // Only an exact list is accepted. A decoded JSON array is always a plain list, so a selection
  // that decodes to an object or a number is refused here.
  if (!PyList_CheckExact(selected_ids_arg.ptr())) {
    pyglue::refuse_type("selected_ids", "a JSON array", selected_ids_arg);
  }
  py::dict cell = cell_arg;
  py::list selected_ids = selected_ids_arg;

  const std::string in_canvas = "the canvas metadata of";
  // A missing "metadata" has owner "" (the cell itself). A missing "canvas" has owner "the
  // metadata of", which is the one case missing_in_cell checks against the whole notebook.
  py::dict canvas = object_member(object_member(cell, "metadata", "", "a cell's \"metadata\""), "canvas",
                                  "the metadata of", "a cell's \"canvas\"");
  // Tested for truth, so false, 0 or "" skip the cell, while a missing key is an error.
  if (!truthy(item(canvas, "isComponent", in_canvas))) return py::dict();
  py::object component_id = text_or_null(item(canvas, "id", in_canvas), "a component's \"id\"");
  // An empty selection means everything. For example, cell_id "[]" keeps every component and every
  // parent name.
  const bool select_all = py::len(selected_ids) == 0;
  // Membership is by equality, so a null id is selected only when the selection holds null.
  if (!select_all && !contains(selected_ids, component_id)) return py::dict();

  py::object parents = item(canvas, "parents", in_canvas);
  if (!PyList_Check(parents.ptr())) pyglue::refuse_type("a component's \"parents\"", "a list", parents);
  py::list parent_names;
  std::size_t position = 0;
  for (py::handle parent : parents) {
    ++position;
    // Entries are counted from 1 for messages. For example, a second entry without "name" gets the
    // owner "parent entry 2 in the canvas metadata of".
    if (!PyDict_Check(parent.ptr())) pyglue::refuse_type("a parent entry", "a JSON object", parent);
    py::dict entry = py::reinterpret_borrow<py::dict>(parent);
    const std::string owner = "parent entry " + std::to_string(position) + " in " + in_canvas;
    py::object parent_id = item(entry, "id", owner);  // read whatever the selection
    // Parents outside a non-empty selection are dropped from parent_names without error.
    if (select_all || contains(selected_ids, parent_id)) {
      parent_names.append(item(entry, "name", owner));
    }
  }

  // Absent comments become an empty list; an explicit null is kept as None.
  py::object comments = member_or(canvas, "comments", py::list());
  if (!comments.is_none() && !PyList_Check(comments.ptr())) {
    pyglue::refuse_type("a component's \"comments\"", "a list or null", comments);
  }
  py::object name = text_or_null(item(canvas, "name", in_canvas), "a component's \"name\"");
  py::object component_type =
      text_or_null(item(canvas, "componentType", in_canvas), "a component's \"componentType\"");
  // An absent headerColor becomes "transparent"; an explicit null stays None.
  py::object header_color = text_or_null(member_or(canvas, "headerColor", py::str("transparent")),
                                         "a component's \"headerColor\"");

  py::object source = item(cell, "source", "");
  py::object code;
  // The notebook format stores source either as one text or as lines that keep their own newlines.
  // The lines are therefore joined with nothing between them: ["a = 1\n", "b = 2"] gives "a = 1\nb
  // = 2".
  if (PyUnicode_Check(source.ptr())) {
    code = source;
  } else if (PyList_Check(source.ptr())) {
    // Every line is checked before the join, so a non-text line is refused with its own
    // description rather than join's TypeError.
    for (py::handle line : source) {
      if (!PyUnicode_Check(line.ptr())) pyglue::refuse_type("a line of a cell's \"source\"", "text", line);
    }
    code = py::str("").attr("join")(source);
  } else {
    pyglue::refuse_type("a cell's \"source\"", "text or a list of texts", source);
  }

  py::dict result;
  result["comments"] = comments;
  result["component_id"] = component_id;
  result["component_name"] = name;
  result["component_type"] = component_type;
  result["cell_code"] = code;
  result["headercolor"] = header_color;
  result["parents_name"] = parent_names;
  return result;
}

// The notebook's location inside the server's contents root, or None when the
// path leads outside it (links followed) or cannot name a file at all.
py::object locate_notebook(const py::object& self, const py::object& ipynb_name) {
  // realpath resolves links on both sides before the comparison. Example: root /srv/nb with
  // ipynb_name "../etc/x" gives /srv/etc/x, whose common path /srv is not the root, so None. An
  // absolute ipynb_name replaces the root in join and goes through the same check.
  const auto& path = pyglue::import("os.path");
  try {
    py::object root = path.attr("realpath")(self.attr("contents_manager").attr("root_dir"));
    py::object location = path.attr("realpath")(path.attr("join")(root, ipynb_name));
    py::object common = path.attr("commonpath")(py::make_tuple(root, location));
    if (!common.equal(root)) return py::none();
    return location;
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_ValueError)) return py::none();  // e.g. an embedded NUL
    throw;
  }
}

// A descriptor of the regular file at `location`. Opening never waits (a
// FIFO without a writer would hold the export, and every export behind it),
// and anything but a regular file is refused as a file that cannot be read.
int open_regular_file(const py::object& location) {
  // fsencode gives the path's bytes, kept as they are in the std::string for the system call.
  std::string path = PYGLUE_CACHED("os", "fsencode")(location).cast<std::string>();
  int fd;
  {
    // The open call runs without the GIL, so other Python threads keep running while it completes.
    py::gil_scoped_release unlocked;
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) pyglue::raise_os_error(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved first because close may overwrite it.
    const int code = errno;
    ::close(fd);
    pyglue::raise_os_error(code);
  }
  // A directory raises EISDIR. A FIFO, device or socket raises EINVAL with "Not a regular file".
  // Both reach read_error like any other failed read.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) pyglue::raise_os_error(EISDIR);
    pyglue::raise_os_error(EINVAL, {}, "Not a regular file");
  }
  // Reads of a regular file never wait; the flag matters only for opening.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// "Cannot read <location>: <why>": the decoder's or the system's message,
// never the file's text.
py::str read_error(const py::object& location, py::error_already_set& err) {
  std::string why;
  // OSError arguments are joined with ": ". For example, OSError(21, "Is a directory") gives
  // "Cannot read <location>: 21: Is a directory". Decoding and parsing errors use their own text.
  if (err.matches(PyExc_OSError) && py::len(err.value().attr("args")) > 0) {
    py::list parts;
    for (py::handle arg : err.value().attr("args")) parts.append(py::str(arg));
    why = py::str(": ").attr("join")(parts).cast<std::string>();
  } else {
    why = py::str(err.value()).cast<std::string>();
  }
  return py::str("Cannot read {}: {}").format(location, why);
}

py::str capitalized(const py::object& text) {
  std::string out = py::str(text).cast<std::string>();
  // Only the first byte goes through toupper. Example: "the metadata of cell 2 of the notebook"
  // becomes "The metadata of cell 2 of the notebook".
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return py::str(out);
}

// Never raises: a cell or metadata that is not a dict counts as carrying no canvas.
bool carries_canvas(const py::handle& cell) {
  if (!PyDict_Check(cell.ptr())) return false;
  PyObject* metadata = PyDict_GetItemString(cell.ptr(), "metadata");
  return metadata != nullptr && PyDict_Check(metadata) && PyDict_GetItemString(metadata, "canvas") != nullptr;
}

// What a cell (at `position`, from 1) lacks, in words. A notebook none of
// whose cells carries canvas metadata was not drawn on a canvas at all.
py::str missing_in_cell(const py::object& error, std::size_t position, const py::list& cells) {
  const std::string owner = error.attr("owner").cast<std::string>();
  // Only a missing "canvas" inside a cell's metadata leads to the whole-notebook check. Any other
  // missing key is reported for the one cell.
  if (owner == "the metadata of" && py::str(error.attr("args")[py::int_(0)]).equal(py::str("canvas"))) {
    bool any = false;
    for (py::handle cell : cells) any = any || carries_canvas(cell);
    if (!any) {
      return py::str("The notebook's cells carry no \"canvas\" metadata: the own-format export reads the pipeline "
                     "from what a canvas front-end writes there; use the script or Tarvel export for a pipeline made "
                     "with the magic commands.");
    }
  }
  // An empty owner means the cell itself. For example, cell 4 lacking "source" gives "Cell 4 of
  // the notebook has no …", and its canvas lacking "id" gives "The canvas metadata of cell 4 of
  // the notebook has no …".
  const std::string cell = "cell " + std::to_string(position) + " of the notebook";
  return py::str("{} has no {}.").format(capitalized(py::str(owner.empty() ? cell : owner + " " + cell)), error);
}

// Answers a (text, kind) pair: the JSON component list with "json", or a message with "error".
// kernel_id is only type-checked.
py::tuple get_pipeline(const py::object& self, const py::object& kernel_id,
                       const py::object& cell_id, const py::object& ipynb_name) {
  pyglue::require_str(kernel_id, "kernel_id");
  pyglue::require_str(cell_id, "cell_id");
  pyglue::require_str(ipynb_name, "ipynb_name");

  py::object location = locate_notebook(self, ipynb_name);
  // A path outside the root gets the same answer as a file that does not exist.
  if (location.is_none() || !PYGLUE_CACHED("os.path", "exists")(location).cast<bool>()) {
    return py::make_tuple(py::str(ipynb_name) + py::str(" does not exist."), "error");
  }

  py::object notebook;
  // Descriptor ownership: until io.open wraps fd, a failure closes fd directly. Afterwards the
  // file object owns fd and is closed whether or not the read succeeds.
  try {
    py::object io_open = PYGLUE_CACHED("io", "open");
    const int fd = open_regular_file(location);
    py::object file;
    try {
      file = io_open(fd, "r", py::arg("encoding") = "utf-8");
    } catch (...) {
      ::close(fd);
      throw;
    }
    py::object text;
    try {
      text = file.attr("read")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    notebook = pyglue::json_loads(text);
  } catch (py::error_already_set& err) {
    return py::make_tuple(read_error(location, err), "error");
  }

  try {
    py::list output;
    if (!PyDict_Check(notebook.ptr())) pyglue::refuse_type("the notebook", "a JSON object", notebook);
    py::dict metadata = object_member(notebook, "metadata", "the notebook", "the notebook's \"metadata\"");
    py::object canvas;
    // A notebook without canvas metadata counts as having no parameters. A canvas that is present
    // but not an object is refused.
    if (PyDict_GetItemString(metadata.ptr(), "canvas") == nullptr) {
      py::dict fallback;
      fallback["parameters"] = py::list();
      canvas = fallback;
    } else {
      canvas = object_member(metadata, "canvas", "the notebook", "the notebook's \"canvas\"");
    }
    py::object parameters = item(canvas, "parameters", "the notebook's canvas metadata");
    // An empty or null parameter list adds no parameters entry.
    if (truthy(parameters)) {
      // Called through self, so an override of this method in a subclass is the one used.
      output.append(self.attr("_parse_parameters_info")(py::arg("parameters") = parameters));
    }
    // A selection that is not JSON raises value_error as a C++ exception, which the
    // builtin_exception handler at the end turns into an error pair.
    py::object selected_ids = selection::decode(cell_id);
    py::object cells = item(notebook, "cells", "the notebook");
    if (!PyList_Check(cells.ptr())) pyglue::refuse_type("the notebook's \"cells\"", "a list", cells);
    std::size_t position = 0;
    for (py::handle cell : cells) {
      ++position;
      // A missing key inside a cell is reported with the cell's position. Any other error goes on
      // to the outer handlers.
      try {
        py::object info = self.attr("_parse_cell_info")(py::arg("cell") = cell,
                                                        py::arg("selected_ids") = selected_ids);
        if (py::len(info) != 0) output.append(info);
      } catch (py::error_already_set& err) {
        if (err.matches(bound("MissingKeyError"))) {
          return py::make_tuple(missing_in_cell(err.value(), position, py::reinterpret_borrow<py::list>(cells)),
                                "error");
        }
        throw;
      }
    }
    // Parameters come first when present, then components in cell order.
    return py::make_tuple(py::str(pyglue::json_dumps(output)), "json");
  } catch (py::error_already_set& err) {
    // Missing keys outside the cells carry the owner "the notebook" or "the notebook's canvas
    // metadata", which starts the message directly.
    if (err.matches(bound("MissingKeyError"))) {
      py::object error = err.value();
      return py::make_tuple(py::str("{} has no {}.").format(capitalized(error.attr("owner")), error), "error");
    }
    return py::make_tuple(pyglue::error_text(err.value(), "the own-format export"), "error");
  } catch (py::builtin_exception& err) {
    // set_error turns the C++ exception (such as the selection's value_error) into the pending
    // Python error. The error_already_set then takes it, so both paths share error_text.
    err.set_error();
    py::error_already_set raised;
    return py::make_tuple(pyglue::error_text(raised.value(), "the own-format export"), "error");
  }
}

}  // namespace

PYBIND11_MODULE(nativeflowout, m) {
  bound.bind(m);
  // The missing-key error class that item raises and get_pipeline recognizes by the name
  // "MissingKeyError".
  pyglue::make_missing_key_error(m, "A key that the notebook lacks; `owner` says what lacks it.");
  py::object base = pyglue::import("qel_plyx.server.handlers.pipeline_export.intakebase")
                        .attr("BasePipelineOutfeed");
  py::dict ns;
  ns["_get_pipeline"] = pyglue::method(&get_pipeline, "_get_pipeline", py::arg("self"),
                                       py::arg("kernel_id"), py::arg("cell_id"),
                                       py::arg("ipynb_name"));
  // Registered on the class, so get_pipeline reaches both parsers through self.
  ns["_parse_parameters_info"] = pyglue::method(&parse_parameters_info, "_parse_parameters_info",
                                                py::arg("self"), py::arg("parameters"));
  ns["_parse_cell_info"] = pyglue::method(&parse_cell_info, "_parse_cell_info", py::arg("self"),
                                          py::arg("cell"), py::arg("selected_ids"));
  pyglue::make_class(m, "QelPlyxPipelineOutfeed", py::make_tuple(base), ns);
}
