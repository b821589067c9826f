// Decoder rules one by one, on frames built bit by bit, and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/cpr.h"
#include "decoder/mode_s.h"
#include "frame_builder.h"

namespace zf {
namespace {

using testing::makeFrame;

constexpr uint32_t kT = 1700000000;
constexpr uint32_t kIcao = 0x4840D6;

// A 56-bit ME/MB field written by bit number (1 = most significant).
struct Field {
  // The seven bytes hold the 56 bits in transmission order, with bit 1 at the top of b[0].
  uint8_t b[7] = {};
  // Writes from the last bit back to the first, so the lowest bit of value lands on last and
  // surplus high bits are ignored. For set(6, 12, 41), binary 0101001, bits 6-8 of b[0] become 010
  // and the top half of b[1] becomes 1001. Zeros are written as well, so a field can be set again
  // with another value.
  Field& set(int first, int last, uint32_t value) {
    for (int n = last; n >= first; --n, value >>= 1) {
      const int i = (n - 1) / 8, shift = 7 - (n - 1) % 8;
      b[i] = static_cast<uint8_t>((b[i] & ~(1u << shift)) | ((value & 1u) << shift));
    }
    return *this;
  }
};

// Builds a 14-byte squitter: format and control field, address, then the ME field from byte 4. DF
// 17 with cf 5 gives 17 << 3 | 5 = 0x8D. The three parity bytes stay zero.
std::vector<uint8_t> squitter(const Field& me, int df = 17, int cf = 5, uint32_t aa = kIcao) {
  std::vector<uint8_t> m(14, 0);
  m[0] = static_cast<uint8_t>(df << 3 | cf);
  m[1] = static_cast<uint8_t>(aa >> 16);
  m[2] = static_cast<uint8_t>(aa >> 8);
  m[3] = static_cast<uint8_t>(aa);
  std::memcpy(&m[4], me.b, 7);
  return m;
}

// A long reply (DF 20/21) with the MB field and the parity-derived address.
std::vector<uint8_t> commB(int df, const Field& mb, uint16_t field13 = 0) {
  std::vector<uint8_t> m(14, 0);
  m[0] = static_cast<uint8_t>(df << 3);
  // The 13-bit altitude or identity field is split into its upper five bits here and its lower
  // eight in the next byte.
  m[2] = static_cast<uint8_t>(field13 >> 8 & 0x1F);
  m[3] = static_cast<uint8_t>(field13);
  std::memcpy(&m[4], mb.b, 7);
  // The last three bytes, where parity overlaid with the address is sent, hold the plain address;
  // frameAddress takes its key for this format from there.
  m[11] = kIcao >> 16;
  m[12] = kIcao >> 8 & 0xFF;
  m[13] = kIcao & 0xFF;
  return m;
}

// The seven-byte counterpart of commB, with the address in bytes 4 to 6. The ca argument fills the
// three bits after the format.
std::vector<uint8_t> shortReply(int df, uint16_t field13, int ca = 0) {
  std::vector<uint8_t> m(7, 0);
  m[0] = static_cast<uint8_t>(df << 3 | ca);
  m[2] = static_cast<uint8_t>(field13 >> 8 & 0x1F);
  m[3] = static_cast<uint8_t>(field13);
  m[4] = kIcao >> 16;
  m[5] = kIcao >> 8 & 0xFF;
  m[6] = kIcao & 0xFF;
  return m;
}

// Each test starts with an empty record of one aircraft, and the record lives through all decode()
// calls of that test. Tests can therefore preset fields by hand or build up state message by
// message, with t as the arrival second.
class Decoder : public ::testing::Test {
 protected:
  Decoder() : ctx(&cpr) {
    std::memset(&a, 0, sizeof a);
    a.address = kIcao;
  }
  bool decode(const std::vector<uint8_t>& msg, uint32_t t = kT) {
    return decodeFrame(ctx, makeFrame(msg, t), a);
  }
  CprContext cpr;
  DecoderContext ctx;
  AircraftState a;
};

// 13-bit AC field from the eleven code bits (C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4
// order for Q = 1 counts) and M, Q.
uint16_t acField(uint32_t n11, bool m, bool q) {
  // M and Q sit inside the code bits, so the eleven bits are cut into 6, 1 and 4. For 1440 that is
  // 45, 0 and 0; with Q set the field is 45 << 7 | 16 = 0x1690.
  const uint32_t hi6 = n11 >> 5 & 0x3F, b1 = n11 >> 4 & 1, lo4 = n11 & 0xF;
  return static_cast<uint16_t>(hi6 << 7 | (m ? 1u : 0u) << 6 | b1 << 5 | (q ? 1u : 0u) << 4 | lo4);
}

TEST(Altitude, ReplyWithQBitCountsIn25Feet) {
  // With Q set the altitude is 25 ft per count from -1000 ft: 1440 x 25 - 1000 = 35000.
  const uint16_t f = acField(1440, false, true);
  EXPECT_EQ(decodeAltitude(kAltitudeReply, f >> 8, f & 0xFF), 35000);
  // With the M bit set the field is in metric units, which is reported as no altitude instead of
  // being read as feet.
  const uint16_t metric = acField(1440, true, false);
  EXPECT_EQ(decodeAltitude(kAltitudeReply, metric >> 8, metric & 0xFF), kNoAltitude);
}

TEST(Altitude, ReplyGillhamCodes) {
  // C2, B2, B4: 0 ft. In the 13-bit field: C2 is bit 10, B2 bit 3, B4 bit 1.
  const uint16_t zero = 1u << 10 | 1u << 3 | 1u << 1;
  EXPECT_EQ(decodeAltitude(kAltitudeReply, zero >> 8, zero & 0xFF), 0);
  // The same B pulses without a C pulse are no valid Gillham code, so the result must be
  // kNoAltitude and not some nearby height.
  const uint16_t noC = 1u << 3 | 1u << 1;
  EXPECT_EQ(decodeAltitude(kAltitudeReply, noC >> 8, noC & 0xFF), kNoAltitude);
}

TEST(Altitude, SquitterFieldAndUnknownKind) {
  // 12-bit field: N = 1480 with Q (bit 4) set -> 36000 ft.
  const uint32_t n = 1480, f = (n >> 4) << 5 | 1u << 4 | (n & 0xF);
  // The 12 bits are passed left-aligned over two bytes: f = 0xB98 goes in as 0xB9 and 0x80. The
  // check is 1480 x 25 - 1000 = 36000.
  EXPECT_EQ(decodeAltitude(kAltitudeSquitter, f >> 4, (f & 0xF) << 4), 36000);
  EXPECT_EQ(decodeAltitude(7, 0xFF, 0xFF), kNoAltitude);
}

// A key is the 24-bit address plus tag bits above it, which keep addresses that are not ICAO
// addresses apart from equal ICAO ones. Zero stands for no key, so the frame belongs to no
// aircraft.
TEST(FrameAddress, KeysByFormatAndControlField) {
  const Field me;
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 17))), kIcao);
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 18, 0))), kIcao);
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 18, 1))), kIcao | 0x80000000u);
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 18, 2))), kIcao);
  Field imf;
  // ME bit 8 is the flag that changes the meaning of the address: with CF 2 it adds a tag, with CF
  // 5 it leaves the frame without a key.
  imf.set(8, 8, 1);
  EXPECT_EQ(frameAddress(makeFrame(squitter(imf, 18, 2))), kIcao | 0x10000000u);
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 18, 5))), kIcao | 0x20000000u);
  EXPECT_EQ(frameAddress(makeFrame(squitter(imf, 18, 5))), 0u);
  for (int cf : {3, 4, 6, 7}) EXPECT_EQ(frameAddress(makeFrame(squitter(me, 18, cf))), 0u) << cf;
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 19, 0))), kIcao);
  EXPECT_EQ(frameAddress(makeFrame(squitter(me, 19, 1))), 0u);
  EXPECT_EQ(frameAddress(makeFrame(shortReply(4, 0))), kIcao);
  EXPECT_EQ(frameAddress(makeFrame(shortReply(0, 0))), kIcao);
  EXPECT_EQ(frameAddress(makeFrame(commB(20, me))), kIcao);
  // DF 11: the announced address in bytes 1-3.
  EXPECT_EQ(frameAddress(makeFrame(testing::hexBytes("5D4CAAAE1A5C50"))), 0x4CAAAEu);
}

