#include "qelnative/os_error.hpp"

#include <cstring>

namespace qel {

std::string quoted_path(std::string_view path) {
  std::string out = "'";
  for (unsigned char c : path) {
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('\'');
  return out;
}

static std::string os_error_text(int err, std::string_view path) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) text += ": " + quoted_path(path);
  return text;
}

OsError::OsError(int err, std::string_view path)
    : std::runtime_error(os_error_text(err, path)), err_(err) {}

void throw_os_error(int err, std::string_view path) { throw OsError(err, path); }

}  // namespace qel
