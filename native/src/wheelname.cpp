/*
 * Tells whether a name has the shape of a wheel file name: a .whl suffix after five or six
 * non-empty, dash-separated parts made of restricted characters.
 */
#include "qelnative/wheelname.hpp"

#include <vector>

namespace qel::release {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool only_chars(std::string_view part, std::string_view extra) {
  for (char c : part) {
    if (!is_alnum(c) && c != '_' && c != '.' && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_wheel_filename(std::string_view name) {
  constexpr std::string_view suffix = ".whl";
  // Something must come before .whl.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());

  std::vector<std::string_view> parts;
  for (;;) {
    auto dash = stem.find('-');
    parts.push_back(stem.substr(0, dash));
    if (dash == std::string_view::npos) break;
    stem.remove_prefix(dash + 1);
  }
  // Five parts are name, version and three tags, as in pkg-1.0-py3-none-any.whl; a sixth, third in
  // place, is a build tag starting with a digit.
  if (parts.size() != 5 && parts.size() != 6) return false;
  for (auto part : parts) {
    if (part.empty()) return false;
  }

  const auto& distribution = parts[0];
  const auto& version = parts[1];
  if (!is_alnum(distribution.front()) || !only_chars(distribution, "")) return false;
  // Versions may also hold + and !; other parts only letters, digits, _ and dot.
  if (!is_alnum(version.front()) || !only_chars(version, "+!")) return false;
  std::size_t tags = 2;
  if (parts.size() == 6) {
    const auto& build = parts[2];
    if (!is_digit(build.front()) || !only_chars(build, "")) return false;
    tags = 3;
  }
  for (std::size_t i = tags; i < parts.size(); ++i) {
    if (!only_chars(parts[i], "")) return false;
  }
  return true;
}

}  // namespace qel::release