TEST_F(Decoder, AnAnonymousAddressNeverMergesWithTheIcaoOne) {
  const auto anon = makeFrame(squitter(Field{}, 18, 1));
  EXPECT_NE(frameAddress(anon), frameAddress(makeFrame(squitter(Field{}, 17))));
  EXPECT_EQ(frameAddress(anon) & 0xFFFFFF, kIcao);
}

TEST_F(Decoder, Df18Cf3IsRejected) {
  EXPECT_FALSE(decode(squitter(Field{}.set(1, 5, 4), 18, 3)));
}

// Packs eight characters of six bits each from ME bit 9 on: A to Z are 1 to 26, digits 48 to 57,
// and anything else becomes the blank, 32. The K of KLM1023 is 11 in bits 9 to 14; the eighth
// character ends at bit 56.
Field identField(const char* text, int tc = 4, int category = 0) {
  Field f;
  f.set(1, 5, static_cast<uint32_t>(tc)).set(6, 8, static_cast<uint32_t>(category));
  bool ended = false;
  for (int i = 0; i < 8; ++i) {
    // Once the terminator is met, ended stays true and text is not read again, so a short string
    // is padded with blanks.
    ended = ended || text[i] == 0;
    const char c = ended ? ' ' : text[i];
    uint32_t code = 32;
    if (c >= 'A' && c <= 'Z') code = static_cast<uint32_t>(c - 'A' + 1);
    else if (c >= '0' && c <= '9') code = static_cast<uint32_t>(48 + c - '0');
    f.set(9 + 6 * i, 14 + 6 * i, code);
  }
  return f;
}

