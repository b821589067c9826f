/*
 * Checks the BaseStation text lines, the debug lines and the consumer that sends both out. The
 * formatter is held against fixed lines, strict patterns, a separate field reader and a printf
 * reference, and the consumer then runs on a real feed server and on stdio streams. State carries
 * over between calls: the formatter records what it has reported inside the aircraft and advances
 * a shared number counter, so the order of calls decides which lines appear. Output mode, status
 * sink and running state are global, and tests that change them put them back.
 */
#include "outputs/basestation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/runstate.h"
#include "common/status.h"
#include "decoder/master_output.h"
#include "feed_test_util.h"
#include "outputs/feed_server.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;

// Local time is UTC in these tests, so the date blocks are fixed texts.
class Utc : public ::testing::Environment {
 public:
  void SetUp() override {
    // localtime_r need not reread TZ by itself, so tzset() has to follow the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered during static initialisation, which is before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

// The date and time block appears twice in a line. The milliseconds are cut from the microseconds:
// 123456 gives 123.
constexpr const char* kD = "2023/11/14,22:13:20.123,2023/11/14,22:13:20.123";

// A state with all values filled in but every flag zero. A test has to set updateFlags and
// seenFlags itself, and reportedFlags of zero makes the aircraft count as not yet announced.
AircraftState aircraft(uint32_t address = 0x4840D6) {
  AircraftState a;
  std::memset(&a, 0, sizeof(a));
  a.address = address;
  a.lastSeen = 1700000000;  // 2023-11-14 22:13:20 UTC
  a.lastSeenMicros = 123456;
  a.altitude = 38000;
  a.latitude = 52.2572;
  a.longitude = 3.919373;
  a.groundSpeed = 450;
  a.track = 123.4f;
  a.verticalRate = -832;
  a.squawk = 0x7700;
  std::strcpy(a.callsign, "KLM1023");
  return a;
}

// Splits on CR LF and drops the separators. A tail without CR LF fails the test, and the loop then
// stops, because stepping on from npos would wrap around to the start of the text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CR LF: " << text.substr(start);
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Takes the aircraft by reference because formatting changes it: reportedFlags and baseStationId
// are updated for the next call. The text is built from the returned length, so no terminator is
// relied on.
std::string format(AircraftState& a, unsigned df, uint32_t& nextId) {
  char buf[kBaseStationEventMax];
  size_t n = formatBaseStation(a, df, nextId, buf, sizeof(buf));
  return std::string(buf, n);
}

// One strict pattern per line type.
bool matchesStrictPattern(const std::string& line) {
  static const std::string D =
      R"(\d{4}/\d{2}/\d{2},\d{2}:\d{2}:\d{2}\.\d{3},\d{4}/\d{2}/\d{2},\d{2}:\d{2}:\d{2}\.\d{3})";
  // The address may have six to eight digits, since flagged addresses are wider than 24 bits. The
  // leading comma belongs to this part: "AIR," plus P gives the empty second field.
  static const std::string P = R"(,333,\d+,[0-9A-F]{6,8},\d+,)" + D;
  static const std::string INT = R"(-?\d+)";
  static const std::string F5 = R"(-?\d+\.\d{5})";
  static const std::string CS = R"([ -+\--~]{0,8})";  // printable, no comma
  // Kept static so that the expressions are compiled once, not for each line. The ground value is
  // tied to the line type here: MSG 2 must end in -1, and MSG 3 in 0.
  static const std::vector<std::regex> patterns = {
      std::regex("^AIR," + P + "$"),
      std::regex("^ID," + P + "," + CS + "$"),
      std::regex("^MSG,1" + P + "," + CS + ",,,,,,,,,,,$"),
      std::regex("^MSG,2" + P + ",," + INT + ",,," + F5 + "," + F5 + ",,,,,,-1$"),
      std::regex("^MSG,3" + P + ",," + INT + ",,," + F5 + "," + F5 + ",,,0,0,0,0$"),
      std::regex("^MSG,4" + P + ",,," + INT + R"(\.0,-?\d+\.\d,,,)" + INT + ",,,,,$"),
      std::regex("^MSG,5" + P + ",," + INT + ",,,,,,,0,,0,(0|-1)$"),
      std::regex("^MSG,6" + P + ",," + INT + ",,,,,,[0-9a-f]{4},0,0,0,(0|-1)$"),
      std::regex("^MSG,8" + P + ",,,,,,,,,,,,(0|-1)$"),
      std::regex("^STA," + P + ",(SL|RM)$"),
  };
  for (const auto& re : patterns)
    if (std::regex_match(line, re)) return true;
  return false;
}

// A reader written from the public BaseStation layout: up to 22
// comma-separated fields (MSG lines all 22), typed as the layout says.
struct BaseStationRecord {
  std::string type;
  int transmission = 0;
  uint32_t hex = 0;
  std::string callsign;
  bool hasAltitude = false, hasPosition = false, hasSquawk = false;
  long altitude = 0;
  double lat = 0, lon = 0;
};

// Shares nothing with the patterns above, so a mistake in one check does not hide in the other. It
// returns false at the first field that breaks the layout.
bool parseBaseStation(const std::string& line, BaseStationRecord* r) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) f.push_back(item);
  // getline() yields no item after a final comma, so the last empty field is added by hand.
  // Without it a MSG 1 line would count 21 fields and be refused.
  if (!line.empty() && line.back() == ',') f.push_back("");
  // Ten is the common prefix up to the second time, which is all that an AIR line has.
  if (f.size() < 10 || f.size() > 22) return false;
  r->type = f[0];
  static const std::vector<std::string> types = {"MSG", "AIR", "ID", "STA", "SEL", "CLK"};
  if (std::find(types.begin(), types.end(), r->type) == types.end()) return false;
  if (r->type == "MSG") {
    if (f.size() != 22) return false;
    r->transmission = std::atoi(f[1].c_str());
    if (r->transmission < 1 || r->transmission > 8) return false;
  } else if (!f[1].empty()) {
    return false;
  }
  if (f[2] != "333") return false;
  char* end = nullptr;
  r->hex = static_cast<uint32_t>(std::strtoul(f[4].c_str(), &end, 16));
  // The empty test is needed as well: strtoul() on an empty field stops at once on the terminator
  // and would pass the end check.
  if (f[4].empty() || *end != '\0') return false;
  for (int i : {3, 5}) {
    std::strtoul(f[i].c_str(), &end, 10);
    if (f[i].empty() || *end != '\0') return false;
  }
  // Dates and times: 6, 8 "yyyy/mm/dd"; 7, 9 "hh:mm:ss.mmm".
  static const std::regex date(R"(\d{4}/\d{2}/\d{2})"), time(R"(\d{2}:\d{2}:\d{2}\.\d{3})");
  static const std::regex octal("[0-7]{4}");
  if (!std::regex_match(f[6], date) || !std::regex_match(f[8], date) ||
      !std::regex_match(f[7], time) || !std::regex_match(f[9], time))
    return false;
  if (f.size() > 10) r->callsign = f[10];
  if (f.size() == 22) {
    // An empty field is valid, since a line type fills in just some of the columns. Otherwise the
    // conversion must use up the whole field, so "12x" is refused.
    auto num = [&](int i, bool integer) {
      if (f[i].empty()) return true;
      char* e = nullptr;
      if (integer)
        std::strtol(f[i].c_str(), &e, 10);
      else
        std::strtod(f[i].c_str(), &e);
      return *e == '\0';
    };
    if (!num(11, true) || !num(12, false) || !num(13, false) || !num(14, false) ||
        !num(15, false) || !num(16, true))
      return false;
    // Stricter than the MSG 6 pattern, which takes any hex digit. States checked with this reader
    // therefore need squawk digits from 0 to 7.
    if (!f[17].empty() && (f[17].size() != 4 || !std::regex_match(f[17], octal)))
      return false;
    for (int i = 18; i < 22; ++i)
      if (!f[i].empty() && f[i] != "0" && f[i] != "1" && f[i] != "-1") return false;
    // Presence is taken from the text, because atol() gives 0 for an empty field and 0 is a real
    // altitude.
    r->hasAltitude = !f[11].empty();
    r->altitude = std::atol(f[11].c_str());
    r->hasPosition = !f[14].empty() && !f[15].empty();
    r->lat = std::atof(f[14].c_str());
    r->lon = std::atof(f[15].c_str());
    r->hasSquawk = !f[17].empty();
  }
  return true;
}

