/*
 * Checks the CRC, the packet builder and the record check against known bytes, without a link. The
 * builder emits 10 02, type, payload, 10 03 and the CRC high byte first, doubling 0x10 in payload
 * and CRC, while the record check works on an unstuffed packet image.
 */
#include "receivers/sbs1_protocol.h"

#include <gtest/gtest.h>

#include "link_test_util.h"

namespace zf {
namespace {

using test::hex;
using test::hexOf;

TEST(Sbs1Crc, IsCrc16Xmodem) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x31C3 is the well-known check value of this CRC for the digits 1 to 9; the array has no
  // terminating zero that would change it.
  EXPECT_EQ(crc16Xmodem(check, sizeof(check)), 0x31C3);
}

// Undoubled, the 10 02 inside this payload would look like a packet start.
TEST(Sbs1Packet, DoublesDleInThePayload) {
  const uint8_t payload[] = {0x01, 0x10, 0x02};
  uint8_t out[64];
  size_t n = buildSbs1Packet(0x05, payload, sizeof(payload), out, sizeof(out));
  ASSERT_GE(n, 10u);
  EXPECT_EQ(hexOf(out, 8), "1002050110100210");
  EXPECT_EQ(out[8], 0x03);
}

// Finds a one-byte payload whose CRC with type t is 0x1010.
TEST(Sbs1Packet, DoublesBothCrcBytesWhenTheyAreDle) {
  bool found = false;
  for (int t = 1; t < 256 && !found; ++t) {
    for (int p = 0; p < 256 && !found; ++p) {
      uint8_t payload = uint8_t(p);
      if (t == 0x10 || sbs1PacketCrc(uint8_t(t), &payload, 1) != 0x1010) continue;
      found = true;
      uint8_t out[32];
      size_t n = buildSbs1Packet(uint8_t(t), &payload, 1, out, sizeof(out));
      ASSERT_GT(n, 4u);
      EXPECT_EQ(hexOf(out + n - 6, 6), "100310101010");
    }
  }
  EXPECT_TRUE(found);
}

TEST(Sbs1Packet, StartCommandBytes) {
  ModeSFrame cmd;
  makeSbs1StartCommand(cmd);
  uint8_t out[64];
  size_t n = buildSbs1Packet(cmd.packet[2], cmd.packet + 3, cmd.payloadLength, out, sizeof(out));
  ASSERT_EQ(n, 15u);
  EXPECT_EQ(hexOf(out, 13), "10023701000000000000001003");
  uint16_t crc = sbs1PacketCrc(0x37, kSbs1StartCommandPayload, 8);
  EXPECT_EQ(out[13], crc >> 8);
  EXPECT_EQ(out[14], crc & 0xFF);
}

TEST(Sbs1Packet, RefusesAnOutputThatDoesNotFit) {
  uint8_t payload[200] = {};
  uint8_t out[100];
  // 200 payload bytes need at least 207 on the wire, so the builder returns 0.
  EXPECT_EQ(buildSbs1Packet(1, payload, sizeof(payload), out, sizeof(out)), 0u);
}

TEST(Sbs1RecordCheck, PassesOnlyAMatchingChecksum) {
  ModeSFrame f;
  f.clear();
  f.packet[2] = 0x01;
  auto payload = hex("0000000004ABCDEF");
  memcpy(f.packet + 3, payload.data(), payload.size());
  f.payloadLength = uint32_t(payload.size());
  // Seven framing bytes surround the payload, so 8 bytes give 15.
  f.packetLength = uint8_t(payload.size() + 7);
  f.packetChecksum = sbs1PacketCrc(0x01, payload.data(), payload.size());
  EXPECT_TRUE(sbs1RecordCrcOk(f));
  f.packetChecksum ^= 1;
  EXPECT_FALSE(sbs1RecordCrcOk(f));
  // Flips the same bit back, so the next failure comes from the length alone.
  f.packetChecksum ^= 1;
  f.packetLength = 5;
  EXPECT_FALSE(sbs1RecordCrcOk(f));
  f.packetLength = 20;
  f.payloadLength = 0;
  EXPECT_FALSE(sbs1RecordCrcOk(f));
  f.payloadLength = 100000;  // a corrupted length never reads past the image
  EXPECT_FALSE(sbs1RecordCrcOk(f));
}

}  // namespace
}  // namespace zf