TEST_F(Decoder, SquitterCallsignNeedsTwoIdenticalMessages) {
  // The category is taken from the first message, and type code 4 gives the letter A. The text is
  // only a candidate until the next message repeats it; the trailing blank is then cut off.
  const auto ident = squitter(identField("KLM1023 ", 4, 1));
  EXPECT_TRUE(decode(ident));
  EXPECT_FALSE(a.seenFlags & FLAG_CALLSIGN);
  EXPECT_EQ(a.category, 'A');
  EXPECT_TRUE(a.seenFlags & FLAG_CATEGORY);
  EXPECT_STREQ(a.callsign, "");
  EXPECT_TRUE(decode(ident, kT + 1));
  EXPECT_TRUE(a.updateFlags & FLAG_CALLSIGN);
  EXPECT_STREQ(a.callsign, "KLM1023");
  // A different text only becomes the new candidate.
  EXPECT_TRUE(decode(squitter(identField("KLM1024 ")), kT + 2));
  EXPECT_FALSE(a.updateFlags & FLAG_CALLSIGN);
  EXPECT_STREQ(a.callsign, "KLM1023");
}

TEST_F(Decoder, CommBCallsignNeedsThreeIdenticalReplies) {
  Field mb = identField("IBK2873 ");
  // 0x20 is the code of register 2,0, which uses the same character layout. Type code 4 with
  // category 0 yields the same eight bits, so this line states the register without changing the
  // field.
  mb.set(1, 8, 0x20);
  for (int i = 0; i < 2; ++i) {
    decode(commB(20, mb), kT + i);
    EXPECT_FALSE(a.seenFlags & FLAG_CALLSIGN) << i;
  }
  decode(commB(20, mb), kT + 2);
  EXPECT_TRUE(a.seenFlags & FLAG_CALLSIGN);
  EXPECT_STREQ(a.callsign, "IBK2873");
}

TEST_F(Decoder, IdentificationStartingWithABlankIsIgnored) {
  Field f = identField(" ABC    ");
  decode(squitter(f));
  decode(squitter(f), kT + 1);
  EXPECT_FALSE(a.seenFlags & FLAG_CALLSIGN);
  // The text is rejected before it becomes a candidate, so repeating it cannot confirm it.
  EXPECT_EQ(a.callsignRepeats, 0u);
}

TEST_F(Decoder, SurfaceObstacleLosesItsPosition) {
  // The identification has to come first: its category marks the aircraft as an obstacle, and the
  // position message after it is judged by that.
  decode(squitter(identField("OBST    ", 2, 3)));
  a.seenFlags |= FLAG_POSITION;
  // With the receiver position known, a surface position could be resolved, so the refusal below
  // must come from the category.
  cpr.setReceiverPosition(52.0f, 4.0f, 0);
  EXPECT_FALSE(decode(squitter(Field{}.set(1, 5, 7).set(6, 12, 50)), kT + 1));
  EXPECT_FALSE(a.seenFlags & FLAG_POSITION);
  EXPECT_EQ(a.onGround, 1);
}

TEST_F(Decoder, SurfaceMovementAndTrackWithoutReceiverPosition) {
  Field me;
  // Movement code 41 lies in the 1 kt steps that begin at code 39 with 15 kt, so the speed is 15 +
  // 2 = 17 kt. Bit 13 marks the track as valid, and 33 x 360 / 128 = 92.8 is cut to 92.
  me.set(1, 5, 6).set(6, 12, 41).set(13, 13, 1).set(14, 20, 33);
  a.altitude = 1200;
  EXPECT_TRUE(decode(squitter(me)));
  EXPECT_EQ(a.groundSpeed, 17);
  EXPECT_FLOAT_EQ(a.track, 92.0f);
  EXPECT_EQ(a.altitude, 0);
  EXPECT_EQ(a.nic, 10);
  const uint32_t want = FLAG_POSITION_MSG | FLAG_VELOCITY | FLAG_GROUND | FLAG_SPEED | FLAG_TRACK;
  EXPECT_EQ(a.updateFlags, want);
  // A surface position is ambiguous without a reference, so with no receiver position the message
  // yields speed, track and ground state but no coordinates.
  EXPECT_FALSE(a.seenFlags & FLAG_POSITION);
}

