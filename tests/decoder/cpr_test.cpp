// CPR maths and the per-aircraft position steps: pairing, gates, publishing,
// surface references and the airport list.

#include "decoder/aircraft.h"
#include "decoder/cpr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>
#include <algorithm>

namespace zf {
namespace {

using cpr::CprFields;

// The braces zero the whole record, so the aircraft starts with no flags, no pending report and no
// fixes counted.
AircraftState blankAircraft(uint32_t address = 0x4840D6) {
  AircraftState a{};
  a.address = address;
  return a;
}

// The last argument of encode picks the format: false for airborne, true for surface.
CprFields air(double lat, double lon, bool odd) { return cpr::encode(lat, lon, odd, false); }
CprFields gnd(double lat, double lon, bool odd) { return cpr::encode(lat, lon, odd, true); }

// The result is true when the report produced an accepted position, which is not yet the same as a
// published one: that shows in updateFlags.
bool feedAir(CprContext& ctx, AircraftState& a, const CprFields& f, uint32_t t) {
  return decodeAirborne(ctx, a, f.lat17, f.lon17, f.odd, t);
}
bool feedGnd(CprContext& ctx, AircraftState& a, const CprFields& f) {
  return decodeSurface(ctx, a, f.lat17, f.lon17, f.odd);
}

// Latitude this many nautical miles north of lat along a meridian.
double northOf(double lat, double nm) { return lat + nm / (3443.8984 * M_PI / 180.0); }

// An aircraft with a published, established airborne track at (lat, lon).
AircraftState establishedAt(double lat, double lon, uint32_t t) {
  // State 2 lets a single report be decoded against the stored position, without a pair. The count
  // of 5 is past the publishing threshold, so the next accepted fix is published at once.
  AircraftState a = blankAircraft();
  a.seenFlags = FLAG_POSITION;
  a.cprState = 2;
  a.latitude = lat;
  a.longitude = lon;
  a.goodPositionCount = 5;
  a.cprTime = t;
  return a;
}

// --- maths -------------------------------------------------------------

TEST(CprMaths, TransitionLatitudesMatchTheZoneTable) {
  // Each row gives the highest latitude that still has k longitude zones. Counts outside 1 to 59
  // give 0.
  struct {
    int k;
    double lat;
  } table[] = {{59, 10.47047130}, {58, 14.82817437}, {57, 18.18626357}, {36, 53.09516153},
               {3, 86.53536998},  {2, 87.0},         {1, 90.0}};
  for (auto& row : table) EXPECT_NEAR(cpr::nlTransition(row.k), row.lat, 1e-7) << row.k;
  EXPECT_EQ(cpr::nlTransition(0), 0.0);
  EXPECT_EQ(cpr::nlTransition(60), 0.0);
}

// The count depends on the size of the latitude, not its sign. Values that are no latitude at all,
// NaN and infinity included, must still give a count from 1 to 59, since zone widths are derived
// from it.
TEST(CprMaths, ZoneCountByLatitude) {
  struct {
    double lat;
    int nl;
  } table[] = {{0.0, 59},   {10.47, 59},    {10.48, 58},   {-10.48, 58},       {52.2572, 36},
               {-52.2572, 36}, {86.9999, 2}, {87.0, 2},     {87.0001, 1},       {90.0, 1},
               {-90.0, 1},  {1e9, 1},       {-1e9, 1},     {NAN, 59},          {INFINITY, 1}};
  for (auto& row : table) EXPECT_EQ(cpr::nl(row.lat), row.nl) << row.lat;
  // At every transition latitude the count is still k; just above it, k - 1.
  for (int k = 2; k <= 59; ++k) {
    // nextafter gives the very next double, so this pins which side of the boundary the transition
    // latitude itself belongs to. The loop starts at 2 because beyond the last transition the
    // count stays at 1.
    const double at = cpr::nlTransition(k);
    EXPECT_EQ(cpr::nl(at), k) << k;
    EXPECT_EQ(cpr::nl(-at), k) << k;
    EXPECT_EQ(cpr::nl(std::nextafter(at, 91.0)), k - 1) << k;
  }
}

// std::fmod keeps the sign of its first argument: it gives -1.5 for -7.5 and 6, where CPR needs
// 4.5.
TEST(CprMaths, ModIsAlwaysNonNegative) {
  EXPECT_DOUBLE_EQ(cpr::cprMod(-1.0, 60.0), 59.0);
  EXPECT_DOUBLE_EQ(cpr::cprMod(61.0, 60.0), 1.0);
  EXPECT_DOUBLE_EQ(cpr::cprMod(-7.5, 6.0), 4.5);
}

TEST(CprMaths, MeFieldBitsGiveFormatAndCoordinates) {
  // Ones in exactly the format bit, then the latitude field, then longitude.
  const uint8_t formatOnly[7] = {0, 0, 0x04, 0, 0, 0, 0};
  // The 17 latitude bits are the low two of byte 2, all of byte 3 and the top seven of byte 4. The
  // 17 longitude bits are the last bit of byte 4 and the two bytes after it.
  const uint8_t latOnly[7] = {0, 0, 0x03, 0xFF, 0xFE, 0, 0};
  const uint8_t lonOnly[7] = {0, 0, 0, 0, 0x01, 0xFF, 0xFF};
  auto f = cpr::fieldsFromMe(formatOnly);
  EXPECT_TRUE(f.odd);
  EXPECT_EQ(f.lat17, 0u);
  EXPECT_EQ(f.lon17, 0u);
  f = cpr::fieldsFromMe(latOnly);
  EXPECT_FALSE(f.odd);
  EXPECT_EQ(f.lat17, 0x1FFFFu);
  EXPECT_EQ(f.lon17, 0u);
  f = cpr::fieldsFromMe(lonOnly);
  EXPECT_EQ(f.lat17, 0u);
  EXPECT_EQ(f.lon17, 0x1FFFFu);
}

// Encoding then decoding comes back within the CPR resolution, in every
// quadrant, airborne and surface.
TEST(CprMaths, EncodeDecodeRoundTrip) {
  const double points[][2] = {{52.2572, 3.91937},  {-33.9461, 151.1772}, {40.6413, -73.7781},
                              {-54.8019, -68.3029}, {0.01, 0.01},         {64.1, -21.9},
                              {10.4704, 179.9}};
  for (auto& p : points) {
    for (bool odd : {false, true}) {
      SCOPED_TRACE(testing::Message() << p[0] << "," << p[1] << " odd=" << odd);
      auto fa = air(p[0], p[1], odd);
      // The reference is deliberately off the true point. A local decode works while the reference
      // is within half a zone, which is 3 degrees of latitude for even airborne reports but 0.75
      // for even surface ones, so both offsets fit.
      auto la = cpr::decodeLocal(p[0] + 0.3, p[1] - 0.3, fa.lat17, fa.lon17, odd, false);
      EXPECT_NEAR(la.lat, p[0], 1e-4);
      // Wrapped first, so that a decoder result of 181 and one of -179 count as the same
      // longitude.
      EXPECT_NEAR(cpr::wrapLongitude(la.lon), p[1], 1e-4);
      auto fs = gnd(p[0], p[1], odd);
      auto ls = cpr::decodeLocal(p[0] - 0.2, p[1] + 0.2, fs.lat17, fs.lon17, odd, true);
      EXPECT_NEAR(ls.lat, p[0], 1e-4);
      EXPECT_NEAR(cpr::wrapLongitude(ls.lon), p[1], 1e-4);
    }
    auto e = air(p[0], p[1], false), o = air(p[0], p[1], true);
    auto g = cpr::decodeGlobalAirborne(e.lat17, e.lon17, o.lat17, o.lon17, true);
    ASSERT_TRUE(g.has_value());
    EXPECT_NEAR(g->lat, p[0], 1e-4);
    EXPECT_NEAR(cpr::wrapLongitude(g->lon), p[1], 1e-4);
  }
}

// For equal points a cosine that rounds to just above 1 would turn into NaN in an arccosine, and a
// NaN distance fails every range comparison. The arguments are two latitudes and a longitude
// difference.
TEST(CprMaths, DistanceIsZeroForEqualPointsAndKnownOtherwise) {
  EXPECT_EQ(cpr::distanceNm(52.3f, 52.3f, 0.0f), 0.0f);
  EXPECT_FALSE(std::isnan(cpr::distanceNm(47.123456f, 47.123456f, 0.0f)));
  // One degree of a meridian is 60.1 NM on this sphere.
  EXPECT_NEAR(cpr::distanceNm(10.0f, 11.0f, 0.0f), 60.107f, 0.01f);
  // Two points on the equator 180 degrees apart are half a circumference apart, pi times the
  // radius, or about 10819 NM.
  EXPECT_NEAR(cpr::distanceNm(0.0f, 0.0f, 180.0f), 3443.8984f * float(M_PI), 0.5f);
  // Short distances (the airport and surface gates) are resolved finely.
  for (double nm : {0.1, 1.8, 2.4, 2.6, 3.9, 4.1})
    EXPECT_NEAR(cpr::distanceNm(52.0f, float(northOf(52.0, nm)), 0.0f), nm, 0.002) << nm;
}

// The range excludes -180 and includes 180, so the date line has one spelling. NaN passes through
// for the caller to reject.
TEST(CprMaths, LongitudeWrapsIntoHalfOpenRange) {
  EXPECT_DOUBLE_EQ(cpr::wrapLongitude(190.0), -170.0);
  EXPECT_DOUBLE_EQ(cpr::wrapLongitude(-180.5), 179.5);
  EXPECT_DOUBLE_EQ(cpr::wrapLongitude(-180.0), 180.0);
  EXPECT_DOUBLE_EQ(cpr::wrapLongitude(180.0), 180.0);
  EXPECT_DOUBLE_EQ(cpr::wrapLongitude(12.5), 12.5);
  EXPECT_TRUE(std::isnan(cpr::wrapLongitude(NAN)));
}

// --- airborne ----------------------------------------------------------

TEST(CprAirborne, PairStraddlingZoneBoundaryGivesNoPosition) {
  // 10.4705 degrees is where 59 zones become 58: the even report lies just
  // below, the odd one just above.
  auto e = air(10.4700, 20.0, false), o = air(10.4712, 20.0, true);
  // The two latitudes have different zone counts, 59 and 58, so their longitude indices cannot be
  // combined.
  EXPECT_FALSE(cpr::decodeGlobalAirborne(e.lat17, e.lon17, o.lat17, o.lon17, true).has_value());
  CprContext ctx;
  AircraftState a = blankAircraft();
  EXPECT_FALSE(feedAir(ctx, a, e, 1000));
  EXPECT_FALSE(feedAir(ctx, a, o, 1001));
  // State 1 means one report is waiting for a partner.
  EXPECT_EQ(a.cprState, 1);
  EXPECT_EQ(a.updateFlags, 0u);
  // The odd report is now the pending one.
  EXPECT_EQ(a.cprOdd, 1);
  EXPECT_EQ(a.cprLat, o.lat17);
  EXPECT_EQ(a.cprTime, 1001u);
}

// The limit is inclusive: 10 s still pairs, 11 s does not.
TEST(CprAirborne, PairOnlyWithinTenSeconds) {
  struct {
    uint32_t gap;
    bool decodes;
  } table[] = {{0, true}, {9, true}, {10, true}, {11, false}, {3600, false}};
  for (auto& row : table) {
    SCOPED_TRACE(row.gap);
    CprContext ctx;
    AircraftState a = blankAircraft();
    EXPECT_FALSE(feedAir(ctx, a, air(52.2, 3.9, false), 5000));
    EXPECT_EQ(feedAir(ctx, a, air(52.2, 3.9, true), 5000 + row.gap), row.decodes);
    EXPECT_EQ(a.cprState, row.decodes ? 2 : 1);
    if (!row.decodes) {
      EXPECT_EQ(a.goodPositionCount, 0u);
      // The late report takes the place of the old one and waits for its own partner, so a gap in
      // reception costs one report rather than blocking the track.
      EXPECT_EQ(a.cprTime, 5000 + row.gap);
    } else {
      EXPECT_NEAR(a.latitude, 52.2, 1e-4);
      EXPECT_NEAR(a.longitude, 3.9, 1e-4);
    }
  }
}

// The second report is stamped 10 s before the first. In uint32_t the difference 4990 - 5000 wraps
// to 4294967286, so a step back must not be taken for a small gap.
TEST(CprAirborne, ClockSteppedBackStartsANewPair) {
  CprContext ctx;
  AircraftState a = blankAircraft();
  feedAir(ctx, a, air(52.2, 3.9, false), 5000);
  EXPECT_FALSE(feedAir(ctx, a, air(52.2, 3.9, true), 4990));
  EXPECT_EQ(a.cprState, 1);
  EXPECT_EQ(a.cprTime, 4990u);
}

// Two odd reports cannot form a pair, so the newer one is kept. The even report that follows is
// then decoded with it, and the position is that of the newest report, 52.22.
TEST(CprAirborne, SameParityReplacesThePendingReport) {
  CprContext ctx;
  AircraftState a = blankAircraft();
  feedAir(ctx, a, air(52.2, 3.9, true), 100);
  auto second = air(52.21, 3.91, true);
  EXPECT_FALSE(feedAir(ctx, a, second, 101));
  EXPECT_EQ(a.cprState, 1);
  EXPECT_EQ(a.cprLat, second.lat17);
  EXPECT_EQ(a.cprTime, 101u);
  EXPECT_TRUE(feedAir(ctx, a, air(52.22, 3.92, false), 102));
  EXPECT_NEAR(a.latitude, 52.22, 1e-4);
}

// The first fix has nothing to be compared with, so it leaves the count at 0; fixes 2 and 3 raise
// it to 1 and 2, and fix 4 publishes. The stored latitude and longitude follow from fix 1 on, so
// their being set does not mean they were published.
TEST(CprAirborne, FirstPositionPublishedAtFourthConsistentFix) {
  CprContext ctx;
  AircraftState a = blankAircraft();
  uint32_t t = 2000;
  double lat = 51.5, lon = -0.3;
  EXPECT_FALSE(feedAir(ctx, a, air(lat, lon, false), t++));  // pending only
  for (int fix = 1; fix <= 5; ++fix) {
    SCOPED_TRACE(fix);
    // Cleared before each report, so that the checks below see what this fix alone has set.
    a.updateFlags = 0;
    lat += 0.01;
    lon += 0.02;
    ASSERT_TRUE(feedAir(ctx, a, air(lat, lon, fix % 2 == 1), t++));
    EXPECT_NEAR(a.latitude, lat, 1e-4);
    EXPECT_NEAR(a.longitude, lon, 1e-4);
    if (fix < 4) {
      EXPECT_EQ(a.updateFlags & FLAG_POSITION, 0u);
      EXPECT_EQ(a.goodPositionCount, uint32_t(fix - 1));
    } else {
      EXPECT_EQ(a.updateFlags, FLAG_POSITION | FLAG_GROUND);
      EXPECT_EQ(a.onGround, 0);
    }
    // Merging the flags of the report into seenFlags is done here by the test; from fix 5 on the
    // aircraft therefore counts as having a position.
    a.seenFlags |= a.updateFlags;
  }
}

// A step of 0.5 degree is small enough to be accepted but too large to count as consistent. The
// fix is stored and the count returns to 0, so 50.52 and 50.53 bring it to 2 and 50.54 is the
// first to be published.
TEST(CprAirborne, InconsistentStepRestartsTheCount) {
  CprContext ctx;
  AircraftState a = blankAircraft();
  feedAir(ctx, a, air(50.0, 8.0, false), 10);
  ASSERT_TRUE(feedAir(ctx, a, air(50.0, 8.0, true), 11));   // fix 1, count 0
  ASSERT_TRUE(feedAir(ctx, a, air(50.01, 8.0, false), 12));  // fix 2, count 1
  ASSERT_TRUE(feedAir(ctx, a, air(50.51, 8.0, true), 13));   // 0.5 degree: count 0
  EXPECT_EQ(a.goodPositionCount, 0u);
  ASSERT_TRUE(feedAir(ctx, a, air(50.52, 8.0, false), 14));
  ASSERT_TRUE(feedAir(ctx, a, air(50.53, 8.0, true), 15));
  // updateFlags is not cleared in this test, so this covers all the fixes so far.
  EXPECT_EQ(a.updateFlags & FLAG_POSITION, 0u);
  ASSERT_TRUE(feedAir(ctx, a, air(50.54, 8.0, false), 16));
  EXPECT_NE(a.updateFlags & FLAG_POSITION, 0u);
}

// A step of 1.0 degree on either axis is already too much. The row with 0.5 on both axes passes,
// so the two steps are not simply added up.
TEST(CprAirborne, JumpOfOneDegreeIsRejected) {
  struct {
    double dLat, dLon;
    bool accepted;
  } table[] = {{0.9, 0.0, true}, {0.0, 0.9, true},   {1.0, 0.0, false}, {0.0, 1.0, false},
               {-1.2, 0.0, false}, {0.0, -1.5, false}, {0.5, 0.5, true}};
  for (auto& row : table) {
    SCOPED_TRACE(testing::Message() << row.dLat << "," << row.dLon);
    CprContext ctx;
    AircraftState a = establishedAt(48.0, 11.0, 700);
    EXPECT_EQ(feedAir(ctx, a, air(48.0 + row.dLat, 11.0 + row.dLon, true), 701), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(a.cprState, 2);
      EXPECT_NEAR(a.latitude, 48.0 + row.dLat, 1e-4);
    } else {
      // The state drops back to 1, so the next report needs a partner again, while the last good
      // position stays in place.
      EXPECT_EQ(a.cprState, 1);
      EXPECT_EQ(a.latitude, 48.0);
      EXPECT_EQ(a.longitude, 11.0);
      EXPECT_EQ(a.updateFlags, 0u);
      // The rejected report is not kept as pending.
      EXPECT_EQ(a.cprTime, 700u);
    }
  }
}

// The plain difference of the longitudes is 359.98 degrees though the aircraft moved 0.02, so the
// jump check must wrap the difference before comparing.
TEST(CprAirborne, TrackCrossingTheDateLineIsNotAJump) {
  CprContext ctx;
  AircraftState a = establishedAt(-17.0, 179.99, 700);
  ASSERT_TRUE(feedAir(ctx, a, air(-17.0, -179.99, false), 701));
  EXPECT_NEAR(a.longitude, -179.99, 1e-4);
  EXPECT_NE(a.updateFlags & FLAG_POSITION, 0u);
}

TEST(CprAirborne, ReceiverRangeGate) {
  struct {
    float rangeAir;
    double nm;
    bool accepted;
  } table[] = {{350, 349, true}, {350, 351, false}, {100, 99, true}, {100, 101, false}};
  for (auto& row : table) {
    SCOPED_TRACE(testing::Message() << row.rangeAir << " NM range, fix at " << row.nm);
    CprContext ctx;
    ctx.setReceiverPosition(45.0f, 7.0f, 800.0f);
    // Rows with the default range skip the setter, so they also test that a new context starts
    // with 350 NM.
    if (row.rangeAir != CprContext::kDefaultRangeAir) ctx.setRanges(row.rangeAir, 60.0f);
    AircraftState a = blankAircraft();
    const double lat = northOf(45.0, row.nm);
    feedAir(ctx, a, air(lat, 7.0, false), 100);
    // The gate already applies to the first fix from a pair, before there is any track to compare
    // it with.
    EXPECT_EQ(feedAir(ctx, a, air(lat, 7.0, true), 101), row.accepted);
    EXPECT_EQ(a.cprState, row.accepted ? 2 : 1);
  }
}

TEST(CprAirborne, PositionOutsideTheEarthIsNeverStored) {
  // An even latitude index that lands in the 90..270 band.
  CprContext ctx;
  AircraftState a = blankAircraft();
  // A marker value: it would be overwritten if the bad fix were stored.
  a.latitude = 1.0;
  // This pair puts the latitude index in the 90..270 degree band, beyond
  // the pole.
  feedAir(ctx, a, CprFields{44430, 0, false}, 100);
  // Worked through: the latitude index is floor(59 * 44430 / 131072 + 0.5) = 20, so the even
  // latitude is 6 * (20 + 44430 / 131072) = 122.03 degrees. The odd one, 20 * 360 / 59, is 122.03
  // as well. Only values from 270 up fold back to southern latitudes, so this one has to be
  // refused.
  EXPECT_FALSE(feedAir(ctx, a, CprFields{0, 0, true}, 101));
  EXPECT_EQ(a.latitude, 1.0);
  EXPECT_EQ(a.cprState, 1);
}

TEST(CprAirborne, PublishedFixUpdatesLowTrafficInTheMap) {
  // Airborne fixes at or below 3500 ft go into the local position map.
  for (int32_t altitude : {3500, 3525}) {
    SCOPED_TRACE(altitude);
    CprContext ctx;
    ctx.setLpmapPath("/nonexistent-dir/lpmap.bin");  // saves fail quietly
    lpmapLoad(ctx, "/nonexistent-dir/lpmap.bin");
    AircraftState a = establishedAt(48.0, 11.0, 700);
    // The aircraft is established, so this single report is published, which is what brings it to
    // the map. 3500 ft is still entered; 3525, one 25-ft step higher, is not.
    a.altitude = altitude;
    ASSERT_TRUE(feedAir(ctx, a, air(48.01, 11.0, true), 701));
    EXPECT_EQ(lpmapContains(ctx, a.address), altitude <= 3500);
  }
}

// --- surface -----------------------------------------------------------

TEST(CprSurface, NeedsAReference) {
  // A surface report repeats every 90 degrees of latitude and longitude, so it means nothing
  // without a nearby reference. Here there is no receiver position, no earlier fix and no map
  // entry.
  CprContext ctx;
  AircraftState a = blankAircraft();
  EXPECT_FALSE(feedGnd(ctx, a, gnd(52.3, 4.76, false)));
  EXPECT_EQ(a.updateFlags, 0u);
}

// With a reference one surface report is enough. The altitude and vertical rate left from the
// flight are zeroed and flagged as updated, and the state goes to 0, which drops the pending
// airborne report.
TEST(CprSurface, AcceptedFixSetsTheSurfaceState) {
  CprContext ctx;
  ctx.setReceiverPosition(52.1f, 4.5f, 0.0f);
  AircraftState a = blankAircraft();
  a.altitude = 1200;
  a.verticalRate = -640;
  a.cprState = 1;
  a.goodPositionCount = 3;
  ASSERT_TRUE(feedGnd(ctx, a, gnd(52.3, 4.76, true)));
  EXPECT_NEAR(a.latitude, 52.3, 1e-4);
  EXPECT_NEAR(a.longitude, 4.76, 1e-4);
  EXPECT_EQ(a.updateFlags, FLAG_ALTITUDE | FLAG_POSITION | FLAG_VRATE | FLAG_GROUND);
  EXPECT_EQ(a.goodPositionCount, 4u);
  EXPECT_EQ(a.onGround, 1);
  EXPECT_EQ(a.altitude, 0);
  EXPECT_EQ(a.verticalRate, 0);
  EXPECT_EQ(a.cprState, 0);
}

// The limit lies between 2.4 and 2.6 NM. The list has a say only once it is finalised: before
// that, all surface fixes pass the gate; after it, an empty list refuses them all because no
// airport is near.
TEST(CprSurface, AirportGate) {
  const double apLat = 52.3086, apLon = 4.7639;
  struct {
    const char* name;
    double nmNorth;
    bool withList;
    bool finalised;
    bool accepted;
  } table[] = {
      {"near the airport", 0.5, true, true, true},
      {"2.4 NM out", 2.4, true, true, true},
      {"2.6 NM from every airport", 2.6, true, true, false},
      {"2.6 NM out, no list", 2.6, false, false, true},
      {"list given but not finalised", 2.6, true, false, true},
      {"finalised empty list", 0.5, false, true, false},
  };
  for (auto& row : table) {
    SCOPED_TRACE(row.name);
    CprContext ctx;
    // Serves as the decoding reference, since a blank aircraft has no fix of its own.
    ctx.setReceiverPosition(52.2f, 4.6f, 0.0f);
    if (row.withList) {
      ASSERT_TRUE(ctx.addAirport("EHRD", 51.9569f, 4.4372f));  // far away
      ASSERT_TRUE(ctx.addAirport("EHAM", float(apLat), float(apLon)));
    }
    if (row.finalised) {
      ASSERT_TRUE(ctx.finalise());
    }
    AircraftState a = blankAircraft();
    EXPECT_EQ(feedGnd(ctx, a, gnd(northOf(apLat, row.nmNorth), apLon, false)), row.accepted);
    // A refusal is visible in the state: the blank aircraft starts at 0 and ends at 1.
    EXPECT_EQ(a.cprState, row.accepted ? 0 : 1);
  }
}

TEST(CprSurface, NearestAirportSearchStopsAtTheFirstCloseOne) {
  CprContext ctx;
  ctx.addAirport("AAAAAXX", 10.0f, 10.0f);
  ctx.addAirport("B", 10.02f, 10.0f);
  ASSERT_TRUE(ctx.finalise());
  // finalise() succeeds once and closes the list, so a second call and later additions both fail.
  EXPECT_FALSE(ctx.finalise());
  EXPECT_FALSE(ctx.addAirport("C", 10.0f, 10.0f));
  EXPECT_EQ(ctx.airportCount(), 2u);
  // 1.8 NM from the first (closer than 2.0, so the search ends there) even
  // though the second is nearer.
  auto d = ctx.nearestAirportNm(float(northOf(10.0, 1.8)), 10.0f);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 1.8f, 0.01f);
  // Names keep at most five characters.
  CprContext other;
  other.addAirport("ABCDEFG", 1.0f, 1.0f);
  other.finalise();
  EXPECT_TRUE(other.nearestAirportNm(1.0f, 1.0f).has_value());
}

// The search skips airports by latitude alone when they cannot be nearer;
// the answer is that of a full scan (up to the first one within 2.0 NM).
TEST(CprSurface, NearestAirportMatchesAFullScan) {
  // The fixed seed gives the same airports and queries in each run with the same library.
  std::mt19937 rng(4242);
  std::uniform_real_distribution<float> latD(50.0f, 53.0f), lonD(3.0f, 7.0f);
  CprContext ctx;
  std::vector<std::pair<float, float>> list;
  for (int i = 0; i < 200; ++i) {
    list.emplace_back(latD(rng), lonD(rng));
    ASSERT_TRUE(ctx.addAirport("X", list.back().first, list.back().second));
  }
  ctx.finalise();
  for (int q = 0; q < 500; ++q) {
    const float lat = latD(rng), lon = lonD(rng);
    float best = INFINITY;
    for (auto& [alat, alon] : list) {
      // Same function and argument order as the comparison below relies on: the floats are
      // compared for exact equality, and a swapped latitude pair could differ in the last bit.
      const float d = cpr::distanceNm(alat, lat, alon - lon);
      best = std::min(best, d);
      // Taken after the minimum is updated, so the airport that ends the scan can itself be the
      // answer.
      if (d < 2.0f) break;
    }
    auto got = ctx.nearestAirportNm(lat, lon);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, best) << lat << "," << lon;
  }
}