void expectWellFormed(const std::string& text) {
  for (const std::string& line : splitLines(text)) {
    EXPECT_TRUE(matchesStrictPattern(line)) << line;
    BaseStationRecord r;
    EXPECT_TRUE(parseBaseStation(line, &r)) << line;
  }
}

// Runs one aircraft through successive frames. The steps depend on their order, because each one
// starts from the flags that the steps before it have reported.
TEST(BaseStation, GoldenLinesOfOneAircraftsLife) {
  uint32_t nextId = 7;
  AircraftState a = aircraft();
  struct Step {
    uint32_t update;  // fields this frame changed
    unsigned df;
    uint8_t onGround;
    std::vector<std::string> lines;
  };
  // Number 7 comes from the counter's start value, and the field after the address is that number
  // plus 100, so 107.
  const std::string p = std::string(",333,7,4840D6,107,") + kD;
  std::vector<Step> steps = {
      // First change: the aircraft is announced, then its callsign.
      {FLAG_CALLSIGN, 17, 0, {"AIR" + std::string(",") + p, "ID," + p + ",KLM1023"}},
      // Callsign again: MSG 1.
      {FLAG_CALLSIGN, 17, 0, {"MSG,1" + p + ",KLM1023,,,,,,,,,,,"}},
      // Velocity.
      {FLAG_VELOCITY | FLAG_SPEED | FLAG_TRACK | FLAG_VRATE, 17, 0,
       {"MSG,4" + p + ",,,450.0,123.4,,,-832,,,,,"}},
      // Position and squawk in one frame: MSG 3 then MSG 6.
      {FLAG_POSITION | FLAG_ALTITUDE | FLAG_SQUAWK, 17, 0,
       {"MSG,3" + p + ",,38000,,,52.25720,3.91937,,,0,0,0,0",
        "MSG,6" + p + ",,38000,,,,,,7700,0,0,0,0"}},
      // Altitude alone: MSG 5.
      {FLAG_ALTITUDE, 4, 0, {"MSG,5" + p + ",,38000,,,,,,,0,,0,0"}},
      // An all-call reply of a known aircraft: MSG 8.
      {0, 11, 0, {"MSG,8" + p + ",,,,,,,,,,,,0"}},
      // On the surface: MSG 2 for a position.
      {FLAG_POSITION | FLAG_GROUND, 17, 1, {"MSG,2" + p + ",,38000,,,52.25720,3.91937,,,,,,-1"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    a.updateFlags = steps[i].update;
    // Seen flags pile up while update flags are replaced. That is why the callsign gives ID in the
    // first step, when it was seen but not yet reported, and MSG 1 in the second.
    a.seenFlags |= steps[i].update;
    a.onGround = steps[i].onGround;
    std::string text = format(a, steps[i].df, nextId);
    EXPECT_EQ(splitLines(text), steps[i].lines);
    expectWellFormed(text);
    // The formatter must mark everything seen as reported, or the next step would announce the
    // callsign again.
    EXPECT_EQ(a.reportedFlags, a.seenFlags);
    EXPECT_EQ(a.baseStationId, 7u);  // the number stays for the aircraft's life
  }
  // Seven frames used up one number, since the counter moves just at the first announcement.
  EXPECT_EQ(nextId, 8u);
  // Removal: SL then RM with the same prefix.
  std::string removal = format(a, kBaseStationRemoval, nextId);
  EXPECT_EQ(splitLines(removal), (std::vector<std::string>{"STA," + p + ",SL", "STA," + p + ",RM"}));
  expectWellFormed(removal);
  // The same address seen again after the removal is a new aircraft.
  AircraftState again = aircraft();
  // The fresh state has reportedFlags zero, so it takes the next number, 8, and with it 108.
  again.updateFlags = again.seenFlags = FLAG_ALTITUDE;
  std::string text = format(again, 17, nextId);
  EXPECT_EQ(splitLines(text)[0], std::string("AIR,,333,8,4840D6,108,") + kD);
  EXPECT_EQ(splitLines(text)[1], std::string("MSG,5,333,8,4840D6,108,") + kD + ",,38000,,,,,,,0,,0,0");
}

TEST(BaseStation, FlaggedAddressesPrintAllTheirDigits) {
  uint32_t nextId = 1;
  // Six digits are a minimum width, not a limit. Cutting the address to 24 bits would print it
  // like the plain 4840D6 used in the other tests.
  AircraftState a = aircraft(0x214840D6);  // bit 29: not an ICAO address
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  std::string text = format(a, 17, nextId);
  EXPECT_EQ(splitLines(text)[0], std::string("AIR,,333,1,214840D6,101,") + kD);
  expectWellFormed(text);
}

TEST(BaseStation, FirstAnnouncementCarriesTheFrameFieldsToo) {
  uint32_t nextId = 1;
  AircraftState a = aircraft();
  // A new callsign gives ID in place of MSG 1, and the position line already carries the altitude,
  // so there is no MSG 5. With AIR and the squawk line that makes four.
  a.updateFlags = a.seenFlags = FLAG_POSITION | FLAG_ALTITUDE | FLAG_SQUAWK | FLAG_CALLSIGN;
  auto lines = splitLines(format(a, 17, nextId));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 4), "AIR,");
  EXPECT_EQ(lines[1].substr(0, 3), "ID,");
  EXPECT_EQ(lines[2].substr(0, 6), "MSG,3,");
  EXPECT_EQ(lines[3].substr(0, 6), "MSG,6,");
  // A DF 11 reply on the first announcement gives AIR, not MSG 8.
  AircraftState b = aircraft(0x123456);
  b.updateFlags = b.seenFlags = FLAG_ALTITUDE;
  auto first = splitLines(format(b, 11, nextId));
  EXPECT_EQ(first[0].substr(0, 4), "AIR,");
  EXPECT_EQ(first[1].substr(0, 6), "MSG,5,");
}