// NIC by type code (and supplement), and the position's format and tag, from
// an even/odd pair near the receiver (one surface fix for TC 5-8).
TEST(DecoderPosition, NicAndTagFollowTheTypeCode) {
  struct Case {
    int tc;
    bool supplement;
    int nic;
    // The rows that leave these out are DF 17 squitters tagged with their type code. The two DF 18
    // rows expect the control field, 0 and 2, as the tag.
    int df = 17, cf = 5, tag = -1;  // tag -1: the type code
  };
  const Case cases[] = {
      {9, false, 11},  {10, false, 10}, {11, false, 8},  {11, true, 9},   {12, false, 7},
      {13, false, 6},  {14, false, 5},  {15, false, 4},  {16, false, 2},  {16, true, 3},
      {17, false, 1},  {18, false, 0},  {20, false, 11}, {20, true, 11},  {21, false, 10},
      {22, true, 0},   {5, false, 11},  {6, false, 10},  {7, false, 8},   {7, true, 9},
      {8, true, 0},    {11, true, 9, 18, 0, 0},          {6, false, 10, 18, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "TC " << c.tc << " supplement " << c.supplement
                                      << " DF " << c.df);
    CprContext cpr;
    cpr.setReceiverPosition(52.0f, 4.0f, 0);
    DecoderContext ctx(&cpr);
    AircraftState s{};
    s.address = kIcao;
    // Set in the record directly; in operation it arrives in an operational status message, as
    // OperationalStatusSetsTheNicSupplement shows.
    s.nicSupplement = c.supplement;
    // A value outside the expected range, so that the rows expecting 0 prove that the decoder
    // wrote it.
    s.nic = 99;
    const bool surface = c.tc <= 8;
    // The even message goes first and the odd one a second later. An airborne position is resolved
    // from the pair, a surface one with the help of the receiver position.
    for (int i = 0; i < 2; ++i) {
      const auto f = cpr::encode(52.1, 4.1, i == 1, surface);
      Field me;
      me.set(1, 5, static_cast<uint32_t>(c.tc)).set(22, 22, f.odd).set(23, 39, f.lat17)
          .set(40, 56, f.lon17);
      ASSERT_TRUE(decodeFrame(ctx, makeFrame(squitter(me, c.df, c.cf), kT + i), s));
    }
    EXPECT_EQ(s.nic, c.nic);
    EXPECT_EQ(s.positionDf, c.df);
    EXPECT_EQ(s.positionTypeCode, c.tag < 0 ? c.tc : c.tag);
    EXPECT_NEAR(s.latitude, 52.1, 1e-3);
    EXPECT_NEAR(s.longitude, 4.1, 1e-3);
  }
}

TEST_F(Decoder, VelocityDueWestWhenNorthSouthIsZero) {
  Field me;
  // Both components are sent as knots plus one: 101 means 100 kt, with bit 14 set for west, and 1
  // means 0 kt north-south. A raw value of 1 is thus a real zero and the track is due west, not
  // unknown.
  me.set(1, 5, 19).set(6, 8, 1).set(14, 14, 1).set(15, 24, 101).set(26, 35, 1);
  EXPECT_TRUE(decode(squitter(me)));
  EXPECT_FLOAT_EQ(a.track, 270.0f);
  EXPECT_EQ(a.groundSpeed, 100);
  me.set(14, 14, 0);
  decode(squitter(me), kT + 1);
  EXPECT_FLOAT_EQ(a.track, 90.0f);
}

TEST_F(Decoder, VelocityWithoutInformationLeavesTrackAndSpeed) {
  a.groundSpeed = 321;
  Field me;
  // A raw component of 0 means no information. The valid north-south part alone gives neither
  // speed nor track, so the old speed of 321 stays.
  me.set(1, 5, 19).set(6, 8, 1).set(15, 24, 0).set(26, 35, 50);
  decode(squitter(me));
  EXPECT_EQ(a.groundSpeed, 321);
  EXPECT_FALSE(a.updateFlags & FLAG_SPEED);
}

TEST_F(Decoder, HeightDifferenceOfZeroIsNoInformationWhateverItsSign) {
  Field me;
  // Bit 49 is the sign and bits 50 to 56 hold the size plus one in steps of 25 ft. 0x80 is a sign
  // without a size; the value 5 used below gives (5 - 1) x 25 = 100 ft.
  me.set(1, 5, 19).set(6, 8, 1).set(49, 56, 0x80);
  decode(squitter(me));
  EXPECT_EQ(a.gnssBaroDelta, 0);
  me.set(49, 56, 0x80 | 5);  // below by 100 ft
  decode(squitter(me), kT + 1);
  EXPECT_EQ(a.gnssBaroDelta, -100);
  // No information must leave the known -100 in place and not reset it to zero.
  me.set(49, 56, 0x80);
  decode(squitter(me), kT + 2);
  EXPECT_EQ(a.gnssBaroDelta, -100);
  EXPECT_FALSE(a.updateFlags & FLAG_GNSS_DELTA);
}

TEST_F(Decoder, GnssHeightGivesBarometricAltitudeLessTheDifference) {
  a.gnssBaroDelta = 200;  // GNSS 200 ft above barometric
  a.seenFlags |= FLAG_GNSS_DELTA;
  // (10200 + 1000) / 25 = 448, encoded with Q set as 28 << 5 | 16 = 912. Less the difference of
  // 200 ft, the record gets 10000 ft barometric.
  const uint32_t n = (10200 + 1000) / 25, f = (n >> 4) << 5 | 1u << 4 | (n & 0xF);
  Field me;
  me.set(1, 5, 20).set(9, 20, f);
  EXPECT_TRUE(decode(squitter(me)));
  EXPECT_EQ(a.gnssAltitude, 10200);
  EXPECT_EQ(a.altitude, 10000);
  EXPECT_TRUE(a.updateFlags & FLAG_ALTITUDE);
  EXPECT_TRUE(a.updateFlags & FLAG_GNSS_ALT);
  // A fresh barometric altitude is kept.
  a.altitude = 9900;
  // The barometric value is now one second old when the GNSS height arrives, so it wins over the
  // derived 10000 ft.
  a.altitudeTime = kT + 1;
  decode(squitter(me), kT + 2);
  EXPECT_EQ(a.altitude, 9900);
}

