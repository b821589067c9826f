// The aircraft JSON list: member format, the 60 s age rule, the surface
// flag, squawk masking, the 1024-byte reserve, atomic file replacement and
// the web copies.
#include "outputs/aircraft_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/status.h"
#include "common/web_files.h"

namespace zf {
namespace {

// Sets only the address and lastSeen. The pointer is used without a null check, so callers size
// the table for every address they add.
AircraftState* add(AircraftTable& t, uint32_t address, uint32_t lastSeen) {
  AircraftState* a = t.findOrCreate(address);
  a->lastSeen = lastSeen;
  return a;
}

// ORs the flags in, so bits set earlier survive; a test that wants no position has to clear that
// bit afterwards.
void place(AircraftState* a, double lat, double lon, int alt, int16_t speed) {
  a->seenFlags |= FLAG_POSITION | FLAG_ALTITUDE | FLAG_SPEED;
  a->latitude = lat;
  a->longitude = lon;
  a->altitude = alt;
  a->groundSpeed = speed;
}

// A file that cannot be opened yields an empty string, which then fails the comparison in the
// caller instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Seen at 1000 and built at 1061, the aircraft is 61 s old and drops out, leaving only the
// 18-character wrapper.
TEST(AircraftJson, NoRecentAircraftGivesTheEmptyDocument) {
  AircraftTable t(16);
  add(t, 0x4840D6, 1000);
  std::string out;
  MemoryStatus mem;
  setStatusSink(&mem);
  EXPECT_EQ(buildJson(out, t, 1061), 18u);
  EXPECT_EQ(out, "zelt_callback({});");
  EXPECT_EQ(mem.get("last_json_utc").value_or(""), "1061");
  // The sink points at the local mem, so it is detached before mem goes out of scope.
  setStatusSink(nullptr);
  buildJson(out, t, 1060);  // exactly 60 s is still listed
  EXPECT_NE(out.find("\"x4840d6\""), std::string::npos);
}

// Pins the conversions: 4.76049 rounds to 4.7605, track 271.9 is cut to 271, squawk 0x7700 prints
// its hex digits, and a vertical rate of -1089 comes out as -1090.
TEST(AircraftJson, MemberFormat) {
  AircraftTable t(16);
  AircraftState* a = add(t, 0x4840D6, 1700000000);
  place(a, 52.30123, 4.76049, 37000, 450);
  a->track = 271.9f;
  a->squawk = 0x7700;
  a->verticalRate = -1089;
  std::strcpy(a->callsign, "KLM1023");
  std::string out;
  buildJson(out, t, 1700000000);
  EXPECT_EQ(out,
            "zelt_callback({\"x4840d6\":[\"4840D6\", 52.3012,4.7605,271,37000,450,\"7700\",0,\"\",\"\","
            "1700000000,\"\",\"\",\"\",0,-1090,\"KLM1023\"]});");
  // Below sea level: signed.
  place(a, 31.5, 35.4, -1200, 120);
  buildJson(out, t, 1700000000);
  EXPECT_NE(out.find("[\"4840D6\", 31.5000,35.4000,271,-1200,120,"), std::string::npos) << out;
}

// The flag needs a position, a low altitude and a low speed together. 2125 with speed 100 still
// counts as surface, while 2200 or speed 101 does not.
TEST(AircraftJson, SurfaceFlagAndSquawks) {
  struct {
    int alt;
    int16_t speed;
    bool position;
    const char* flag;
  } cases[] = {{0, 12, true, ",1,"}, {2125, 100, true, ",1,"}, {2200, 12, true, ",0,"},
               {0, 101, true, ",0,"}, {0, 12, false, ",0,"}};
  for (const auto& c : cases) {
    AircraftTable t(4);
    AircraftState* a = add(t, 0xABCDEF, 50);
    place(a, 1.0, 2.0, c.alt, c.speed);
    if (!c.position) a->seenFlags &= ~FLAG_POSITION;
    std::string out;
    buildJson(out, t, 50);
    // The three empty strings anchor the search to the surface flag; a bare ",0," would also match
    // the field after the squawk.
    EXPECT_NE(out.find(std::string("\"\",\"\",\"\"") + c.flag), std::string::npos) << c.alt << " " << c.speed;
  }
  AircraftTable t(4);
  add(t, 1, 5)->squawk = 0x0000;
  // Each hex digit keeps its low three bits: 8 becomes 0 and 9 becomes 1, so 8989 prints as 0101.
  add(t, 2, 5)->squawk = 0x8989;  // digits masked to 0-7
  std::string out;
  buildJson(out, t, 5);
  EXPECT_NE(out.find("\"x000001\":[\"000001\", 0.0000,0.0000,0,0,0,\"0000\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"0101\""), std::string::npos) << out;
}

TEST(AircraftJson, CallsignsCannotBreakTheDocument) {
  AircraftTable t(4);
  AircraftState* a = add(t, 0x123456, 9);
  // Seven characters plus the terminator: a quote, a backslash, a control byte and a byte above
  // 0x7F, each of which must come out escaped.
  std::memcpy(a->callsign, "A\"B\\C\x01\xff", 8);
  a->callsign[8] = '\0';
  std::string out;
  buildJson(out, t, 9);
  EXPECT_NE(out.find("\"A\\\"B\\\\C\\u0001\\u00ff\"]"), std::string::npos) << out;
}

TEST(AircraftJson, StopsBeforeTheReserveAndStaysWellFormed) {
  AircraftTable t(3000);
  // All share one lastSeen equal to the build time, so the age rule removes none and only the size
  // limit can shorten the list.
  for (uint32_t i = 1; i <= 3000; ++i) add(t, i, 100);
  std::string out;
  size_t n = buildJson(out, t, 100);
  EXPECT_EQ(n, out.size());
  EXPECT_LE(n, kJsonBufferBytes);
  // The lower bound catches a list that stops far too early; the document must end within two
  // reserves of the full buffer.
  EXPECT_GT(n, kJsonBufferBytes - 2 * kJsonReserveBytes);
  EXPECT_TRUE(out.ends_with("]});"));
  EXPECT_EQ(out.find(",}"), std::string::npos);
  // Every member is whole.
  size_t members = 0;
  // Each member has one key starting with "x and one closing bracket, so equal counts mean none
  // was cut off.
  for (size_t p = out.find("\"x"); p != std::string::npos; p = out.find("\"x", p + 1)) ++members;
  EXPECT_EQ(members, size_t(std::count(out.begin(), out.end(), ']')));
  EXPECT_LT(members, 3000u);
}

TEST(AircraftJson, TheFileIsReplacedAsAWholeAndTheWebCopiesFollow) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zf_json_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "flights.js").string();
  ASSERT_TRUE(startJsonFile(path));
  EXPECT_EQ(readFile(path), "zelt_callback({});");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The inode identifies this first file; a different one later shows replacement by rename and
  // not rewriting in place.
  ino_t first = st.st_ino;
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A reader that opened the old document keeps reading it whole.
  std::ifstream reader(path);

