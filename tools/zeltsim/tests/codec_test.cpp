/*
 * Checks the Mode S message builders and field encoders in two ways: against known frames,
 * compared as hex text, and against a separate reference decoder that must get the original values
 * back. Parity comes first, then whole messages, positions, altitude, identity, callsign and speed
 * codes, and last the Comm-B registers and the hex reader. The tests share no state; two small
 * helpers turn hex into a message and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modes_codec.h"
#include "modes_messages.h"
#include "reference_decode.h"

namespace zf::sim {
namespace {

using testing::refGillham;
using testing::refGlobal;
using testing::refLocal;

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; a
// bad string marks the test as failed but still yields a message.
ModesMessage fromHexMessage(const std::string& hex) {
  ModesMessage m;
  size_t n = 0;
  EXPECT_TRUE(fromHex(hex, m.bytes, sizeof m.bytes, &n));
  m.len = static_cast<uint8_t>(n);
  return m;
}

std::string hexOf(const ModesMessage& m) { return toHex(m.bytes, m.len); }

// In these squitters the last three bytes are the plain parity, so the remainder over the whole
// message is zero and the computed parity equals those bytes.
TEST(ZeltsimParity, KnownSquittersLeaveNoRemainder) {
  for (const char* hex : {"8D4840D6202CC371C32CE0576098", "8D40621D58C382D690C8AC2863A7",
                          "8D40621D58C386435CC412692AD6", "8D485020994409940838175B284F"}) {
    const ModesMessage m = fromHexMessage(hex);
    EXPECT_EQ(modesRemainder(m.bytes, m.len), 0u) << hex;
  }
  const ModesMessage m = fromHexMessage("8D4840D6202CC371C32CE0576098");
  EXPECT_EQ(modesParity(m.bytes, m.len), 0x576098u);
}

// Flips each of the 112 bits in turn, parity bits included, on a fresh copy. Bits count from the
// most significant end: bit 9 is mask 0x40 of byte 1.
TEST(ZeltsimParity, SingleBitErrorIsDetected) {
  ModesMessage m = fromHexMessage("8D4840D6202CC371C32CE0576098");
  for (unsigned bit = 0; bit < 112; ++bit) {
    ModesMessage c = m;
    c.bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    EXPECT_NE(modesRemainder(c.bytes, c.len), 0u) << bit;
  }
}

// The first byte is the downlink format and the next field packed together: 17 << 3 | 5 = 0x8D.
TEST(ZeltsimMessages, IdentificationOfKlm1023MatchesPublishedFrame) {
  const ModesMessage m = extendedSquitter(17, 5, 0x4840D6, meIdentification(4, 0, "KLM1023"));
  EXPECT_EQ(hexOf(m), "8D4840D6202CC371C32CE0576098");
}

TEST(ZeltsimMessages, AirbornePositionPairMatchesPublishedFrames) {
  // 38,000 ft is (38000 + 1000) / 25 = 1560, binary 11000011000. A set Q bit goes in above the low
  // four bits, which gives 1100 0011 1000 = 0xC38.
  const uint16_t alt = encodeAc12(38000);
  EXPECT_EQ(alt, 0xC38);
  EXPECT_EQ(hexOf(extendedSquitter(17, 5, 0x40621D, meAirbornePosition(11, 0, false, alt, false, false, 93000, 51372))),
            "8D40621D58C382D690C8AC2863A7");
  EXPECT_EQ(hexOf(extendedSquitter(17, 5, 0x40621D, meAirbornePosition(11, 0, false, alt, false, true, 74158, 50194))),
            "8D40621D58C386435CC412692AD6");
}

// Negative speeds mean west and south. Magnitudes are sent one step up, since zero is kept for "no
// data": 8 kt becomes 9, 832 ft/min becomes 832 / 64 + 1 = 14, and 550 ft becomes 550 / 25 + 1 =
// 23, the 0x17 just before the parity.
TEST(ZeltsimMessages, VelocityMatchesPublishedFrame) {
  VelocityFields v;
  v.eastKt = -8;
  v.northKt = -159;
  v.vrFpm = -832;
  v.vrFromBaro = false;
  v.gnssMinusBaroFt = 550;
  v.ifr = true;
  v.nacv = 0;
  EXPECT_EQ(hexOf(extendedSquitter(17, 5, 0x485020, meVelocity(v))), "8D485020994409940838175B284F");
}

TEST(ZeltsimMessages, SurfacePositionMatchesPublishedFrame) {
  // 8C4841753AAB238733C8CD4020B1: a taxiing aircraft at Schiphol, 18 kt,
  // track 140.6; decoded against a reference at 51.990 N 4.375 E and
  // encoded again it gives the same message.
  const auto [lat, lon] = refLocal(51.990, 4.375, 115609, 116941, false, 90.0);
  EXPECT_NEAR(lat, 52.32, 0.01);
  EXPECT_NEAR(lon, 4.73, 0.01);
  const CprCoord c = cprEncodeSurface(lat, lon, false);
  EXPECT_EQ(c.lat, 115609u);
  EXPECT_EQ(c.lon, 116941u);
  EXPECT_EQ(encodeMovement(18.0), 42);
  // 140.625 degrees is exactly 50 steps of 360 / 128, so the track takes no rounding. Movement 42
  // is 39 plus the 3 kt above 15.
  EXPECT_EQ(hexOf(extendedSquitter(17, 4, 0x484175, meSurfacePosition(7, 42, 140.625, false, false, c.lat, c.lon))),
            "8C4841753AAB238733C8CD4020B1");
}

// The last argument of refGlobal picks the frame whose position is returned. The pair is decoded
// once each way because the two frames were sent from slightly different places, and each position
// must encode back to its own frame.
TEST(ZeltsimCpr, PublishedPairDecodesAndReencodes) {
  const auto even = refGlobal(93000, 51372, 74158, 50194, false);
  ASSERT_TRUE(even);
  EXPECT_NEAR(even->first, 52.2572, 0.0001);
  EXPECT_NEAR(even->second, 3.9194, 0.0001);
  const CprCoord e = cprEncodeAirborne(even->first, even->second, false);
  EXPECT_EQ(e.lat, 93000u);
  EXPECT_EQ(e.lon, 51372u);
  const auto odd = refGlobal(93000, 51372, 74158, 50194, true);
  ASSERT_TRUE(odd);
  const CprCoord o = cprEncodeAirborne(odd->first, odd->second, true);
  EXPECT_EQ(o.lat, 74158u);
  EXPECT_EQ(o.lon, 50194u);
}

// The pairs around 10.4705 and 86.5354 degrees sit just either side of a step in the zone count,
// where a small error in the formula would show. The count depends on the size of the latitude
// only, so north and south must agree.
TEST(ZeltsimCpr, ZoneCountsAtTransitionLatitudes) {
  struct Case {
    double lat;
    int nl;
  } cases[] = {{0, 59},        {10.4704, 59}, {10.4706, 58}, {-10.4706, 58}, {52.2572, 36},
               {-52.2572, 36}, {86.5353, 3},  {86.536, 2},   {86.99, 2},     {87.1, 1}, {-89.9, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(cprNL(c.lat), c.nl) << c.lat;
    EXPECT_EQ(testing::refNL(c.lat), c.nl) << c.lat;
  }
}

// The places cover both hemispheres, the equator and prime meridian, the 180th meridian and high
// latitudes. The reference point is set a little off the true one, but well within half a zone, so
// that the local decoder has to work out the position and still picks the right zone.
TEST(ZeltsimCpr, EncodedPositionsDecodeBackEverywhere) {
  const double places[][2] = {{52.3, 4.76},  {-33.94, 151.18}, {40.64, -73.78}, {0.001, -0.001},
                              {-0.2, 179.99}, {64.1, -21.9},   {78.2, 15.6},    {-54.8, -68.3}};
  for (const auto& p : places) {
    for (bool odd : {false, true}) {
      const CprCoord a = cprEncodeAirborne(p[0], p[1], odd);
      auto [lat, lon] = refLocal(p[0] + 0.3, p[1] - 0.3, a.lat, a.lon, odd, 360.0);
      // The table keeps longitudes within -180 to 180, so a result above that is brought back by a
      // full turn before the comparison.
      if (lon > 180) lon -= 360;
      EXPECT_NEAR(lat, p[0], 0.0003) << p[0] << "," << p[1] << " odd " << odd;
      EXPECT_NEAR(lon, p[1], 0.0006) << p[0] << "," << p[1] << " odd " << odd;
      const CprCoord s = cprEncodeSurface(p[0], p[1], odd);
      auto [slat, slon] = refLocal(p[0] + 0.1, p[1] - 0.1, s.lat, s.lon, odd, 90.0);
      if (slon > 180) slon -= 360;
      // Surface zones are a quarter of the airborne size with the same number of bits, hence the
      // tighter limits.
      EXPECT_NEAR(slat, p[0], 0.0001) << "surface " << p[0] << "," << p[1];
      EXPECT_NEAR(slon, p[1], 0.0002) << "surface " << p[0] << "," << p[1];
    }
  }
  // A global pair of a position decodes to it.
  const CprCoord e = cprEncodeAirborne(-33.94, 151.18, false), o = cprEncodeAirborne(-33.94, 151.18, true);
  const auto g = refGlobal(e.lat, e.lon, o.lat, o.lon, true);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->first, -33.94, 0.0003);
  EXPECT_NEAR(g->second, 151.18, 0.0006);
}

TEST(ZeltsimAltitude, TwentyFiveFootCoding) {
  // The 13-bit field of a reply: N = 1440 gives 35,000 ft.
  const uint16_t ac = encodeAc13(35000);
  EXPECT_TRUE(ac & 0x10);          // Q bit
  EXPECT_FALSE(ac & 0x40);         // M bit
  // Gathers the 11 altitude bits from around M (bit 6) and Q (bit 4): bits 12 to 7, then bit 5,
  // then bits 3 to 0.
  const unsigned n = (ac >> 7) << 5 | ((ac >> 5) & 1) << 4 | (ac & 0xF);
  EXPECT_EQ(n, 1440u);
  // Rounds to the nearest 25 ft step. -1000 ft is the bottom of the scale, N = 0, so only the Q
  // bit is left in the 12-bit field.
  EXPECT_EQ(codedAltitude(35010), 35000);
  EXPECT_EQ(codedAltitude(-1000), -1000);
  EXPECT_EQ(encodeAc12(-1000), 0x010);
}

TEST(ZeltsimAltitude, GillhamCodesRoundTrip) {
  // 0 ft is C2, B2 and B4.
  EXPECT_EQ(gillham11(0), (1u << 8) | (1u << 3) | (1u << 1));
  // Walks the whole range in 100 ft steps; one step past the top, gillham11 answers 0.
  for (int alt = -1200; alt <= 126700; alt += 100) {
    const auto back = refGillham(gillham11(alt));
    ASSERT_TRUE(back) << alt;
    EXPECT_EQ(*back, alt);
  }
  EXPECT_EQ(gillham11(126800), 0u);
  // Above the 25-ft range replies switch to Gillham (Q = 0).
  const uint16_t high = encodeAc13(60000);
  EXPECT_FALSE(high & 0x10);
  const unsigned g = (high >> 7) << 5 | ((high >> 5) & 1) << 4 | (high & 0xF);
  EXPECT_EQ(refGillham(g), 60000);
  EXPECT_EQ(codedAltitude(60040), 60000);
  // With the flag set the 100 ft steps apply even at low level: 35,030 gives 35,000, where 25 ft
  // steps would give 35,025.
  EXPECT_EQ(codedAltitude(35030, true), 35000);
}

// Squawks are octal literals, one digit each for A, B, C and D, and the field interleaves their
// bits. 07700 sets A in bits 11, 9 and 7 and B in bits 5, 3 and 1, which is 0x0AAA. Even 07777
// leaves bit 6 clear, hence 0x1FBF.
TEST(ZeltsimIdentity, SquawkBitOrder) {
  struct Case {
    unsigned squawk;
    uint16_t field;
  } cases[] = {{07700, 0x0AAA}, {01200, 0x0808}, {00001, 0x0010}, {00010, 0x1000}, {07777, 0x1FBF}, {00000, 0}};
  for (const auto& c : cases) EXPECT_EQ(encodeId13(c.squawk), c.field) << std::oct << c.squawk;
}

// Letters count from 1, while digits and space keep their ASCII values. Characters outside the
// set, lower case among them, turn into spaces; callsigns are padded or cut to eight.
TEST(ZeltsimCallsign, CharacterSet) {
  EXPECT_EQ(callsignCode('A'), 1);
  EXPECT_EQ(callsignCode('Z'), 26);
  EXPECT_EQ(callsignCode(' '), 32);
  EXPECT_EQ(callsignCode('0'), 48);
  EXPECT_EQ(callsignCode('9'), 57);
  EXPECT_EQ(callsignCode('a'), 32);
  EXPECT_EQ(callsignCode('#'), 32);
  EXPECT_EQ(encodeCallsign(""), encodeCallsign("        "));
  EXPECT_EQ(encodeCallsign("ABCDEFGHIJ"), encodeCallsign("ABCDEFGH"));
}

// Codes round down to the start of their step: 14.9 kt is 13 + 25 half-knot steps = 38. The
// decoded speed must therefore not exceed the input, apart from the 1e-9 allowed for
// floating-point error.
TEST(ZeltsimMovement, CodeSteps) {
  struct Case {
    double kt;
    uint8_t code;
  } cases[] = {{0, 1},  {0.125, 2}, {0.9, 8},  {1, 9},     {1.9, 12},  {2, 13},   {14.9, 38},
               {15, 39}, {69, 93},  {70, 94},  {99, 108}, {100, 109}, {174, 123}, {175, 124}, {400, 124}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMovement(c.kt), c.code) << c.kt;
    EXPECT_LE(movementKnots(c.code), c.kt + 1e-9);
  }
}

TEST(ZeltsimMessages, RepliesCarryTheAddressInTheParity) {
  const uint32_t addr = 0x4840D6;
  const uint64_t mb = mbIdentification("KLM1023");
  const ModesMessage msgs[] = {shortAirAir(false, encodeAc13(35000), addr), altitudeReply(0, encodeAc13(35000), addr),
                               identityReply(0, encodeId13(01234), addr),
                               commBAltitudeReply(0, encodeAc13(35000), mb, addr),
                               commBIdentityReply(1, encodeId13(01234), mb, addr)};
  const int dfs[] = {0, 4, 5, 20, 21};
  for (size_t i = 0; i < std::size(msgs); ++i) {
    const ModesMessage& m = msgs[i];
    EXPECT_EQ(m.df(), dfs[i]);
    const uint32_t ap = uint32_t{m.bytes[m.len - 3]} << 16 | uint32_t{m.bytes[m.len - 2]} << 8 | m.bytes[m.len - 1];
    // The sender XORs its address into the parity, so XORing the computed parity with the last
    // three bytes brings the address back.
    EXPECT_EQ(modesParity(m.bytes, m.len) ^ ap, addr) << "DF " << dfs[i];
  }
  // Offsets start at 0, so 19 is bit 20 of the message.
  EXPECT_EQ(getBits(msgs[2].bytes, 19, 13), encodeId13(01234));
  EXPECT_EQ(getBits(msgs[4].bytes, 5, 3), 1u);  // flight status: on the ground
}

// Here the parity is XORed with the interrogator code instead of an address: code 0 leaves a zero
// remainder, and code 9 comes back as 9.
TEST(ZeltsimMessages, AllCallParityCarriesTheInterrogatorCode) {
  const ModesMessage squitter = allCallReply(5, 0x4840D6, 0);
  EXPECT_EQ(hexOf(squitter).substr(0, 8), "5D4840D6");
  EXPECT_EQ(modesRemainder(squitter.bytes, squitter.len), 0u);
  const ModesMessage reply = allCallReply(5, 0x4840D6, 9);
  const uint32_t pi = uint32_t{reply.bytes[4]} << 16 | uint32_t{reply.bytes[5]} << 8 | reply.bytes[6];
  EXPECT_EQ(modesParity(reply.bytes, reply.len) ^ pi, 9u);
}

TEST(ZeltsimCommB, RegistersCarryTheirFields) {
  uint8_t mb[7];
  // Spreads the 56-bit register over seven bytes, most significant first. Each load replaces the
  // one before, so the checks below it belong to that load only.
  auto load = [&](uint64_t v) {
    for (int i = 0; i < 7; ++i) mb[i] = static_cast<uint8_t>(v >> (48 - 8 * i));
  };
  // Register bits are numbered from 1, getBits from 0.
  auto bits = [&](unsigned from, unsigned n) { return getBits(mb, from - 1, n); };

  load(mbSelectedVertical(35008, 35008, 1013.2));
  EXPECT_EQ(testing::refInferRegister(mb), 40);
  EXPECT_EQ(bits(2, 12) * 16, 35008u);
  EXPECT_EQ(bits(15, 12) * 16, 35008u);
  EXPECT_EQ(bits(28, 12), 2132u);  // (1013.2 - 800) * 10

  load(mbTrackAndTurn(-10.0, 90.0, 450, 1.5, 470));
  EXPECT_EQ(testing::refInferRegister(mb), 50);
  // The track unit is 180 / 1024 degree, so 90 / 180 * 1024 = 512; the speeds are in 2 kt units.
  EXPECT_EQ(bits(14, 10), 512u);   // 90 degrees
  EXPECT_EQ(bits(25, 10), 225u);   // 450 kt
  EXPECT_EQ(bits(47, 10), 235u);   // 470 kt
  EXPECT_EQ(bits(2, 1), 1u);       // left bank is negative
  EXPECT_EQ(bits(36, 1), 0u);

  // Several headings are tried because the register is recognised from its contents alone, and the
  // heading must not tip that decision.
  for (double hdg : {10.0, 91.0, 200.0, 359.0}) {
    load(mbHeadingAndSpeed(hdg, 280, 0.78, -1024));
    EXPECT_EQ(testing::refInferRegister(mb), 60) << hdg;
    EXPECT_EQ(bits(14, 10), 280u);
    EXPECT_EQ(bits(25, 10), 195u);  // 0.78 / 0.004
    EXPECT_EQ(bits(47, 1), 1u);     // descending
  }

  load(mbIdentification("DLH4AB"));
  EXPECT_EQ(testing::refInferRegister(mb), 20);
  EXPECT_EQ(bits(9, 6), 4u);  // 'D'
}

// In order: an odd number of digits, letters that are not hex, and five bytes for a four-byte
// buffer. Mixed case is accepted.
TEST(ZeltsimHex, RejectsBadText) {
  uint8_t b[4];
  size_t n = 0;
  EXPECT_FALSE(fromHex("ABC", b, sizeof b, &n));
  EXPECT_FALSE(fromHex("ZZ", b, sizeof b, &n));
  EXPECT_FALSE(fromHex("0011223344", b, sizeof b, &n));
  EXPECT_TRUE(fromHex("a0Ff", b, sizeof b, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(b[1], 0xFF);
}

}  // namespace
}  // namespace zf::sim
