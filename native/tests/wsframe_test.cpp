/*
 * Tests text_frame_header and send_now. text_frame_header builds an unmasked WebSocket text frame
 * header using the shortest length form. send_now writes without blocking and returns how many
 * bytes the socket accepted. Both ends of a Unix socket pair stand in for the connection.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qelnative/wsframe.hpp"

TEST(WebSocketFrame, TextHeaderTakesTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::string header;
  };
  // The first byte is 0x81: FIN plus the text opcode. Lengths up to 125 fit in the second byte.
  // 126 adds a 16-bit big-endian length, so 126 becomes 7e 00 7e. 127 adds a 64-bit big-endian
  // length.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {0xFFFF, "\x81\x7e\xff\xff"},
      {0x10000, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {0x0102030405060708ULL, "\x81\x7f\x01\x02\x03\x04\x05\x06\x07\x08"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::ws::text_frame_header(c.size), c.header) << c.size;
  }
}

namespace {

struct SocketPair {
  int ends[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  // An end the test has already closed is set to -1 and skipped.
  ~SocketPair() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// MSG_DONTWAIT makes the loop stop when nothing is waiting instead of blocking.
std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
  return got;
}

}  // namespace

TEST(WebSocketFrame, SendNowSendsWhatTheSocketTakesWithoutWaiting) {
  SocketPair pair;
  const std::string small = "frame";
  EXPECT_EQ(qel::ws::send_now(pair.ends[0], small.data(), small.size()), small.size());
  EXPECT_EQ(drain(pair.ends[1]), small);

  // A socket that takes only part: the count says where the rest begins.
  int buffer_size = 4096;
  // A small send buffer means the 4 MiB write can only be partly accepted.
  ASSERT_EQ(::setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size), 0);
  const std::string big(4 << 20, 'x');
  const std::size_t sent = qel::ws::send_now(pair.ends[0], big.data(), big.size());
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  // Nothing has been read from the other end yet, so the buffer is still full and no further bytes
  // fit.
  EXPECT_EQ(qel::ws::send_now(pair.ends[0], big.data(), big.size()), 0u);  // full now
  // The peer receives exactly the count send_now reported.
  EXPECT_EQ(drain(pair.ends[1]).size(), sent);

  // A peer that is gone: nothing sent, no SIGPIPE.
  ::close(pair.ends[1]);
  // Marked as closed so the destructor does not close it a second time.
  pair.ends[1] = -1;
  // Writing to a closed peer must not raise SIGPIPE, which would terminate the test process.
  EXPECT_EQ(qel::ws::send_now(pair.ends[0], small.data(), small.size()), 0u);
}
