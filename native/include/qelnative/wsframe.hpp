// WebSocket frames as a server writes them (unmasked, unfragmented), so one
// record can be framed once and the same bytes queued on every connection.
#pragma once
#include <cstdint>
#include <string>

namespace qel::ws {

// The header of one final text frame carrying `payload_size` bytes: the
// opcode byte, then the shortest length form (7, 16 or 64 bits, network
// order). A server's frames carry no mask.
std::string text_frame_header(std::uint64_t payload_size);

}  // namespace qel::ws
