// A compiled Kubeflow pipeline becomes the own component list: the parameters
// pseudo-component (typed, credential variables left out) first, then one
// component per task of the entrypoint's DAG, each after its parents.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

const char* const kPipelineSpecKey = "pipelines.kubeflow.org/pipeline_spec";

// Raises `type` with a message made by str.format, which keeps any text
// (lone surrogates included) as it is.
template <typename... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args&&... args) {
  py::str message = py::str(format).format(std::forward<Args>(args)...);
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// The JSON value of `text`; a text that is no JSON is refused in a sentence
// that begins with `what` and ends with the decoder's finding.
py::object json_or_refuse(const py::handle& text, const py::str& what) {
  try {
    return pyglue::json_loads(text);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError)) throw;
    raise(PyExc_ValueError, "{} ({}).", what, err.value());
  }
}

// Declared Kubeflow input type -> parameter type; anything else is "str".
py::dict input_type_map() {
  py::dict map;
  map["Boolean"] = "bool";
  map["Integer"] = "int";
  map["Float"] = "float";
  map["String"] = "str";
  map["JsonObject"] = "dict";
  return map;
}

// The type of a typed-parameter envelope; "JsonObject" is no envelope type.
py::dict envelope_type_map() {
  py::dict map = input_type_map();
  PyDict_DelItemString(map.ptr(), "JsonObject");
  return map;
}

bool is_mapping(const py::handle& value) {
  return py::isinstance(value, PYGLUE_CACHED("collections.abc", "Mapping"));
}

py::str require_text(const py::handle& value, const py::str& what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, "{} must be text, not {}.", what, pyglue::value_kind(value));
  }
  return py::reinterpret_borrow<py::str>(value);
}

// The name of the type of the value that the text spells as a Python
// literal; "str" when it spells none.
py::str literal_type_name(const py::str& value) {
  try {
    py::object literal = PYGLUE_CACHED("ast", "literal_eval")(value);
    return py::str(py::type::handle_of(literal).attr("__name__"));
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_ValueError) || err.matches(PyExc_SyntaxError)) return py::str("str");
    throw;
  }
}

py::list convert_pipeline_parameters(const py::object& kfp_parameters, const py::object& name_type_map) {
  if (!PyList_Check(kfp_parameters.ptr())) {
    raise(PyExc_TypeError, "kfp_parameters must be a list, not {}", Py_TYPE(kfp_parameters.ptr())->tp_name);
  }
  if (!name_type_map.is_none() && !is_mapping(name_type_map)) {
    raise(PyExc_TypeError, "name_type_map must be a mapping or None, not {}",
          Py_TYPE(name_type_map.ptr())->tp_name);
  }
  py::object types = name_type_map.is_none() ? py::dict() : name_type_map;
  const py::object& is_credential = PYGLUE_CACHED("qel_plyx.common.credential", "is_credential_var_name");
  const py::object& parameter_model = PYGLUE_CACHED("qel_plyx.converter.misc.models", "QelPlyxParameterModel");
  const py::dict& envelope_types = pyglue::once([] { return envelope_type_map(); });

  py::list records;
  for (py::handle parameter : py::reinterpret_borrow<py::list>(kfp_parameters)) {
    py::str name = require_text(parameter.attr("name"), py::str("A parameter's name"));
    if (is_credential(name).cast<bool>()) continue;
    py::object value = require_text(parameter.attr("value"), py::str("The value of parameter {!r}").format(name));
    py::object metadata = py::none();

    py::str type = types.contains(name) ? py::str(types[name]) : literal_type_name(value);
    if (type.equal(py::str("str"))) {
      value = py::repr(value);
    } else if (type.equal(py::str("dict"))) {
      py::object object = json_or_refuse(value, py::str("The value of parameter {!r} is no JSON object").format(name));
      if (!PyDict_Check(object.ptr())) {
        raise(PyExc_TypeError, "The value of parameter {!r} is no JSON object.", name);
      }
      py::dict decoded = py::reinterpret_borrow<py::dict>(object);
      py::object envelope_metadata = decoded.attr("get")("metadata");
      if (!envelope_metadata.is_none()) {
        // A typed-parameter envelope: its own type, value and metadata.
        // A type name that is no text (a list, say) is outside the map too.
        py::object envelope_type = decoded.attr("get")("type", "String");
        type = PyUnicode_Check(envelope_type.ptr()) ? py::str(envelope_types.attr("get")(envelope_type, "str"))
                                                     : py::str("str");
        value = decoded.attr("get")("value");
        if (value.is_none()) {
          raise(PyExc_ValueError, "The typed value of parameter {!r} has no \"value\" (or a null one).", name);
        }
        if (!PyUnicode_Check(value.ptr())) {
          raise(PyExc_TypeError, "The typed value of parameter {!r} has a \"value\" that is {}, where it must be "
                "text.", name, pyglue::value_kind(value));
        }
        if (!PyDict_Check(envelope_metadata.ptr())) {
          raise(PyExc_TypeError, "The envelope metadata of parameter {!r} must be a JSON object.", name);
        }
        metadata = envelope_metadata;
      }
    }
    records.append(parameter_model(py::arg("name") = name, py::arg("type") = type,
                                   py::arg("value") = value, py::arg("metadata") = metadata));
  }
  return records;
}

// A KeyError for `key` that also says what lacks it and where: its text
// stays the key, as every missing-key error's, and the import route answers
// with the description.
[[noreturn]] void raise_missing(const py::module_& m, const py::object& key, const py::str& description) {
  pyglue::raise_missing_key(m.attr("MissingKeyError"), key, "description", description);
}

