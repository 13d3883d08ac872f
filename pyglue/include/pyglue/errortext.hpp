// The text of an error that ends an import or an export, as its reply says
// it. A missing key's own text is the key alone, which tells a reader
// nothing: where the raiser knew more it left a `description`, else the
// text says that the key is missing and who read it.
#pragma once

#include <pyglue/pyglue.hpp>

#include <cctype>
#include <string>
#include <vector>

namespace pyglue {

// A KeyError subclass `MissingKeyError` of module `m`, whose errors keep the
// key as their text and carry words of their own in an attribute.
inline py::object make_missing_key_error(const py::module_& m, const char* doc) {
  return make_class(m, "MissingKeyError", py::make_tuple(py::handle(PyExc_KeyError)), py::dict(), doc);
}

// Raises `cls` (made by make_missing_key_error) for `key`, with
// `attribute` set to `words`.
[[noreturn]] inline void raise_missing_key(const py::object& cls, const py::object& key, const char* attribute,
                                           const py::object& words) {
  py::object error = cls(key);
  error.attr(attribute) = words;
  raise(error);
}

// What a value of a document is, in a reader's words.
inline std::string value_kind(const py::handle& value) {
  if (value.is_none()) return "null";
  if (PyBool_Check(value.ptr())) return "true or false";
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "a number";
  if (PyUnicode_Check(value.ptr())) return "text";
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return "a list";
  if (PyDict_Check(value.ptr())) return "a mapping";
  if (PyBytes_Check(value.ptr())) return "binary data";
  // YAML reads 2024-01-31 (and with a time of day) as a date.
  const std::string type = Py_TYPE(value.ptr())->tp_name;
  if (type == "datetime.date" || type == "datetime.datetime") return "a date";
  return "a value of type " + type;
}

namespace detail {

// What the entries of a list of the document are called, by the key of the
// list and the key before it; empty for a list whose entries are named by
// their position.
inline std::string entry_noun(const std::string& key, const std::string& before, bool owned) {
  if (key == "templates") return "template";
  if (key == "tasks") return "task";
  if (key == "env") return "environment variable";
  if (key == "parameters") {
    if (before == "inputs") return "input parameter";
    if (before == "arguments") return owned ? "argument" : "pipeline parameter";
    return "parameter";
  }
  if (key == "artifacts") {
    if (before == "inputs") return "input artifact";
    if (before == "outputs") return "output artifact";
    return "artifact argument";
  }
  return "";
}

// The item at `key` of `node` (a mapping key or a list position), or None.
inline py::object step_into(const py::object& node, const py::handle& key) {
  if (PyDict_Check(node.ptr())) {
    PyObject* item = PyDict_GetItemWithError(node.ptr(), key.ptr());
    if (item == nullptr && PyErr_Occurred()) PyErr_Clear();  // an unhashable key: nothing there
    return item == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(item);
  }
  if (PyList_Check(node.ptr()) && PyLong_Check(key.ptr())) {
    const Py_ssize_t i = PyLong_AsSsize_t(key.ptr());
    if (i >= 0 && i < PyList_GET_SIZE(node.ptr())) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(node.ptr(), i));
  }
  return py::none();
}

// What a value must be, by the model library's error type.
inline const char* expected_kind(const std::string& type) {
  if (type == "type_error.str") return "text";
  if (type == "type_error.list") return "a list";
  if (type == "type_error.dict") return "a mapping";
  if (type == "type_error.integer") return "a whole number";
  if (type == "type_error.float") return "a number";
  if (type == "type_error.bool") return "true or false";
  return nullptr;
}

}  // namespace detail

// Where one error of the model library's listing lies within `data`: the
// template, task or parameter that holds it (innermost last), the field's
// path below that, and the value found there.
struct ErrorPlace {
  py::list owners;
  py::list fields;
  py::object node;
  bool bad_key = false;
};

