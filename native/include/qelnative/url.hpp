// URL text rules shared by the kernel-side connectors and the server routes.
// The split/join rules follow Python's urllib.parse for text URLs, so a
// connector built here resolves its endpoints exactly as Python code would.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace qel::url {

// Percent-encodes every byte of `text` except ASCII letters, digits and the
// characters "/_.-~", with upper-case hexadecimal digits (the form of a
// download's file name in a Content-Disposition header).
std::string quote(std::string_view text);

// Joins URL path pieces with single "/" at the joins; a leading "/" of the
// first piece and a trailing "/" of the last piece stay (jupyter_server's rule).
std::string url_path_join(std::initializer_list<std::string_view> pieces);

struct SplitUrl {
  std::string scheme, netloc, path, query, fragment;
};

// Splits a URL into its five components; `default_scheme` is taken when the
// URL names none. Leading C0 controls and blanks are dropped and tab, CR and LF
// removed anywhere, as browsers do. Nothing is validated.
SplitUrl urlsplit(std::string_view url, std::string_view default_scheme = "");

// Resolves the reference `ref` against `base` (RFC 3986, section 5.2, with the
// per-scheme rules of Python's urljoin).
std::string urljoin(std::string_view base, std::string_view ref);

// The endpoint that follows from assigning `base_url` to a connector whose
// endpoint is `endpoint`: the base URL's path is put in front of the
// endpoint's path unless it already occurs in it, and the result is resolved
// against `base_url` (only scheme and authority change otherwise).
std::string rebase_endpoint(std::string_view endpoint, std::string_view base_url);

}  // namespace qel::url