// The refused entries must not be counted either; a NaN coordinate would otherwise take part in
// each distance search.
TEST(CprSurface, AirportOutsideTheEarthIsRefused) {
  CprContext ctx;
  EXPECT_FALSE(ctx.addAirport("X", 91.0f, 0.0f));
  EXPECT_FALSE(ctx.addAirport("X", 0.0f, NAN));
  EXPECT_EQ(ctx.airportCount(), 0u);
}

TEST(CprSurface, GroundRangeGate) {
  // The aircraft's own last fix is the reference, 61 NM from the receiver.
  struct {
    double nm;
    bool accepted;
  } table[] = {{59, true}, {61, false}};
  for (auto& row : table) {
    SCOPED_TRACE(row.nm);
    CprContext ctx;
    ctx.setReceiverPosition(40.0f, -3.5f, 0.0f);
    AircraftState a = blankAircraft();
    // Marks the stored position as a real fix, so it can be the reference. The receiver could not
    // be: 59 NM is 0.98 degree of latitude, more than half a surface zone.
    a.seenFlags = FLAG_POSITION;
    a.latitude = northOf(40.0, row.nm);
    a.longitude = -3.5;
    // The new fix is 0.01 NM from the old one, so the jump check cannot be what refuses it; the 60
    // NM default ground range is.
    EXPECT_EQ(feedGnd(ctx, a, gnd(northOf(40.0, row.nm + 0.01), -3.5, true)), row.accepted);
  }
}

