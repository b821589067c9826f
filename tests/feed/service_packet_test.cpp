/*
 * Checks the packed time word against a table of exact values, and the bytes of a service packet
 * after build(). Each table case is packed, compared bit for bit and unpacked again. The packet
 * test starts from a buffer full of 0xFF, so zeros found later must come from build().
 */
#include "feed/service_packet.h"

#include <gtest/gtest.h>

namespace zf {
namespace {

// The unpacked values stand apart from the inputs because a round trip can change them: 600 ms
// gives 300 << 6 = 0x4B00, whose bit 14 turns second 43200 into 43201.
struct TimeWordCase {
  uint32_t seconds, millis, count;
  uint32_t word;
  uint32_t unpackedSeconds, unpackedMillis;
};

TEST(ServicePacket, PackedTimeWordTable) {
  const TimeWordCase cases[] = {
      {43200, 100, 40, 0x2A300CA8, 43200, 100},  // 12:00:00.100, 40 records
      // Seconds and half-milliseconds share bit 14, and are OR-ed as they stand.
      {43200, 600, 1, 0x2A304B01, 43201, 600},  // 12:00:00.600
      {43201, 100, 1, 0x2A304C81, 43201, 612},  // 12:00:01.100
      {0, 0, 0, 0x00000000, 0, 0},
      {86399, 999, 63, (86399u << 14) | (499u << 6) | 63u, 86399 | 1, 998},
      // The time of day is taken modulo a day, milliseconds modulo 1000,
      // the count modulo 64.
      {86400 + 6, 1000 + 10, 64 + 2, (6u << 14) | (5u << 6) | 2u, 6, 10},
  };
  for (const TimeWordCase& c : cases) {
    SCOPED_TRACE(c.word);
    uint32_t w = packTimeWord(c.seconds, c.millis, c.count);
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(w & 0x80000000u, 0u);
    UnpackedTimeWord u = unpackTimeWord(w);
    EXPECT_EQ(u.secondsOfDay, c.unpackedSeconds % 86400);
    EXPECT_EQ(u.milliseconds, c.unpackedMillis);
    EXPECT_EQ(u.count, c.count % 64);
  }
}

// hasTime depends on the time bits alone, so the count of 12 still comes through. Milliseconds are
// halved, so 2 is the smallest value that leaves a bit set.
TEST(ServicePacket, MidnightExactlyCountsAsNoTime) {
  EXPECT_FALSE(unpackTimeWord(packTimeWord(0, 0, 12)).hasTime);
  EXPECT_EQ(unpackTimeWord(packTimeWord(0, 0, 12)).count, 12u);
  EXPECT_TRUE(unpackTimeWord(packTimeWord(0, 2, 1)).hasTime);
  EXPECT_TRUE(unpackTimeWord(packTimeWord(1, 0, 1)).hasTime);
}

TEST(ServicePacket, BuildClearsEverythingAndLaysOutTheHeader) {
  ServicePacket p;
  std::memset(p.bytes, 0xFF, sizeof p.bytes);
  p.build(PT_SYNC, 0x12, 8);
  EXPECT_EQ(p.bytes[8], 35);
  EXPECT_EQ(p.bytes[9], 0x12);
  EXPECT_EQ(p.bytes[10], 8);
  EXPECT_EQ(p.bytes[11], 0);
  // 12 header bytes plus the payload length of 8.
  EXPECT_EQ(p.wireSize(), 20u);
  for (size_t i = 12; i < sizeof p.bytes; ++i) ASSERT_EQ(p.bytes[i], 0) << i;
  p.setPayloadU32(4, 0x11223344);
  // The low byte comes first.
  EXPECT_EQ(p.payload()[4], 0x44);
  EXPECT_EQ(p.payload()[7], 0x11);
  EXPECT_EQ(sizeof p.bytes, 1424u);
  EXPECT_EQ(ServicePacket::kMaxWireSize, 1412u);
}

}  // namespace
}  // namespace zf