TEST(BaseStation, EveryLineOfRandomStatesIsWellFormed) {
  // A fixed seed gives the same states on every run, so a failing line can be reproduced.
  std::mt19937 rng(12345);
  uint32_t nextId = 1;
  const uint32_t bits[] = {FLAG_ALTITUDE, FLAG_POSITION, FLAG_SPEED,    FLAG_TRACK,
                           FLAG_SQUAWK,   FLAG_CALLSIGN, FLAG_VRATE,    FLAG_GROUND,
                           FLAG_VELOCITY, FLAG_IAS,      FLAG_POSITION_MSG};
  const char* callsigns[] = {"", "A", "KLM1023", "BAW12   ", "N12345", "DLH9LA"};
  for (int i = 0; i < 500; ++i) {
    AircraftState a = aircraft(rng() & 0x00FFFFFF);
    // Every third aircraft starts unannounced and takes a new number; the others keep the random
    // number set below.
    a.reportedFlags = (i % 3) ? rng() & 0xFF : 0;
    a.baseStationId = rng() % 100000;
    a.lastSeen = 1600000000 + rng() % 300000000;
    a.lastSeenMicros = rng() % 1000000;
    a.altitude = static_cast<int32_t>(rng() % 60000) - 1200;
    a.latitude = (rng() % 180000000) / 1e6 - 90;
    a.longitude = (rng() % 360000000) / 1e6 - 180;
    a.groundSpeed = static_cast<int16_t>(rng() % 1200);
    a.track = (rng() % 3600) / 10.0f;
    a.verticalRate = static_cast<int16_t>(static_cast<int>(rng() % 12000) - 6000);
    // Builds four octal digits, one in each nibble, because the field reader refuses a squawk with
    // 8 or above.
    a.squawk = static_cast<uint16_t>(((rng() % 8) << 12) | ((rng() % 8) << 8) | ((rng() % 8) << 4) |
                                     (rng() % 8));
    a.onGround = rng() % 2;
    // Clearing the field first and copying at most 8 characters keeps a terminator behind the
    // full-length "BAW12   ".
    std::memset(a.callsign, 0, sizeof(a.callsign));
    std::strncpy(a.callsign, callsigns[rng() % 6], 8);
    a.updateFlags = 0;
    for (uint32_t b : bits)
      if (rng() % 3 == 0) a.updateFlags |= b;
    // Changed fields must also count as seen, so the update bits are included before random older
    // ones are added.
    a.seenFlags = a.updateFlags | (rng() & 0x1FF);
    expectWellFormed(format(a, (rng() % 2) ? 11 : 17, nextId));
    if (i % 7 == 0) expectWellFormed(format(a, kBaseStationRemoval, nextId));
  }
}

