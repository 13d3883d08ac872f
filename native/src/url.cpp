/*
 * Splits, rebuilds, joins and quotes URLs. urlsplit cuts a URL into scheme, netloc, path, query
 * and fragment, and urlparse also takes ';' parameters off the last path segment. urlunsplit and
 * urlunparse put the parts back together. urljoin parses base and reference, fills what the
 * reference lacks from the base and resolves dot segments, and rebase_endpoint uses it to place an
 * endpoint's path under a base URL's path. The scheme tables decide which schemes join relatively,
 * carry a netloc or carry params.
 */
#include "qelnative/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qel::url {

namespace {
// Characters quote leaves as they are; '/' is among them, so path separators survive quoting.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '_' || c == '.' || c == '-' || c == '~';
}

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_scheme_char(unsigned char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Exact, case-sensitive match; urlsplit lowercases schemes it finds, and the empty scheme is in
// each table.
bool one_of(std::string_view scheme, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), scheme) != names.end();
}

// Schemes whose URLs resolve relative references, carry an authority, or
// carry ";" parameters in their last path segment (Python's tables).
bool uses_relative(std::string_view s) {
  return one_of(s, {"", "ftp", "http", "gopher", "nntp", "imap", "wais", "file", "https",
                    "shttp", "mms", "prospero", "rtsp", "rtsps", "rtspu", "sftp", "svn",
                    "svn+ssh", "ws", "wss"});
}
bool uses_netloc(std::string_view s) {
  return one_of(s, {"", "ftp", "http", "gopher", "nntp", "telnet", "imap", "wais", "file",
                    "mms", "https", "shttp", "snews", "prospero", "rtsp", "rtsps", "rtspu",
                    "rsync", "svn", "svn+ssh", "sftp", "nfs", "git", "git+ssh", "ws", "wss"});
}
bool uses_params(std::string_view s) {
  return one_of(s, {"", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp",
                    "rtsps", "rtspu", "sip", "sips", "mms", "sftp", "tel"});
}

// Only slashes at the ends go; inner ones stay.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Always at least one piece: "" gives [""], "/a" gives ["", "a"], "a/" gives ["a", ""]; urljoin
// relies on these empty end pieces.
std::vector<std::string> split_all(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

struct ParsedUrl {
  std::string scheme, netloc, path, params, query, fragment;
};

ParsedUrl urlparse(std::string_view url, std::string_view default_scheme) {
  SplitUrl s = urlsplit(url, default_scheme);
  ParsedUrl p{std::move(s.scheme), std::move(s.netloc), std::move(s.path), "",
              std::move(s.query), std::move(s.fragment)};
  if (uses_params(p.scheme) && p.path.find(';') != std::string::npos) {
    // Params start at the first ';' of the last segment only: "/a;x/b;y" searches from the slash
    // at 4, giving path "/a;x/b" and params "y".
    auto slash = p.path.rfind('/');
    auto semi = p.path.find(';', slash == std::string::npos ? 0 : slash);
    if (semi != std::string::npos) {
      p.params = p.path.substr(semi + 1);
      p.path.resize(semi);
    }
  }
  return p;
}

std::string urlunsplit(const SplitUrl& s) {
  std::string url;
  if (!s.scheme.empty()) url.append(s.scheme).append(1, ':');
  if (!s.netloc.empty() || (!s.scheme.empty() && uses_netloc(s.scheme) &&
                            s.path.compare(0, 2, "//") != 0)) {
    url.append("//").append(s.netloc);
    // A relative path gets a '/' so it doesn't run into the netloc.
    if (!s.path.empty() && s.path[0] != '/') url.append(1, '/');
  }
  url.append(s.path);
  if (!s.query.empty()) url.append(1, '?').append(s.query);
  if (!s.fragment.empty()) url.append(1, '#').append(s.fragment);
  return url;
}

std::string urlunparse(const ParsedUrl& p) {
  std::string path = p.params.empty() ? p.path : p.path + ";" + p.params;
  return urlunsplit({p.scheme, p.netloc, path, p.query, p.fragment});
}
}  // namespace

// Each byte outside the unreserved set becomes %XX in upper-case hex, so "a b" gives "a%20b".
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Pieces are trimmed of slashes and joined with single ones, keeping a leading slash from the
// first piece and a trailing one from the last; empty or all-slash pieces drop out, so {"/a/",
// "b", "c/"} gives "/a/b/c/".
std::string url_path_join(std::initializer_list<std::string_view> pieces) {
  if (pieces.size() == 0) return "";
  const bool initial = !pieces.begin()->empty() && pieces.begin()->front() == '/';
  const bool final = !std::prev(pieces.end())->empty() && std::prev(pieces.end())->back() == '/';
  std::string result;
  if (initial) result.push_back('/');
  bool first = true;
  for (std::string_view piece : pieces) {
    piece = strip_slashes(piece);
    if (piece.empty()) continue;
    if (!first) result.push_back('/');
    first = false;
    result.append(piece);
  }
  if (final) result.push_back('/');
  // Only slashes given: {"/"} builds "//", folded to "/".
  if (result == "//") result = "/";
  return result;
}