// Declared parameter name -> parameter type, from the pipeline_spec annotation.
// An input without "type" (a parameter that the pipeline's function left
// without annotation) declares no type: its type is inferred from the value.
py::dict declared_types(const py::module_& m, const py::object& annotations) {
  py::dict name_types;
  if (!annotations.contains(kPipelineSpecKey)) return name_types;
  py::object spec = json_or_refuse(annotations[kPipelineSpecKey], py::str("The pipeline_spec annotation is no JSON text"));
  if (!PyDict_Check(spec.ptr())) throw py::type_error("The pipeline_spec annotation is no JSON object.");
  py::object inputs = spec.attr("get")("inputs", py::list());
  if (!PyList_Check(inputs.ptr())) throw py::type_error("The inputs of the pipeline_spec annotation are no list.");
  const py::dict& input_types = pyglue::once([] { return input_type_map(); });
  std::size_t position = 0;
  for (py::handle input : inputs) {
    ++position;
    if (!PyDict_Check(input.ptr())) throw py::type_error("A declared pipeline input is no JSON object.");
    py::dict declared = py::reinterpret_borrow<py::dict>(input);
    if (!declared.contains("name")) {
      raise_missing(m, py::str("name"),
                    py::str("The declared input {} of the pipeline_spec annotation has no \"name\".").format(position));
    }
    py::str name = require_text(declared["name"], py::str("A declared input's name"));
    if (declared.contains("type")) {
      // Any other type, also one that the SDK writes as an object
      // ({"GCSPath": {...}}), is text.
      py::object type = declared["type"];
      name_types[name] = PyUnicode_Check(type.ptr()) ? input_types.attr("get")(type, "str") : py::str("str");
    } else if (name_types.contains(name)) {
      PyDict_DelItem(name_types.ptr(), name.ptr());  // a later declaration replaces an earlier one
    }
  }
  return name_types;
}

// Names or ids taken, and for each text that `first_free` looked at, the
// number it tries next: what it passed stays taken, so a later look for the
// same text starts there. Many tasks of one name and template cost one look
// each, not one per earlier task.
struct Taken {
  py::set texts;
  py::dict next;
};

// `text` when it is not taken, else the first of `text`-2, `text`-3, ...
// that is not; the result is taken.
py::str first_free(const py::str& text, Taken& taken, const py::object& valid = py::none()) {
  auto nth = [&](long n) -> py::str {
    if (n == 1) return text;
    py::str candidate = py::str("{}-{}").format(text, n);
    return valid.is_none() ? candidate : py::str(valid(candidate));
  };
  long n = taken.next.contains(text) ? taken.next[text].cast<long>() : 1;
  py::str candidate = nth(n);
  while (taken.texts.contains(candidate)) candidate = nth(++n);
  taken.next[text] = n + 1;
  taken.texts.add(candidate);
  return candidate;
}

// A component whose name or id an earlier task's component has taken is
// named and identified after its own task: the name followed by "-" and the
// task's name, and an id made the same way (as a valid cell id). Both
// depend on the document alone, so importing it again gives the same.
void make_distinct(const py::object& component, const py::object& task_name, Taken& names, Taken& ids) {
  const py::object& cell_id = PYGLUE_CACHED("qel_plyx.converter.components.intonative", "stable_cell_id");
  py::str name = py::str(component.attr("component_name"));
  py::str id = py::str(component.attr("component_id"));
  if (names.texts.contains(name)) {
    component.attr("component_name") = first_free(py::str("{}-{}").format(name, task_name), names);
  } else {
    names.texts.add(name);
  }
  if (ids.texts.contains(id)) {
    component.attr("component_id") = first_free(cell_id(py::str("{}-{}").format(id, task_name)), ids, cell_id);
  } else {
    ids.texts.add(id);
  }
}

// Group tasks (tasks that run a template with a `dag`: conditions, loops,
// exit handlers, graph components) are expanded into the tasks of their
// DAG, at any depth. Every task that runs anything else is a leaf and
// becomes a component; a group is a pair of passing points, its entry
// (which the tasks inside it that follow nothing there follow) and its end
// (which follows its last tasks, those that no task of the group follows).
// A leaf's parents are the leaves reached back through passing points.
struct Node {
  bool leaf = false;
  std::vector<std::size_t> inputs;  // nodes followed, in the document's order
  // Leaves only:
  py::object task_name;   // the Kubeflow task's name (the exit template's for the exit)
  py::object dependencies = py::none();  // the task's own `dependencies`
  py::object component;   // the component converted for it
  bool declared = false;  // its inputs are exactly its `dependencies`, each a leaf
};

// Groups nested deeper than this are refused: no pipeline nests so deep,
// and expanding them would recurse once per level.
constexpr std::size_t kMaxGroupDepth = 200;
// Expanding groups may make this many nodes and parent entries, or this
// many times what the document writes where that is more: a group run by
// two tasks of a group run by two tasks ... doubles with every level.
constexpr std::size_t kMinExpansionBudget = 100000;
constexpr std::size_t kExpansionRatio = 10;
// The characters of the comment heads copied onto tasks inside groups, at
// most (the import's smallest bound on its reply).
constexpr std::size_t kMaxHeadedCharacters = 64 * 1024 * 1024;

const char* const kResults[] = {"Succeeded", "Failed", "Errored", "Skipped", "Omitted", "Daemoned",
                                "AnySucceeded", "AllFailed"};

// The task names of a `depends` expression, and whether it is a plain
// conjunction (names, or names.Succeeded, joined by &&) that parents alone
// say in full.
struct Depends {
  std::vector<std::string> names;
  bool plain = true;
};