// The lines as the printf formats of the BaseStation layout write them: the
// reference the formatter (which does without printf) must match byte for byte.
std::string printfReference(AircraftState a, unsigned df, uint32_t& nextId) {
  char d[80];
  {
    time_t t = static_cast<time_t>(a.lastSeen);
    struct tm tm {};
    localtime_r(&t, &tm);
    char one[40];
    std::snprintf(one, sizeof one, "%04u/%02u/%02u,%02u:%02u:%02u.%03u", unsigned(tm.tm_year + 1900),
                  unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour),
                  unsigned(tm.tm_min), unsigned(tm.tm_sec), unsigned(a.lastSeenMicros / 1000 % 1000));
    std::snprintf(d, sizeof d, "%s,%s", one, one);
  }
  std::string out;
  char line[600];
  // The return value of snprintf() is the length of the line as long as it fits, which the 600
  // bytes allow for.
  auto add = [&](int n) { out.append(line, size_t(n)); };
  char cs[9];
  size_t k = 0;
  // Stops after eight characters even without a terminator. Control characters, bytes outside
  // ASCII and the comma become a question mark, since a comma would shift all later fields.
  for (; k < 8 && a.callsign[k] != '\0'; ++k) {
    char c = a.callsign[k];
    cs[k] = (c < 0x20 || c > 0x7e || c == ',') ? '?' : c;
  }
  cs[k] = '\0';
  // A removal returns before any numbering: it repeats the number the aircraft already has and
  // leaves the counter alone.
  if (df == kBaseStationRemoval) {
    unsigned n = a.baseStationId;
    add(std::snprintf(line, sizeof line, "STA,,333,%u,%06X,%u,%s,SL\r\n", n, a.address, n + 100, d));
    add(std::snprintf(line, sizeof line, "STA,,333,%u,%06X,%u,%s,RM\r\n", n, a.address, n + 100, d));
    return out;
  }
  // The number has to be assigned before n and f are read from it below. The aircraft is a copy,
  // so the caller's state does not change.
  if (a.reportedFlags == 0) a.baseStationId = nextId++;
  const unsigned n = a.baseStationId, f = n + 100, ad = a.address;
  const int g = a.onGround ? -1 : 0;
  // The first announcement wins over the all-call reply: a DF 11 frame of a new aircraft gives AIR
  // and no MSG 8.
  if (a.reportedFlags == 0)
    add(std::snprintf(line, sizeof line, "AIR,,333,%u,%06X,%u,%s\r\n", n, ad, f, d));
  else if (df == 11)
    add(std::snprintf(line, sizeof line, "MSG,8,333,%u,%06X,%u,%s,,,,,,,,,,,,%d\r\n", n, ad, f, d, g));
  // ID depends on what has been seen but not reported, MSG 1 on what this frame changed. A
  // callsign learned in an earlier frame is thus still announced once.
  if ((a.seenFlags & FLAG_CALLSIGN) && !(a.reportedFlags & FLAG_CALLSIGN))
    add(std::snprintf(line, sizeof line, "ID,,333,%u,%06X,%u,%s,%s\r\n", n, ad, f, d, cs));
  else if (a.updateFlags & FLAG_CALLSIGN)
    add(std::snprintf(line, sizeof line, "MSG,1,333,%u,%06X,%u,%s,%s,,,,,,,,,,,\r\n", n, ad, f, d, cs));
  // FLAG_SPEED is not in the mask, so a change of speed alone writes no MSG 4.
  if (a.updateFlags & (FLAG_VELOCITY | FLAG_VRATE | FLAG_TRACK))
    add(std::snprintf(line, sizeof line, "MSG,4,333,%u,%06X,%u,%s,,,%d.0,%.1f,,,%d,,,,,\r\n", n, ad, f, d,
                      int(a.groundSpeed), double(a.track), int(a.verticalRate)));
  // MSG 2 and MSG 3 carry the altitude themselves, so MSG 5 is left for frames that change the
  // altitude without a position.
  if (a.updateFlags & FLAG_POSITION)
    add(std::snprintf(line, sizeof line,
                      a.onGround == 0 ? "MSG,3,333,%u,%06X,%u,%s,,%d,,,%.5f,%.5f,,,0,0,0,0\r\n"
                                      : "MSG,2,333,%u,%06X,%u,%s,,%d,,,%.5f,%.5f,,,,,,-1\r\n",
                      n, ad, f, d, a.altitude, a.latitude, a.longitude));
  else if (a.updateFlags & FLAG_ALTITUDE)
    add(std::snprintf(line, sizeof line, "MSG,5,333,%u,%06X,%u,%s,,%d,,,,,,,0,,0,%d\r\n", n, ad, f, d,
                      a.altitude, g));
  // The squawk holds one digit per nibble, so printing it as hex gives the code: 0x7700 becomes
  // 7700.
  if (a.updateFlags & FLAG_SQUAWK)
    add(std::snprintf(line, sizeof line, "MSG,6,333,%u,%06X,%u,%s,,%d,,,,,,%04x,0,0,0,%d\r\n", n, ad, f, d,
                      a.altitude, unsigned(a.squawk), g));
  return out;
}

