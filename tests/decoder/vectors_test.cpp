// Published Mode S / ADS-B messages (data/modes-vectors.tsv) decoded through
// decodeFrame, as the master feeds them: every value a row states is compared
// with the aircraft record, or with the station's own rule where that rule
// quantises, truncates or waits.
//
// Where the station's value differs from the published one, by its rules:
//   V001-V005  callsign accepted at the second identical identification
//              squitter (each row is fed twice); V096-V098 at the third
//              identical Comm-B 2,0 reply (fed three times).
//   V007       track code 33: 92.8125 deg, kept as 92 (7-bit track, integer
//              steps of 45/16 truncated).
//   V012       movement 19 kt is whole knots of the coarse table; track
//              42.2 deg truncated to 42.
//   V015       movement code 9 (1.0 kt): the coarse table gives 2 kt for codes
//              5-12.
//   V016       movement code 24 (7.5 kt): 2 + (24 - 13) / 2 = 7 kt.
//   V052       heading code 694 (243.98 deg): (694 * 45) >> 7 = 243.
//   V061, V062 selected heading truncated to whole degrees (66.8 -> 66).
//   V100, V102 pressure setting truncated to whole millibars (1013.2 -> 1013).
//   V103-V108, V110  Comm-B angles truncated to whole degrees (140.273 -> 140,
//              250.488 -> 250, 110.391 -> 110, 284.238 -> 284); Mach in
//              0.004 steps.
//   V106, V107  5,0 is taken only with a squitter ground speed within 9 kt of
//              the register's (the row's context: about 320 kt).
//   V110       the field fits 5,0 and 6,0; the station's inference reads it as
//              5,0 and, with a squitter ground speed far from the register's
//              394 kt, drops it. Its 6,0 values are checked through the 6,0
//              decoder directly.
//   V058       the source prints track and speed as rounded integers; the
//              station keeps the track in degrees (169.8), compared within
//              half a degree.
//   V069       the reply sets the spare X bit of its identity field; the
//              squawk (0356) is read from the other twelve bits.
//   Positions of new airborne tracks are computed at the first pair but
//   published (FLAG_POSITION) only at the fourth consistent fix; the rows
//   compare the computed fix.
// Values the station does not decode (not compared): DF 16 altitude (V073),
// TC 28 emergency squawk (V059), TC 29 pressure setting and autopilot modes,
// roll, track rate, vertical rates of 6,0, NUCp/NACp/SIL, and the parity
// checks of V011, V012, V065, V083-V092 (the readers check parity before the
// decoder sees a frame). V065 (DF 18 CF 5 with IMF 1) gets no key by the
// station's addressing rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/cpr.h"
#include "decoder/mode_s.h"
#include "frame_builder.h"