Depends parse_depends(const std::string& text) {
  Depends out;
  std::unordered_set<std::string> seen;  // names are kept once, in order
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (text.compare(i, 2, "&&") == 0) {
      i += 2;
    } else if (name_char(c)) {
      std::size_t end = i;
      while (end < text.size() && name_char(text[end])) ++end;
      std::string token = text.substr(i, end - i);
      i = end;
      const std::size_t dot = token.rfind('.');
      if (dot != std::string::npos) {
        const std::string result = token.substr(dot + 1);
        if (std::find(std::begin(kResults), std::end(kResults), result) != std::end(kResults)) {
          if (result != "Succeeded") out.plain = false;
          token.resize(dot);
        }
      }
      if (seen.insert(token).second) out.names.push_back(std::move(token));
    } else {
      out.plain = false;  // ||, !, brackets, or anything else
      ++i;
    }
  }
  return out;
}

// An expression as the document writes it: a text as it is, anything else
// as JSON, where a value that JSON has no form for (a date, which YAML reads
// from 2024-01-31) is its text.
py::str expression_text(const py::handle& value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(PYGLUE_CACHED("json", "dumps")(value, py::arg("ensure_ascii") = false,
                                                py::arg("default") = PYGLUE_CACHED("builtins", "str")));
}

// Comment lines "# <head> <text>" (more lines when the text has them; for a
// value that is no text, its keys (a mapping) or its JSON).
void add_comment(py::list& lines, const py::str& head, const py::handle& text) {
  for (py::handle line : PYGLUE_CACHED("qel_plyx.converter.components.intonative", "comment_lines")(head, text)) {
    lines.append(line);
  }
}

// `text` with every "{{inputs.parameters.NAME}}" or "{{inputs.artifacts.NAME}}"
// that `given` holds replaced by what it holds: inside a group, a condition
// names the group's own inputs, which mean nothing at a component; what the
// task that runs the group passes for them does.
py::str with_inputs(const py::str& text, const py::dict& given) {
  static const char* const kOpen = "{{inputs.";
  if (given.empty()) return text;
  py::object find = text.attr("find");
  Py_ssize_t at = find(kOpen).cast<Py_ssize_t>();
  if (at < 0) return text;
  py::list parts;
  Py_ssize_t done = 0;
  while (at >= 0) {
    const Py_ssize_t end = find("}}", at).cast<Py_ssize_t>();
    if (end < 0) break;
    py::object placeholder = text[py::slice(at, end + 2, 1)];
    if (given.contains(placeholder)) {
      parts.append(text[py::slice(done, at, 1)]);
      parts.append(given[placeholder]);
      done = end + 2;
    }
    at = find(kOpen, end + 2).cast<Py_ssize_t>();
  }
  parts.append(text[py::slice(done, py::len(text), 1)]);
  return py::str("").attr("join")(parts);
}

// Whether `text` holds no "{{...}}" reference: a value that the document
// itself gives, not one that a run fills in.
bool is_literal(const py::str& text) {
  py::object find = text.attr("find");
  const Py_ssize_t open = find("{{").cast<Py_ssize_t>();
  return open < 0 || find("}}", open + 2).cast<Py_ssize_t>() < 0;
}

// The keys under which an artifact argument holds its location instead of
// naming a source (`from`): the artifact's data itself (`raw`) or where it
// is stored.
const char* const kLocationKinds[] = {"raw", "s3", "gcs", "oss", "hdfs", "http", "git", "artifactory", "azure"};

// Where an artifact argument's data is: `kind` (one of kLocationKinds) and
// what the document gives under it (for `raw`, the data's text).
struct Location {
  py::str kind;
  py::object content;
};

// Comment lines that show what an input of a task is given: "# input NAME =
// VALUE" for a value, "# input NAME from KIND:" and the location's keys for
// an artifact stored elsewhere.
void add_input_lines(py::list& lines, const py::handle& name, const Location& location) {
  if (location.kind.equal(py::str("raw"))) {
    add_comment(lines, py::str("input {} =").format(name), location.content);
  } else {
    add_comment(lines, py::str("input {} from {}:").format(name, location.kind), location.content);
  }
}

class Expansion {
 public:
  // `arguments`: the pipeline's run arguments, whose parameters and
  // artifacts the workflow passes to its entrypoint's inputs of the same
  // names.
  Expansion(const py::module_& m, const py::dict& templates, const py::object& entrypoint, const py::object& on_exit,
            const py::object& arguments, std::size_t budget)
      : m_(m), templates_(templates), entrypoint_(entrypoint), on_exit_(on_exit), budget_(budget) {
    py::dict pipeline_inputs;
    for (py::handle parameter : arguments.attr("parameters")) {
      py::object name = parameter.attr("name");
      pipeline_inputs[py::str("{{{{inputs.parameters.{}}}}}").format(name)] =
          py::str("{{{{workflow.parameters.{}}}}}").format(name);
    }
    inputs_.push_back(pipeline_inputs);
    locations_.emplace_back();
    py::object artifacts = arguments.attr("artifacts");
    if (artifacts.is_none()) return;
    if (!PyList_Check(artifacts.ptr())) {
      raise(PyExc_TypeError, "In the document, spec.arguments.artifacts is {}, where it must be a list.",
            pyglue::value_kind(artifacts));
    }
    std::size_t position = 0;
    for (py::handle artifact : artifacts) {
      ++position;
      const ArtifactArgument read = read_artifact(artifact, [&] {
        return py::str("the pipeline artifact {}").format(describe_artifact(artifact, position));
      });
      if (read.location) locations_.back()[artifact_placeholder(read.name)] = read.location_object();
    }
  }

  // The nodes of the last tasks of the pipeline.
  std::vector<std::size_t> expand_pipeline(const py::object& tasks) {
    return expand(tasks, std::nullopt, py::str(""), entrypoint_);
  }

  // The exit template runs after the pipeline's last tasks, whatever their outcome.
  void expand_exit(const std::vector<std::size_t>& last) {
    if (on_exit_.is_none()) return;
    if (!PyUnicode_Check(on_exit_.ptr())) {
      raise(PyExc_TypeError, "The workflow's onExit must name a template, not hold {}.", expression_text(on_exit_));
    }
    expand_exit_template(on_exit_, last, py::str("# runs when the pipeline ends, whatever its outcome"),
                         [] { return py::str("The workflow's onExit"); });
  }

