/*
 * Builds the OS error exception used by the native code. Its text reads "[Errno N] <strerror
 * text>: 'path'", with the path quoted so that control bytes cannot break the message line.
 * write_all writes a whole buffer or throws such an error.
 */
#include "qelnative/os_error.hpp"

#include <unistd.h>

#include <cerrno>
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
    : std::runtime_error(os_error_text(err, path)), err_(err), path_(path) {}

void throw_os_error(int err, std::string_view path) { throw OsError(err, path); }

void write_all(int fd, const void* data, std::size_t size, std::string_view path) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Retries after EINTR and carries on after short writes until every byte is written.
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace qel
