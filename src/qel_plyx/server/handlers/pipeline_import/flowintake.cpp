// Kubeflow import route: the YAML of a compiled pipeline comes in, the own
// component list ("dag") or a notebook ("ipynb") goes out.
//
// The route reads and converts in a worker process (see _importchild and
// _importworkers): a large pipeline takes seconds of the interpreter, which
// the server's event loop must not wait for, and a document that brought a
// reader down would end that process rather than the server. What the
// worker runs is `answer_import` below.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

#include <qelnative/yamlevents.hpp>
#include <qelnative/yamlnesting.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

// Aliases may repeat nodes up to this many times the nodes written (and at
// least kMinComposedNodes in all), so that reading costs in proportion to
// the text: ten aliases of ten aliases of ... make a few lines that no
// memory holds.
constexpr std::uint64_t kMaxAliasGrowth = 10;
constexpr std::uint64_t kMinComposedNodes = 1000000;

// The safe loader builds plain data only: a document can name no Python
// object to construct or call. The C variant when it is there.
py::object pick_yaml_loader() {
  py::module_ yaml = pyglue::import("yaml");
  if (py::hasattr(yaml, "CSafeLoader")) return yaml.attr("CSafeLoader");
  return yaml.attr("SafeLoader");
}

// Pauses the cyclic garbage collector for a scope. Reading and converting a
// large pipeline makes hundreds of thousands of container objects, none of
// them in a cycle; the collector would walk all of them again and again and
// make the request's cost grow faster than the pipeline.
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  GcPause() : was_enabled_(PYGLUE_CACHED("gc", "isenabled")().cast<bool>()) {
    if (was_enabled_) PYGLUE_CACHED("gc", "disable")();
  }
  ~GcPause() {
    // A destructor must not throw: the call result is dropped as is.
    if (was_enabled_) Py_XDECREF(PyObject_CallNoArgs(PYGLUE_CACHED("gc", "enable").ptr()));
  }
#endif
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

py::object http_status(const char* member) {
  return PYGLUE_CACHED("http", "HTTPStatus").attr(member);
}