  // Each leaf's parents, as leaves, in the order their inputs give them.
  std::vector<std::vector<std::size_t>> leaf_parents() {
    // Passing points first, each after the passing points it follows.
    const std::size_t n = nodes_.size();
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::vector<std::size_t>> users(n);
    std::vector<std::size_t> ready;
    std::size_t points = 0;
    for (std::size_t v = 0; v < n; ++v) {
      if (nodes_[v].leaf) continue;
      ++points;
      for (std::size_t input : nodes_[v].inputs) {
        if (!nodes_[input].leaf) {
          ++waiting[v];
          users[input].push_back(v);
        }
      }
      if (waiting[v] == 0) ready.push_back(v);
    }
    std::vector<std::vector<std::size_t>> reached(n);
    std::size_t done = 0;
    while (!ready.empty()) {
      const std::size_t v = ready.back();
      ready.pop_back();
      ++done;
      std::unordered_set<std::size_t> seen;
      for (std::size_t input : nodes_[v].inputs) {
        if (nodes_[input].leaf) {
          if (seen.insert(input).second) reached[v].push_back(input);
        } else {
          for (std::size_t leaf : reached[input]) {
            if (seen.insert(leaf).second) reached[v].push_back(leaf);
          }
        }
      }
      spend(reached[v].size());
      for (std::size_t user : users[v]) {
        if (--waiting[user] == 0) ready.push_back(user);
      }
    }
    if (done != points) {
      raise(PYGLUE_CACHED("networkx", "NetworkXUnfeasible").ptr(),
            "Groups of the pipeline depend on each other in a circle.");
    }
    std::vector<std::vector<std::size_t>> parents(leaves_.size());
    for (std::size_t k = 0; k < leaves_.size(); ++k) {
      for (std::size_t input : nodes_[leaves_[k]].inputs) {
        if (nodes_[input].leaf) {
          parents[k].push_back(input);  // repeats kept, as the document lists them
        } else {
          parents[k].insert(parents[k].end(), reached[input].begin(), reached[input].end());
        }
      }
      spend(parents[k].size());
    }
    return parents;
  }

  const std::vector<std::size_t>& leaves() const { return leaves_; }
  Node& node(std::size_t id) { return nodes_[id]; }

 private:
  std::size_t add_node(bool leaf) {
    spend(1);
    nodes_.emplace_back();
    nodes_.back().leaf = leaf;
    return nodes_.size() - 1;
  }

  // Comment heads are written once per group but built again for every
  // task that runs it and copied onto every task inside it: a long
  // condition over a group run many times would grow without the document
  // growing, also where the groups hold no task at all. Every text built so
  // may take as many characters, in all, as the smallest reply bound of the
  // import.
  void spend_characters(std::size_t amount) {
    characters_ += amount;
    if (characters_ > kMaxHeadedCharacters) {
      raise(PyExc_ValueError, "The pipeline's groups repeat the texts of their tasks (conditions, loops, inputs, "
            "depends expressions) into more than {} characters: its group templates run one another too often.",
            kMaxHeadedCharacters);
    }
  }

  // `head` (comment lines, or "") with `lines` after it, as one text,
  // charged to the bound.
  py::str with_lines(const py::str& head, const py::list& lines) {
    if (py::len(lines) == 0) return head;
    py::str tail = py::str("\n").attr("join")(lines);
    py::str joined = py::len(head) == 0 ? tail : py::str("{}\n{}").format(head, tail);
    spend_characters(py::len(joined));
    return joined;
  }

  // What the task that runs a group passes for the group's inputs, as the
  // group's placeholders of them; its values read in the enclosing group's
  // terms. Artifacts that are a location (or are passed one from outside)
  // go to `locations`, under the same placeholders.
  py::dict group_inputs(const py::object& task, const py::object& dag_template, py::dict& locations) {
    py::dict given;
    py::object arguments = task.attr("arguments");
    if (arguments.is_none()) return given;
    const py::dict& outer = inputs_.back();
    py::object parameters = arguments.attr("parameters");
    if (!parameters.is_none()) {
      for (py::handle parameter : parameters) {
        py::str key = py::str("{{{{inputs.parameters.{}}}}}").format(parameter.attr("name"));
        py::str value = with_inputs(py::str(parameter.attr("value")), outer);
        spend_characters(py::len(key) + py::len(value));
        given[key] = value;
      }
    }
    for_artifacts(task, dag_template, [&](const ArtifactArgument& read) {
      py::str key = artifact_placeholder(read.name);
      if (read.location) {
        py::object location = read.location_object();
        spend_characters(py::len(key) + py::len(py::str(location)));
        locations[key] = location;
        return;
      }
      if (read.from.is_none()) return;
      py::str value = with_inputs(read.from, outer);
      spend_characters(py::len(key) + py::len(value));
      given[key] = value;
      // A location passed on from outside stays what the artifact is.
      const py::dict& outer_locations = locations_.back();
      if (outer_locations.contains(read.from)) locations[key] = outer_locations[read.from];
    });
    return given;
  }

  // One artifact argument, as far as the import reads it.
  struct ArtifactArgument {
    py::str name;
    py::object from = py::none();  // its source's placeholder, when it names one
    std::optional<Location> location;
    // The location as one value, kept in `locations_`.
    py::object location_object() const { return py::make_tuple(location->kind, location->content); }
  };

  static py::str artifact_placeholder(const py::handle& name) {
    return py::str("{{{{inputs.artifacts.{}}}}}").format(name);
  }

  static py::str describe_artifact(const py::handle& artifact, std::size_t position) {
    if (PyDict_Check(artifact.ptr())) {
      PyObject* name = PyDict_GetItemString(artifact.ptr(), "name");
      if (name != nullptr && PyUnicode_Check(name)) return py::str("{!r}").format(py::handle(name));
    }
    return py::str("number {}").format(position);
  }

