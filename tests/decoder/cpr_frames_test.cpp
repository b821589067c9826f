// Positions from whole extended squitter frames, through decodeFrame and
// into the CPR steps: the decoder's hand-over of the ME field, arrival
// second, receiver position and map.

#include "common/clock.h"
#include "decoder/aircraft.h"
#include "decoder/cpr.h"
#include "decoder/mode_s.h"
#include "decoder/mode_s_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zf {
namespace {

// Builds a received frame around 14 raw message bytes. clear() comes first because only some of
// the fields are set afterwards. The microseconds are fixed at 250000, which the publishing test
// expects to find again in positionTimeMicros.
ModeSFrame squitter(const uint8_t* msg14, uint32_t arrival) {
  ModeSFrame f;
  f.clear();
  f.packet[ModeSFrame::kTypeOffset] = ModeSFrame::kTypeExtendedSquitter;
  std::memcpy(f.message(), msg14, 14);
  f.payloadLength = 4 + 14;
  f.packetLength = 25;
  f.packetChecksum = ModeSFrame::kNoChecksum;
  f.arrivalSeconds = arrival;
  f.arrivalMicros = 250000;
  return f;
}

// Two hex digits make one byte, so the string needs 28 digits; a shorter one makes substr or stoul
// throw and fails the test.
ModeSFrame fromHex(const std::string& hex, uint32_t arrival) {
  uint8_t msg[14];
  for (int i = 0; i < 14; ++i) msg[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return squitter(msg, arrival);
}

// DF 17 from address 0x40621D. Airborne: TC 11 with the 38000 ft altitude
// code of the published pair; surface: TC 7, no movement or track.
ModeSFrame positionFrame(bool surface, double lat, double lon, bool odd, uint32_t arrival) {
  // The last three message bytes, the parity, stay zero in these built frames, and decodeFrame
  // still returns true for them.
  const auto f = cpr::encode(lat, lon, odd, surface);
  uint8_t m[14] = {0x8D, 0x40, 0x62, 0x1D};
  uint8_t* me = m + 4;
  // The type code sits in the top five bits: 7 << 3 is 0x38 and 11 << 3 is 0x58.
  me[0] = surface ? 0x38 : 0x58;
  // With the upper half of the next byte this gives the altitude code 0xC38. Dropping its Q bit
  // leaves 1560, and 1560 * 25 - 1000 = 38000 ft.
  me[1] = surface ? 0x00 : 0xC3;
  // The 17 latitude bits are split 2 + 8 + 7 over bytes 2 to 4, and the 17 longitude bits 1 + 8 +
  // 8 over bytes 4 to 6.
  me[2] = uint8_t((surface ? 0x00 : 0x80) | (f.odd ? 0x04 : 0) | (f.lat17 >> 15));
  me[3] = uint8_t(f.lat17 >> 7);
  me[4] = uint8_t(((f.lat17 & 0x7F) << 1) | (f.lon17 >> 16));
  me[5] = uint8_t(f.lon17 >> 8);
  me[6] = uint8_t(f.lon17);
  return squitter(m, arrival);
}

AircraftState blank(uint32_t address) {
  AircraftState a{};
  a.address = address;
  return a;
}

// Clearing updateFlags first makes them describe this frame alone, while seenFlags keeps adding up
// over the track.
bool decode(DecoderContext& ctx, const ModeSFrame& f, AircraftState& a) {
  a.updateFlags = 0;
  return decodeFrame(ctx, f, a);
}

TEST(CprFrames, PublishedPairGivesTheFirstFixUnpublished) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  AircraftState a = blank(0x40621D);
  // The odd frame arrives first and the even one two seconds later, so the expected fix is the
  // position of the even frame.
  ASSERT_TRUE(decode(ctx, fromHex("8D40621D58C386435CC412692AD6", 1457996400), a));
  ASSERT_TRUE(decode(ctx, fromHex("8D40621D58C382D690C8AC2863A7", 1457996402), a));
  EXPECT_NEAR(a.latitude, 52.2572, 1e-4);
  EXPECT_NEAR(a.longitude, 3.91937, 1e-4);
  EXPECT_EQ(a.altitude, 38000);
  EXPECT_EQ(a.cprState, 2);
  // The first fix of a new track is kept, not published.
  EXPECT_EQ(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(a.positionTime, 0u);
  EXPECT_NE(a.seenFlags & FLAG_POSITION_MSG, 0u);
  EXPECT_EQ(a.positionDf, 17);
  EXPECT_EQ(a.positionTypeCode, 11);
}

TEST(CprFrames, AirborneTrackPublishesAtTheFourthFix) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  AircraftState a = blank(0x40621D);
  uint32_t t = 1700000000;
  double lat = 52.25, lon = 3.9;
  // This even report only waits for a partner. The four that follow alternate from odd, and each
  // gives a fix.
  decode(ctx, positionFrame(false, lat, lon, false, t), a);
  for (int fix = 1; fix <= 4; ++fix) {
    SCOPED_TRACE(fix);
    lat += 0.005;
    lon += 0.01;
    ASSERT_TRUE(decode(ctx, positionFrame(false, lat, lon, fix % 2 == 1, ++t), a));
    if (fix < 4) {
      EXPECT_EQ(a.updateFlags & FLAG_POSITION, 0u);
      EXPECT_EQ(a.hadPosition, 0);
    }
  }
  EXPECT_NE(a.updateFlags & FLAG_POSITION, 0u);
  EXPECT_NE(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(a.positionTime, t);
  EXPECT_EQ(a.positionTimeMicros, 250000u);
  EXPECT_EQ(a.hadPosition, 1);
  EXPECT_EQ(a.onGround, 0);
  EXPECT_NEAR(a.latitude, lat, 1e-4);
  EXPECT_NEAR(a.longitude, lon, 1e-4);
}

TEST(CprFrames, ReceiverRangeAppliesToFrames) {
  CprContext cpr;
  cpr.setReceiverPosition(45.0f, 7.0f, 0.0f);
  DecoderContext ctx(&cpr);
  AircraftState a = blank(0x40621D);
  // One degree of latitude is 60.1075 NM here, so the point lies about 5.84 degrees north, 1 NM
  // beyond the default air range of 350 NM.
  const double far = 45.0 + 351.0 / 60.1075;  // 351 NM north
  decode(ctx, positionFrame(false, far, 7.0, false, 100), a);
  decode(ctx, positionFrame(false, far, 7.0, true, 101), a);
  EXPECT_EQ(a.cprState, 1);
  EXPECT_EQ(a.latitude, 0.0);
}

TEST(CprFrames, SurfaceFramePublishesAndFeedsTheMap) {
  // The clock counts microseconds and stands still. The save time checked below is therefore
  // 1457996410, although the second frame arrives two seconds later.
  ManualClock clock(int64_t(1457996410) * 1000000);
  ScopedClock scope(&clock);
  char dir[] = "/tmp/cpr-frames-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/lpmap.bin";
  {
    CprContext cpr;
    cpr.setReceiverPosition(51.990f, 4.375f, 0.0f);
    // The file does not exist yet. Loading it also settles where later saves go, since the second
    // context reads its entry from the same path.
    lpmapLoad(cpr, path);
    DecoderContext ctx(&cpr);
    AircraftState a = blank(0x484175);
    // The published surface pair: each frame is decoded against the last fix.
    ASSERT_TRUE(decode(ctx, fromHex("8C4841753AAB238733C8CD4020B1", 1457996410), a));
    EXPECT_NE(a.updateFlags & FLAG_POSITION, 0u);
    ASSERT_TRUE(decode(ctx, fromHex("8C4841753A8A35323FAEBDAC702D", 1457996412), a));
    EXPECT_NEAR(a.latitude, 52.320607, 1e-5);
    EXPECT_NEAR(a.longitude, 4.734735, 1e-5);
    EXPECT_EQ(a.onGround, 1);
    EXPECT_EQ(a.altitude, 0);
    EXPECT_EQ(a.positionTime, 1457996412u);
    EXPECT_EQ(a.hadPosition, 1);
    EXPECT_TRUE(lpmapContains(cpr, 0x484175));
    EXPECT_EQ(cpr.lpmapLastSave(), 1457996410);
  }
  // Saved at the first update; a fresh station finds the aircraft in the map
  // and decodes its surface position without a receiver position.
  CprContext again;
  lpmapLoad(again, path);
  ASSERT_TRUE(lpmapContains(again, 0x484175));
  DecoderContext ctx(&again);
  AircraftState b = blank(0x484175);
  // The map entry is found by address, so the blank aircraft must carry the one that was saved.
  ASSERT_TRUE(decode(ctx, fromHex("8C4841753A8A35323FAEBDAC702D", 1457996500), b));
  EXPECT_NEAR(b.latitude, 52.320607, 1e-5);
  EXPECT_NEAR(b.longitude, 4.734735, 1e-5);
  std::string cmd = "rm -rf '" + std::string(dir) + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(CprFrames, SurfaceFarFromAirportsIsDropped) {
  CprContext cpr;
  cpr.setReceiverPosition(52.0f, 4.4f, 0.0f);
  ASSERT_TRUE(cpr.addAirport("EHRD", 51.9569f, 4.4372f));
  // The airport check takes effect only once the list is finalised.
  ASSERT_TRUE(cpr.finalise());
  DecoderContext ctx(&cpr);
  AircraftState a = blank(0x40621D);
  // 52.3 N is about 20 NM from the only airport.
  decode(ctx, positionFrame(true, 52.3, 4.45, false, 100), a);
  EXPECT_EQ(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(a.cprState, 1);
  // Near the airport it is accepted.
  decode(ctx, positionFrame(true, 51.957, 4.44, true, 101), a);
  // The dropped report left no published fix behind, so there is no earlier position to measure a
  // jump from.
  EXPECT_NE(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_NEAR(a.latitude, 51.957, 1e-4);
}

TEST(CprFrames, NoSurfaceDecodingWithoutReceiverOrMap) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  AircraftState a = blank(0x484175);
  // A surface position repeats every 90 degrees, so without a nearby reference one report fits
  // several places and nothing may be stored.
  decode(ctx, fromHex("8C4841753AAB238733C8CD4020B1", 1457996410), a);
  EXPECT_EQ(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(a.latitude, 0.0);
}

}  // namespace
}  // namespace zf
