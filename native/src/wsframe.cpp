#include "qelnative/wsframe.hpp"

namespace qel::ws {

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
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    header.push_back(static_cast<char>((payload_size >> shift) & 0xFF));
  }
  return header;
}

}  // namespace qel::ws
