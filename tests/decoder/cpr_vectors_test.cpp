// Published airborne and surface position messages, decoded through the CPR
// functions and the station's per-aircraft steps.
//
// The rows are the airborne-cpr and surface-cpr groups of
// data/modes-vectors.tsv. The context column is free text, so how each row is
// fed (order, arrival seconds, reference position) is written out below, and
// every position row of the table must have its case here.

#include "decoder/aircraft.h"
#include "decoder/cpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zf {
namespace {

struct Row {
  std::string id, group, hex, context;
  std::map<std::string, std::string> expected;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::map<std::string, Row> readRows(const std::string& path) {
  std::map<std::string, Row> rows;
  std::ifstream in(path);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    auto cols = split(line, '\t');
    if (cols.size() < 7) continue;
    if (cols[1] != "airborne-cpr" && cols[1] != "surface-cpr") continue;
    Row r{cols[0], cols[1], cols[4], cols[5], {}};
    for (const auto& kv : split(cols[6], ';')) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) r.expected[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    rows[r.id] = r;
  }
  return rows;
}

std::string dataPath(const char* name) {
  return std::string(ZF_SOURCE_DIR) + "/tests/decoder/data/" + name;
}

const std::map<std::string, Row>& rows() {
  static const auto r = readRows(dataPath("modes-vectors.tsv"));
  return r;
}

// ME fields (message bytes 4-10) of the space-separated frames of a row.
std::vector<std::vector<uint8_t>> meFields(const std::string& hex) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& frame : split(hex, ' ')) {
    if (frame.size() != 28) continue;
    std::vector<uint8_t> me;
    for (size_t i = 8; i < 22; i += 2) me.push_back(std::stoul(frame.substr(i, 2), nullptr, 16));
    out.push_back(me);
  }
  return out;
}

// The tolerance the check uses: 1e-4 degree, or half a unit of the last
// decimal the source printed when it printed fewer than four.
double tolerance(const std::string& value) {
  auto dot = value.find('.');
  int decimals = dot == std::string::npos ? 0 : int(value.size() - dot - 1);
  return decimals >= 4 ? 1e-4 : 0.5 * std::pow(10.0, -decimals) + 1e-9;
}

void expectPosition(const std::string& id, double lat, double lon, const std::string& expLat,
                    const std::string& expLon) {
  EXPECT_NEAR(lat, std::stod(expLat), tolerance(expLat)) << id;
  EXPECT_NEAR(lon, std::stod(expLon), tolerance(expLon)) << id;
}

AircraftState blankAircraft(uint32_t address) {
  AircraftState a{};
  a.address = address;
  return a;
}

// Airborne pairs and sequences: arrival seconds per frame (the context
// column's times, whole seconds).
struct AirborneCase {
  const char* id;
  std::vector<uint32_t> times;
};

const AirborneCase kAirborne[] = {
    {"V022", {1457996400, 1457996402}},
    {"V024", {1446332400, 1446332405}},
    {"V028", {1000, 1001}},            // "first older, second newest"
    {"V030", {1522782148, 1522782148}},  // 19:02:28.501 and .951
    {"V031", {1522782148, 1522782149}},  // 19:02:28.577 and 29.107
    {"V032", {1522782148, 1522782149}},  // 19:02:28.631 and 29.631
};

// Surface rows: decoded locally against the reference the context names,
// given to the station as its receiver position.
struct SurfaceCase {
  const char* id;
  double refLat, refLon;
};

const SurfaceCase kSurface[] = {
    {"V006", 51.990, 4.375},     // receiver/airport reference; two frames
    {"V007", 52.320607, 4.734735},
    {"V009", 43.63, 1.37},
    {"V011", -43.496, 172.558},  // two frames
    {"V012", -43.5, 172.5},
};

// Rows fed one by one in their own tests.
const char* const kOtherRows[] = {"V023", "V029"};

TEST(CprVectors, EveryPositionRowHasACase) {
  std::set<std::string> covered(std::begin(kOtherRows), std::end(kOtherRows));
  for (const auto& c : kAirborne) covered.insert(c.id);
  for (const auto& c : kSurface) covered.insert(c.id);
  std::set<std::string> inTable;
  for (const auto& [id, r] : rows()) inTable.insert(id);
  EXPECT_FALSE(inTable.empty());
  EXPECT_EQ(covered, inTable);
}

TEST(CprVectors, AirbornePairsDecodeGlobally) {
  for (const auto& c : kAirborne) {
    SCOPED_TRACE(c.id);
    const Row& r = rows().at(c.id);
    auto me = meFields(r.hex);
    ASSERT_EQ(me.size(), 2u);
    auto older = cpr::fieldsFromMe(me[0].data());
    auto newer = cpr::fieldsFromMe(me[1].data());
    ASSERT_NE(older.odd, newer.odd);
    const auto& even = newer.odd ? older : newer;
    const auto& odd = newer.odd ? newer : older;
    auto fix = cpr::decodeGlobalAirborne(even.lat17, even.lon17, odd.lat17, odd.lon17, newer.odd);
    ASSERT_TRUE(fix.has_value());
    expectPosition(c.id, fix->lat, cpr::wrapLongitude(fix->lon), r.expected.at("lat"),
                   r.expected.at("lon"));
  }
}