TEST_F(Decoder, TargetStateOlderLayout) {
  Field me;
  // In this layout the altitude counts in 100 ft from -1000 ft: 360 x 100 - 1000 = 35000. Bit 37
  // says whether the angle of 275 degrees is a heading (1) or a track (0).
  me.set(1, 5, 29).set(6, 7, 0).set(8, 8, 1).set(16, 25, 360).set(26, 27, 1).set(28, 36, 275)
      .set(37, 37, 1);
  decode(squitter(me));
  EXPECT_EQ(a.selectedAltitude, 35000);
  EXPECT_EQ(a.targetHeading, 275);
  me.set(37, 37, 0);
  decode(squitter(me), kT + 1);
  EXPECT_EQ(a.targetTrack, 275);
}

TEST_F(Decoder, TargetStateCurrentLayout) {
  Field me;
  // Selected altitude 35008 ft = (1095 - 1) * 32; heading 49 deg = 70 * 180/256.
  me.set(1, 5, 29).set(6, 7, 1).set(9, 9, 0).set(10, 20, 1095).set(30, 30, 1).set(31, 39, 70);
  decode(squitter(me));
  EXPECT_EQ(a.selectedAltitude, 35008);
  EXPECT_EQ(a.targetHeading, 49);
  EXPECT_EQ(a.updateFlags, FLAG_TARGET_ALT | FLAG_TARGET_HDG);
  // Neither field available: nothing changes.
  Field none;
  // An altitude field of 0 and a clear heading status bit both mean not available. Zeros must not
  // be stored over the values decoded before.
  none.set(1, 5, 29).set(6, 7, 1);
  decode(squitter(none), kT + 1);
  EXPECT_EQ(a.updateFlags, 0u);
}

TEST_F(Decoder, OperationalStatusSetsTheNicSupplement) {
  // Bit 44 carries the supplement. It is kept in the record because the position messages that
  // need it do not all contain it: with it, type code 11 means NIC 9 instead of 8.
  decode(squitter(Field{}.set(1, 5, 31).set(44, 44, 1)));
  EXPECT_EQ(a.nicSupplement, 1);
}

TEST_F(Decoder, AllCallCapabilityTellsGroundFromAir) {
  // The first bytes 0x5C, 0x5D and 0x5F are DF 11 with capability 4 (on the ground), 5 (airborne)
  // and 7, which settles neither and so changes nothing.
  EXPECT_TRUE(decode(testing::hexBytes("5C4840D6000000")));
  EXPECT_EQ(a.onGround, 1);
  EXPECT_TRUE(a.updateFlags & FLAG_GROUND);
  decode(testing::hexBytes("5D4840D6000000"), kT + 1);
  EXPECT_EQ(a.onGround, 0);
  decode(testing::hexBytes("5F4840D6000000"), kT + 2);
  EXPECT_EQ(a.updateFlags, 0u);
}

TEST_F(Decoder, ReplyAltitudeOnlyForAircraftWithoutPosition) {
  const uint16_t f = acField(1440, false, true);
  decode(shortReply(4, f));
  EXPECT_EQ(a.altitude, 35000);
  a.hadPosition = 1;
  // The count 1480 would be 36000 ft; the altitude staying at 35000 shows that the reply is
  // ignored once the aircraft has had a position.
  decode(shortReply(4, acField(1480, false, true)), kT + 1);
  EXPECT_EQ(a.altitude, 35000);
}

TEST_F(Decoder, SquawkOfDf5And21) {
  // 7700: A=7 B=7: A4 A2 A1 B4 B2 B1 set.
  const uint16_t field = 1u << 11 | 1u << 9 | 1u << 7 | 1u << 5 | 1u << 3 | 1u << 1;
  decode(shortReply(5, field));
  EXPECT_EQ(a.squawk, 0x7700);
  EXPECT_EQ(a.squawkTime, kT);
  // Cleared by hand, so the second check can succeed only if the DF 21 message writes the squawk
  // itself.
  a.squawk = 0;
  decode(commB(21, Field{}, field), kT + 5);
  EXPECT_EQ(a.squawk, 0x7700);
  EXPECT_EQ(a.squawkTime, kT + 5);
}