inline ErrorPlace error_place(const py::dict& entry, const py::handle& data) {
  ErrorPlace place;
  std::string key, before;  // the last two field names passed
  place.node = py::reinterpret_borrow<py::object>(data);
  for (py::handle part : entry["loc"]) {
    if (PyUnicode_Check(part.ptr())) {
      if (py::str(part).equal(py::str("__key__"))) {
        place.bad_key = true;
        continue;
      }
      place.fields.append(part);
      before = key;
      key = py::str(part).attr("encode")("utf-8", "replace").cast<std::string>();
      place.node = detail::step_into(place.node, part);
      continue;
    }
    const py::object item = detail::step_into(place.node, part);
    const std::string noun = detail::entry_noun(key, before, !place.owners.empty());
    const long position = part.cast<long>();
    if (noun.empty()) {
      if (place.fields.empty()) {
        place.fields.append(py::str("[{}]").format(position));
      } else {
        const std::size_t last = place.fields.size() - 1;
        place.fields[last] = py::str("{}[{}]").format(place.fields[last], position);
      }
    } else {
      py::object name = PyDict_Check(item.ptr()) ? detail::step_into(item, py::str("name")) : py::object(py::none());
      if (PyUnicode_Check(name.ptr()) || PyLong_Check(name.ptr())) {
        place.owners.append(py::str("the {} {!r}").format(noun, py::str(name)));
      } else {
        place.owners.append(py::str("the {} number {}").format(noun, position + 1));
      }
      place.fields = py::list();
    }
    place.node = item;
  }
  place.owners.attr("reverse")();  // innermost first, as a sentence names them
  return place;
}

// The further wrong fields that a sentence names after its first, at most.
constexpr std::size_t kNamedMoreFields = 3;

// One sentence for a validation error of the model library (version 1): the
// first failing field, named by where it lies in `data` (the mapping that
// was validated): the template, task or parameter by its name, then the
// field, then what is wrong with it; and how many more fields failed, the
// first few of them by name. `where` names `data` itself ("the document").
// Built of Python texts, so that any name the document gives (lone
// surrogates included) stays as it is.
inline py::str validation_text(const py::handle& error, const py::handle& data, const py::str& where) {
  py::list errors = error.attr("errors")();
  if (errors.empty()) return py::str("{} is not valid.").format(where);
  py::dict first = errors[0];
  const std::string type = py::str(first["type"]);
  const ErrorPlace place = error_place(first, data);
  const py::object& node = place.node;
  const py::list& fields = place.fields;
  py::str owner = place.owners.empty() ? where : py::str(py::str(" of ").attr("join")(place.owners));

  std::string problem;
  const char* expected = detail::expected_kind(type);
  if (place.bad_key) {
    problem = "has a key that is " + (type == "type_error.none.not_allowed" ? std::string("null") : "no text") +
              ", where every key must be text";
  } else if (type == "value_error.missing") {
    problem = "is missing";
  } else if (type == "type_error.none.not_allowed") {
    problem = "is null, where it must have a value";
  } else if (expected != nullptr) {
    problem = "is " + value_kind(node) + ", where it must be " + expected;
  } else if (type == "type_error" && PyDict_Check(node.ptr())) {
    problem = "has a key that is no text, where every key must be text";
  } else {
    problem = "is " + value_kind(node) + ", which it cannot be";
  }
  py::str sentence;
  if (fields.empty()) {
    py::object head = owner.attr("__getitem__")(py::slice(0, 1, 1)).attr("upper")();
    sentence = py::str("{}{} {}").format(head, owner.attr("__getitem__")(py::slice(1, py::len(owner), 1)), problem);
  } else {
    sentence = py::str("In {}, {} {}").format(owner, py::str(".").attr("join")(fields), problem);
  }
  const std::size_t more = errors.size() - 1;
  if (more == 0) return py::str("{}.").format(sentence);
  // The next few by where they are, the field alone where it lies in
  // `data` itself.
  py::list named;
  for (std::size_t k = 1; k <= more && k <= kNamedMoreFields; ++k) {
    const ErrorPlace other = error_place(errors[k].cast<py::dict>(), data);
    py::str field = py::str(".").attr("join")(other.fields);
    py::str other_owner = py::str(" of ").attr("join")(other.owners);
    if (other.fields.empty()) {
      named.append(other.owners.empty() ? where : other_owner);
    } else {
      named.append(other.owners.empty() ? field : py::str("{} of {}").format(field, other_owner));
    }
  }
  py::str listed = py::str(", ").attr("join")(named);
  if (more > kNamedMoreFields) listed = py::str("{} and {} more").format(listed, more - kNamedMoreFields);
  return py::str("{} (and {} more {} wrong: {}).").format(sentence, more, more == 1 ? "field is" : "fields are",
                                                            listed);
}

inline py::str error_text(const py::handle& error, const char* reader) {
  if (PyObject_IsInstance(error.ptr(), PyExc_KeyError) != 1) return py::str(error);
  if (py::hasattr(error, "description")) return py::str(error.attr("description"));
  return py::str("The pipeline lacks the key {} where {} reads it.").format(error, reader);
}

}  // namespace pyglue
