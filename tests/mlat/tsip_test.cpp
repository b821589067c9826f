/*
 * Checks the two stages that GPS receiver data passes through. TsipFramer takes wire bytes one at
 * a time and reports when a packet is complete; TsipState takes a complete, unstuffed packet with
 * the current time in seconds and updates timing, position, antenna and signal data. The framer
 * tests feed it hand-written and damaged streams, while the state tests skip the framing and pass
 * built packets straight in. apply() also returns which requests to the receiver are due, so the
 * order and the times of the calls within a test matter.
 */
#include "mlat/tsip.h"

#include <gtest/gtest.h>

#include <string>

#include "tsip_builder.h"

namespace zf::mlat {
namespace {

using test::append;
using test::Bytes;
using test::frameTsip;

// Every packet the framer completes, as byte strings.
std::vector<Bytes> frameAll(const Bytes& wire, TsipFramer& f) {
  std::vector<Bytes> out;
  for (uint8_t c : wire) {
    // The packet is copied before the next byte is fed, as the framer's buffer belongs to the
    // framer and not to the result.
    if (f.feed(c)) out.emplace_back(f.packet(), f.packet() + f.size());
  }
  return out;
}

TEST(TsipFramer, DoubledDleStoresOneDle) {
  TsipFramer f;
  // The pair 10 10 in the middle is data and 10 03 is the end, so eight wire bytes give a packet
  // of four.
  auto got = frameAll({0x10, 0x47, 0x01, 0x10, 0x10, 0x02, 0x10, 0x03}, f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x47, 0x01, 0x10, 0x02}));
}

TEST(TsipFramer, DleFollowedByAnotherByteAbandonsThePacket) {
  TsipFramer f;
  auto got = frameAll({0x10, 0x47, 0x01, 0x10, 0x05, 0x10, 0x03}, f);
  // The broken packet is gone; the byte after the lone DLE opened a new one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x05}));
  EXPECT_EQ(f.abandoned(), 1u);
}

TEST(TsipFramer, NoiseBetweenPacketsIsIgnored) {
  TsipFramer f;
  // The 0x03 here has no DLE before it and so ends nothing, and without a DLE no packet is opened
  // either.
  Bytes wire{0x00, 0x03, 0xFF};
  append(wire, frameTsip({0x46, 0x00, 0x00}));
  wire.push_back(0x55);
  append(wire, frameTsip({0x6D, 0x01}));
  auto got = frameAll(wire, f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0x46, 0x00, 0x00}));
  EXPECT_EQ(got[1], (Bytes{0x6D, 0x01}));
}

// Each kind of damage, followed by a clean stream of timing packets: at most
// the damaged packet is lost, and the framer is back in step at once.
TEST(TsipFramer, RecoversFromEveryKindOfDamage) {
  const Bytes good = frameTsip(test::primaryTiming({}));
  struct Case {
    const char* name;
    Bytes damage;
  };
  Bytes overlong{0x10, 0x8F};
  // The filler runs from 0x20 to 0x51 and never hits 0x10, so nothing in it can end or restart the
  // packet early.
  for (int i = 0; i < 400; ++i) overlong.push_back(uint8_t(0x20 + i % 50));
  overlong.push_back(0x10);
  overlong.push_back(0x03);
  Bytes cut = good;
  // The framed packet is 21 bytes long; cutting 5 removes the two of the trailer and the last
  // three of the body. The next packet's opening DLE then arrives in the middle of this one.
  cut.resize(cut.size() - 5);  // the trailer and a few bytes lost
  Bytes badEscape = good;
  // The lone DLE makes 0x42 the start of a new packet, which runs to the old trailer. It completes
  // but does not begin with 8F AB, so it is not counted.
  badEscape.insert(badEscape.begin() + 6, {0x10, 0x42});
  const Case cases[] = {
      {"a stray DLE", {0x10}},
      {"a stray DLE ETX", {0x10, 0x03}},
      {"two stray DLEs", {0x10, 0x10}},
      {"a packet cut short", cut},
      {"a broken escape inside a packet", badEscape},
      {"an overlong packet", overlong},
      {"noise with DLE bytes", {0x33, 0x10, 0x10, 0x44, 0x10}},
  };
  constexpr int kClean = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsipFramer f;
    // One good packet, the damage, then 120 good ones: 121 can arrive at most, and 120 are
    // required.
    Bytes wire = good;
    append(wire, c.damage);
    for (int i = 0; i < kClean; ++i) append(wire, good);
    int timing = 0;
    for (const Bytes& p : frameAll(wire, f)) {
      if (p.size() == 18 && p[0] == 0x8F && p[1] == 0xAB) ++timing;
    }
    EXPECT_GE(timing, kClean) << "after the damage only the damaged packet may be lost";
    EXPECT_LE(timing, kClean + 1);
  }
}

