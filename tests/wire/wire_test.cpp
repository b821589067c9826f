// The shared wire formats, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "wire/avr_line.h"
#include "wire/beast_frame.h"
#include "wire/sbs1_packet.h"

namespace zf {
namespace {

// A Beast frame is 0x1A, a type character, six timestamp bytes, one signal byte and the message; a
// 0x1A after the type is sent twice and has to be read back as one. The first case therefore holds
// eight bytes for a seven-byte message.
TEST(BeastFrame, MessageOfAnEscapedFrame) {
  const uint8_t msg7[7] = {0x5D, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // In the case that does not fit, 6 is one below the message length of 7: the decoder has to
    // answer 0 rather than deliver a shortened message.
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
    if (c.want == 7) {
      EXPECT_EQ(std::string(out, out + 7), std::string(msg7, msg7 + 7)) << c.what;
    }
  }
  EXPECT_EQ(beastMessageLength('1'), 2u);
  EXPECT_EQ(beastMessageLength('3'), 14u);
  EXPECT_EQ(beastMessageLength('5'), 0u);
}

TEST(BeastFrame, EncodeEscapesEveryByteAndReadsBack) {
  const uint8_t header[7] = {0x00, 0x1A, 0x02, 0x03, 0x04, 0x05, 0x1A};
  const uint8_t msg7[7] = {0x5D, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6};
  // The longest frame has its 7 header and 14 message bytes doubled, while the leading 0x1A and
  // the type stay single: 2 + 2 * (7 + 14) = 44. The run filled with 0x1A further down must come
  // out at exactly this constant.
  uint8_t out[kBeastFrameMax];
  // Header and message escapes: 0x1A in the timestamp, the signal and the message.
  const std::vector<uint8_t> want = {0x1A, '2', 0x00, 0x1A, 0x1A, 0x02, 0x03, 0x04, 0x05, 0x1A, 0x1A,
                                     0x5D, 0x1A, 0x1A, 0x20, 0x23, 0x7A, 0x55, 0xA6};
  // 2 leading bytes + 7 header + 7 message + 3 doubled 0x1A = 19. A wrong length stops the test
  // here, before the comparison reads that many bytes from out.
  ASSERT_EQ(encodeBeastFrame(header, msg7, 7, out, sizeof out), want.size());
  EXPECT_EQ(std::vector<uint8_t>(out, out + want.size()), want);
  uint8_t back[14];
  EXPECT_EQ(beastFrameMessage(out, uint32_t(want.size()), back, sizeof back), 7u);
  EXPECT_EQ(std::string(back, back + 7), std::string(msg7, msg7 + 7));

  // No header: zero timestamp and signal; Mode A/C and long frames get their types.
  const uint8_t ac[2] = {0x12, 0x34};
  ASSERT_EQ(encodeBeastFrame(nullptr, ac, 2, out, sizeof out), 11u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 11),
            (std::vector<uint8_t>{0x1A, '1', 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}));
  uint8_t all1a[14];
  std::fill(std::begin(all1a), std::end(all1a), 0x1A);
  uint8_t hdr1a[7];
  std::fill(std::begin(hdr1a), std::end(hdr1a), 0x1A);
  EXPECT_EQ(encodeBeastFrame(hdr1a, all1a, 14, out, sizeof out), kBeastFrameMax);
  EXPECT_EQ(out[1], '3');
  // Refused: another length, a buffer that might not hold the worst case.
  EXPECT_EQ(encodeBeastFrame(header, msg7, 6, out, sizeof out), 0u);
  // This frame needs 19 bytes, yet a buffer one below the maximum is refused: capacity is judged
  // by the worst case, not by the content.
  EXPECT_EQ(encodeBeastFrame(header, msg7, 7, out, kBeastFrameMax - 1), 0u);
  EXPECT_EQ(encodeBeastFrame(header, nullptr, 7, out, sizeof out), 0u);
}

// The line is '*', two upper-case hex digits per byte, ';' and a newline: 1 + 28 + 1 + 1 = 31
// characters for 14 bytes, with no terminating zero counted.
TEST(AvrLine, HexBetweenStarAndSemicolon) {
  const uint8_t m[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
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
  // Eight bytes up to ETX are compared one by one and at least one more has to follow them.
  // Stopping here also keeps the comparisons from reading unwritten bytes.
  ASSERT_GE(n, 9u);
  EXPECT_EQ(out[0], kDle);
  EXPECT_EQ(out[1], kStx);
  EXPECT_EQ(out[2], 0x05);
  EXPECT_EQ(out[3], kDle);  // the payload's DLE is doubled
  EXPECT_EQ(out[4], kDle);
  EXPECT_EQ(out[5], 0x01);
  EXPECT_EQ(out[6], kDle);
  EXPECT_EQ(out[7], kEtx);
  EXPECT_EQ(buildSbs1Packet(0x05, payload, sizeof payload, out, 4), 0u);
}

}  // namespace
}  // namespace zf