  // An artifact argument read and checked: a name (text), and `from` (text)
  // or one location (a mapping; for `raw`, one whose `data` is text).
  // `owner()` names the argument in a refusal ("the artifact argument 'x'
  // of the task ...").
  template <typename Owner>
  ArtifactArgument read_artifact(const py::handle& artifact, Owner owner) {
    if (!PyDict_Check(artifact.ptr())) {
      raise(PyExc_TypeError, "{} is {}, where it must be a mapping.", capitalized(owner()),
            pyglue::value_kind(artifact));
    }
    py::dict fields = py::reinterpret_borrow<py::dict>(artifact);
    ArtifactArgument read;
    if (!fields.contains("name")) raise(PyExc_ValueError, "In {}, name is missing.", owner());
    py::object name = fields["name"];
    if (!PyUnicode_Check(name.ptr())) {
      raise(PyExc_TypeError, "In {}, name is {}, where it must be text.", owner(), pyglue::value_kind(name));
    }
    read.name = py::reinterpret_borrow<py::str>(name);
    if (fields.contains("from")) {
      py::object from = fields["from"];
      if (!PyUnicode_Check(from.ptr())) {
        raise(PyExc_TypeError, "In {}, from is {}, where it must be text.", owner(), pyglue::value_kind(from));
      }
      read.from = from;
    }
    for (const char* kind : kLocationKinds) {
      if (!fields.contains(kind)) continue;
      py::object content = fields[kind];
      if (!PyDict_Check(content.ptr())) {
        raise(PyExc_TypeError, "In {}, {} is {}, where it must be a mapping.", owner(), kind,
              pyglue::value_kind(content));
      }
      if (std::string(kind) == "raw") {
        py::dict raw = py::reinterpret_borrow<py::dict>(content);
        if (!raw.contains("data")) raise(PyExc_ValueError, "In {}, raw.data is missing.", owner());
        py::object data = raw["data"];
        if (!PyUnicode_Check(data.ptr())) {
          raise(PyExc_TypeError, "In {}, raw.data is {}, where it must be text.", owner(), pyglue::value_kind(data));
        }
        content = with_inputs(py::reinterpret_borrow<py::str>(data), inputs_.back());
      }
      read.location = Location{py::str(kind), content};
      break;
    }
    return read;
  }

  static py::str capitalized(const py::str& text) {
    return py::str("{}{}").format(text.attr("__getitem__")(py::slice(0, 1, 1)).attr("upper")(),
                                  text.attr("__getitem__")(py::slice(1, py::len(text), 1)));
  }

  // Calls `each(read)` for every artifact argument of `task`, a
  // task of the DAG of `dag_template`.
  template <typename Each>
  void for_artifacts(const py::object& task, const py::object& dag_template, Each each) {
    py::object arguments = task.attr("arguments");
    if (arguments.is_none()) return;
    py::object artifacts = arguments.attr("artifacts");
    if (artifacts.is_none()) return;
    std::size_t position = 0;
    for (py::handle artifact : artifacts) {
      ++position;
      const ArtifactArgument read = read_artifact(artifact, [&] {
        return py::str("the artifact argument {} of the task {!r} of the template {!r}")
            .format(describe_artifact(artifact, position), task.attr("name"), dag_template);
      });
      each(read);
    }
  }

  // What a container task is given that its template's code does not show:
  // each literal parameter value, and each artifact whose data or location
  // is known (written in place, or passed into the group from where it is).
  py::list input_lines(const py::object& task, const py::object& dag_template) {
    py::list lines;
    py::object arguments = task.attr("arguments");
    if (arguments.is_none()) return lines;
    py::object parameters = arguments.attr("parameters");
    if (!parameters.is_none()) {
      for (py::handle parameter : parameters) {
        if (!parameter.attr("valueFrom").is_none()) continue;
        py::str value = with_inputs(py::str(parameter.attr("value")), inputs_.back());
        if (is_literal(value)) add_comment(lines, py::str("input {} =").format(parameter.attr("name")), value);
      }
    }
    for_artifacts(task, dag_template, [&](const ArtifactArgument& read) {
      if (read.location) {
        add_input_lines(lines, read.name, *read.location);
      } else if (!read.from.is_none() && locations_.back().contains(read.from)) {
        py::tuple passed = locations_.back()[read.from];
        add_input_lines(lines, read.name, Location{passed[0], passed[1]});
      }
    });
    return lines;
  }

  // The exit template `name` after the nodes `after`: a component (or its
  // DAG's tasks) whose code begins with `head`. Returns its last nodes.
  template <typename DescribeRunner>
  std::vector<std::size_t> expand_exit_template(const py::object& name, const std::vector<std::size_t>& after,
                                                const py::str& head, DescribeRunner describe_runner) {
    const std::size_t end = add_node(false);
    nodes_[end].inputs = after;
    py::object kfp_template = find_template(name, describe_runner);
    if (!kfp_template.attr("dag").is_none()) {
      enter_group(name);
      // An exit template is given nothing by the tasks around it.
      inputs_.push_back(inputs_.front());
      locations_.push_back(locations_.front());
      std::vector<std::size_t> last = expand(kfp_template.attr("dag").attr("tasks"), end, head, name);
      locations_.pop_back();
      inputs_.pop_back();
      stack_.pop_back();
      return last.empty() ? std::vector<std::size_t>{end} : last;
    }
    const std::size_t leaf = add_leaf(name, py::none(), kfp_template, name, head);
    nodes_[leaf].inputs = {end};
    return {leaf};
  }