namespace zf {
namespace {

using testing::makeFrame;

struct Row {
  std::string id, group, hex, context, crc;
  int df = 0;
  std::vector<std::pair<std::string, std::string>> expected;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<Row> readRows() {
  std::ifstream in(std::string(ZF_SOURCE_DIR) + "/tests/decoder/data/modes-vectors.tsv");
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    auto c = split(line, '\t');
    if (c.size() < 8) continue;
    Row r;
    r.id = c[0];
    r.group = c[1];
    r.df = std::stoi(c[2]);
    r.hex = c[4];
    r.context = c[5];
    r.crc = c[7];
    for (const auto& kv : split(c[6], ';')) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) r.expected.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    rows.push_back(r);
  }
  return rows;
}

// How a row is fed: arrival seconds per frame, repeats, and the state the
// row's context describes.
struct Scenario {
  std::vector<uint32_t> seconds;  // per frame; default consecutive seconds
  int repeats = 1;                // the whole row fed this many times
  std::function<void(CprContext&, AircraftState&)> setup;
};

void ownTrack(AircraftState& a, double lat, double lon, uint32_t second) {
  a.latitude = lat;
  a.longitude = lon;
  a.cprState = 2;
  a.cprTime = second;
}

void adsbVelocity(AircraftState& a, int gs, float track) {
  a.groundSpeed = static_cast<int16_t>(gs);
  a.track = track;
  a.seenFlags |= FLAG_VELOCITY | FLAG_SPEED | FLAG_TRACK;
}

constexpr uint32_t kT = 1700000000;

std::map<std::string, Scenario> scenarios() {
  std::map<std::string, Scenario> s;
  for (const char* id : {"V001", "V003", "V004", "V005"}) s[id].repeats = 2;
  for (const char* id : {"V096", "V097", "V098"}) s[id].repeats = 3;
  auto receiver = [](float lat, float lon) {
    return [lat, lon](CprContext& c, AircraftState&) { c.setReceiverPosition(lat, lon, 0); };
  };
  s["V006"] = {{1457996410, 1457996412}, 1, receiver(51.990f, 4.375f)};
  s["V007"] = {{}, 1, receiver(52.320607f, 4.734735f)};
  s["V009"] = {{}, 1, receiver(43.63f, 1.37f)};
  s["V011"] = {{kT, kT + 2}, 1, receiver(-43.496f, 172.558f)};
  s["V012"] = {{}, 1, receiver(-43.5f, 172.5f)};
  s["V022"] = {{1457996400, 1457996402}, 1, {}};
  s["V023"] = {{kT}, 1, [](CprContext&, AircraftState& a) { ownTrack(a, 52.258, 3.918, kT - 1); }};
  s["V024"] = {{1446332400, 1446332405}, 1, {}};
  s["V028"] = {{kT, kT + 1}, 1, {}};
  s["V029"] = {{1754270452, 1754270452, 1754270453, 1754270454, 1754270454}, 1, {}};
  s["V030"] = {{kT, kT}, 1, {}};
  s["V031"] = {{kT, kT + 1}, 1, {}};
  s["V032"] = {{kT, kT + 1}, 1, {}};
  s["V103"] = {{}, 1, [](CprContext&, AircraftState& a) { adsbVelocity(a, 476, 140); }};
  s["V104"] = {{}, 1, [](CprContext&, AircraftState& a) { adsbVelocity(a, 438, 114); }};
  s["V106"] = {{}, 1, [](CprContext&, AircraftState& a) { adsbVelocity(a, 320, 250); }};
  s["V107"] = {{}, 1, [](CprContext&, AircraftState& a) { adsbVelocity(a, 320, 250); }};
  return s;
}

// Station values that differ from the published ones by the station's rules
// (see the list at the top of this file).
const std::map<std::pair<std::string, std::string>, std::string>& ruleValues() {
  static const std::map<std::pair<std::string, std::string>, std::string> m = {
      {{"V007", "track_deg"}, "92"},
      {{"V012", "track_deg"}, "42"},
      {{"V015", "gs_kt"}, "2"},
      {{"V016", "gs_kt"}, "7"},
      {{"V052", "heading_deg"}, "243"},
      {{"V061", "selected_heading_deg"}, "66"},
      {{"V100", "baro_mb"}, "1013"},
      {{"V103", "true_track_deg"}, "140"},
      {{"V104", "true_track_deg"}, "114"},
      {{"V108", "heading_deg"}, "110"},
  };
  return m;
}

// Keys that describe the message or the source, not a value the station keeps.
const std::set<std::string>& notStationValues() {
  static const std::set<std::string> s = {
      "df", "ca", "cf", "tc", "subtype", "bds", "mb", "fs", "dr", "iid", "tol_deg", "tol_rel",
      "gs_exact", "movement_code", "nucp", "nacp", "nic_a", "nic_baro", "sil", "version",
      "emergency_state", "selected_alt_source", "autopilot", "vnav", "alt_hold", "approach",
      "tcas", "lnav", "roll_deg", "track_rate_dps", "baro_vrate_fpm", "inertial_vrate_fpm",
      "crc_remainder", "valid"};
  return s;
}

// Rows whose stated value the station does not produce (see the top list).
const std::set<std::pair<std::string, std::string>>& notDecoded() {
  static const std::set<std::pair<std::string, std::string>> s = {
      {"V059", "squawk"},        // TC 28
      {"V061", "baro_mb"},       // TC 29 pressure setting
      {"V062", "baro_mb"},
      {"V065", "aa"},            // DF 18 CF 5 IMF 1: no key
      {"V073", "altitude_ft"},   // DF 16
      {"V103", "gs_kt"},         // register ground speed: a gate, not stored
      {"V104", "gs_kt"},
  };
  return s;
}

double tolerance(const std::vector<std::pair<std::string, std::string>>& exp,
                 const std::string& value) {
  double tol = 1e-4;
  for (const auto& [k, v] : exp)
    if (k == "tol_deg") tol = std::max(tol, std::stod(v));
  // A value published to fewer decimals is compared to its last digit.
  const auto dot = value.find('.');
  if (dot != std::string::npos) {
    const size_t decimals = value.size() - dot - 1;
    tol = std::max(tol, 0.5 * std::pow(10.0, -static_cast<double>(decimals)) + 1e-9);
  }
  return tol;
}

struct Decoded {
  uint32_t key = 0;
  AircraftState a{};
  std::vector<AircraftState> afterFrame;  // state after each frame of the last pass
  bool lastResult = false;
};

uint32_t apOf(const std::vector<std::string>& crc, size_t i) {
  if (i >= crc.size() || crc[i].rfind("ap=", 0) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::stoul(crc[i].substr(3), nullptr, 16));
}

Decoded decodeRow(const Row& row, const Scenario& sc) {
  CprContext cpr;
  DecoderContext ctx(&cpr);
  Decoded d;
  const auto frames = split(row.hex, ' ');
  const auto crc = split(row.crc, ' ');
  d.key = frameAddress(makeFrame(frames.back(), kT, 0, apOf(crc, frames.size() - 1)));
  std::memset(&d.a, 0, sizeof d.a);
  d.a.address = d.key;
  if (sc.setup) sc.setup(cpr, d.a);
  for (int pass = 0; pass < sc.repeats; ++pass) {
    d.afterFrame.clear();
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint32_t t = i < sc.seconds.size() ? sc.seconds[i]
                                               : kT + static_cast<uint32_t>(pass * frames.size() + i);
      const ModeSFrame f = makeFrame(frames[i], t, 0, apOf(crc, i));
      d.lastResult = decodeFrame(ctx, f, d.a);
      d.afterFrame.push_back(d.a);
    }
  }
  return d;
}

