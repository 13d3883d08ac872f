#include <gtest/gtest.h>

#include <string>

#include "qelnative/wsframe.hpp"

TEST(WebSocketFrame, TextHeaderTakesTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::string header;
  };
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