TEST_F(Decoder, ChangedFieldsStampLastSeenAndTheReceiverClock) {
  // 0x0808 sets A1 and B2, which is squawk 1200. The last argument is the microsecond part of the
  // arrival time.
  auto f = makeFrame(shortReply(5, 0x0808), kT + 3, 250000);
  // The receiver clock is read with the lowest byte first, so 11 22 33 becomes 0x332211.
  f.packet[4] = 0x11, f.packet[5] = 0x22, f.packet[6] = 0x33;
  EXPECT_TRUE(decodeFrame(ctx, f, a));
  EXPECT_EQ(a.receiverClock, 0x332211u);
  EXPECT_EQ(a.lastSeen, kT + 3);
  EXPECT_EQ(a.lastSeenMicros, 250000u);
  EXPECT_EQ(a.seenFlags, FLAG_SQUAWK);
  // Nothing changed: lastSeen stays.
  EXPECT_TRUE(decode(testing::hexBytes("5F4840D6000000"), kT + 9));
  EXPECT_EQ(a.lastSeen, kT + 3);
}

TEST_F(Decoder, PositionOlderThan29SecondsIsDroppedAtTheNextSquitter) {
  // The position is planted by hand with its time. The status messages that follow carry no
  // position, so they test ageing alone: 29 s is still kept, 30 s is not.
  a.cprState = 2;
  a.positionTime = kT;
  a.latitude = 52;
  a.longitude = 4;
  a.seenFlags = FLAG_POSITION | FLAG_ALTITUDE;
  decode(squitter(Field{}.set(1, 5, 31)), kT + 29);
  EXPECT_TRUE(a.seenFlags & FLAG_POSITION);
  decode(squitter(Field{}.set(1, 5, 31)), kT + 30);
  EXPECT_FALSE(a.seenFlags & FLAG_POSITION);
  EXPECT_EQ(a.positionTime, 0u);
  EXPECT_EQ(a.latitude, 0);
  EXPECT_EQ(a.cprState, 0);
}

// Comm-B registers.

Field register50(int gsKt, int tasKt, bool sign, uint32_t track10) {
  Field mb;
  // Sets the status bits of roll, track, ground speed, track rate and true airspeed, with roll and
  // track rate zero. Speeds are in units of 2 kt, so an odd argument would lose one knot; the
  // track is in 90/512 degree steps.
  mb.set(1, 1, 1).set(12, 12, 1).set(13, 13, sign).set(14, 23, track10).set(24, 24, 1)
      .set(25, 34, static_cast<uint32_t>(gsKt / 2)).set(35, 35, 1).set(46, 46, 1)
      .set(47, 56, static_cast<uint32_t>(tasKt / 2));
  return mb;
}

TEST_F(Decoder, TrackAndTurnNeedsAMatchingGroundSpeed) {
  a.groundSpeed = 330;
  const Field mb = register50(340, 350, false, 512);
  // The register is recognised by its shape, so the rejection that follows comes from comparing
  // its 340 kt with the known 330 kt. At 338 kt the content is accepted, and 512 x 90 / 512 gives
  // track 90.
  ASSERT_EQ(inferCommB(mb.b), CommBRegister::Track50);
  decode(commB(20, mb));
  EXPECT_EQ(a.seenFlags & (FLAG_TRUE_TRACK | FLAG_TAS), 0u);
  decode(commB(20, register50(338, 350, false, 512)), kT + 1);
  EXPECT_EQ(a.trueTrack, 90);
  EXPECT_EQ(a.trueAirspeed, 350);
  EXPECT_EQ(a.trueAirspeedTime, kT + 1);
}

TEST_F(Decoder, SignedAnglesAreTwosComplement) {
  a.groundSpeed = 320;
  // Sign set, value 401: (401 - 1024) * 90/512 = -109.5 -> 250.5 degrees.
  decode(commB(21, register50(320, 330, true, 401)));
  EXPECT_EQ(a.trueTrack, 250);
  Field mb;
  mb.set(1, 1, 1).set(2, 2, 1).set(3, 12, 593);  // 593 * 90/512 + 180 = 284.2
  // decodeCommB is called directly with the register named, so neither inference nor the frame
  // layer takes part in this check.
  DecoderContext c;
  decodeCommB(c, CommBRegister::Heading60, mb.b, a, false);
  EXPECT_EQ(a.magneticHeading, 284);
}

TEST_F(Decoder, TemperatureFromTasAndMach) {
  a.groundSpeed = 460;
  decode(commB(20, register50(460, 460, false, 0)));
  Field mb;
  // Mach is sent in steps of 0.004: 200 x 0.004 = 0.8. With 460 kt true airspeed the speed of
  // sound is 460 / 0.8 = 575 kt, which corresponds to about 217.7 K or -55 degrees.
  mb.set(1, 1, 1).set(3, 12, 100).set(13, 13, 1).set(14, 23, 280).set(24, 24, 1).set(25, 34, 200)
      .set(35, 35, 1).set(37, 45, 0x10);  // Mach 0.8; baro vertical rate 1024 ft/min
  ASSERT_EQ(inferCommB(mb.b), CommBRegister::Heading60);
  decode(commB(20, mb), kT + 10);
  EXPECT_NEAR(a.mach, 0.8, 1e-6);
  EXPECT_EQ(a.indicatedAirspeed, 280);
  EXPECT_TRUE(a.updateFlags & FLAG_OAT);
  EXPECT_EQ(a.outsideAirTemp, -55);
  // A true airspeed 30 s old is not combined.
  a.outsideAirTemp = 0;
  decode(commB(20, mb), kT + 30);
  EXPECT_FALSE(a.updateFlags & FLAG_OAT);
}