// The starting point is 6 NM from the receiver, well inside the ground range, so the distance from
// the aircraft's last fix decides alone. 4.1 NM is about 0.07 degree, far tighter than the
// one-degree airborne limit.
TEST(CprSurface, JumpOfFourMilesIsRejected) {
  struct {
    double nm;
    bool accepted;
  } table[] = {{3.9, true}, {4.1, false}};
  for (auto& row : table) {
    SCOPED_TRACE(row.nm);
    CprContext ctx;
    ctx.setReceiverPosition(40.0f, -3.5f, 0.0f);
    AircraftState a = blankAircraft();
    a.seenFlags = FLAG_POSITION;
    a.latitude = 40.1;
    a.longitude = -3.5;
    EXPECT_EQ(feedGnd(ctx, a, gnd(northOf(40.1, row.nm), -3.5, false)), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(a.latitude, 40.1);
      EXPECT_EQ(a.cprState, 1);
    }
  }
}

// An entry serves as the reference up to 1000 ft and up to 16 hours of age, both inclusive: 16 *
// 3600 = 57600 s. Age is measured from the entry's time word to the aircraft's positionTime.
TEST(CprSurface, MapEntryIsTheReferenceOfANewAircraft) {
  struct {
    const char* name;
    int32_t altitude;
    uint32_t timeWord;
    uint32_t positionTime;
    bool used;
  } table[] = {
      {"entry made here", 0, 0, 0, true},
      {"1000 ft", 1000, 0, 0, true},
      {"too high", 1001, 0, 0, false},
      {"16 hours old", 0, 1000, 1000 + 57600, true},
      {"older than 16 hours", 0, 1000, 1000 + 57601, false},
  };
  for (auto& row : table) {
    SCOPED_TRACE(row.name);
    // The map gets its entry through a file, so the time word is kept.
    char dir[] = "/tmp/cpr-ref-XXXXXX";
    // mkdtemp writes the final name into its argument, so dir has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/lpmap.bin";
    {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // One record is five 4-byte values in host byte order: address, latitude, longitude,
      // altitude and time word, 20 bytes in all. The order of the writes is the file format.
      uint32_t address = 0x3C6586;
      float lat = -33.94f, lon = 151.18f;
      fwrite(&address, 4, 1, f);
      fwrite(&lat, 4, 1, f);
      fwrite(&lon, 4, 1, f);
      fwrite(&row.altitude, 4, 1, f);
      fwrite(&row.timeWord, 4, 1, f);
      fclose(f);
    }
    CprContext ctx;  // no receiver position
    lpmapLoad(ctx, path);
    ASSERT_TRUE(lpmapContains(ctx, 0x3C6586));
    AircraftState a = blankAircraft(0x3C6586);
    a.positionTime = row.positionTime;
    // With no receiver position and no earlier fix the map entry is the one possible reference, so
    // a refusal shows that it was not used.
    EXPECT_EQ(feedGnd(ctx, a, gnd(-33.945, 151.175, true)), row.used);
    if (row.used) {
      EXPECT_NEAR(a.latitude, -33.945, 1e-4);
      EXPECT_NEAR(a.longitude, 151.175, 1e-4);
    }
    // The file goes first, because rmdir removes only empty directories.
    unlink(path.c_str());
    rmdir(dir);
  }
}