  // Refuses a group that runs itself again or nests too deep; else it is
  // being expanded.
  void enter_group(const py::object& template_name) {
    for (const py::object& open : stack_) {
      if (open.equal(template_name)) {
        raise(PyExc_ValueError, "The template {!r} runs itself again inside its own tasks: recursive pipelines "
              "cannot be imported.", template_name);
      }
    }
    if (stack_.size() >= kMaxGroupDepth) {
      raise(PyExc_ValueError, "The pipeline's groups nest more than {} deep (at the template {!r}).",
            kMaxGroupDepth, template_name);
    }
    stack_.push_back(template_name);
  }

  void spend(std::size_t amount) {
    spent_ += amount;
    if (spent_ > budget_) {
      raise(PyExc_ValueError, "The pipeline's groups expand into more than {} tasks and dependencies: its group "
            "templates run one another too often.", budget_);
    }
  }

  // The template `name`; `describe_runner()` says what runs it, and is
  // called only for the refusal (every task of every group run looks its
  // template up).
  template <typename DescribeRunner>
  py::object find_template(const py::object& name, DescribeRunner describe_runner) {
    if (templates_.contains(name)) return templates_[name];
    const py::str runner = describe_runner();
    if (name.equal(entrypoint_)) {
      raise_missing(m_, name, py::str("{} runs the entrypoint template {!r}, inside which it lies: recursive "
                                      "pipelines cannot be imported.").format(runner, name));
    }
    raise_missing(m_, name, py::str("{} runs the template {!r}, which the pipeline does not have.").format(runner, name));
  }

  // A leaf for a task (or the exit template) that runs `kfp_template`.
  std::size_t add_leaf(const py::object& task_name, const py::object& dependencies, const py::object& kfp_template,
                       const py::object& template_name, const py::str& head) {
    if (!converted_.contains(template_name)) {
      converted_[template_name] = PYGLUE_CACHED("qel_plyx.converter.components", "convert_intonative_component")(
          py::arg("kfp_component") = kfp_template);
    }
    py::object component = converted_[template_name].attr("copy")();
    if (py::len(head) != 0) {
      py::object code = component.attr("cell_code");
      const bool has_code = PyUnicode_Check(code.ptr()) && py::len(code) != 0;
      spend_characters(py::len(head) + (has_code ? py::len(code) : 0));
      component.attr("cell_code") = has_code ? py::str("{}\n{}").format(head, code) : py::str("{}\n").format(head);
    }
    make_distinct(component, task_name, names_, ids_);
    const std::size_t id = add_node(true);
    Node& leaf = nodes_[id];
    leaf.task_name = task_name;
    leaf.dependencies = dependencies;
    leaf.component = component;
    leaves_.push_back(id);
    return id;
  }

  // What a task's own fields say of when and how often it runs (a group
  // task: the tasks inside it), in the terms of the tasks around it.
  py::list task_lines(const py::object& task) {
    py::list lines;
    const py::dict& given = inputs_.back();
    py::object when = task.attr("when");
    if (!when.is_none()) add_comment(lines, "runs when", with_inputs(expression_text(when), given));
    for (const char* loop : {"withItems", "withParam"}) {
      py::object items = task.attr(loop);
      if (!items.is_none()) add_comment(lines, "runs once for each item of", with_inputs(expression_text(items), given));
    }
    py::object sequence = task.attr("withSequence");
    if (!sequence.is_none()) {
      add_comment(lines, "runs once for each number of the sequence", with_inputs(expression_text(sequence), given));
    }
    return lines;
  }

  // The lines of a group task: its own, and for the group that an exit
  // handler guards (the compiler names it so), that it is guarded.
  py::list group_lines(const py::object& task, const py::object& template_name) {
    py::list lines = task_lines(task);
    if (!on_exit_.is_none() && py::str(template_name).attr("startswith")("exit-handler").cast<bool>()) {
      lines.append(py::str("# guarded by an exit handler: the template {!r} runs when the pipeline ends, whatever "
                           "its outcome").format(on_exit_));
    }
    return lines;
  }