TEST_F(Decoder, WindFromTrackAndHeading) {
  a.seenFlags = FLAG_TRUE_TRACK | FLAG_TAS | FLAG_HEADING | FLAG_VELOCITY;
  a.groundSpeed = 420;
  a.magneticHeading = 90;
  a.headingTime = kT;
  // Track 90, 420 kt over ground, 400 kt through the air: 20 kt from 270.
  decode(commB(20, register50(420, 400, false, 512)), kT + 1);
  EXPECT_TRUE(a.updateFlags & FLAG_WIND);
  EXPECT_EQ(a.windSpeed, 20);
  // The direction is stored in units of two degrees: 270 / 2 = 135.
  EXPECT_EQ(a.windDirectionHalf, 135);
  // A heading 30 s old is too old.
  a.headingTime = kT - 29;
  decode(commB(20, register50(420, 402, false, 512)), kT + 2);
  EXPECT_FALSE(a.updateFlags & FLAG_WIND);
}

TEST_F(Decoder, SelectedVerticalIntention) {
  Field mb;
  // Altitudes are in 16 ft steps. The pressure field counts tenths of a millibar above 800: 2132 x
  // 0.1 + 800 = 1013.2, cut to 1013.
  mb.set(1, 1, 1).set(2, 13, 24000 / 16).set(14, 14, 1).set(15, 26, 22000 / 16).set(27, 27, 1)
      .set(28, 39, 2132).set(48, 48, 1).set(49, 49, 1).set(50, 50, 0).set(51, 51, 1)
      .set(54, 54, 1).set(55, 56, 3);
  ASSERT_EQ(inferCommB(mb.b), CommBRegister::Intent40);
  decode(commB(20, mb));
  EXPECT_EQ(a.mcpAltitude, 24000u);
  EXPECT_EQ(a.fmsAltitude, 22000u);
  EXPECT_EQ(a.qnh, 1013);
  EXPECT_EQ(a.autopilotFlags, 0x01 | 0x02 | 3 << 3);
  // The source value 3 in bits 55 and 56 names the FMS altitude as the target, so 22000 is chosen
  // over the 24000 of the control panel.
  EXPECT_EQ(a.targetAltitude, 22000);
}

TEST_F(Decoder, CommBInferenceOfUnknownFields) {
  EXPECT_EQ(inferCommB(Field{}.b), CommBRegister::None);
  Field f;
  // Register 5,0 is the candidate for this bit pattern, but a lone track status is too little to
  // settle on it.
  f.set(1, 1, 1).set(12, 12, 1);  // track status without speed
  EXPECT_EQ(inferCommB(f.b), CommBRegister::None);
}

// Bad input: every byte pattern is safe.

TEST(DecoderBadInput, ShortOrOversizedLengthsAreRejected) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  AircraftState a{};
  auto f = makeFrame(squitter(Field{}.set(1, 5, 11)));
  // The payload counts 4 bytes ahead of the message, so a long format needs 4 + 14 = 18. The
  // values range from less than that prefix, through an empty message (4), to one byte short of
  // complete (17).
  for (uint32_t payload : {0u, 3u, 4u, 10u, 17u}) {
    f.payloadLength = payload;
    EXPECT_EQ(frameAddress(f), 0u) << payload;
    EXPECT_FALSE(decodeFrame(ctx, f, a)) << payload;
  }
  // The largest value would wrap to a small number if a 32-bit sum were formed with it, and could
  // then pass a length check.
  f.payloadLength = 0xFFFFFFFFu;
  EXPECT_EQ(frameAddress(f), 0u);
  EXPECT_FALSE(decodeFrame(ctx, f, a));
  f.payloadLength = 18;
  f.packetLength = 20;  // packet image shorter than the payload claims
  EXPECT_EQ(frameAddress(f), 0u);
  EXPECT_FALSE(decodeFrame(ctx, f, a));
  // A short reply claiming a long format.
  auto s = makeFrame(commB(20, Field{}));
  // 11 is the right payload for a seven-byte reply, but the first byte says DF 20, which needs
  // fourteen; length and format have to agree.
  s.payloadLength = 11;
  s.packetLength = 18;
  EXPECT_EQ(frameAddress(s), 0u);
  EXPECT_FALSE(decodeFrame(ctx, s, a));
}