TEST(TsipFramer, AnOverlongPacketIsAbandonedNotStored) {
  TsipFramer f;
  Bytes wire{0x10};
  // 0x41 needs no doubling, so the number of bytes fed equals the size of the packet.
  for (size_t i = 0; i < TsipFramer::kMaxPacket + 10; ++i) wire.push_back(0x41);
  wire.push_back(0x10);
  wire.push_back(0x03);
  EXPECT_TRUE(frameAll(wire, f).empty());
  EXPECT_GE(f.abandoned(), 1u);
  // Exactly the limit still fits.
  Bytes fits{0x10};
  // The same framer is used again, so this also shows that it accepts a packet right after giving
  // one up.
  for (size_t i = 0; i < TsipFramer::kMaxPacket; ++i) fits.push_back(0x41);
  fits.push_back(0x10);
  fits.push_back(0x03);
  auto got = frameAll(fits, f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), TsipFramer::kMaxPacket);
}

TEST(TsipDecodingStatus, Texts) {
  // Includes codes inside and beyond the known range that have no text of their own, up to the
  // largest byte value.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "doing fixes"},        {1, "don't have GPS time"},     {2, "unknown"},
      {3, "PDOP is too high"},   {8, "no useable sats"},         {9, "only 1 useable sat"},
      {10, "only 2 useable sat"}, {11, "only 3 useable sat"},    {12, "the chosen sat is unusable"},
      {13, "unknown"},           {255, "unknown"},
  };
  for (auto& [code, text] : cases) EXPECT_STREQ(decodingStatusText(code), text) << int(code);
}

// Spares the tests the output flag of apply(). The flag starts as false on each call, so it tells
// about that packet alone, and a caller that doesn't need it passes nothing.
struct Decoder {
  TsipState s;
  TsipRequests apply(const Bytes& p, int64_t now, bool* timing = nullptr) {
    bool t = false;
    TsipRequests r = s.apply(p.data(), p.size(), now, t);
    if (timing) *timing = t;
    return r;
  }
};

TEST(TsipState, PrimaryTimingFieldsAndUtcOffset) {
  Decoder d;
  test::TimingFields f;
  f.flags = 0x00;  // GPS time
  f.utcOffset = 18;
  f.seconds = 7;
  f.minutes = 8;
  f.hours = 9;
  bool timing = false;
  d.apply(test::primaryTiming(f), 1000, &timing);
  EXPECT_TRUE(timing);
  EXPECT_FALSE(d.s.noTiming);
  EXPECT_EQ(d.s.utcOffset(), 18);
  // The time is shown as received: in GPS time the 18 s offset is reported separately and not
  // taken off here.
  EXPECT_EQ(d.s.timeText(), "09:08:07");
  EXPECT_TRUE(d.s.gpsTimeBase());
  std::tm t = d.s.calendarTime();
  // std::tm counts months from 0 and years from 1900, so December 2026 is 11 and 126.
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_year, 126);
  // The packet still carries an offset of 18, but utcOffset() must give 0, or a caller would
  // subtract it from a time that is already UTC.
  f.flags = 0x01;  // UTC: no offset to apply
  d.apply(test::primaryTiming(f), 1001);
  EXPECT_EQ(d.s.utcOffset(), 0);
}