  // Expands the tasks of one DAG; those that follow nothing inside it
  // follow `entry`. Returns the nodes of its last tasks.
  std::vector<std::size_t> expand(const py::object& tasks, std::optional<std::size_t> entry, const py::str& head,
                                  const py::object& dag_template) {
    const std::size_t count = py::len(tasks);
    std::vector<std::size_t> first(count), last(count);
    std::vector<Depends> depends(count);
    std::vector<std::size_t> exits;  // the last nodes of the tasks' own exit templates
    py::dict by_name, by_template;
    std::size_t i = 0;
    for (py::handle task : tasks) {
      py::object task_name = task.attr("name");
      py::object template_name = task.attr("template");
      py::str own = head;
      py::object expression = task.attr("depends");
      if (!expression.is_none()) {
        if (!PyUnicode_Check(expression.ptr())) {
          raise(PyExc_TypeError, "The depends of task {!r} must be text, not {}.", task_name,
                pyglue::value_kind(expression));
        }
        // Read again each time its group runs: charged as the texts built are.
        spend_characters(py::len(expression));
        depends[i] = parse_depends(expression.cast<std::string>());
        if (!depends[i].plain) {
          // The expression names tasks, whose components may bear other
          // names (their templates').
          py::list comment;
          add_comment(comment, "depends on, by task name:", py::str(expression));
          own = with_lines(own, comment);
        }
      }
      py::object kfp_template = find_template(template_name, [&] { return py::str("Task {!r}").format(task_name); });
      py::object dag = kfp_template.attr("dag");
      const py::object this_task = py::reinterpret_borrow<py::object>(task);
      if (!dag.is_none()) {
        py::dict locations;
        py::dict given = group_inputs(this_task, dag_template, locations);
        const py::str inner = with_lines(own, group_lines(this_task, template_name));
        const std::size_t group_entry = add_node(false);
        const std::size_t group_end = add_node(false);
        enter_group(template_name);
        inputs_.push_back(given);
        locations_.push_back(locations);
        std::vector<std::size_t> inner_last = expand(dag.attr("tasks"), group_entry, inner, template_name);
        locations_.pop_back();
        inputs_.pop_back();
        stack_.pop_back();
        nodes_[group_end].inputs = inner_last.empty() ? std::vector<std::size_t>{group_entry} : inner_last;
        first[i] = group_entry;
        last[i] = group_end;
      } else {
        py::list lines = task_lines(this_task);
        for (py::handle line : input_lines(this_task, dag_template)) lines.append(line);
        own = with_lines(own, lines);
        first[i] = last[i] = add_leaf(task_name, task.attr("dependencies"), kfp_template, template_name, own);
      }
      // The task's own exit template runs after it, whatever its outcome;
      // the DAG ends when that has run too.
      py::object task_exit = task.attr("onExit");
      if (!task_exit.is_none()) {
        if (!PyUnicode_Check(task_exit.ptr())) {
          raise(PyExc_TypeError, "The onExit of the task {!r} of the template {!r} must name a template, not hold {}.",
                task_name, dag_template, expression_text(task_exit));
        }
        py::list lines = task_lines(this_task);
        lines.append(py::str("# runs when the task {!r} ends, whatever its outcome").format(task_name));
        std::vector<std::size_t> exit_last =
            expand_exit_template(task_exit, {last[i]}, with_lines(head, lines),
                                 [&] {
                                   return py::str("The onExit of the task {!r} of the template {!r}")
                                       .format(task_name, dag_template);
                                 });
        exits.insert(exits.end(), exit_last.begin(), exit_last.end());
      }
      // Dependencies name tasks: a task's name, and its template's name as
      // a fallback.
      by_name[task_name] = i;
      by_template[template_name] = i;
      ++i;
    }

    std::vector<bool> followed(count, false);
    i = 0;
    for (py::handle task : tasks) {
      py::list named;
      py::set listed;  // what `named` holds, looked up in constant time
      py::object dependencies = task.attr("dependencies");
      if (!dependencies.is_none()) {
        for (py::handle name : dependencies) {
          named.append(name);
          listed.add(name);
        }
      }
      const std::size_t declared_count = py::len(named);
      for (const std::string& name : depends[i].names) {
        py::str text(name);
        if (!listed.contains(text)) {
          named.append(text);
          listed.add(text);
        }
      }
      // Each named task is an input of the task, made again each time its
      // group runs: a long list in a group run many times would take the
      // time of its every copy before the parents are counted.
      spend(py::len(named));
      std::vector<std::size_t> inputs;
      bool all_leaves = depends[i].names.empty();
      std::size_t position = 0;
      for (py::handle name : named) {
        ++position;
        py::object found = by_name.attr("get")(name);
        if (found.is_none()) found = by_template.attr("get")(name);
        if (found.is_none()) {
          if (nodes_[first[i]].leaf) {
            raise(PyExc_ValueError, "Component {!r} depends on {!r}, which is no task of the pipeline.",
                  nodes_[first[i]].component.attr("component_name"), name);
          }
          // A group task is no component: it is named as the document names it.
          raise(PyExc_ValueError, "Task {!r}, which runs the group {!r}, depends on {!r}, which is no task of the "
                "pipeline.", task.attr("name"), task.attr("template"), name);
        }
        const std::size_t j = found.cast<std::size_t>();
        if (j == i) {
          raise(PYGLUE_CACHED("networkx", "NetworkXUnfeasible").ptr(), "Task {!r} depends on itself: {}.",
                task.attr("name"),
                position <= declared_count ? "its dependencies name it" : "its depends expression names it");
        }
        inputs.push_back(last[j]);
        followed[j] = true;
        all_leaves = all_leaves && nodes_[last[j]].leaf;
      }
      if (inputs.empty() && entry) {
        inputs.push_back(*entry);
        all_leaves = false;
      }
      Node& node = nodes_[first[i]];
      node.inputs = std::move(inputs);
      if (node.leaf) node.declared = all_leaves;
      ++i;
    }
    std::vector<std::size_t> result;
    for (i = 0; i < count; ++i) {
      if (!followed[i]) result.push_back(last[i]);
    }
    result.insert(result.end(), exits.begin(), exits.end());
    return result;
  }

  const py::module_& m_;
  py::dict templates_;
  py::object entrypoint_;
  py::object on_exit_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::size_t characters_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::size_t> leaves_;
  std::vector<py::object> stack_;  // the group templates being expanded
  // For each group being expanded (and the pipeline itself, at the
  // bottom), what the task that runs it passes for its inputs.
  std::vector<py::dict> inputs_;
  // Beside it, the artifacts whose data or location is known: placeholder
  // -> (kind, content).
  std::vector<py::dict> locations_;
  // Each template is converted once, and each task that runs it gets a
  // copy of its own: a template's program or annotation may be megabytes
  // long, and the tasks that run it thousands.
  py::dict converted_;
  // Every task is a component of its own, also where two tasks run one
  // template or two templates convert to one name: names and ids taken.
  Taken names_;
  Taken ids_;
};

// Refuses a task graph whose components depend on one another in a circle,
// naming the components of one circle in the order they would run.
[[noreturn]] void raise_circle(const py::object& graph) {
  py::list names;
  py::object edges = PYGLUE_CACHED("networkx", "find_cycle")(graph);
  for (py::handle edge : edges) names.append(py::repr(edge.cast<py::tuple>()[0]));
  names.append(names[0]);
  raise(PYGLUE_CACHED("networkx", "NetworkXUnfeasible").ptr(),
        "Components of the pipeline depend on one another in a circle: {} (each runs after the one before it).",
        py::str(" -> ").attr("join")(names));
}