  std::map<std::string, std::string> web;
  setWebFileSink([&](std::string_view n, std::string_view c) { web[std::string(n)] = std::string(c); });
  // The choice of source for the web copies outlives a single output object, so it is reset before
  // the first write and again at the end.
  resetWebJsonSources();
  AircraftTable t(4);
  add(t, 0x4840D6, 10);
  AircraftJsonOutput out({path, true});
  out.onRoundEnd(t, 10, 100);
  out.onRoundEnd(t, 10, 104);  // not more than 4 s later: no write
  EXPECT_EQ(out.writes(), 1u);
  // 105 is 5 s after the write at 100; the skipped round at 104 did not restart the interval.
  out.onRoundEnd(t, 10, 105);
  EXPECT_EQ(out.writes(), 2u);
  std::string doc = readFile(path);
  EXPECT_TRUE(doc.starts_with("zelt_callback({\"x4840d6\":")) << doc;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first);  // a new file renamed over the old one
  // The reader has read nothing until now, so getting the empty document proves its open file was
  // not touched by either write.
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "zelt_callback({});");
  EXPECT_EQ(web["flights.js"], doc);
  // Drops the 14 characters of "zelt_callback(" and the final ");", 16 in all, leaving plain JSON.
  EXPECT_EQ(web["flights.json"], doc.substr(14, doc.size() - 16));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // The feed producer's copies take over from the master's.
  EXPECT_TRUE(publishWebJson("zelt_callback({\"feed\":1});"));
  EXPECT_EQ(web["flights.json"], "{\"feed\":1}");
  out.write(t, 10);
  EXPECT_EQ(web["flights.json"], "{\"feed\":1}");
  // Text without the callback wrapper is refused, and the last published copy stays in place.
  EXPECT_FALSE(publishWebJson("not a document"));
  EXPECT_EQ(web["flights.js"], "zelt_callback({\"feed\":1});");
  setWebFileSink({});
  resetWebJsonSources();

  // An unwritable place: counted, nothing thrown, the old file stays.
  AircraftJsonOutput bad({(dir / "missing" / "f.js").string(), false});
  // The directory "missing" is never created, so the write has nowhere to put its file.
  bad.write(t, 10);
  EXPECT_EQ(bad.failedWrites(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zf