TEST(BaseStation, LinesMatchThePrintfFormatsByteForByte) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  // Values where a conversion goes wrong first: rounding ties and their
  // neighbours, negative zero, the ends of the ranges, many digits.
  const double edges[] = {0.0, -0.0, 0.000005, -0.000005, 0.0000049999, 52.123455, 52.123465,
                          -33.999995, 89.999999, -90.0, 180.0, -179.999995, 1e-300, 4.7, 0.05, 0.15,
                          0.25, 0.35, 359.95, 123456789.5};
  const float tracks[] = {0.0f, -0.0f, 0.05f, 0.15f, 0.25f, 359.95f, 271.5f, 179.99f, 1e9f};
  // The reference and the formatter each have a counter. Both must advance for the same cases, or
  // the numbers in the lines drift apart.
  uint32_t idA = 1, idB = 1;
  for (int i = 0; i < 50000; ++i) {
    // Every fifth address uses all 32 bits, to cover more than six digits; the rest stay within
    // 24.
    AircraftState a = aircraft(i % 5 == 0 ? uint32_t(rng()) : uint32_t(rng() & 0x00FFFFFF));
    a.reportedFlags = (i % 4) ? uint32_t(rng() & 0xFF) : 0;
    a.baseStationId = uint32_t(rng());
    a.lastSeen = 1600000000 + uint32_t(rng() % 300000000);
    a.lastSeenMicros = uint32_t(rng() % 1000000);
    a.altitude = int32_t(rng());
    // Every third coordinate sits next to a rounding tie of the fifth decimal.
    const double nearTie = double(int64_t(rng() % 36000000) - 18000000) / 1e5 + 0.000005 +
                           double(int64_t(rng() % 5) - 2) * 1e-12;
    // A draw of 18000123 gives 0.00123 plus 0.000005, so 0.001235, halfway between two printed
    // values, and the last term moves it by at most 2e-12 either way. Latitudes here may lie
    // beyond 90 degrees; the formatter has to match printf for those too.
    a.latitude = i % 3 == 0 ? edges[rng() % std::size(edges)] : i % 3 == 1 ? lat(rng) : nearTie;
    a.longitude = i % 3 == 1 ? -edges[rng() % std::size(edges)] : i % 3 == 2 ? lon(rng) : nearTie;
    a.groundSpeed = int16_t(rng());
    // The third form puts the track near a tie of its single decimal, such as 123.45.
    a.track = i % 3 == 0   ? tracks[rng() % std::size(tracks)]
              : i % 3 == 1 ? float(rng() % 3600000) / 1e4f
                           : float(rng() % 3600) / 10.0f + 0.05f;
    a.verticalRate = int16_t(rng());
    a.squawk = uint16_t(rng());
    a.onGround = uint8_t(rng() % 2);
    std::memset(a.callsign, 0, sizeof(a.callsign));
    std::strncpy(a.callsign, i % 2 ? "KLM1023" : "A,B", 8);
    a.updateFlags = uint32_t(rng());
    a.seenFlags = a.updateFlags | uint32_t(rng());
    const unsigned df = i % 11 == 0 ? kBaseStationRemoval : (rng() % 2 ? 11 : 17);
    // The reference must run first: it works on a copy, while format() changes the reported flags
    // and the number on which the choice of lines depends.
    const std::string want = printfReference(a, df, idA);
    ASSERT_EQ(format(a, df, idB), want) << "case " << i;
  }
}

