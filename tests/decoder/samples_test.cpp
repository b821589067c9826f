// A minute of generated traffic (samples/: 20 aircraft, its own Mode S
// encoder, with ground truth) through the master as a reader delivers it:
// parity checked here as the readers check it, the parity-derived address in
// the replies, arrival times from the truth's time marks. Every truth line
// is compared with the aircraft record right after the frame it belongs to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/cpr.h"
#include "decoder/master.h"
#include "frame_builder.h"

namespace zf {
namespace {

// CRC-24 of Mode S (generator 0x1FFF409) over the given bytes.
uint32_t crc24(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1FFF409;
    }
  }
  return crc & 0xFFFFFF;
}

struct Truth {
  double t = 0;
  size_t frame = 0;
  uint32_t addr = 0;
  std::string callsign, squawk;
  int alt = 0;
  double lat = 0, lon = 0, gs = 0, track = 0;
  int vr = 0;
  bool ground = false;
};

// The few fields of one flat JSON line.
std::string field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  if (line[p] == '"') {
    const size_t e = line.find('"', p + 1);
    return line.substr(p + 1, e - p - 1);
  }
  size_t e = p;
  while (e < line.size() && line[e] != ',' && line[e] != '}') ++e;
  return line.substr(p, e - p);
}

std::vector<Truth> readTruth(const std::string& path) {
  std::vector<Truth> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Truth t;
    t.t = std::stod(field(line, "t"));
    t.frame = std::stoul(field(line, "frame"));
    t.addr = static_cast<uint32_t>(std::stoul(field(line, "addr"), nullptr, 16));
    t.callsign = field(line, "callsign");
    t.squawk = field(line, "squawk");
    t.alt = std::stoi(field(line, "alt"));
    t.lat = std::stod(field(line, "lat"));
    t.lon = std::stod(field(line, "lon"));
    t.gs = std::stod(field(line, "gs"));
    t.track = std::stod(field(line, "track"));
    t.vr = std::stoi(field(line, "vr"));
    t.ground = field(line, "ground") == "true";
    out.push_back(t);
  }
  return out;
}

std::vector<std::vector<uint8_t>> readAvr(const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('*'), b = line.find(';');
    if (a == std::string::npos || b == std::string::npos || b <= a) continue;
    out.push_back(testing::hexBytes(line.substr(a + 1, b - a - 1)));
  }
  return out;
}

// What a reader delivers: squitters and all-calls with good parity as they
// are, other replies with the parity-derived address in their last bytes.
bool readerFrame(const std::vector<uint8_t>& msg, double t, ModeSFrame& out) {
  if (msg.size() != 7 && msg.size() != 14) return false;
  const int df = msg[0] >> 3;
  const size_t n = msg.size();
  const uint32_t parity = static_cast<uint32_t>(msg[n - 3]) << 16 | msg[n - 2] << 8 | msg[n - 1];
  const uint32_t remainder = crc24(msg.data(), n - 3) ^ parity;
  const uint32_t seconds = static_cast<uint32_t>(t);
  const uint32_t micros = static_cast<uint32_t>((t - seconds) * 1e6);
  if (df == 17 || df == 18 || df == 11) {
    if (df == 11 ? (remainder & 0xFFFF80) != 0 : remainder != 0) return false;
    out = testing::makeFrame(msg, seconds, micros);
  } else {
    out = testing::makeFrame(msg, seconds, micros, remainder);
  }
  return true;
}

struct Snapshot : MasterOutput {
  std::map<size_t, std::vector<size_t>> wanted;  // frame index -> truth rows
  std::map<size_t, AircraftState> taken;         // truth row -> record
  std::vector<Truth>* truth = nullptr;
  size_t current = 0;
  const AircraftTable* table = nullptr;
  void grab() {
    auto it = wanted.find(current);
    if (it == wanted.end()) return;
    for (size_t row : it->second) {
      const uint32_t addr = (*truth)[row].addr;
      // Keys of non-ICAO targets carry flag bits above the 24-bit address.
      for (uint32_t flags : {0u, 0x10000000u, 0x20000000u, 0x80000000u}) {
        if (const AircraftState* a = table->find(addr | flags)) {
          taken[row] = *a;
          break;
        }
      }
    }
  }
};