// The note of V024: with the even report taken as the newer one the source
// gives 49.82410, 6.06785.
TEST(CprVectors, GlobalPositionIsThatOfTheNewerReport) {
  const Row& r = rows().at("V024");
  auto me = meFields(r.hex);
  auto even = cpr::fieldsFromMe(me[0].data());
  auto odd = cpr::fieldsFromMe(me[1].data());
  ASSERT_FALSE(even.odd);
  ASSERT_TRUE(odd.odd);
  auto fix = cpr::decodeGlobalAirborne(even.lat17, even.lon17, odd.lat17, odd.lon17, false);
  ASSERT_TRUE(fix.has_value());
  expectPosition("V024", fix->lat, fix->lon, "49.82410", "6.06785");
}

// Through the station: the pair gives the aircraft its first fix, which is
// stored but not yet published (a new track publishes at its fourth
// consistent fix), so the check is on the stored position and on the absent
// position bit.
TEST(CprVectors, AirbornePairsGiveTheFirstUnpublishedFix) {
  for (const auto& c : kAirborne) {
    SCOPED_TRACE(c.id);
    const Row& r = rows().at(c.id);
    auto me = meFields(r.hex);
    CprContext ctx;
    AircraftState a = blankAircraft(1);
    EXPECT_FALSE(decodeAirborne(ctx, a, me[0].data(), c.times[0]));
    EXPECT_EQ(a.cprState, 1);
    EXPECT_TRUE(decodeAirborne(ctx, a, me[1].data(), c.times[1]));
    EXPECT_EQ(a.cprState, 2);
    EXPECT_EQ(a.updateFlags & FLAG_POSITION, 0u);
    expectPosition(c.id, a.latitude, a.longitude, r.expected.at("lat"), r.expected.at("lon"));
  }
}

TEST(CprVectors, AirborneLocalDecodingAgainstReference) {
  const Row& r = rows().at("V023");  // ref lat=52.258 lon=3.918
  auto me = meFields(r.hex);
  auto f = cpr::fieldsFromMe(me[0].data());
  auto fix = cpr::decodeLocal(52.258, 3.918, f.lat17, f.lon17, f.odd, false);
  expectPosition("V023", fix.lat, fix.lon, r.expected.at("lat"), r.expected.at("lon"));

  // The same through an aircraft whose track is established at the reference.
  CprContext ctx;
  AircraftState a = blankAircraft(1);
  a.cprState = 2;
  a.latitude = 52.258;
  a.longitude = 3.918;
  a.cprTime = 5000;
  EXPECT_TRUE(decodeAirborne(ctx, a, me[0].data(), 5001));
  expectPosition("V023", a.latitude, a.longitude, r.expected.at("lat"), r.expected.at("lon"));
}

// Five frames, the first two both odd: no pair until the third, then local
// decoding from the track. The source gives the third to fifth positions.
TEST(CprVectors, AirborneSequenceWaitsForOppositeParity) {
  const Row& r = rows().at("V029");
  auto me = meFields(r.hex);
  ASSERT_EQ(me.size(), 5u);
  const uint32_t t[] = {1754270452, 1754270452, 1754270453, 1754270454, 1754270454};
  CprContext ctx;
  AircraftState a = blankAircraft(1);
  EXPECT_FALSE(decodeAirborne(ctx, a, me[0].data(), t[0]));
  EXPECT_FALSE(decodeAirborne(ctx, a, me[1].data(), t[1]));
  EXPECT_EQ(a.cprState, 1);
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_TRUE(decodeAirborne(ctx, a, me[i].data(), t[i]));
    auto pos = split(r.expected.at("pos" + std::to_string(i + 1)), ',');
    expectPosition("V029", a.latitude, a.longitude, pos[0], pos[1]);
    // Fixes one to three of a new track are not published.
    EXPECT_EQ(a.updateFlags & FLAG_POSITION, 0u);
  }
  EXPECT_EQ(a.goodPositionCount, 2u);
}

TEST(CprVectors, SurfacePositionsDecodeLocally) {
  for (const auto& c : kSurface) {
    SCOPED_TRACE(c.id);
    const Row& r = rows().at(c.id);
    auto me = meFields(r.hex);
    ASSERT_FALSE(me.empty());

    auto f = cpr::fieldsFromMe(me.back().data());
    auto fix = cpr::decodeLocal(c.refLat, c.refLon, f.lat17, f.lon17, f.odd, true);
    expectPosition(c.id, fix.lat, fix.lon, r.expected.at("lat"), r.expected.at("lon"));

    // Surface fixes are published at once; the later frame of a pair is
    // decoded against the aircraft's own first fix.
    CprContext ctx;
    ctx.setReceiverPosition(float(c.refLat), float(c.refLon), 0);
    AircraftState a = blankAircraft(1);
    for (const auto& m : me) {
      a.updateFlags = 0;
      ASSERT_TRUE(decodeSurface(ctx, a, m.data()));
      EXPECT_NE(a.updateFlags & FLAG_POSITION, 0u);
      a.seenFlags |= a.updateFlags;
    }
    expectPosition(c.id, a.latitude, a.longitude, r.expected.at("lat"), r.expected.at("lon"));
    EXPECT_EQ(a.onGround, 1);
    EXPECT_EQ(a.cprState, 0);
  }
}

}  // namespace
}  // namespace zf
