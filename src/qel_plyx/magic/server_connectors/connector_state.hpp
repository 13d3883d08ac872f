// Moves a connector's state between its Python instance (the attributes
// `_base_url`, `_endpoint`, `_headers`, `_cookies`; the two maps are plain
// dicts, which keep first-insertion order like the native maps) and the native
// rules of qelnative/connector.hpp.
#pragma once
#include <pyglue/pyglue.hpp>
#include <qelnative/connector.hpp>

#include <utility>

namespace connector_state {
namespace py = pybind11;
using qel::connector::ConnectorState;
using qel::pairstr::OrderedPairs;

inline OrderedPairs pairs_from(const py::handle& dict) {
  OrderedPairs pairs;
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(dict))
    pairs.set(name.cast<std::string>(), value.cast<std::string>());
  return pairs;
}

// Refills the dict in place: whoever holds the map sees the new content.
inline void fill(const py::handle& dict, const OrderedPairs& pairs) {
  auto d = py::reinterpret_borrow<py::dict>(dict);
  d.clear();
  for (const auto& [name, value] : pairs.items()) d[py::str(name)] = py::str(value);
}

inline ConnectorState load(const py::handle& self) {
  return {self.attr("_base_url").cast<std::string>(), self.attr("_endpoint").cast<std::string>(),
          pairs_from(self.attr("_headers")), pairs_from(self.attr("_cookies"))};
}

inline void store(const py::handle& self, const ConnectorState& state) {
  self.attr("_base_url") = state.base_url;
  self.attr("_endpoint") = state.endpoint;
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