TEST(BaseStation, CallsignNeverBreaksTheLayout) {
  uint32_t nextId = 1;
  AircraftState a = aircraft();
  // Fills all eight characters, with a comma, CR and LF among them. Each of the three must become
  // a question mark, or the line would gain a field or break in two.
  std::memcpy(a.callsign, "A,B\r\nCDE", 8);
  a.callsign[8] = 'X';  // not terminated where it should be
  a.updateFlags = a.seenFlags = FLAG_CALLSIGN;
  auto lines = splitLines(format(a, 17, nextId));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::string("ID,,333,1,4840D6,101,") + kD + ",A?B??CDE");
}

TEST(BaseStation, TooSmallBufferDropsWholeLines) {
  uint32_t nextId = 1;
  AircraftState a = aircraft();
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  // The AIR line takes 71 bytes with its CR LF, which leaves 29. The MSG 5 line needs 92.
  char buf[100];
  size_t n = formatBaseStation(a, 17, nextId, buf, sizeof(buf));
  // AIR fits, MSG 5 does not: only whole lines.
  EXPECT_EQ(std::string(buf, n), std::string("AIR,,333,1,4840D6,101,") + kD + "\r\n");
}

TEST(DebugLine, ColumnsFollowTheSeenFields) {
  AircraftState a = aircraft();
  a.receiverClock = 0xABCDEF;
  a.seenFlags = FLAG_POSITION | FLAG_ALTITUDE | FLAG_SQUAWK | FLAG_CALLSIGN | FLAG_VRATE |
                FLAG_TRACK | FLAG_VELOCITY;
  // A changed field decides whether a line is written at all, while the seen flags decide which
  // columns are filled. The columns from airspeed onwards stay empty here because their flags are
  // not set.
  a.updateFlags = FLAG_ALTITUDE;
  ModeSFrame frame;
  frame.clear();
  char buf[kBaseStationLineMax];
  size_t n = formatDebugLine(a, frame, false, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n),
            "1700000000,abcdef,4840d6,52.257200,3.919373,38000,7700,KLM1023,-832,123.4,450," +
                std::string(20, ',') + "\n");

  // Every field known.
  a.seenFlags = 0x7FFFFFF;
  a.indicatedAirspeed = 250;
  a.trueAirspeed = 270;
  a.onGround = 0;
  a.magneticHeading = 271;
  a.targetAltitude = 36000;
  a.targetTrack = 90;
  // In binary 11101: the low three bits print as 1, 0, 1 and the two bits above them as 3.
  a.autopilotFlags = 0x1D;  // VNAV, alt hold, source 3
  a.qnh = 1013;
  a.windDirectionHalf = 135;
  a.windSpeed = 42;
  a.mcpAltitude = 37000;
  a.fmsAltitude = 38000;
  a.trueTrack = 88;
  a.targetHeading = 91;
  a.nic = 8;
  // Printed as unsigned, so -25 appears as 4294967296 - 25 = 4294967271.
  a.gnssAltitude = -25;
  a.outsideAirTemp = -56;
  n = formatDebugLine(a, frame, false, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n),
            "1700000000,abcdef,4840d6,52.257200,3.919373,38000,7700,KLM1023,-832,123.4,450,250,270,"
            "0,271,36000,90,1,0,1,3,1013,135,42,37000,38000,88,91,8,4294967271,-56,\n");

  // The GNSS height column is unsigned: "no altitude" is 0xAAAAAAAA.
  a.gnssAltitude = int32_t(0xAAAAAAAAu);
  n = formatDebugLine(a, frame, false, buf, sizeof(buf));
  EXPECT_NE(std::string(buf, n).find(",8,2863311530,-56,\n"), std::string::npos) << std::string(buf, n);

  // The MLAT prefix: GPS time of day, a blank and 0.
  frame.gpsSecondsOfDay = 3723;
  frame.gpsNanos = 456000000;
  a.seenFlags = FLAG_ALTITUDE;
  n = formatDebugLine(a, frame, true, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n), "01:02:03.456( 0),,4840d6,,,38000," + std::string(25, ',') + "\n");

  // Only a position-message bit changed: no line.
  a.updateFlags = FLAG_POSITION_MSG | FLAG_GNSS_ALT;
  EXPECT_EQ(formatDebugLine(a, frame, false, buf, sizeof(buf)), 0u);
}

