// Outcome codes of the release routes and the records they answer with.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;

PYBIND11_MODULE(response, m) {
  // A member is at once its message: name -> code on the wire, value ->
  // message. The messages differ pairwise, so none is an alias.
  py::list members;
  const char* const table[][2] = {
      {"SUCCESS", ""},
      {"DISCONNECTION", "Check internet connection"},
      {"BAD_REQUEST_TO_SERVER", "Bad request"},
      {"INVALID_USER", "Invalid user"},
      {"TIME_OUT", "Plyx server is unreachable"},
      {"BAD_REQUEST_FROM_CLIENT", "Bad request (Client)"},
      {"UNHANDLED", "Plyx server error"},
  };
  for (const auto& row : table) members.append(py::make_tuple(row[0], row[1]));
  m.attr("Result") = pyglue::import("enum").attr("Enum")(
      "Result", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "Result",
      py::arg("type") = PYGLUE_CACHED("builtins", "str"));

  // Typed fields only: the model library's own rules give the optional ones
  // their none.
  py::object text = PYGLUE_CACHED("builtins", "str");
  py::object base = pyglue::make_model(
      m, "BaseResponse", "Outcome code and message of a release route's reply.",
      {pyglue::ModelField::required("result", text),
       pyglue::ModelField::required("msg", pyglue::subscript("Optional", text))});
  pyglue::make_model(
      m, "NoticeResponse", "Reply of the release notice routes.",
      {pyglue::ModelField::required("data", pyglue::subscript("Dict", text, pyglue::typing("Any")))}, base);
  pyglue::make_model(
      m, "UpdateResponse", "Reply of the self-update route.",
      {pyglue::ModelField::required("data", pyglue::subscript("Optional", pyglue::subscript("Dict", text, text)))},
      base);
}