// --- settings ----------------------------------------------------------

TEST(CprSettings, ReceiverPositionSetAndCleared) {
  CprContext ctx;
  EXPECT_FALSE(ctx.receiverPosition().has_value());
  ctx.setReceiverPosition(-12.5f, 130.25f, 98.0f);
  auto p = ctx.receiverPosition();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->latitude, -12.5f);
  EXPECT_EQ(p->longitude, 130.25f);
  EXPECT_EQ(p->altitude, 98.0f);
  ctx.clearReceiverPosition();
  EXPECT_FALSE(ctx.receiverPositionValid());
}

// A bad setting leaves the earlier value in place instead of being clamped: after NaN and -5 the
// ranges are still the defaults, 350 and 60.
TEST(CprSettings, ImpossibleValuesAreIgnored) {
  CprContext ctx;
  ctx.setReceiverPosition(95.0f, 0.0f, 0.0f);
  ctx.setReceiverPosition(NAN, 0.0f, 0.0f);
  ctx.setReceiverPosition(0.0f, 181.0f, 0.0f);
  EXPECT_FALSE(ctx.receiverPositionValid());
  ctx.setRanges(NAN, -5.0f);
  EXPECT_EQ(ctx.rangeAir(), 350.0f);
  EXPECT_EQ(ctx.rangeGround(), 60.0f);
  ctx.setRanges(250.0f, 100.0f);
  EXPECT_EQ(ctx.rangeAir(), 250.0f);
  EXPECT_EQ(ctx.rangeGround(), 100.0f);
}

