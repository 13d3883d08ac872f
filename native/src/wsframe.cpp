/*
 * Builds WebSocket text frame headers and sends bytes without blocking.
 */
#include "qelnative/wsframe.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qel::ws {

// Length takes the shortest form: under 126 in the second byte, up to 65535 as 126 plus two
// big-endian bytes, else 127 plus eight; 300 gives 81 7E 01 2C. The mask bit is never set.
std::string text_frame_header(std::uint64_t payload_size) {
  constexpr unsigned char kFinalText = 0x81;  // FIN bit, opcode 1 (text)
  std::string header(1, static_cast<char>(kFinalText));
  int length_bytes = 0;
  if (payload_size < 126) {
    header.push_back(static_cast<char>(payload_size));
  } else if (payload_size <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    length_bytes = 2;
  } else {
    header.push_back(static_cast<char>(127));
    length_bytes = 8;
  }
  // With no extra length bytes the shift starts at -8 and nothing is added.
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    header.push_back(static_cast<char>((payload_size >> shift) & 0xFF));
  }
  return header;
}

// Returns the bytes sent, possibly fewer than size; MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
std::size_t send_now(int fd, const void* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, static_cast<const char*>(data) + sent, size - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full (EAGAIN), gone or failing: left to the caller's writer
    }
  }
  return sent;
}

}  // namespace qel::ws
