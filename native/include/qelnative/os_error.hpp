// Operating-system errors carried as exceptions whose text reads like the
// interpreter's own OSError text ("[Errno 2] No such file or directory: 'x'"),
// so native failures and Python failures look alike to the user.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel {

class OsError : public std::runtime_error {
 public:
  OsError(int err, std::string_view path);
  int code() const noexcept { return err_; }
  // The file the error is about; empty when it names none.
  const std::string& path() const noexcept { return path_; }

 private:
  int err_;
  std::string path_;
};

[[noreturn]] void throw_os_error(int err, std::string_view path);

// Single-quoted form of a path as the interpreter prints it in error texts.
std::string quoted_path(std::string_view path);

// Writes all `size` bytes to `fd` (short writes and interrupts resumed);
// `path` names the file in the error.
void write_all(int fd, const void* data, std::size_t size, std::string_view path);

}  // namespace qel