// The free functions act on one context shared by the whole process, unlike the local contexts of
// the other tests. It is therefore put back, position cleared and ranges at their defaults, before
// the test ends.
TEST(CprSettings, StationSettersReachTheStationContext) {
  setReceiverPosition(60.1f, 24.9f, 50.0f);
  ASSERT_TRUE(cprContext().receiverPosition().has_value());
  EXPECT_EQ(cprContext().receiverPosition()->latitude, 60.1f);
  clearReceiverPosition();
  EXPECT_FALSE(cprContext().receiverPositionValid());
  setRanges(300.0f, 50.0f);
  EXPECT_EQ(cprContext().rangeAir(), 300.0f);
  setRanges(CprContext::kDefaultRangeAir, CprContext::kDefaultRangeGround);
}

// A reader on another thread always sees a latitude with its own longitude.
TEST(CprSettings, ReceiverPositionIsNeverTorn) {
  CprContext ctx;
  // Set before the writer starts, so the reader has a position from its first pass.
  ctx.setReceiverPosition(10.0f, 20.0f, 0.0f);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      // The two positions differ in both coordinates, so any mix of them matches neither pair and
      // is counted.
      if (i & 1)
        ctx.setReceiverPosition(10.0f, 20.0f, 1.0f);
      else
        ctx.setReceiverPosition(-30.0f, -40.0f, 2.0f);
    }
  });
  int torn = 0;
  for (int i = 0; i < 200000; ++i) {
    auto p = ctx.receiverPosition();
    if (!p) continue;
    if (!((p->latitude == 10.0f && p->longitude == 20.0f) ||
          (p->latitude == -30.0f && p->longitude == -40.0f)))
      ++torn;
  }
  // Set before join, so that the writer leaves its loop early instead of finishing all its rounds.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