// The consumer on a real feed server.
struct OutputFixture {
  // Members are destroyed in reverse order: first the output, which holds a plain pointer to the
  // server, then the server, and the log collector last.
  LogCollector logs;
  // Port 0 lets the system pick a free one, so tests do not collide; clients ask boundPort() for
  // it.
  FeedServer server{testConfig(textServerConfig("bs", "127.0.0.1", 0))};
  std::unique_ptr<BaseStationOutput> out;
  OutputFixture() {
    server.setLog(logs.fn());
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.waitListening(10s));
    BaseStationOutput::Config c;
    c.server = &server;
    out = std::make_unique<BaseStationOutput>(c);
    setOutputMode(kOutputModeBaseStation);
  }
  // The output mode is global, so it is put back even when a test leaves early through a failed
  // ASSERT.
  ~OutputFixture() { setOutputMode(kOutputModeDefault); }
};

TEST(BaseStationOutput, WithoutClientsNothingIsFormatted) {
  OutputFixture f;
  AircraftState a = aircraft();
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  ModeSFrame frame;
  frame.clear();
  f.out->onDecoded(frame, a, true, 0);
  // The aircraft must stay unreported and the counter unused. Otherwise a client connecting later
  // would get MSG lines for an aircraft it was never told about.
  EXPECT_EQ(a.reportedFlags, 0u);
  EXPECT_EQ(f.out->nextAircraftNumber(), 1u);
}

