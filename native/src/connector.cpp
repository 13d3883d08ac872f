/*
 * Builds and updates the request state for talking to a server: endpoint, base URL, headers and
 * cookies. `make_info_connector` composes the info endpoint and then applies the `assign_*`
 * setters, while `make_sender` builds the route for one kernel directly. The Cookie and
 * X-XSRFToken headers are derived from the cookie pairs. `assign_header` keeps those two headers
 * across a header change unless the new text names them, and `assign_cookie` replaces them.
 */
#include "qelnative/connector.hpp"

#include "qelnative/url.hpp"

namespace qel::connector {

namespace {
constexpr std::string_view kCookieHeader = "Cookie";
constexpr std::string_view kXsrfHeader = "X-XSRFToken";
constexpr std::string_view kXsrfCookie = "_xsrf";

// An empty result stands both for a missing name and an empty value; callers treat both as absent.
std::string value_or_empty(const pairstr::OrderedPairs& pairs, std::string_view name) {
  const std::string* v = pairs.find(name);
  return v ? *v : std::string();
}
}  // namespace

ConnectorState make_info_connector(std::string_view app_name, std::string_view base_url,
                                   std::string_view header, std::string_view cookie) {
  ConnectorState state;
  // The endpoint is set first because `assign_base_url` rebases the existing endpoint.
  state.endpoint = url::urljoin(base_url, url::url_path_join({app_name, "info", "serverapp"}));
  assign_base_url(state, base_url);
  assign_header(state, header);
  assign_cookie(state, cookie);
  return state;
}

ConnectorState make_sender(std::string_view base_url, std::string_view header,
                           std::string_view cookie, std::string_view kernel_id) {
  ConnectorState state;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are stripped before the route path and kernel id are appended.
  state.base_url = base_url;
  state.endpoint = state.base_url;
  state.endpoint += kDagRoutePath;
  state.endpoint += kernel_id;
  pairstr::parse_into(cookie, state.cookies);
  const std::string xsrf = value_or_empty(state.cookies, kXsrfCookie);
  const std::string cookie_text = pairstr::pair_text(state.cookies);
  // The XSRF header copies the "_xsrf" cookie, and is only set when that cookie is non-empty.
  if (!xsrf.empty()) state.headers.set(kXsrfHeader, xsrf);
  if (!cookie_text.empty()) state.headers.set(kCookieHeader, cookie_text);
  pairstr::parse_into(header, state.headers);
  return state;
}

void assign_base_url(ConnectorState& state, std::string_view v) {
  state.base_url = v;
  state.endpoint = url::rebase_endpoint(state.endpoint, v);
}

void assign_header(ConnectorState& state, std::string_view s) {
  const std::string keep_cookie = value_or_empty(state.headers, kCookieHeader);
  const std::string keep_xsrf = value_or_empty(state.headers, kXsrfHeader);
  // The derived headers are saved before clearing and restored only when the new header text does
  // not set them, so explicit header text takes precedence.
  state.headers.clear();
  if (!s.empty()) pairstr::parse_into(s, state.headers);
  if (!keep_cookie.empty() && !state.headers.contains(kCookieHeader))
    state.headers.set(kCookieHeader, keep_cookie);
  if (!keep_xsrf.empty() && !state.headers.contains(kXsrfHeader))
    state.headers.set(kXsrfHeader, keep_xsrf);
}

void assign_cookie(ConnectorState& state, std::string_view s) {
  state.cookies.clear();
  // Both derived headers are dropped first, so an empty cookie string leaves neither header
  // behind.
  state.headers.erase(kCookieHeader);
  state.headers.erase(kXsrfHeader);
  if (s.empty()) return;
  pairstr::parse_into(s, state.cookies);
  const std::string cookie_text = pairstr::pair_text(state.cookies);
  if (!cookie_text.empty()) state.headers.set(kCookieHeader, cookie_text);
  const std::string xsrf = value_or_empty(state.cookies, kXsrfCookie);
  if (!xsrf.empty()) state.headers.set(kXsrfHeader, xsrf);
}

}  // namespace qel::connector