// What the document writes of tasks and dependencies, over all its DAGs.
std::size_t written_tasks(const py::object& templates) {
  std::size_t written = 0;
  for (py::handle kfp_template : templates) {
    py::object dag = kfp_template.attr("dag");
    if (dag.is_none()) continue;
    for (py::handle task : dag.attr("tasks")) {
      ++written;
      py::object dependencies = task.attr("dependencies");
      if (!dependencies.is_none()) written += py::len(dependencies);
    }
  }
  return written;
}

py::list convert_intonative_pipeline(const py::module_& m, const py::object& kfp_pipeline) {
  py::list result;
  py::dict name_types = declared_types(m, kfp_pipeline.attr("metadata").attr("annotations"));
  py::object spec = kfp_pipeline.attr("spec");

  // Through the module's name, so the parameter step can be replaced alone.
  py::list parameters = m.attr("convert_pipeline_parameters")(
      py::arg("kfp_parameters") = spec.attr("arguments").attr("parameters"),
      py::arg("name_type_map") = name_types);
  if (!parameters.empty()) {
    py::list cell_code;
    for (py::handle record : parameters) cell_code.append(record.attr("dict")());
    result.append(PYGLUE_CACHED("qel_plyx.converter.misc.models", "QelPlyxComponentModel")(
        py::arg("component_id") = "", py::arg("component_name") = "Parameters",
        py::arg("component_type") = "PipelineParameters", py::arg("cell_code") = cell_code));
  }

  py::object entrypoint = spec.attr("entrypoint");
  py::object tasks = py::list();
  bool entrypoint_found = false;
  py::dict component_info_map;
  py::set template_names;
  for (py::handle kfp_template : spec.attr("templates")) {
    py::object name = kfp_template.attr("name");
    // A task names the template it runs: with two of one name, which one
    // it runs is no longer said.
    if (template_names.contains(name)) {
      raise(PyExc_ValueError, "The pipeline has two templates named {!r}: a task that runs {!r} could mean "
            "either.", name, name);
    }
    template_names.add(name);
    if (name.equal(entrypoint)) {
      py::object dag = kfp_template.attr("dag");
      if (dag.is_none()) {
        raise(PyExc_AttributeError, "The entrypoint template {!r} has no dag.", name);
      }
      tasks = dag.attr("tasks");
      entrypoint_found = true;
    } else {
      component_info_map[name] = kfp_template;
    }
  }
  // The components are the entrypoint's tasks: a pipeline whose entrypoint
  // runs none while it has templates to run would import as nothing.
  if (!component_info_map.empty() && !entrypoint_found) {
    raise(PyExc_ValueError, "The entrypoint {!r} names no template of the pipeline, so none of its templates "
          "({} in all) would be imported.", entrypoint, py::len(component_info_map));
  }
  if (!component_info_map.empty() && py::len(tasks) == 0) {
    raise(PyExc_ValueError, "The entrypoint template {!r} has no tasks, so none of the pipeline's other "
          "templates ({} in all) would be imported.", entrypoint, py::len(component_info_map));
  }

  const std::size_t budget = std::max(kMinExpansionBudget, kExpansionRatio * written_tasks(spec.attr("templates")));
  Expansion expansion(m, component_info_map, entrypoint, spec.attr("onExit"), spec.attr("arguments"), budget);
  expansion.expand_exit(expansion.expand_pipeline(tasks));
  const std::vector<std::vector<std::size_t>> parents = expansion.leaf_parents();

  py::object graph = PYGLUE_CACHED("networkx", "DiGraph")();
  py::object add_node = graph.attr("add_node");
  py::object add_edge = graph.attr("add_edge");
  for (std::size_t leaf : expansion.leaves()) {
    py::object component = expansion.node(leaf).component;
    add_node(component.attr("component_name"), py::arg("component") = component);
  }
  for (std::size_t k = 0; k < expansion.leaves().size(); ++k) {
    Node& leaf = expansion.node(expansion.leaves()[k]);
    py::list parent_names;
    py::list parent_tasks;
    for (std::size_t parent : parents[k]) {
      parent_names.append(expansion.node(parent).component.attr("component_name"));
      parent_tasks.append(expansion.node(parent).task_name);
    }
    // A task's dependencies as the document lists them, where they are its
    // parents; else the tasks that its parents are.
    leaf.component.attr("dependencies") =
        leaf.declared || parents[k].empty() ? leaf.dependencies : py::object(parent_tasks);
    leaf.component.attr("parents_name") = parent_names;
    py::object child = leaf.component.attr("component_name");
    for (py::handle parent : parent_names) add_edge(parent, child);
  }

  py::object nodes = graph.attr("nodes");
  py::list order;
  try {
    order = PYGLUE_CACHED("builtins", "list")(PYGLUE_CACHED("networkx", "topological_sort")(graph));
  } catch (py::error_already_set& err) {
    if (!err.matches(PYGLUE_CACHED("networkx", "NetworkXUnfeasible"))) throw;
    raise_circle(graph);
  }
  for (py::handle node : order) result.append(nodes[node]["component"]);
  return result;
}

}  // namespace

PYBIND11_MODULE(intonative, m) {
  // Loaded now, so that a missing piece fails the import of this module.
  pyglue::import("qel_plyx.common.credential");
  pyglue::import("qel_plyx.converter.misc.models");
  pyglue::import("networkx");
  pyglue::make_missing_key_error(m, "A key that the pipeline lacks; `description` says what lacks it and where.");

  m.def("convert_pipeline_parameters", &convert_pipeline_parameters, py::arg("kfp_parameters"),
        py::arg("name_type_map") = py::none(),
        "Kubeflow run arguments as typed pipeline parameters, credential variables left out.");
  m.def(
      "convert_intonative_pipeline",
      [m](const py::object& kfp_pipeline) { return convert_intonative_pipeline(m, kfp_pipeline); },
      py::arg("kfp_pipeline"), "A Kubeflow pipeline model as the own component list.");
}