// --- bad input ---------------------------------------------------------

// Any bit pattern and any order of reports: whatever is stored or published
// is a real position.
TEST(CprBadInput, ArbitraryFieldsNeverStoreAnImpossiblePosition) {
  std::mt19937 rng(1090);
  CprContext ctx;
  ctx.setReceiverPosition(52.0f, 4.0f, 0.0f);
  for (int track = 0; track < 200; ++track) {
    // The record starts at 0, 0, so the checks below also hold while no report has been accepted.
    AircraftState a = blankAircraft(track);
    uint32_t t = 1000;
    for (int i = 0; i < 50; ++i) {
      const uint32_t lat = rng(), lon = rng();  // wider than 17 bits on purpose
      const bool odd = rng() & 1;
      // Steps of 0 to 3 s keep many reports within the ten-second pairing window, so the global
      // decoding is really exercised.
      t += rng() % 4;
      a.updateFlags = 0;
      // About one report in three is a surface one, which mixes both decoders on the same record
      // and its shared CPR state.
      if (rng() % 3 == 0) {
        decodeSurface(ctx, a, lat, lon, odd);
      } else {
        decodeAirborne(ctx, a, lat, lon, odd, t);
      }
      a.seenFlags |= a.updateFlags;
      ASSERT_TRUE(std::isfinite(a.latitude) && std::fabs(a.latitude) <= 90.0);
      ASSERT_TRUE(std::isfinite(a.longitude) && std::fabs(a.longitude) <= 180.0);
      // Pending fields must already be cut to 17 bits when stored, as a later report is paired
      // with them.
      ASSERT_LE(a.cprLat, 0x1FFFFu);
      ASSERT_LE(a.cprLon, 0x1FFFFu);
      ASSERT_TRUE(a.cprOdd == 0 || a.cprOdd == 1);
    }
  }
}

TEST(CprBadInput, WideFieldsAreCutToSeventeenBits) {
  auto f = air(45.5, 9.2, false);
  CprContext ctx;
  // Two equal records get the same report, one with stray high bits: all 15 above the latitude
  // field, and the top bit of the longitude word. Cutting them off must give identical arithmetic,
  // hence the exact comparison.
  AircraftState a = establishedAt(45.5, 9.2, 10), b = establishedAt(45.5, 9.2, 10);
  ASSERT_TRUE(decodeAirborne(ctx, a, f.lat17, f.lon17, false, 11));
  ASSERT_TRUE(decodeAirborne(ctx, b, f.lat17 | 0xFFFE0000u, f.lon17 | 0x80000000u, false, 11));
  EXPECT_EQ(a.latitude, b.latitude);
  EXPECT_EQ(a.longitude, b.longitude);
}

}  // namespace
}  // namespace zf