[[noreturn]] void raise_value_error(const py::str& message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// Refuses, before the loader reads it, a text whose sequences and mappings
// nest deeper than the loader can follow (its composer recurses once per
// level), or whose aliases repeat far more than the text holds. Anything
// else the text may be is the loader's to report.
void check_nesting(const py::object& kfp_yaml) {
  if (!PyUnicode_Check(kfp_yaml.ptr())) return;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(kfp_yaml.ptr(), &size);
  if (data == nullptr) {  // not UTF-8 (lone surrogates): the loader refuses it
    PyErr_Clear();
    return;
  }
  qel::yamlnesting::Nesting nesting;
  {
    py::gil_scoped_release release;
    nesting = qel::yamlnesting::measure(std::string_view(data, static_cast<std::size_t>(size)));
  }
  if (nesting.too_deep) {
    raise_value_error(py::str("The pipeline document is nested too deeply: its sequences and mappings (an alias "
                              "counted as the node it repeats) go more than {} levels deep at line {}, column {}.")
                          .format(qel::yamlnesting::kMaxDepth, nesting.line, nesting.column));
  }
  if (nesting.self_reference) {
    raise_value_error(py::str("The pipeline document is nested too deeply: the alias at line {}, column {} repeats "
                              "a node that contains it, so its nesting has no end.")
                          .format(nesting.line, nesting.column));
  }
  const std::uint64_t limit = std::max(kMinComposedNodes, nesting.written_nodes * kMaxAliasGrowth);
  if (nesting.composed_nodes > limit) {
    raise_value_error(py::str("The pipeline document's aliases repeat too much: its {} written nodes would "
                              "make more than {} when read.")
                          .format(nesting.written_nodes, limit));
  }
}

// Refuses a text that holds a lone surrogate (a JSON body may write one as
// "\ud800"): no Unicode character, so no reader can take the text, and the
// refusal says where it is.
void check_characters(const py::object& kfp_yaml) {
  if (!PyUnicode_Check(kfp_yaml.ptr())) return;
  if (PyUnicode_AsUTF8AndSize(kfp_yaml.ptr(), nullptr) != nullptr) return;
  PyErr_Clear();
  const int kind = PyUnicode_KIND(kfp_yaml.ptr());
  const void* data = PyUnicode_DATA(kfp_yaml.ptr());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(kfp_yaml.ptr());
  long line = 1, column = 1;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      raise_value_error(py::str("The pipeline's YAML text holds a character that is no Unicode character at line "
                                "{}, column {}: U+{:04X}, one half of a surrogate pair without its other half.")
                            .format(line, column, static_cast<long>(c)));
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

// Reading a document the way PyYAML's safe loader reads it, straight from
// the parser's events: for documents made of mappings, sequences and
// untagged scalars, which compiled pipelines are. PyYAML first composes a
// node (with two position records) for every scalar and collection and
// then constructs the data from those nodes in Python; for a pipeline of
// tens of megabytes that took most of the import's time and ten times the
// text's size in memory, where the data alone takes about its size. A text
// with anything else (tags, merge keys, keys that are collections, several
// documents, a syntax error) is left to the loader itself, whose values and
// error texts it then gets.
namespace quick {

const char* const kStrTag = "tag:yaml.org,2002:str";

py::str text(std::string_view value) {
  PyObject* out = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// A plain scalar that starts like a number or a date: PyYAML's own
// resolver and constructor decide (int, float, a timestamp, or text).
std::optional<py::object> numeric(std::string_view value) {
  const py::object& resolver = pyglue::once([] { return PYGLUE_CACHED("yaml.resolver", "Resolver")(); });
  const py::object& constructor =
      pyglue::once([] { return PYGLUE_CACHED("yaml.constructor", "SafeConstructor")(); });
  py::str str = text(value);
  py::object tag = resolver.attr("resolve")(PYGLUE_CACHED("yaml.nodes", "ScalarNode"), str, py::make_tuple(true, false));
  if (tag.equal(py::str(kStrTag))) return std::optional<py::object>(str);
  py::dict constructors = constructor.attr("yaml_constructors");
  if (!constructors.contains(tag)) return std::nullopt;
  py::object node = PYGLUE_CACHED("yaml.nodes", "ScalarNode")(tag, str);
  return std::optional<py::object>(constructors[tag](constructor, node));
}

// The value of an untagged plain scalar, as PyYAML's implicit resolver
// (YAML 1.1) types it; nothing for a merge key or a value key, which the
// loader itself handles.
std::optional<py::object> plain(std::string_view value) {
  if (is_one_of(value, {"", "~", "null", "Null", "NULL"})) return std::optional<py::object>(py::none());
  if (is_one_of(value, {"yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return std::optional<py::object>(py::bool_(true));
  }
  if (is_one_of(value, {"no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return std::optional<py::object>(py::bool_(false));
  }
  if (value == "<<" || value == "=") return std::nullopt;
  if (std::string_view("-+0123456789.").find(value.front()) != std::string_view::npos) return numeric(value);
  return std::optional<py::object>(text(value));
}

struct Frame {
  py::object container;
  bool mapping = false;
  py::object key;  // a mapping's key waiting for its value
};

// The document, or nothing when the loader itself must read the text.
std::optional<py::object> load(std::string_view yaml_text) {
  qel::yamlevents::Reader reader(yaml_text);
  qel::yamlevents::Event e;
  std::vector<Frame> stack;
  std::unordered_map<std::string, py::object> anchors;
  std::optional<py::object> root;
  int documents = 0;

  // Places a value where the document is; false where PyYAML would refuse
  // it (a collection as a mapping key).
  auto place = [&](const py::object& value) -> bool {
    if (stack.empty()) {
      root = value;
      return true;
    }
    Frame& frame = stack.back();
    if (!frame.mapping) {
      PyList_Append(frame.container.ptr(), value.ptr());
      return true;
    }
    if (!frame.key) {
      if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return false;
      frame.key = value;
      return true;
    }
    if (PyDict_SetItem(frame.container.ptr(), frame.key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    frame.key = py::object();
    return true;
  };
  auto anchor = [&](std::string_view name, const py::object& value) -> bool {
    if (name.empty()) return true;
    return anchors.emplace(std::string(name), value).second;  // a repeated anchor: the loader refuses it
  };

  while (reader.next(e)) {
    using qel::yamlevents::Kind;
    switch (e.kind) {
      case Kind::StreamStart:
      case Kind::DocumentEnd:
        break;
      case Kind::StreamEnd:
        return root;
      case Kind::DocumentStart:
        if (++documents > 1) return std::nullopt;
        break;
      case Kind::SequenceStart:
      case Kind::MappingStart: {
        if (!e.tag.empty()) return std::nullopt;
        const bool mapping = e.kind == Kind::MappingStart;
        py::object container = mapping ? py::object(py::dict()) : py::object(py::list());
        if (!place(container) || !anchor(e.anchor, container)) return std::nullopt;
        stack.push_back(Frame{container, mapping, py::object()});
        break;
      }
      case Kind::SequenceEnd:
      case Kind::MappingEnd:
        if (stack.empty()) return std::nullopt;
        stack.pop_back();
        break;
      case Kind::Scalar: {
        if (!e.tag.empty()) return std::nullopt;
        std::optional<py::object> value =
            e.plain && e.plain_implicit ? plain(e.value) : std::optional<py::object>(text(e.value));
        if (!value || !place(*value) || !anchor(e.anchor, *value)) return std::nullopt;
        break;
      }
      case Kind::Alias: {
        auto found = anchors.find(std::string(e.anchor));
        if (found == anchors.end() || !place(found->second)) return std::nullopt;
        break;
      }
    }
  }
  return std::nullopt;  // a syntax error: the loader reports it
}

}  // namespace quick

// The document of a pipeline text, read as `loader` reads it.
py::object load_document(const py::object& kfp_yaml, const py::object& loader) {
  // Only where the loader is PyYAML's safe loader (in C or not) does the
  // quick reading give what the loader gives.
  py::module_ yaml = pyglue::import("yaml");
  const bool safe = loader.is(yaml.attr("SafeLoader")) ||
                    (py::hasattr(yaml, "CSafeLoader") && loader.is(yaml.attr("CSafeLoader")));
  if (safe && PyUnicode_Check(kfp_yaml.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(kfp_yaml.ptr(), &size);
    if (data != nullptr) {
      std::optional<py::object> document = quick::load(std::string_view(data, static_cast<std::size_t>(size)));
      if (document) return *document;
    } else {
      PyErr_Clear();
    }
  }
  return PYGLUE_CACHED("yaml", "load")(kfp_yaml, py::arg("Loader") = loader);
}

const py::object& validation_error_class() {
  return pyglue::once([] { return py::object(pyglue::pydantic_v1().attr("ValidationError")); });
}

// The text of a caught error. A validation error that the reading of the
// document did not put in its words (one of a model built on the way) still
// gets a sentence, not the model library's listing.
py::str error_text(const py::error_already_set& err) {
  py::object error = err.value();
  if (!py::isinstance(error, validation_error_class())) return pyglue::error_text(error, "the import");
  return pyglue::validation_text(error, py::none(), py::str("the pipeline"));
}

const char* const kReadsV1 = "the import reads Kubeflow v1 pipelines (Argo Workflows, as the kfp 1.x compiler "
                             "writes them)";

// The keys of a Kubeflow v2 pipeline (what kfp 2.x and kfp.v2.compiler
// write) that `document` has, or none when it has not the look of one.
py::list v2_keys(const py::dict& document) {
  py::list found;
  for (const char* key : {"pipelineSpec", "pipelineInfo", "root", "deploymentSpec", "components"}) {
    if (document.contains(key)) found.append(key);
  }
  const bool v2 = document.contains("pipelineSpec") ||
                  (document.contains("root") && (document.contains("deploymentSpec") || document.contains("pipelineInfo")));
  return v2 ? found : py::list();
}

// The name of an entry of a list of the document: its name, or its place.
py::str entry_name(const py::handle& entry, std::size_t position) {
  if (PyDict_Check(entry.ptr())) {
    PyObject* name = PyDict_GetItemString(entry.ptr(), "name");
    if (name != nullptr && PyUnicode_Check(name)) return py::str("{!r}").format(py::handle(name));
  }
  return py::str("number {}").format(position);
}

// The sentence for the first DAG task that runs a template of another
// document (`templateRef`) in place of one of its own, or none.
std::optional<py::str> template_ref_refusal(const py::dict& document) {
  auto list_at = [](const py::handle& mapping, const char* key) -> py::object {
    if (!PyDict_Check(mapping.ptr())) return py::none();
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);
    return value != nullptr && PyList_Check(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
  };
  PyObject* spec = PyDict_GetItemString(document.ptr(), "spec");
  if (spec == nullptr) return std::nullopt;
  py::object templates = list_at(spec, "templates");
  if (templates.is_none()) return std::nullopt;
  std::size_t template_position = 0;
  for (py::handle kfp_template : templates) {
    ++template_position;
    if (!PyDict_Check(kfp_template.ptr())) continue;
    PyObject* dag = PyDict_GetItemString(kfp_template.ptr(), "dag");
    if (dag == nullptr) continue;
    py::object tasks = list_at(dag, "tasks");
    if (tasks.is_none()) continue;
    std::size_t task_position = 0;
    for (py::handle task : tasks) {
      ++task_position;
      if (!PyDict_Check(task.ptr()) || PyDict_GetItemString(task.ptr(), "template") != nullptr) continue;
      PyObject* ref = PyDict_GetItemString(task.ptr(), "templateRef");
      if (ref == nullptr) continue;
      py::str what("a template of another document (templateRef)");
      if (PyDict_Check(ref)) {
        PyObject* name = PyDict_GetItemString(ref, "name");
        PyObject* inner = PyDict_GetItemString(ref, "template");
        PyObject* cluster = PyDict_GetItemString(ref, "clusterScope");
        if (name != nullptr && inner != nullptr && PyUnicode_Check(name) && PyUnicode_Check(inner)) {
          what = py::str("the template {!r} of the {} {!r} (templateRef), which another document holds")
                     .format(py::handle(inner), cluster == Py_True ? "ClusterWorkflowTemplate" : "WorkflowTemplate",
                             py::handle(name));
        }
      }
      return py::str("The task {} of the template {} runs {}: the import reads one document, and imports only "
                     "the templates that it holds.")
          .format(entry_name(task, task_position), entry_name(kfp_template, template_position), what);
    }
  }
  return std::nullopt;
}

// Where a document fails the pipeline model because it is something else
// than a Kubeflow v1 pipeline, or a task runs what the document does not
// hold, the sentence that says so; else none, and the model's finding
// stands.
std::optional<py::str> misfit(const py::dict& document) {
  py::list keys = v2_keys(document);
  if (!keys.empty()) {
    return py::str("The document is a Kubeflow v2 pipeline (it has {}), and v2 pipelines are not read: {}.")
        .format(py::str(", ").attr("join")(keys), kReadsV1);
  }
  py::object kind = document.attr("get")("kind");
  if (PyUnicode_Check(kind.ptr()) && !kind.equal(py::str("Workflow")) && !kind.equal(py::str("WorkflowTemplate")) &&
      !kind.equal(py::str("ClusterWorkflowTemplate"))) {
    py::object api = document.attr("get")("apiVersion");
    return py::str("The document is a {}{}, not a Kubeflow v1 pipeline: {}.")
        .format(kind, PyUnicode_Check(api.ptr()) ? py::str(" ({})").format(api) : py::str(""), kReadsV1);
  }
  if (!document.contains("spec")) {
    return py::str("The document has no spec, so it is no Kubeflow v1 pipeline: {}.").format(kReadsV1);
  }
  return template_ref_refusal(document);
}

// The pipeline model of a document, refused in a sentence that names the
// template (or task, or parameter) and the field that is wrong: a document
// written by hand or by another tool fails far from where a reader of the
// model library's listing (by list positions) would look.
py::object pipeline_model(const py::dict& document) {
  for (auto item : document) {
    if (!PyUnicode_Check(item.first.ptr())) {
      // A number is shown, so that the key can be found; null, true and
      // false say themselves.
      const bool number = !PyBool_Check(item.first.ptr()) &&
                          (PyLong_Check(item.first.ptr()) || PyFloat_Check(item.first.ptr()));
      raise_value_error(py::str("The pipeline document has a key that is {}{}, where every key must be text.")
                            .format(pyglue::value_kind(item.first),
                                    number ? py::str(" ({})").format(item.first) : py::str("")));
    }
  }
  try {
    return pyglue::call_spread(PYGLUE_CACHED("qel_plyx.converter.misc.models", "KfpPipelineModel"), document);
  } catch (py::error_already_set& err) {
    if (!err.matches(validation_error_class())) throw;
    std::optional<py::str> sentence = misfit(document);
    raise_value_error(sentence ? *sentence : pyglue::validation_text(err.value(), document, py::str("the document")));
  }
}

// Refuses a result whose reply would pass `limit` characters. The document's
// size does not bound the result's: tasks that share one template each carry
// its code, and aliases repeat a long text without writing it again. Counts
// each text's length and one per value, without recursion, and stops as soon
// as the limit is passed.
void check_reply_size(const py::handle& result, std::size_t limit) {
  std::vector<PyObject*> pending{result.ptr()};  // borrowed: `result` holds them all
  std::size_t size = 0;
  while (!pending.empty()) {
    PyObject* value = pending.back();
    pending.pop_back();
    size += 1;
    if (PyUnicode_Check(value)) {
      size += static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    } else if (PyDict_Check(value)) {
      Py_ssize_t pos = 0;
      PyObject *key, *item;
      while (PyDict_Next(value, &pos, &key, &item)) {
        pending.push_back(key);
        pending.push_back(item);
      }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      PyObject** items = PySequence_Fast_ITEMS(value);
      pending.insert(pending.end(), items, items + PySequence_Fast_GET_SIZE(value));
    }
    if (size > limit) {
      throw py::value_error("The pipeline converts into a reply of more than " + std::to_string(limit) +
                            " characters: its tasks or aliases repeat its texts too often.");
    }
  }
}

// The reply's result for one pipeline document; raises on every failure.
py::object convert(const py::object& kfp_yaml, const py::str& import_type, bool base64_encode,
                   const py::object& loader, std::size_t reply_limit) {
  GcPause pause;
  if (kfp_yaml.is_none()) throw py::type_error("kfp_yaml is null, where it must be the pipeline's YAML text.");
  check_characters(kfp_yaml);
  check_nesting(kfp_yaml);
  py::object document;
  try {
    document = load_document(kfp_yaml, loader);
  } catch (py::error_already_set& err) {
    if (!err.matches(PYGLUE_CACHED("yaml", "YAMLError"))) throw;
    raise_value_error(py::str("The pipeline's YAML cannot be read: {}").format(err.value()));
  }
  if (!PyDict_Check(document.ptr())) {
    throw py::type_error("The pipeline document is " + pyglue::value_kind(document) + ", where it must be a mapping.");
  }
  py::object kfp_pipeline = pipeline_model(py::reinterpret_borrow<py::dict>(document));
  document = py::none();  // the model holds what is needed; free the rest now

  if (import_type.equal(py::str("dag"))) {
    py::list components;
    for (py::handle component : PYGLUE_CACHED("qel_plyx.converter.pipeline", "convert_intonative_pipeline")(
             py::arg("kfp_pipeline") = kfp_pipeline)) {
      components.append(component.attr("dict")());
    }
    check_reply_size(components, reply_limit);
    return std::move(components);
  }
  if (import_type.equal(py::str("ipynb"))) {
    py::object notebook = PYGLUE_CACHED("qel_plyx.converter.pipeline", "convert_intonotebook_notebook")(
        py::arg("kfp_pipeline") = kfp_pipeline);
    py::object plain = notebook.attr("dict")();
    notebook = py::none();
    check_reply_size(plain, reply_limit);
    py::object text = PYGLUE_CACHED("json", "dumps")(plain);
    if (base64_encode) text = PYGLUE_CACHED("qel_plyx.converter.utils", "b64encode")(text);
    return text;
  }
  throw py::value_error("import_type must be 'dag' or 'ipynb'.");
}

// What every request body must be.
const char* const kBodyNeeded = "it must be a JSON object with the pipeline's YAML text under \"kfp_yaml\".";

// The request body as text (without the blanks around it), or nothing and
// `refusal` set where it names no pipeline: empty, or bytes that are no text.
std::optional<py::str> body_text(const py::bytes& body, py::str& refusal) {
  py::object stripped = body.attr("strip")();
  if (py::len(stripped) == 0) {
    refusal = py::str("The request body is empty: {}").format(kBodyNeeded);
    return std::nullopt;
  }
  try {
    return py::str(stripped.attr("decode")("utf-8"));
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_UnicodeDecodeError)) throw;
    refusal = py::str("The request body is no UTF-8 text ({}): {}").format(err.value(), kBodyNeeded);
    return std::nullopt;
  }
}

// The request body's JSON value as the server framework's get_json_body
// reads it: the framework's 400 for a text that is no JSON.
py::object json_body(const py::str& text) {
  try {
    return pyglue::json_loads(text);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    pyglue::raise(PYGLUE_CACHED("tornado.web", "HTTPError")(400, "Invalid JSON in body of request"));
  }
}

// The route's answer to one request body: (status, reply JSON text). A body
// that the framework itself would refuse raises instead: tornado's
// HTTPError for one that is no JSON, a TypeError for the wrong JSON.
py::tuple answer_import(const py::module_& m, const py::bytes& body) {
  py::object status = http_status("OK");
  py::dict reply;
  reply["message"] = "Success.";
  reply["result"] = py::none();
  auto answer = [&reply](const py::object& code) {
    return py::make_tuple(py::int_(code), py::str(PYGLUE_CACHED("json", "dumps")(reply)));
  };

  // An empty body, bytes that are no text and JSON null name no pipeline:
  // the route says so in its own reply form.
  py::str refusal;
  std::optional<py::str> text = body_text(body, refusal);
  if (!text) {
    reply["message"] = refusal;
    return answer(http_status("BAD_REQUEST"));
  }
  py::object decoded = json_body(*text);
  text.reset();
  if (decoded.is_none()) {
    reply["message"] = py::str("The request body is JSON null: {}").format(kBodyNeeded);
    return answer(http_status("BAD_REQUEST"));
  }
  if (!PyDict_Check(decoded.ptr())) {
    throw py::type_error(std::string("The request body must be a JSON object, not ") +
                         Py_TYPE(decoded.ptr())->tp_name);
  }
  py::dict request = py::reinterpret_borrow<py::dict>(decoded);
  if (!request.contains("kfp_yaml")) {
    reply["message"] = "kfp_yaml is required in the body of the request.";
    return answer(http_status("BAD_REQUEST"));
  }
  py::object kfp_yaml = request["kfp_yaml"];
  if (!kfp_yaml.is_none() && !PyUnicode_Check(kfp_yaml.ptr())) {
    throw py::type_error("kfp_yaml must be a text");
  }
  py::object import_type = request.attr("get")("import_type", "dag");
  if (!PyUnicode_Check(import_type.ptr())) throw py::type_error("import_type must be a text");
  const bool base64_encode = py::bool_(request.attr("get")("base64_encode", false));
  const std::size_t reply_limit = std::max(
      m.attr("REPLY_SIZE_FLOOR").cast<std::size_t>(),
      m.attr("REPLY_SIZE_RATIO").cast<std::size_t>() *
          (kfp_yaml.is_none() ? 0 : static_cast<std::size_t>(PyUnicode_GET_LENGTH(kfp_yaml.ptr()))));
  request = py::dict();  // the text stays alive through kfp_yaml alone
  decoded = py::none();

  try {
    reply["result"] = convert(kfp_yaml, import_type.attr("lower")(), base64_encode, m.attr("YamlLoader"),
                              reply_limit);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    status = http_status("INTERNAL_SERVER_ERROR");
    reply["message"] = error_text(err);
  } catch (const std::exception& err) {
    // Errors raised by this module's own C++ code.
    status = http_status("INTERNAL_SERVER_ERROR");
    reply["message"] = py::str(err.what());
  }
  return answer(status);
}

void finish_json(const py::object& self, int status, const py::bytes& text) {
  // The reply text is the default JSON form (ASCII only): its length in
  // characters is its length in bytes.
  self.attr("set_header")("Content-Type", "application/json");
  self.attr("set_header")("Content-Length", py::str(py::int_(py::len(text))));
  self.attr("set_status")(status);
  self.attr("finish")(text);
}

void reply_message(const py::object& self, const py::object& status, const py::object& message) {
  py::dict reply;
  reply["message"] = message;
  reply["result"] = py::none();
  self.attr("_finish_with_result")(py::arg("status_code") = status, py::arg("result") = reply);
}

const char* const kWorkers = "qel_plyx.server.handlers.pipeline_import._importworkers";
const char* const kWorkerPool = "qel_plyx.common.workerpool";

// Answers the request from what the worker made of it.
void answer_worker_reply(const py::object& self, const py::object& worked) {
  py::object answer;
  try {
    answer = worked.attr("result")();
  } catch (py::error_already_set& err) {
    if (err.matches(PYGLUE_CACHED(kWorkerPool, "WorkerNotStarted"))) {
      reply_message(self, http_status("INTERNAL_SERVER_ERROR"),
                    py::str("The pipeline could not be read: no import worker process could start ({}). "
                            "The import can be asked for again.")
                        .format(err.value()));
    } else if (err.matches(PYGLUE_CACHED(kWorkerPool, "WorkerEnded"))) {
      reply_message(self, http_status("INTERNAL_SERVER_ERROR"), err.value().attr("words")("import"));
    } else if (err.matches(PYGLUE_CACHED(kWorkerPool, "TimeLimitExceeded"))) {
      reply_message(self, http_status("GATEWAY_TIMEOUT"),
                    py::str("The import was stopped after {:g} seconds, the time that one import may take "
                            "(setting QelPlyxImportConfiguration.time_limit): reading and converting this "
                            "pipeline takes longer. Import a smaller pipeline, or have the setting raised.")
                        .format(err.value().attr("seconds")));
    } else {
      throw;
    }
    return;
  }
  if (answer.contains("http_error")) {
    pyglue::raise(PYGLUE_CACHED("tornado.web", "HTTPError")(answer["http_error"], answer["message"]));
  }
  finish_json(self, answer["status"].cast<int>(), answer["reply"]);
}

// `done` is what the framework awaits: settled whatever fails here, a C++
// error with the route's own 500 reply. An import whose client has gone is
// answered to no one.
void finish(const py::object& self, const py::object& job, const py::object& worked, const py::object& done) {
  pyglue::settle(done, [&]() -> py::object {
    try {
      if (job.attr("given_up").cast<bool>()) {
        if (!worked.attr("cancelled")().cast<bool>()) worked.attr("exception")();  // seen: not logged
        return py::none();
      }
      answer_worker_reply(self, worked);
    } catch (...) {
      return pyglue::answer_error(self, pyglue::caught_error(), [&](const std::string& text) {
        reply_message(self, http_status("INTERNAL_SERVER_ERROR"), py::str(text));
      });
    }
    return py::none();
  });
}

}  // namespace

PYBIND11_MODULE(flowintake, m) {
  py::object base = pyglue::import("qel_plyx.server.handlers.pipeline_import.intakebase").attr("BasePipelineInfeed");
  // Bound now, so that a missing converter fails the import of this module.
  pyglue::import("qel_plyx.converter.pipeline");
  pyglue::import("qel_plyx.converter.misc.models");
  pyglue::import("qel_plyx.converter.utils");
  m.attr("YamlLoader") = pick_yaml_loader();
  m.attr("MAX_NESTING_DEPTH") = qel::yamlnesting::kMaxDepth;
  // A reply may hold this many characters, or this many times the
  // document's length where that is more (read at call time).
  m.attr("REPLY_SIZE_FLOOR") = 64 * 1024 * 1024;
  m.attr("REPLY_SIZE_RATIO") = 4;

  m.def(
      "load_document", [m](const py::object& text) { return load_document(text, m.attr("YamlLoader")); },
      py::arg("text"), "The document of a YAML text, as yaml.load with YamlLoader gives it.");
  m.def(
      "answer_import", [m](const py::bytes& body) { return answer_import(m, body); }, py::arg("body"),
      "The route's (status, reply JSON text) for a request body; raises where the server framework answers.");

  py::dict ns;
  ns["post"] = pyglue::authenticated(pyglue::method(
      [](py::object self) -> py::object {
        py::bytes body = self.attr("request").attr("body");
        const py::object settings = PYGLUE_CACHED("qel_plyx.server.handlers.pipeline_import.configuration",
                                                  "QelPlyxImportConfiguration")(py::arg("config") = self.attr("config"));
        const py::int_ limit = settings.attr("max_body_size");
        if (py::int_(py::len(body)) > limit) {
          reply_message(self, py::int_(413),
                        py::str("The request body of {} bytes is larger than the {} bytes that this route reads "
                                "(setting QelPlyxImportConfiguration.max_body_size).")
                            .format(py::len(body), limit));
          return py::none();
        }
        py::object loop = PYGLUE_CACHED("asyncio", "get_running_loop")();
        py::object done = loop.attr("create_future")();
        py::object job = PYGLUE_CACHED(kWorkers, "Import")(body, settings.attr("time_limit"));
        self.attr("_qel_plyx_import") = job;
        py::object worked = PYGLUE_CACHED("asyncio", "wrap_future")(job.attr("future"));
        worked.attr("add_done_callback")(
            py::cpp_function([self, job, done](py::object worked) { finish(self, job, worked, done); }));
        return done;
      },
      "post"));
  // The client hung up: its import is given up, so that a document nobody
  // waits for holds no worker (queued, it never starts; running, its worker
  // is ended).
  ns["on_connection_close"] = pyglue::method(
      [base](py::object self) {
        base.attr("on_connection_close")(self);
        if (py::hasattr(self, "_qel_plyx_import")) self.attr("_qel_plyx_import").attr("give_up")();
      },
      "on_connection_close");

  pyglue::make_class(m, "KfpPipelineInfeed", py::make_tuple(base), ns,
                     "Imports a compiled Kubeflow pipeline as a component list or a notebook.");
}