TEST(DecoderBadInput, UnknownTypesFormatsAndAllOnes) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  AircraftState a{};
  auto f = makeFrame(squitter(Field{}));
  for (uint8_t type : {0, 2, 3, 4, 6, 8, 255}) {
    f.packet[ModeSFrame::kTypeOffset] = type;
    EXPECT_EQ(frameAddress(f), 0u) << int(type);
    EXPECT_FALSE(decodeFrame(ctx, f, a)) << int(type);
  }
  for (int df = 24; df < 32; ++df) {
    auto d = makeFrame(std::vector<uint8_t>(14, static_cast<uint8_t>(df << 3)));
    d.packet[ModeSFrame::kTypeOffset] = ModeSFrame::kTypeLongReply;
    EXPECT_EQ(frameAddress(d), 0u) << df;
    EXPECT_FALSE(decodeFrame(ctx, d, a)) << df;
  }
  ModeSFrame ones;
  std::memset(&ones, 0xFF, sizeof ones);
  EXPECT_EQ(frameAddress(ones), 0u);
  EXPECT_FALSE(decodeFrame(ctx, ones, a));
  // Restores a known packet type and plausible lengths, so that the format, 31 from the all-ones
  // first byte, is the remaining reason to reject the frame.
  for (uint8_t type : {1, 5, 7}) {
    ones.packet[ModeSFrame::kTypeOffset] = type;
    ones.payloadLength = 18;
    ones.packetLength = 25;
    EXPECT_EQ(frameAddress(ones), 0u) << int(type);  // DF 31
    EXPECT_FALSE(decodeFrame(ctx, ones, a)) << int(type);
  }
  // DF 17 with every ME bit set decodes without harm.
  std::vector<uint8_t> msg(14, 0xFF);
  // 0x8F is DF 17 with capability 7. Address and ME field stay all ones, so each field is at its
  // largest value.
  msg[0] = 0x8F;
  auto es = makeFrame(msg);
  EXPECT_EQ(frameAddress(es), 0xFFFFFFu);
  EXPECT_TRUE(decodeFrame(ctx, es, a));
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// Whatever lies in the image past the message the frame declares never
// changes a result: the same frame with those bytes zero, all ones or random
// decodes identically.
TEST(DecoderBadInput, NothingPastTheDeclaredMessageIsRead) {
  // The fixed seed repeats the same sequence on each run, so the iteration number printed on
  // failure is enough to find the frame again.
  std::mt19937 rng(1090);
  for (int iter = 0; iter < 20000; ++iter) {
    const uint8_t types[] = {1, 5, 7};
    const uint8_t type = types[rng() % 3];
    const size_t n = rng() % 15;  // 0..14 message bytes declared
    ModeSFrame base;
    base.clear();
    base.packet[ModeSFrame::kTypeOffset] = type;
    for (size_t i = 0; i < n; ++i) base.packet[ModeSFrame::kMessageOffset + i] = static_cast<uint8_t>(rng());
    // Plausible formats more often than not.
    const uint8_t dfs[] = {0, 4, 5, 11, 16, 17, 18, 19, 20, 21, 24};
    // About three quarters of the non-empty frames get a format from the list with random low
    // bits; the others keep a fully random first byte.
    if (n > 0 && rng() % 4) base.packet[ModeSFrame::kMessageOffset] = static_cast<uint8_t>(dfs[rng() % 11] << 3 | (rng() & 7));
    // Both lengths describe the n bytes truthfully. The packet type is drawn independently, so
    // many frames do not fit their type and are refused; refusals must be the same in all variants
    // too.
    base.payloadLength = static_cast<uint32_t>(4 + n);
    base.packetLength = static_cast<uint8_t>(ModeSFrame::kMessageOffset + n);
    base.arrivalSeconds = 1700000000 + static_cast<uint32_t>(iter);

    // Drawn once for all three variants. The third variant takes more numbers from rng, so drawing
    // it inside the loop would give the variants different starting records.
    const int16_t groundSpeed = static_cast<int16_t>(rng() % 600);
    AircraftState results[3];
    uint32_t keys[3];
    bool ok[3];
    for (int variant = 0; variant < 3; ++variant) {
      ModeSFrame f = base;
      for (size_t i = ModeSFrame::kMessageOffset + n; i < ModeSFrame::kPacketSize; ++i)
        f.packet[i] = variant == 0 ? 0 : variant == 1 ? 0xFF : static_cast<uint8_t>(rng());
      // Each variant gets its own context, since position state left by one would influence the
      // next and hide or fake a difference.
      CprContext cpr;
      cpr.setReceiverPosition(52.0f, 4.0f, 0);
      DecoderContext ctx(&cpr);
      // memset also clears the padding between fields, which the memcmp below compares along with
      // the values.
      std::memset(&results[variant], 0, sizeof results[variant]);
      results[variant].seenFlags = FLAG_VELOCITY | FLAG_SPEED;
      results[variant].groundSpeed = groundSpeed;
      keys[variant] = frameAddress(f);
      ok[variant] = decodeFrame(ctx, f, results[variant]);
    }
    for (int v = 1; v < 3; ++v) {
      ASSERT_EQ(keys[v], keys[0]) << iter;
      ASSERT_EQ(ok[v], ok[0]) << iter;
      ASSERT_EQ(0, std::memcmp(&results[v], &results[0], sizeof results[0])) << iter;
    }
  }
}

}  // namespace
}  // namespace zf
