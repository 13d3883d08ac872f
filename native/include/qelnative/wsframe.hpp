// WebSocket frames as a server writes them (unmasked, unfragmented), so one
// record can be framed once and the same bytes queued on every connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::ws {

// The header of one final text frame carrying `payload_size` bytes: the
// opcode byte, then the shortest length form (7, 16 or 64 bits, network
// order). A server's frames carry no mask.
std::string text_frame_header(std::uint64_t payload_size);

// Sends as much of `data` as the socket `fd` takes at once, without waiting
// and without raising SIGPIPE. Returns the bytes sent: 0 when the socket takes
// nothing now or the send fails, so the caller's own writer sends the rest
// and meets any failure itself.
std::size_t send_now(int fd, const void* data, std::size_t size);

}  // namespace qel::ws