TEST(TsipState, TimeIsValidWithPpsFixAndUsableFlags) {
  Decoder d;
  d.apply(test::primaryTiming({}), 1000);
  d.apply(test::supplementalTiming({}), 1000);
  EXPECT_FALSE(d.s.gpsTimeValid()) << "no PPS report yet";
  d.apply(test::ppsCharacteristics(1), 1000);
  EXPECT_TRUE(d.s.gpsTimeValid());
  test::TimingFields bad;
  bad.flags = 0x04;  // bit 2: time not usable
  d.apply(test::primaryTiming(bad), 1001);
  EXPECT_FALSE(d.s.gpsTimeValid());
  // A good timing packet is enough to restore validity, because the PPS report from second 1000 is
  // still remembered.
  d.apply(test::primaryTiming({}), 1002);
  EXPECT_TRUE(d.s.gpsTimeValid());
  d.apply(test::ppsCharacteristics(0), 1002);
  EXPECT_FALSE(d.s.gpsTimeValid());
}

TEST(TsipState, PositionFromSupplementalTiming) {
  Decoder d;
  test::SupplementalFields f;
  f.latitudeDeg = 48.25;
  f.longitudeDeg = -3.5;
  f.altitude = 321.0;
  d.apply(test::supplementalTiming(f), 1000);
  EXPECT_TRUE(d.s.positionValid);
  // Degrees go to radians and back, which may round, hence the tolerance. The altitude is not
  // converted and can be compared exactly.
  EXPECT_NEAR(d.s.latitude, 48.25, 1e-9);
  EXPECT_NEAR(d.s.longitude, -3.5, 1e-9);
  EXPECT_DOUBLE_EQ(d.s.altitude, 321.0);
  EXPECT_STREQ(d.s.statusText, "doing fixes");
  EXPECT_TRUE(d.s.antennaPresent);
  EXPECT_FALSE(d.s.antennaShorted);
}

TEST(TsipState, BadDecodingStatusKeepsARecentPositionForSixSeconds) {
  test::SupplementalFields bad;
  bad.decodingStatus = 3;
  struct Case {
    int64_t age;
    bool stillValid;
  };
  // The position dates from second 1000. A bad status at 1005 still keeps it, one at 1006 does
  // not: the age has to be below six seconds.
  for (Case c : {Case{0, true}, Case{5, true}, Case{6, false}, Case{60, false}}) {
    SCOPED_TRACE(c.age);
    Decoder d;
    d.apply(test::supplementalTiming({}), 1000);
    d.apply(test::supplementalTiming(bad), 1000 + c.age);
    EXPECT_EQ(d.s.positionValid, c.stillValid);
    // The text follows the new status at once, even while the old position is kept.
    EXPECT_STREQ(d.s.statusText, "PDOP is too high");
  }
}

TEST(TsipState, AntennaAlarmsInvalidateThePositionAtOnce) {
  struct Case {
    uint8_t alarms2;
    bool present, shorted;
  };
  for (Case c : {Case{0x02, false, false}, Case{0x04, true, true}}) {
    Decoder d;
    d.apply(test::supplementalTiming({}), 1000);
    test::SupplementalFields f;
    f.alarms2 = c.alarms2;
    // Sent in the same second as the good packet: a bad decoding status would still keep the
    // position at age 0, an antenna alarm must not.
    d.apply(test::supplementalTiming(f), 1000);
    EXPECT_FALSE(d.s.positionValid);
    EXPECT_EQ(d.s.antennaPresent, c.present);
    EXPECT_EQ(d.s.antennaShorted, c.shorted);
  }
}

TEST(TsipState, RequestsFallDueOnTheirIntervals) {
  Decoder d;
  // Time not valid: PPS every 15 s; signal levels every 30 s.
  TsipRequests r = d.apply(test::supplementalTiming({}), 1000);
  // Nothing has been asked yet, so both requests are due with the first packet.
  EXPECT_TRUE(r.pps);
  EXPECT_TRUE(r.signalLevels);
  r = d.apply(test::supplementalTiming({}), 1010);
  EXPECT_FALSE(r.pps);
  EXPECT_FALSE(r.signalLevels);
  // 16 s after the first PPS request the 15 s are over; this moves the PPS timer on to 1016.
  r = d.apply(test::primaryTiming({}), 1016);
  EXPECT_TRUE(r.pps);
  EXPECT_FALSE(r.signalLevels) << "timing packets ask for PPS only";
  // Exactly 30 s after the first request: reaching the interval is enough.
  r = d.apply(test::supplementalTiming({}), 1030);
  EXPECT_TRUE(r.signalLevels);
  d.apply(test::ppsCharacteristics(1), 1030);
  // The PPS report has completed what valid time needs. The last request was at 1016, so 84 s have
  // passed here and 121 s at 1137, against the longer interval of 120 s.
  r = d.apply(test::primaryTiming({}), 1100);
  EXPECT_FALSE(r.pps) << "with valid time PPS is asked every 120 s";
  r = d.apply(test::primaryTiming({}), 1137);
  EXPECT_TRUE(r.pps);
}