std::string hex6(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%06X", v);
  return b;
}
std::string hex4(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

void expectNear(const std::string& what, double actual, const std::string& expected, double tol) {
  EXPECT_NEAR(actual, std::stod(expected), tol) << what;
}

void checkValue(const Row& row, const Decoded& d, const std::string& key, const std::string& want) {
  const AircraftState& a = d.a;
  const std::string what = row.id + " " + key;
  const double tol = tolerance(row.expected, want);
  if (key == "icao" || key == "addr" || key == "aa") {
    EXPECT_EQ(hex6(d.key), want) << what;
  } else if (key == "callsign") {
    EXPECT_TRUE(a.seenFlags & FLAG_CALLSIGN) << what;
    EXPECT_STREQ(a.callsign, want.c_str()) << what;
  } else if (key == "category") {
    EXPECT_EQ(a.identByte & 7, std::stoi(want)) << what;
  } else if (key == "category_set") {
    EXPECT_EQ(std::string(1, a.category), want.substr(0, 1)) << what;
    EXPECT_EQ(a.identByte & 7, std::stoi(want.substr(1))) << what;
  } else if (key == "altitude_ft") {
    EXPECT_TRUE(a.seenFlags & FLAG_ALTITUDE) << what;
    EXPECT_EQ(a.altitude, std::stoi(want)) << what;
  } else if (key == "altitude_ft_first") {
    EXPECT_EQ(d.afterFrame.front().altitude, std::stoi(want)) << what;
  } else if (key == "lat" || key == "lon") {
    expectNear(what, key == "lat" ? a.latitude : a.longitude, want, tol);
  } else if (key == "pos3" || key == "pos4" || key == "pos5") {
    const size_t i = static_cast<size_t>(key[3] - '1');
    ASSERT_LT(i, d.afterFrame.size()) << what;
    const auto ll = split(want, ',');
    expectNear(what + " lat", d.afterFrame[i].latitude, ll[0], tol);
    expectNear(what + " lon", d.afterFrame[i].longitude, ll[1], tol);
  } else if (key == "gs_kt") {
    EXPECT_TRUE(a.seenFlags & FLAG_SPEED) << what;
    EXPECT_EQ(a.groundSpeed, static_cast<int>(std::stod(want))) << what;
  } else if (key == "track_deg" || key == "track") {
    if (want == "none") {
      EXPECT_FALSE(a.seenFlags & FLAG_TRACK) << what;
    } else if (want.find('.') == std::string::npos) {
      // Published as a whole number (rounded by the source's printout).
      EXPECT_NEAR(a.track, std::stod(want), 0.5) << what;
    } else {
      expectNear(what, a.track, want, 0.01);
    }
  } else if (key == "heading_deg") {
    EXPECT_TRUE(a.seenFlags & FLAG_HEADING) << what;
    EXPECT_EQ(a.magneticHeading, static_cast<int>(std::stod(want))) << what;
  } else if (key == "vrate_fpm") {
    EXPECT_TRUE(a.seenFlags & FLAG_VRATE) << what;
    EXPECT_EQ(a.verticalRate, std::stoi(want)) << what;
  } else if (key == "tas_kt") {
    EXPECT_TRUE(a.seenFlags & FLAG_TAS) << what;
    EXPECT_EQ(a.trueAirspeed, std::stoi(want)) << what;
  } else if (key == "ias_kt") {
    EXPECT_TRUE(a.seenFlags & FLAG_IAS) << what;
    EXPECT_EQ(a.indicatedAirspeed, std::stoi(want)) << what;
  } else if (key == "mach") {
    EXPECT_TRUE(a.seenFlags & FLAG_MACH) << what;
    EXPECT_NEAR(a.mach, std::stod(want), 0.0021) << what;
  } else if (key == "squawk") {
    EXPECT_TRUE(a.seenFlags & FLAG_SQUAWK) << what;
    EXPECT_EQ(hex4(a.squawk), want) << what;
  } else if (key == "mcp_alt_ft") {
    EXPECT_TRUE(a.seenFlags & FLAG_MCP_ALT) << what;
    EXPECT_EQ(static_cast<int>(a.mcpAltitude), std::stoi(want)) << what;
  } else if (key == "fms_alt_ft") {
    EXPECT_TRUE(a.seenFlags & FLAG_FMS_ALT) << what;
    EXPECT_EQ(static_cast<int>(a.fmsAltitude), std::stoi(want)) << what;
  } else if (key == "baro_mb") {
    EXPECT_TRUE(a.seenFlags & FLAG_QNH) << what;
    EXPECT_EQ(a.qnh, static_cast<int>(std::stod(want))) << what;
  } else if (key == "true_track_deg") {
    EXPECT_TRUE(a.seenFlags & FLAG_TRUE_TRACK) << what;
    EXPECT_EQ(a.trueTrack, static_cast<int>(std::stod(want))) << what;
  } else if (key == "selected_alt_ft") {
    EXPECT_TRUE(a.seenFlags & FLAG_TARGET_ALT) << what;
    EXPECT_EQ(a.selectedAltitude, std::stoi(want)) << what;
  } else if (key == "selected_heading_deg") {
    EXPECT_TRUE(a.seenFlags & FLAG_TARGET_HDG) << what;
    EXPECT_EQ(a.targetHeading, static_cast<int>(std::stod(want))) << what;
  } else if (key == "geo_minus_baro_ft") {
    EXPECT_TRUE(a.seenFlags & FLAG_GNSS_DELTA) << what;
    EXPECT_EQ(a.gnssBaroDelta, std::stoi(want)) << what;
  } else {
    ADD_FAILURE() << what << ": no check for this key";
  }
}

TEST(ModeSVectors, EveryStatedValueIsReproducedOrItsRuleValueListed) {
  const auto rows = readRows();
  ASSERT_GE(rows.size(), 70u) << "vector table not found or short";
  const auto sc = scenarios();
  int compared = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto it = sc.find(row.id);
    const Decoded d = decodeRow(row, it == sc.end() ? Scenario{} : it->second);
    for (const auto& [key, value] : row.expected) {
      if (notStationValues().count(key) || notDecoded().count({row.id, key})) continue;
      auto rule = ruleValues().find({row.id, key});
      checkValue(row, d, key, rule == ruleValues().end() ? value : rule->second);
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
  std::printf("%d stated values compared\n", compared);
}

// Values the rows give in their notes (derived from the published layout).
TEST(ModeSVectors, DerivedCommBValuesOfTheNotes) {
  const auto rows = readRows();
  std::map<std::string, Row> byId;
  for (const Row& r : rows) byId[r.id] = r;
  const auto sc = scenarios();

  // V102, 4,0: MCP 38000 ft, FMS not available, 1022 mb.
  Decoded d = decodeRow(byId.at("V102"), {});
  EXPECT_EQ(d.a.mcpAltitude, 38000u);
  EXPECT_FALSE(d.a.seenFlags & FLAG_FMS_ALT);
  EXPECT_EQ(d.a.qnh, 1022);

  // V106, V107, 5,0 with the sign bit of the track set: 250.488 and 251.016
  // degrees, TAS 334 and 336 kt.
  d = decodeRow(byId.at("V106"), sc.at("V106"));
  EXPECT_EQ(d.a.trueTrack, 250);
  EXPECT_EQ(d.a.trueAirspeed, 334);
  d = decodeRow(byId.at("V107"), sc.at("V107"));
  EXPECT_EQ(d.a.trueTrack, 251);
  EXPECT_EQ(d.a.trueAirspeed, 336);

  // V110: inferred as 5,0 (ambiguous); with no matching ground speed nothing
  // is taken. Read as 6,0: heading 284.238 deg (sign bit set), IAS 249 kt,
  // Mach 0.788.
  const auto msg = testing::hexBytes(byId.at("V110").hex);
  EXPECT_EQ(inferCommB(msg.data() + 4), CommBRegister::Track50);
  d = decodeRow(byId.at("V110"), {});
  EXPECT_FALSE(d.a.seenFlags & (FLAG_TRUE_TRACK | FLAG_TAS | FLAG_HEADING));
  AircraftState a{};
  DecoderContext ctx;
  decodeCommB(ctx, CommBRegister::Heading60, msg.data() + 4, a, false);
  EXPECT_EQ(a.magneticHeading, 284);
  EXPECT_EQ(a.indicatedAirspeed, 249);
  EXPECT_NEAR(a.mach, 0.788, 0.0021);

  // Registers the station does not decode are not mistaken for its own.
  for (const char* id : {"V111", "V112", "V078", "V082"}) {
    const auto m = testing::hexBytes(byId.at(id).hex);
    EXPECT_EQ(inferCommB(m.data() + 4), CommBRegister::None) << id;
  }
  for (const char* id : {"V096", "V097", "V098"}) {
    const auto m = testing::hexBytes(byId.at(id).hex);
    EXPECT_EQ(inferCommB(m.data() + 4), CommBRegister::Ident20) << id;
  }
  EXPECT_EQ(inferCommB(testing::hexBytes(byId.at("V100").hex).data() + 4), CommBRegister::Intent40);
  EXPECT_EQ(inferCommB(testing::hexBytes(byId.at("V103").hex).data() + 4), CommBRegister::Track50);
  EXPECT_EQ(inferCommB(testing::hexBytes(byId.at("V108").hex).data() + 4), CommBRegister::Heading60);
}

// Formats the station does not decode give no key.
TEST(ModeSVectors, UndecodedFormatsGiveNoKey) {
  for (const char* hex : {"B0001718C65632B0A82040715B65", "C80B2DCA34AA21DD821A04CB64D4"}) {
    EXPECT_EQ(frameAddress(makeFrame(hex)), 0u) << hex;
  }
  // DF 18 CF 5 with IMF 1 (V065).
  EXPECT_EQ(frameAddress(makeFrame("95C639EEFBFFFFEDD5FEFBFF4F6F")), 0u);
}

}  // namespace
}  // namespace zf
