// The shared wire formats, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/avr_line.h"
#include "wire/beast_frame.h"
#include "wire/sbs1_packet.h"

namespace zf {
namespace {

// After 0x1A and the type come six timestamp bytes and a signal byte, then the message. A 0x1A
// inside the frame is doubled on the wire, so the 17 bytes of the first case leave 17 - 9 - 1 = 7
// message bytes.
TEST(BeastFrame, MessageOfAnEscapedFrame) {
  const uint8_t msg7[7] = {0x5D, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Room in the output: a 7-byte message against a capacity of 6 yields 0, not a shortened
    // length.
    uint32_t capacity;
    uint32_t want;
  } cases[] = {
      {"short frame with an escaped 0x1A in the message",
       {0x1A, '2', 1, 2, 3, 4, 5, 6, 0x80, 0x5D, 0x1A, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6}, 14, 7},
      {"escaped timestamp byte", {0x1A, '2', 0x1A, 0x1A, 2, 3, 4, 5, 6, 0x80, 0x5D, 0x1A, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6}, 14, 7},
      {"one byte short", {0x1A, '2', 1, 2, 3, 4, 5, 6, 0x80, 0x5D, 0x1A, 0x1A, 0x20, 0x23, 0x7A, 0x55}, 14, 0},
      {"does not fit", {0x1A, '2', 1, 2, 3, 4, 5, 6, 0x80, 0x5D, 0x1A, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6}, 6, 0},
      {"status frame carries no message", {0x1A, '4', 1, 2, 3, 4, 5, 6, 0x80, 1, 2, 3, 4, 5, 6, 7}, 14, 0},
      {"no escape first", {'2', 0x1A, 1, 2}, 14, 0},
  };
  for (const Case& c : cases) {
    uint8_t out[14] = {};
    EXPECT_EQ(beastFrameMessage(c.bytes.data(), uint32_t(c.bytes.size()), out, c.capacity), c.want) << c.what;
    // Comparing the content shows that the doubled 0x1A came out as a single byte.
    if (c.want == 7) {
      EXPECT_EQ(std::string(out, out + 7), std::string(msg7, msg7 + 7)) << c.what;
    }
  }
  EXPECT_EQ(beastMessageLength('1'), 2u);
  EXPECT_EQ(beastMessageLength('3'), 14u);
  EXPECT_EQ(beastMessageLength('5'), 0u);
}

TEST(AvrLine, HexBetweenStarAndSemicolon) {
  const uint8_t m[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
  // A long message takes 31 characters: star, 28 hex digits, semicolon, newline. That fills the
  // buffer without a terminating zero, so the string below is built with an explicit length.
  char out[kAvrLineMax];
  ASSERT_EQ(formatAvrLine(m, 14, out, sizeof out), kAvrLineMax);
  EXPECT_EQ(std::string(out, kAvrLineMax), "*8D4840D6202CC371C32CE0576098;\n");
  EXPECT_EQ(formatAvrLine(m, 14, out, kAvrLineMax - 1), 0u);  // too small: nothing
  EXPECT_EQ(formatAvrLine(nullptr, 14, out, sizeof out), 0u);
}

TEST(Sbs1Packet, StuffingAndCrc) {
  // The CRC-16/XMODEM check value.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16Xmodem(check, sizeof check), 0x31C3);
  const uint8_t payload[] = {0x10, 0x01};
  uint8_t out[32];
  size_t n = buildSbs1Packet(0x05, payload, sizeof payload, out, sizeof out);
  // An assertion, because the checks below read the first eight bytes of the packet.
  ASSERT_GE(n, 9u);
  EXPECT_EQ(out[0], kDle);
  EXPECT_EQ(out[1], kStx);
  EXPECT_EQ(out[2], 0x05);
  EXPECT_EQ(out[3], kDle);  // the payload's DLE is doubled
  EXPECT_EQ(out[4], kDle);
  EXPECT_EQ(out[5], 0x01);
  EXPECT_EQ(out[6], kDle);
  EXPECT_EQ(out[7], kEtx);
  // Four bytes cannot hold this packet, so the result is 0 rather than a partial length.
  EXPECT_EQ(buildSbs1Packet(0x05, payload, sizeof payload, out, 4), 0u);
}

}  // namespace
}  // namespace zf
