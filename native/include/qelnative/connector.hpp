// What a kernel keeps to talk to its Jupyter server: base URL, endpoint,
// request headers and cookies, built and re-configured from the option
// strings that the front-end hands to the magic commands (-b, -h, -c).
#pragma once
#include <string>
#include <string_view>

#include "qelnative/pairstr.hpp"

namespace qel::connector {

// The local Jupyter server at its standard port, and the header string that
// names it as the request's host.
inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:8888";
inline constexpr std::string_view kDefaultHeader = "Host=127.0.0.1:8888;";
// Path of the DAG route below the server's base URL; the kernel id follows.
inline constexpr std::string_view kDagRoutePath = "/qel-plyx/dag/kernels/";

struct ConnectorState {
  std::string base_url;
  std::string endpoint;
  pairstr::OrderedPairs headers;
  pairstr::OrderedPairs cookies;
};

// The server-app information connector: endpoint "<app>/info/serverapp"
// resolved against the base URL, then base URL, header and cookie assigned
// by the rules below, in that order.
ConnectorState make_info_connector(std::string_view app_name, std::string_view base_url,
                                   std::string_view header, std::string_view cookie);

// The callback sender: the DAG route of `kernel_id` joined as plain text to
// the base URL (trailing "/" removed); the cookie-derived headers come first
// and the header string may override them.
ConnectorState make_sender(std::string_view base_url, std::string_view header,
                           std::string_view cookie, std::string_view kernel_id);

// Base-URL rule: keeps the endpoint's path (with the new base path in front
// when it is not already part of it) and takes scheme and authority from v.
void assign_base_url(ConnectorState& state, std::string_view v);

// Header rule: rebuilds the headers from s; "Cookie" and "X-XSRFToken" stay
// unless s sets them. Throws pairstr::InvalidItem (the pairs before the bad
// item stay, the kept headers are lost).
void assign_header(ConnectorState& state, std::string_view s);

// Cookie rule: rebuilds the cookies from s and derives the "Cookie" and
// "X-XSRFToken" headers from them alone, placed last.
void assign_cookie(ConnectorState& state, std::string_view s);

}  // namespace qel::connector