TEST(GeneratedTraffic, EveryTruthLineMatchesTheRecordAfterItsFrame) {
  const std::string dir = std::string(ZF_SOURCE_DIR) + "/samples/";
  std::vector<Truth> truth = readTruth(dir + "zeltsim_20ac_60s_truth.json");
  const auto frames = readAvr(dir + "zeltsim_20ac_60s_avr.txt");
  ASSERT_FALSE(truth.empty()) << "samples/zeltsim_20ac_60s_truth.json is missing or empty";
  ASSERT_FALSE(frames.empty()) << "samples/zeltsim_20ac_60s_avr.txt is missing or empty";

  // Arrival times: the truth's time marks, interpolated by frame index.
  std::map<size_t, double> marks;
  for (const Truth& t : truth) marks[t.frame] = t.t;
  auto timeOf = [&](size_t i) {
    auto hi = marks.lower_bound(i);
    if (hi == marks.end()) return std::prev(hi)->second;
    if (hi->first == i || hi == marks.begin()) return hi->second;
    auto lo = std::prev(hi);
    return lo->second + (hi->second - lo->second) * double(i - lo->first) / double(hi->first - lo->first);
  };

  MessageRing ring;
  AircraftTable table;
  AddressMap addresses;
  CprContext cpr;
  cpr.setReceiverPosition(52.3f, 4.76f, 0);
  DecoderContext ctx(&cpr);
  Snapshot snap;
  snap.truth = &truth;
  snap.table = &table;
  for (size_t r = 0; r < truth.size(); ++r) snap.wanted[truth[r].frame].push_back(r);
  MasterSettings settings;
  Master master(ring, table, addresses, ctx, settings, {});

  size_t rejected = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ModeSFrame f;
    const double t = timeOf(i);
    if (readerFrame(frames[i], t, f)) master.process(f, static_cast<uint32_t>(t));
    else ++rejected;
    snap.current = i;
    snap.grab();
  }
  EXPECT_LT(rejected, frames.size() / 20);

  int positions = 0, compared = 0;
  std::map<uint32_t, int> previousVr;
  for (size_t r = 0; r < truth.size(); ++r) {
    const Truth& t = truth[r];
    struct Remember {
      std::map<uint32_t, int>& m;
      const Truth& t;
      ~Remember() { m[t.addr] = t.vr; }
    } remember{previousVr, t};
    SCOPED_TRACE("truth frame " + std::to_string(t.frame));
    char id[16];
    std::snprintf(id, sizeof id, "%06X", t.addr);
    auto it = snap.taken.find(r);
    // Within the first seconds an aircraft may not be confirmed yet.
    if (it == snap.taken.end()) {
      EXPECT_LT(t.t - truth.front().t, 10.0) << id << " never tracked";
      continue;
    }
    const AircraftState& a = it->second;
    ++compared;
    // Compared when this very frame published the position.
    const uint32_t sec = static_cast<uint32_t>(t.t);
    if ((a.seenFlags & FLAG_POSITION) && a.positionTime == sec &&
        a.positionTimeMicros == static_cast<uint32_t>((timeOf(t.frame) - sec) * 1e6)) {
      ++positions;
      const double tol = t.ground ? 5e-5 : 2e-4;  // a CPR step, with the truth's 6 decimals
      EXPECT_NEAR(a.latitude, t.lat, tol) << id;
      EXPECT_NEAR(a.longitude, t.lon, tol) << id;
    }
    if (a.seenFlags & FLAG_ALTITUDE) {
      EXPECT_NEAR(a.altitude, t.alt, 25) << id;
    }
    if (!t.callsign.empty() && t.callsign != "null" && (a.seenFlags & FLAG_CALLSIGN)) {
      EXPECT_EQ(std::string(a.callsign), t.callsign) << id;
    }
    if (!t.squawk.empty() && t.squawk != "null" && (a.seenFlags & FLAG_SQUAWK)) {
      char sq[8];
      std::snprintf(sq, sizeof sq, "%04x", a.squawk);
      EXPECT_EQ(std::string(sq), t.squawk) << id;
    }
    // Speed and track come from the last velocity or surface message, a
    // moment before the truth's position frame.
    if (a.seenFlags & FLAG_SPEED) {
      EXPECT_NEAR(a.groundSpeed, t.gs, 2.0) << id;
    }
    if ((a.seenFlags & FLAG_TRACK) && t.gs > 1.0) {
      const double d = std::fabs(std::remainder(a.track - t.track, 360.0));
      EXPECT_LT(d, 3.0) << id << " track " << a.track << " truth " << t.track;
    }
    // A climb or descent that starts between the two gives the earlier rate.
    if (a.seenFlags & FLAG_VRATE) {
      const int before = previousVr.count(t.addr) ? previousVr[t.addr] : t.vr;
      EXPECT_TRUE(std::abs(a.verticalRate - t.vr) <= 130 || std::abs(a.verticalRate - before) <= 130)
          << id << " vertical rate " << a.verticalRate << " truth " << t.vr;
    }
    if (a.seenFlags & FLAG_GROUND) {
      EXPECT_EQ(a.onGround != 0, t.ground) << id;
    }
  }
  // Once confirmed and past the first fixes, every aircraft has its position.
  EXPECT_GT(compared, static_cast<int>(truth.size() * 8 / 10));
  EXPECT_GT(positions, compared * 8 / 10);
  std::printf("%zu frames (%zu failed parity), %d truth lines compared, %d positions\n",
              frames.size(), rejected, compared, positions);

  // At the end every aircraft of the truth is tracked with its identity.
  std::map<uint32_t, Truth> last;
  for (const Truth& t : truth) last[t.addr] = t;
  for (const auto& [addr, t] : last) {
    const AircraftState* a = nullptr;
    for (uint32_t flags : {0u, 0x10000000u, 0x20000000u, 0x80000000u})
      if (!a) a = table.find(addr | flags);
    ASSERT_NE(a, nullptr) << std::hex << addr;
    if (!t.callsign.empty() && t.callsign != "null") {
      EXPECT_STREQ(a->callsign, t.callsign.c_str());
    }
    EXPECT_TRUE(a->seenFlags & FLAG_POSITION) << std::hex << addr;
  }
}

}  // namespace
}  // namespace zf