TEST(BaseStationOutput, LinesReachTheClientInOrder) {
  OutputFixture f;
  int fd = connectClient(f.server.boundPort());
  // Without a client nothing is formatted, so the first frame has to wait until the server has
  // registered the connection.
  ASSERT_TRUE(waitFor([&] { return f.server.hasClients(); }));
  ModeSFrame frame;
  frame.clear();
  // The downlink format sits in the top five bits of the first message byte, hence the shift by
  // three.
  frame.packet[ModeSFrame::kMessageOffset] = 17 << 3;
  AircraftState a = aircraft();
  a.updateFlags = a.seenFlags = FLAG_POSITION | FLAG_ALTITUDE | FLAG_SQUAWK;

  f.out->onDecoded(frame, a, true, 0);
  // The decoder said no, or nothing changed: no line.
  a.updateFlags = FLAG_ALTITUDE;
  f.out->onDecoded(frame, a, false, 0);
  a.updateFlags = 0;
  f.out->onDecoded(frame, a, true, 0);
  a.updateFlags = FLAG_ALTITUDE;
  f.out->onDecoded(frame, a, true, 0);
  std::string p = std::string(",333,1,4840D6,101,") + kD;
  // AIR, MSG 3 and MSG 6 come from the first call and MSG 5 from the last. The refused frame and
  // the one without changes would show up as extra lines between them.
  std::string expected = "AIR," + p + "\r\nMSG,3" + p + ",,38000,,,52.25720,3.91937,,,0,0,0,0\r\n" +
                         "MSG,6" + p + ",,38000,,,,,,7700,0,0,0,0\r\n" + "MSG,5" + p +
                         ",,38000,,,,,,,0,,0,0\r\n";
  EXPECT_EQ(readBytes(fd, expected.size()), expected);

  // Removal lines from the sweep.
  f.out->onRemoved(a);
  AircraftState never = aircraft(0x111111);
  f.out->onRemoved(never);  // never announced: no lines
  f.out->onSwept(AircraftTable(1), 0);
  std::string removal = "STA," + p + ",SL\r\nSTA," + p + ",RM\r\n";
  EXPECT_EQ(readBytes(fd, removal.size()), removal);
  // Nothing else arrived.
  EXPECT_EQ(readBytes(fd, 1, 200ms), "");
  ::close(fd);
}

TEST(BaseStationOutput, DebugLinesGoToTheDebugStream) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  BaseStationOutput::Config c;
  c.debugStream = stream;
  BaseStationOutput out(c);
  setOutputMode(kOutputModeDebug);
  AircraftState a = aircraft();
  a.receiverClock = 1;
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  ModeSFrame frame;
  frame.clear();
  out.onDecoded(frame, a, true, 0);
  // The variables behind open_memstream() are valid after a flush or close. The text is read
  // before fclose(), so the end of the round has to flush the stream.
  out.onRoundEnd(AircraftTable(1), 0, 0);
  setOutputMode(kOutputModeDefault);
  EXPECT_EQ(std::string(text, size), "1700000000,000001,4840d6,,,38000," + std::string(25, ',') + "\n");
  EXPECT_EQ(a.reportedFlags, 0u);  // no BaseStation lines in debug mode
  std::fclose(stream);
  // The buffer from open_memstream() belongs to the caller and is freed after the stream is
  // closed.
  std::free(text);
}

TEST(BaseStationOutput, FailedDebugWriteAsksForShutdown) {
  // Writes to /dev/full fail with "no space left on device", which stands for a full disk or a
  // broken output.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr) << "cannot open /dev/full";
  // Unbuffered, so the error shows up during the write itself. With a buffer the short line would
  // be accepted and fail at a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  int failures = 0;
  BaseStationOutput::Config c;
  c.debugStream = full;
  c.onStreamFailure = [&] { ++failures; };
  BaseStationOutput out(c);
  AircraftState a = aircraft();
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  ModeSFrame frame;
  frame.clear();
  out.writeDebugLine(a, frame);
  // At least one call is required, not exactly one, so the handler has to tolerate being called
  // again.
  EXPECT_GE(failures, 1);
  std::fclose(full);
}

TEST(BaseStationOutput, FailedStandardOutputRequestsTheOrderlyStop) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr) << "no /dev/full";
  std::setvbuf(full, nullptr, _IONBF, 0);
  MemoryStatus status;
  setStatusSink(&status);
  // The running state is global: it is set here so that the stop seen below comes from this write,
  // and again at the end so that later tests do not start out stopped.
  resetRunning();
  BaseStationOutput::Config c;
  c.debugStream = full;  // no failure handler of its own: the station's stop
  BaseStationOutput out(c);
  AircraftState a = aircraft();
  a.updateFlags = a.seenFlags = FLAG_ALTITUDE;
  ModeSFrame frame;
  frame.clear();
  out.writeDebugLine(a, frame);
  EXPECT_FALSE(running());
  EXPECT_EQ(status.get("shutdown").value_or("?"), "yes");
  // The sink refers to the local status object, so it is removed before that object is destroyed.
  setStatusSink(nullptr);
  resetRunning();
  std::fclose(full);
}

}  // namespace
}  // namespace zf
