// Moves a connector's state between its Python instance (the attributes
// `_base_url`, `_endpoint`, `_headers`, `_cookies`; the two maps are plain
// dicts, which keep first-insertion order like the native maps) and the native
// rules of qelnative/connector.hpp.
#pragma once
#include <pyglue/pyglue.hpp>
#include <qelnative/connector.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace connector_state {
namespace py = pybind11;
using qel::connector::ConnectorState;
using qel::pairstr::OrderedPairs;

// Python text to the native rules' UTF-8 and back. Lone surrogates (a JSON
// "\ud800" escape makes them) travel as their three-byte forms, which the rules
// never split (they cut at ASCII characters only), so such text comes back
// unchanged instead of failing the conversion.
inline std::string native_text(const py::handle& text) {
  auto bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

inline py::str python_text(std::string_view text) {
  PyObject* s =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

inline OrderedPairs pairs_from(const py::handle& dict) {
  OrderedPairs pairs;
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(dict))
    pairs.set(native_text(name), native_text(value));
  return pairs;
}

// Refills the dict in place: whoever holds the map sees the new content.
inline void fill(const py::handle& dict, const OrderedPairs& pairs) {
  auto d = py::reinterpret_borrow<py::dict>(dict);
  d.clear();
  for (const auto& [name, value] : pairs.items()) d[python_text(name)] = python_text(value);
}

inline ConnectorState load(const py::handle& self) {
  return {native_text(self.attr("_base_url")), native_text(self.attr("_endpoint")),
          pairs_from(self.attr("_headers")), pairs_from(self.attr("_cookies"))};
}

inline void store(const py::handle& self, const ConnectorState& state) {
  self.attr("_base_url") = python_text(state.base_url);
  self.attr("_endpoint") = python_text(state.endpoint);
  fill(self.attr("_headers"), state.headers);
  fill(self.attr("_cookies"), state.cookies);
}

// A new state on the instance, with maps of its own.
inline void install(const py::handle& self, const ConnectorState& state) {
  self.attr("_headers") = py::dict();
  self.attr("_cookies") = py::dict();
  store(self, state);
}

// Applies one rule; what it changed before a failure stays, as with a setter
// that fails halfway.
template <typename Rule>
void apply(const py::handle& self, Rule&& rule) {
  ConnectorState state = load(self);
  try {
    std::forward<Rule>(rule)(state);
  } catch (...) {
    store(self, state);
    throw;
  }
  store(self, state);
}

}  // namespace connector_state
