/*
 * Runs the traffic generator from fixed seeds, takes frames one by one with next() and checks them
 * against independent calculations. Addresses and positions are recovered from the raw message
 * bytes, the positions through the reference decoder, then compared with the truth data attached
 * to the frame or with the generator's aircraft list. Other tests look at the simulated aircraft
 * themselves after a run, or call the air data function directly. The statistical limits are tied
 * to the probabilities and periods in the generator, so changing those means recalculating the
 * limits here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "modes_codec.h"
#include "reference_decode.h"
#include "traffic.h"

namespace zf::sim {
namespace {

TrafficConfig config(int aircraft, uint64_t seed) {
  TrafficConfig c;
  c.aircraft = aircraft;
  c.seed = seed;
  c.groundFraction = 0.2;
  c.nonIcaoFraction = 0.1;
  return c;
}

// Reads the last three bytes of the message. XORed with the parity computed over the message, they
// yield whatever the sender overlaid: the aircraft address in most replies, the interrogator code
// in an all-call reply.
uint32_t apField(const ModesMessage& m) {
  return uint32_t{m.bytes[m.len - 3]} << 16 | uint32_t{m.bytes[m.len - 2]} << 8 | m.bytes[m.len - 1];
}

TEST(ZeltsimTraffic, SameSeedSameFramesOtherSeedOthers) {
  Traffic a(config(50, 9)), b(config(50, 9)), c(config(50, 10));
  bool differs = false;
  for (int i = 0; i < 5000; ++i) {
    Frame fa, fb, fc;
    a.next(fa);
    b.next(fb);
    c.next(fc);
    ASSERT_EQ(fa.t, fb.t);
    ASSERT_EQ(toHex(fa.msg.bytes, fa.msg.len), toHex(fb.msg.bytes, fb.msg.len));
    ASSERT_EQ(fa.signal, fb.signal);
    if (toHex(fa.msg.bytes, fa.msg.len) != toHex(fc.msg.bytes, fc.msg.len)) differs = true;
  }
  EXPECT_TRUE(differs);
}

TEST(ZeltsimTraffic, EveryFrameHasGoodParityAndTimeMovesForward) {
  Traffic t(config(200, 3));
  std::set<uint32_t> icao;
  for (const auto& a : t.aircraft())
    if (a.kind == AddressKind::Icao) icao.insert(a.addr);
  std::map<int, int> perDf;
  double last = 0;
  for (int i = 0; i < 50000; ++i) {
    Frame f;
    t.next(f);
    ASSERT_GE(f.t, last);
    last = f.t;
    const ModesMessage& m = f.msg;
    const int df = m.df();
    ++perDf[df];
    // Downlink formats from 16 up are 112 bits long, the lower ones 56 bits.
    ASSERT_EQ(m.len, df >= 16 ? 14 : 7);
    // An all-call reply with code 0 leaves a zero remainder just like an extended squitter, so it
    // is checked here and not as a reply to a radar.
    if (df == 17 || df == 18 || (df == 11 && modesRemainder(m.bytes, m.len) == 0)) {
      EXPECT_EQ(modesRemainder(m.bytes, m.len), 0u) << toHex(m.bytes, m.len);
    } else if (df == 11) {
      EXPECT_LT(modesParity(m.bytes, m.len) ^ apField(m), 16u);  // an interrogator code
    } else {
      EXPECT_TRUE(icao.count(modesParity(m.bytes, m.len) ^ apField(m))) << toHex(m.bytes, m.len);
    }
    EXPECT_GT(f.signal, 0);
  }
  for (int df : {0, 4, 5, 11, 17, 18, 20, 21}) EXPECT_GT(perDf[df], 0) << "DF " << df;
  // Together with the loop above, which finds all eight formats, a size of eight shows that no
  // other format was sent.
  EXPECT_EQ(perDf.size(), 8u);
}

TEST(ZeltsimTraffic, TransmissionRatesArePlausible) {
  TrafficConfig c = config(60, 5);
  c.groundFraction = 0;
  c.nonIcaoFraction = 0;
  Traffic t(c);
  std::map<uint32_t, std::map<std::string, int>> counts;
  Frame f;
  for (t.next(f); f.t < 120.0; t.next(f)) {
    const ModesMessage& m = f.msg;
    // DF 11 and DF 17 carry the address in clear after the first byte. In the other replies it has
    // to be recovered from the parity field.
    const uint32_t addr = m.df() == 17 || m.df() == 11 ? static_cast<uint32_t>(getBits(m.bytes, 8, 24))
                                                       : modesParity(m.bytes, m.len) ^ apField(m);
    std::string kind = "reply";
    if (m.df() == 17) {
      const unsigned tc = m.bytes[4] >> 3;
      kind = tc <= 4 ? "ident" : tc <= 18 ? "position" : tc == 19 ? "velocity" : "status";
    } else if (m.df() == 11 && modesRemainder(m.bytes, m.len) == 0) {
      kind = "squitter";
    }
    ++counts[addr][kind];
  }
  // A wrongly recovered address would add an entry, so the exact count also checks the address
  // recovery.
  ASSERT_EQ(counts.size(), 60u);
  double pos = 0, vel = 0, ident = 0, status = 0, squitter = 0;
  for (auto& [addr, k] : counts) {
    pos += k["position"];
    vel += k["velocity"];
    ident += k["ident"];
    status += k["status"];
    squitter += k["squitter"];
  }
  const double perAircraftSecond = 60.0 * 120.0;
  // Far-out aircraft lose some frames, so the rates are a little below nominal.
  EXPECT_NEAR(pos / perAircraftSecond, 2.0, 0.3);
  // Expected rates are the inverse of the periods: 0.5 s gives 2 per second, 5 s gives 0.2 and 2.5
  // s gives 0.4.
  EXPECT_NEAR(vel / perAircraftSecond, 2.0, 0.3);
  EXPECT_NEAR(ident / perAircraftSecond, 0.2, 0.05);
  EXPECT_NEAR(status / perAircraftSecond, 0.4, 0.08);
  EXPECT_NEAR(squitter / perAircraftSecond, 1.0, 0.15);
}

TEST(ZeltsimTraffic, PositionsMatchTheTruthAndAlternateParity) {
  Traffic t(config(100, 11));
  std::map<uint32_t, int> lastOdd;
  int checked = 0;
  for (int i = 0; i < 40000; ++i) {
    Frame f;
    t.next(f);
    if (!f.hasTruth) continue;
    const ModesMessage& m = f.msg;
    // The 56-bit ME field ends with the parity flag in bit 34, the latitude in bits 17 to 33 and
    // the longitude in bits 0 to 16.
    const uint64_t me = getBits(m.bytes, 32, 56);
    const bool odd = (me >> 34) & 1;
    const uint32_t lat17 = (me >> 17) & 0x1FFFF, lon17 = me & 0x1FFFF;
    const Aircraft& a = *f.truth.ac;
    const double span = a.ground ? 90.0 : 360.0;
    // Decode against a reference a few miles off, as a receiver would.
    auto [lat, lon] = testing::refLocal(f.truth.lat + 0.05, f.truth.lon - 0.05, lat17, lon17, odd, span);
    if (lon > 180) lon -= 360;
    // Surface positions use a span of 90 instead of 360 degrees for the same 17 bits, so their
    // steps are four times finer and the tolerance is tighter.
    EXPECT_NEAR(lat, f.truth.lat, a.ground ? 0.0001 : 0.0003);
    EXPECT_NEAR(lon, f.truth.lon, a.ground ? 0.0002 : 0.0006);
    // Close in, nothing is lost, so the receiver sees the formats alternate.
    auto it = lastOdd.find(a.addr);
    const TrafficConfig c = config(100, 11);
    // Frames are dropped from 120 nm outwards. The 10 nm margin gives an inbound aircraft time to
    // deliver a frame again, so that lastOdd no longer stems from before a loss.
    if (it != lastOdd.end() && distanceNm(c.stationLat, c.stationLon, a.lat, a.lon) < 110) {
      EXPECT_NE(it->second, odd ? 1 : 0) << "parity must alternate";
    }
    lastOdd[a.addr] = odd ? 1 : 0;
    const unsigned tc = static_cast<unsigned>(me >> 51);
    if (a.ground) {
      EXPECT_TRUE(tc >= 5 && tc <= 8);
      EXPECT_EQ(f.truth.altFt, 0);
    } else {
      EXPECT_TRUE(tc >= 9 && tc <= 18);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

TEST(ZeltsimTraffic, PositionsDecodeAtStationsAllOverTheWorld) {
  // Across the antimeridian, the equator, far south and far north.
  const double stations[][2] = {{-36.8, 179.9}, {0.05, -78.5}, {-54.8, -68.3}, {78.2, 15.6}, {64.1, -179.95}};
  for (const auto& st : stations) {
    TrafficConfig c = config(80, 13);
    c.stationLat = st[0];
    c.stationLon = st[1];
    Traffic t(c);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
      Frame f;
      t.next(f);
      ASSERT_GE(f.truth.lat, -90.0);
      if (!f.hasTruth) continue;
      const uint64_t me = getBits(f.msg.bytes, 32, 56);
      const bool odd = (me >> 34) & 1;
      auto [lat, lon] = testing::refLocal(f.truth.lat, f.truth.lon, (me >> 17) & 0x1FFFF, me & 0x1FFFF, odd,
                                          f.truth.ac->ground ? 90.0 : 360.0);
      double dlon = std::fabs(lon - f.truth.lon);
      // Takes the short way across the antimeridian: 179.9999 against -179.9999 differs by
      // 359.9998, which becomes 0.0002.
      dlon = std::min(dlon, 360.0 - dlon);
      ASSERT_NEAR(lat, f.truth.lat, 0.0003) << st[0] << "," << st[1];
      // Meridians converge towards the poles, so the longitude error is scaled to true distance.
      // At 78.2 degrees north the cosine is about 0.2, which allows roughly 0.0015 degrees of
      // longitude.
      ASSERT_LT(dlon * std::cos(f.truth.lat * M_PI / 180.0), 0.0003) << st[0] << "," << st[1];
      ASSERT_LE(std::fabs(f.truth.lon), 180.0);
      ++checked;
    }
    EXPECT_GT(checked, 4000);
  }
}

TEST(ZeltsimTraffic, AircraftStayAroundTheStationAndTheAirports) {
  TrafficConfig c = config(300, 21);
  c.rangeNm = 100;
  Traffic t(c);
  Frame f;
  do t.next(f);
  while (f.t < 1800);  // half an hour
  int ground = 0;
  for (const auto& a : t.aircraft()) {
    if (a.ground) {
      ++ground;
      double nearest = 1e9;
      for (const auto& ap : t.airports()) nearest = std::min(nearest, distanceNm(ap.lat, ap.lon, a.lat, a.lon));
      EXPECT_LT(nearest, 2.0) << std::hex << a.addr;
      EXPECT_LT(a.gsKt, 40);
    } else {
      // Aircraft turn back only when a manoeuvre ends beyond 0.9 of the range, so they may
      // overshoot it for a while.
      EXPECT_LT(distanceNm(c.stationLat, c.stationLon, a.lat, a.lon), c.rangeNm * 1.35) << std::hex << a.addr;
      EXPECT_GE(a.altFt, 1000);
      EXPECT_LE(a.altFt, 45000);
    }
  }
  EXPECT_GT(ground, 30);
  for (const auto& ap : t.airports()) EXPECT_LT(distanceNm(c.stationLat, c.stationLon, ap.lat, ap.lon), 26.0);
}

TEST(ZeltsimTraffic, AddressesAreUniqueAndKindsAsConfigured) {
  Traffic t(config(2000, 4));
  std::set<uint32_t> addrs;
  int nonIcao = 0, tisb = 0, ground = 0;
  for (const auto& a : t.aircraft()) {
    EXPECT_TRUE(addrs.insert(a.addr).second);
    EXPECT_LE(a.addr, 0xFFFFFFu);
    nonIcao += a.kind == AddressKind::NonIcao;
    tisb += a.kind == AddressKind::TisB;
    ground += a.ground;
    if (a.kind == AddressKind::Icao) {
      EXPECT_FALSE(a.callsign.empty());
    }
    EXPECT_LE(a.callsign.size(), 8u);
  }
  // 2000 aircraft at 0.2 give 400 on the ground, and at 0.1 give 200 without an ICAO address. Both
  // tolerances exceed four standard deviations.
  EXPECT_NEAR(ground, 400, 80);
  EXPECT_NEAR(nonIcao + tisb, 200, 60);
  EXPECT_GT(nonIcao, 0);
  EXPECT_GT(tisb, 0);
}

TEST(ZeltsimTraffic, AirDataIsConsistentWithTheAtmosphere) {
  Aircraft a;
  a.altFt = 36000;
  a.gsKt = 460;
  a.trackDeg = 90;
  const AirData still = airDataFor(a, 0, 0);
  EXPECT_NEAR(still.tasKt, 460, 1e-6);
  EXPECT_NEAR(still.headingDeg, 90, 1e-6);
  // TAS / 38.96 / Mach squared is the static temperature in kelvin.
  const double t = still.tasKt / 38.967 / still.mach;
  EXPECT_NEAR(t * t - 273.15, -56.5, 1.0);
  // At 36,000 ft the wind factor is 1.2, so 50 kt becomes 60 kt. Holding an eastward track of 460
  // kt then takes a heading of about 82.6 degrees.
  const AirData windy = airDataFor(a, 0, 50);  // wind from the north
  EXPECT_GT(windy.headingDeg, 0);
  EXPECT_LT(windy.headingDeg, 90);  // heading into the wind
}

}  // namespace
}  // namespace zf::sim