SplitUrl urlsplit(std::string_view url_in, std::string_view default_scheme) {
  auto drop_unsafe = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
      if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    return out;
  };
  // Leading C0 controls and spaces leave the URL; the default scheme loses them at both ends.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url_in.empty() && is_c0_or_space(url_in.front())) url_in.remove_prefix(1);
  while (!default_scheme.empty() && is_c0_or_space(default_scheme.front()))
    default_scheme.remove_prefix(1);
  while (!default_scheme.empty() && is_c0_or_space(default_scheme.back()))
    default_scheme.remove_suffix(1);

  // Tab, CR and LF are removed anywhere in the text, not only at the ends.
  std::string url = drop_unsafe(url_in);
  SplitUrl out;
  out.scheme = drop_unsafe(default_scheme);

  // A scheme is the text before the first ':' if it starts with a letter and holds only scheme
  // characters, lowercased; so "localhost:8080" yields scheme localhost and path 8080; otherwise
  // default_scheme stays.
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && is_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + colon,
                  [](char c) { return is_scheme_char(static_cast<unsigned char>(c)); })) {
    out.scheme = url.substr(0, colon);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.erase(0, colon + 1);
  }
  if (url.compare(0, 2, "//") == 0) {
    // Netloc runs from after "//" to the first '/', '?' or '#'.
    auto end = std::min({url.find('/', 2), url.find('?', 2), url.find('#', 2), url.size()});
    out.netloc = url.substr(2, end - 2);
    url.erase(0, end);
  }
  if (auto hash = url.find('#'); hash != std::string::npos) {
    out.fragment = url.substr(hash + 1);
    url.resize(hash);
  }
  if (auto q = url.find('?'); q != std::string::npos) {
    out.query = url.substr(q + 1);
    url.resize(q);
  }
  out.path = std::move(url);
  return out;
}

std::string urljoin(std::string_view base, std::string_view ref) {
  if (base.empty()) return std::string(ref);
  if (ref.empty()) return std::string(base);

  ParsedUrl b = urlparse(base, "");
  // Parsed with the base scheme as default, so a scheme-less reference counts as the same scheme.
  ParsedUrl r = urlparse(ref, b.scheme);

  // A different scheme, or one outside the relative table, returns ref unchanged.
  if (r.scheme != b.scheme || !uses_relative(r.scheme)) return std::string(ref);
  if (uses_netloc(r.scheme)) {
    if (!r.netloc.empty()) return urlunparse(r);
    r.netloc = b.netloc;
  }
  // No path in the reference: base path and params are taken, and base query unless the reference
  // has its own.
  if (r.path.empty() && r.params.empty()) {
    r.path = b.path;
    r.params = b.params;
    if (r.query.empty()) r.query = b.query;
    return urlunparse(r);
  }

  std::vector<std::string> segments;
  if (!r.path.empty() && r.path[0] == '/') {
    segments = split_all(r.path, '/');
  } else {
    std::vector<std::string> base_parts = split_all(b.path, '/');
    if (!base_parts.back().empty()) base_parts.pop_back();  // not a directory
    std::vector<std::string> ref_parts = split_all(r.path, '/');
    // Example: base /a/b with ref c gives ["", "a"] plus ["c"], i.e. /a/c; a base ending in '/'
    // keeps its empty last piece.
    segments = std::move(base_parts);
    segments.insert(segments.end(), ref_parts.begin(), ref_parts.end());
    // Empty inner segments would give doubled slashes on re-joining.
    if (segments.size() > 2) {
      // First and last pieces are kept even when empty, to hold the slashes: base /a/b/ with ../c
      // gives ["", a, b, "", .., c], then ["", a, b, .., c], resolved to /a/c.
      std::vector<std::string> kept{segments.front()};
      for (size_t i = 1; i + 1 < segments.size(); ++i)
        if (!segments[i].empty()) kept.push_back(segments[i]);
      kept.push_back(segments.back());
      segments = std::move(kept);
    }
  }

  std::vector<std::string> resolved;
  for (const auto& seg : segments) {
    if (seg == "..") {
      // '..' also pops the leading empty piece; if resolving leaves nothing, the path becomes "/".
      if (!resolved.empty()) resolved.pop_back();
    } else if (seg != ".") {
      resolved.push_back(seg);
    }
  }
  // A final . or .. names a folder, so an empty piece adds the trailing slash.
  if (segments.back() == "." || segments.back() == "..") resolved.emplace_back();

  std::string path;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i) path.push_back('/');
    path += resolved[i];
  }
  r.path = path.empty() ? "/" : path;
  return urlunparse(r);
}

std::string rebase_endpoint(std::string_view endpoint, std::string_view base_url) {
  std::string path = urlsplit(endpoint).path;
  const std::string base_path = urlsplit(base_url).path;
  // find matches the base path anywhere in the path, not only as a prefix.
  if (!base_path.empty() && path.find(base_path) == std::string::npos) {
    std::string_view bp = base_path, rest = path;
    while (!bp.empty() && bp.back() == '/') bp.remove_suffix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    path = std::string(bp) + "/" + std::string(rest);
  }
  return urljoin(base_url, path);
}

}  // namespace qel::url