TEST(TsipState, SignalLevelsAndStatusText) {
  Decoder d;
  d.apply(test::supplementalTiming({}), 1000);
  d.apply(test::signalLevels({{0x05, 41.5f}, {0x4C, 38.0f}}), 1000);  // 0x4C -> satellite 0x0C
  EXPECT_FLOAT_EQ(d.s.signalLevel[5], 41.5f);
  EXPECT_FLOAT_EQ(d.s.signalLevel[12], 38.0f);
  // Satellites are listed by index in two hex digits, so 12 appears as 0C, and those without a
  // level are left out.
  EXPECT_EQ(d.s.text(";"),
            "Latitude: 50.0000;Longitude: 8.5000;Altitude: 150m;Decoding status: doing fixes;"
            "Antenna present: YES;Antenna port shorted: NO;Signal levels: 05=41.5 0C=38.0");
}

TEST(TsipState, ShortPacketsChangeNothing) {
  const Bytes full[] = {test::primaryTiming({}), test::supplementalTiming({}),
                        test::ppsCharacteristics(1), test::signalLevels({{1, 40.0f}, {2, 30.0f}})};
  const size_t minimum[] = {kPrimaryTimingMin, kSupplementalTimingMin, kPpsCharacteristicsMin,
                            kSignalLevelsHeader + 2 * kSignalLevelEntry};
  for (size_t k = 0; k < std::size(full); ++k) {
    // Tries each length below the minimum on a fresh state, so nothing decoded from one cut can
    // hide in the next. Exactly the minimum must then be accepted.
    for (size_t len = 0; len < minimum[k]; ++len) {
      SCOPED_TRACE(std::to_string(k) + " cut to " + std::to_string(len));
      Decoder d;
      bool timing = false;
      d.s.apply(full[k].data(), len, 1000, timing);
      EXPECT_FALSE(timing);
      EXPECT_TRUE(d.s.noTiming);
      EXPECT_TRUE(d.s.noSupplemental);
      EXPECT_TRUE(d.s.noPps);
      EXPECT_FALSE(d.s.positionValid);
      EXPECT_FLOAT_EQ(d.s.signalLevel[1], 0.0f);
    }
    Decoder d;
    bool timing = false;
    d.s.apply(full[k].data(), minimum[k], 1000, timing);
    // Each kind of packet clears a different mark, so any one of them proves that it was decoded.
    EXPECT_TRUE(d.s.noTiming == false || d.s.noSupplemental == false || d.s.noPps == false ||
                d.s.signalLevel[1] != 0.0f)
        << "the minimum length is decoded";
  }
  // A signal-level count larger than the packet is refused as a whole.
  Decoder d;
  Bytes lying = test::signalLevels({{1, 40.0f}});
  // The packet has 7 bytes, while 60 entries of 5 bytes would need 300 after the head. Even the
  // one entry that is really there must not be taken.
  lying[1] = 60;
  d.apply(lying, 1000);
  EXPECT_FLOAT_EQ(d.s.signalLevel[1], 0.0f);
}

TEST(TsipState, KeptCopiesTakeWhatArrivedUpToTheirSize) {
  Decoder d;
  // The copy must follow the length that arrived: reading the full kept size would run past the
  // end of this packet.
  Bytes health{0x46, 0xAA};  // one byte short of the kept size
  d.apply(health, 1000);
  EXPECT_FALSE(d.s.noHealth);
  EXPECT_EQ(d.s.health[0], 0x46);
  EXPECT_EQ(d.s.health[1], 0xAA);
  // The opposite case, a packet far longer than its id and first fields, where the kept size has
  // to limit the copy.
  Bytes selection(200, 0x77);
  selection[0] = 0x6D;
  d.apply(selection, 1000);
  EXPECT_EQ(d.s.selection[31], 0x77);
}

}  // namespace
}  // namespace zf::mlat
