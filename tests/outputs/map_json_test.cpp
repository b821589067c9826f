// The aircraft list in the map pages' layout: every field the station knows
// and none it does not, the address forms, the receiver position's
// rounding, the files in json-dir and the web copies.
#include "outputs/map_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../web/json_check.h"
#include "common/web_files.h"
#include "decoder/cpr.h"
#include "decoder/mode_s.h"

namespace zf {
namespace {

// A whole number of seconds, so the ages below come out as short decimals and "now" ends in .0.
constexpr int64_t kNow = 1800000000LL * 1000000;  // corrected UTC, microseconds

// Splits the time into seconds and a remainder: kNow - 2500000 becomes 1799999997 s and 500000 us.
// Both lengths are the same for every type, short replies included.
ModeSFrame frameAt(int64_t micros, uint8_t type, uint8_t firstByte, uint8_t signal) {
  ModeSFrame f;
  f.clear();
  f.packet[2] = type;
  f.packet[ModeSFrame::kMessageOffset] = firstByte;
  f.payloadLength = 18;
  f.packetLength = 25;
  f.signalLevel = signal;
  f.arrivalSeconds = uint32_t(micros / 1000000);
  f.arrivalMicros = uint32_t(micros % 1000000);
  return f;
}

// The object of one aircraft in the document (its text between braces).
std::string objectOf(const std::string& doc, const std::string& hex) {
  // Cuts at the first closing brace, which is right only while an aircraft object holds no nested
  // object; the empty lists do no harm. An unknown address gives an empty string, which the check
  // for the left-out aircraft relies on.
  size_t at = doc.find("{\"hex\":\"" + hex + "\"");
  if (at == std::string::npos) return {};
  return doc.substr(at, doc.find('}', at) - at + 1);
}

// A file that cannot be opened reads as an empty string, so callers that need it to exist must
// check that separately.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(MapJson, KnownFieldsOnlyInTheCommonLayout) {
  AircraftTable table;
  MapJsonOutput out(MapJsonSettings{});
  // Heard, but nothing decoded: address, type, counts and the lists only.
  AircraftState* bare = table.findOrCreate(0x4840D6);
  // The signal level of 0 must leave "rssi" out of the object, and the age of 2.5 seconds returns
  // as "seen".
  out.onDecoded(frameAt(kNow - 2500000, ModeSFrame::kTypeShortReply, 0x5D, 0), *bare, false, 0);

  AircraftState* full = table.findOrCreate(0x3C6DD0);
  full->seenFlags = FLAG_CALLSIGN | FLAG_ALTITUDE | FLAG_SPEED | FLAG_TRACK | FLAG_VRATE | FLAG_SQUAWK |
                    FLAG_CATEGORY | FLAG_POSITION | FLAG_GNSS_ALT;
  // Five characters here, but "flight" is expected padded with spaces to eight.
  std::strcpy(full->callsign, "KLM12");
  full->altitude = 36000;
  full->gnssAltitude = 36550;
  full->groundSpeed = 451;
  full->track = 87.5f;
  full->verticalRate = -640;
  // Chooses the field name: 1 gives "baro_rate", while the climbing aircraft below has 0 and gives
  // "geom_rate".
  full->verticalRateBaro = 1;
  // The squawk is held as four hexadecimal digits, so 0x7700 prints as "7700" without conversion
  // to decimal.
  full->squawk = 0x7700;
  full->category = 'A';
  // 0x23 is 00100 011 in binary: the upper five bits are 4, the lower three are 3. Together with
  // the letter above this makes "A3".
  full->identByte = 0x23;  // TC 4, emitter category 3
  full->latitude = 52.123456;
  full->longitude = 4.654321;
  full->nic = 8;
  full->positionTime = uint32_t(kNow / 1000000 - 3);
  full->positionTimeMicros = 0;
  // Two equal signals make "messages" 2 and leave their average unchanged. 0x80 is about half of
  // full scale, and 20 * log10(0.5) is about -6.0, the "rssi" expected.
  for (uint8_t signal : {0x80, 0x80}) {
    out.onDecoded(frameAt(kNow - 1000000, ModeSFrame::kTypeExtendedSquitter, 0x8D, signal), *full, true, 0);
  }

  // On the surface, a non-ICAO address, a GNSS vertical rate.
  AircraftState* ground = table.findOrCreate(0xF8361D | kAddressAnonymous);
  // The vertical rate flag is set with a rate of 0, yet the object expected for this aircraft on
  // the ground has no rate field.
  ground->seenFlags = FLAG_ALTITUDE | FLAG_VRATE;
  ground->onGround = 1;
  ground->verticalRate = 0;
  AircraftState* climbing = table.findOrCreate(0xABCDEF);
  climbing->seenFlags = FLAG_VRATE;
  climbing->verticalRate = 1280;
  climbing->verticalRateBaro = 0;
  out.onDecoded(frameAt(kNow, ModeSFrame::kTypeExtendedSquitter, 0x91, 0), *ground, true, 0);  // DF 18 CF 1
  out.onDecoded(frameAt(kNow, ModeSFrame::kTypeExtendedSquitter, 0x90, 0), *climbing, true, 0);  // DF 18 CF 0
  // Long silent: left out.
  AircraftState* old = table.findOrCreate(0x111111);
  // This aircraft is 61 seconds old and stays in the table; only the document must omit it.
  out.onDecoded(frameAt(kNow - 61000000, ModeSFrame::kTypeShortReply, 0x5D, 0x40), *old, false, 0);
  // The total at the top of the document counts onFrame calls: it is 1 here, although onDecoded
  // ran six times.
  out.onFrame(frameAt(kNow, ModeSFrame::kTypeShortReply, 0x5D, 0));

  const std::string doc = out.aircraftJson(table, kNow);
  EXPECT_TRUE(web::test::JsonCheck::valid(doc)) << doc;
  EXPECT_NE(doc.find("\"now\" : 1800000000.0,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"messages\" : 1,"), std::string::npos) << doc;
  EXPECT_EQ(objectOf(doc, "4840d6"),
            "{\"hex\":\"4840d6\",\"type\":\"mode_s\",\"mlat\":[],\"tisb\":[],\"messages\":1,\"seen\":2.5}");
  EXPECT_EQ(objectOf(doc, "3c6dd0"),
            "{\"hex\":\"3c6dd0\",\"type\":\"adsb_icao\",\"flight\":\"KLM12   \",\"alt_baro\":36000,"
            "\"alt_geom\":36550,\"gs\":451.0,\"track\":87.50,\"baro_rate\":-640,\"squawk\":\"7700\","
            "\"category\":\"A3\",\"lat\":52.123456,\"lon\":4.654321,\"nic\":8,\"seen_pos\":3.0,"
            "\"mlat\":[],\"tisb\":[],\"messages\":2,\"seen\":1.0,\"rssi\":-6.0}");
  // The address carries kAddressAnonymous, which shows as a leading "~" and not as part of the
  // digits.
  EXPECT_EQ(objectOf(doc, "~f8361d"),
            "{\"hex\":\"~f8361d\",\"type\":\"adsb_other\",\"alt_baro\":\"ground\",\"mlat\":[],\"tisb\":[],"
            "\"messages\":1,\"seen\":0.0}");
  EXPECT_NE(objectOf(doc, "abcdef").find(",\"geom_rate\":1280,"), std::string::npos) << doc;
  EXPECT_NE(objectOf(doc, "abcdef").find("\"type\":\"adsb_icao_nt\""), std::string::npos) << doc;
  EXPECT_EQ(objectOf(doc, "111111"), "");
}

TEST(MapJson, SourceTypesOfExtendedSquitters) {
  struct Case {
    // The upper five bits are the downlink format and the lower three its subfield: 0x8D is 17 and
    // 5, 0x92 is 18 and 2. With 0x92 the flag in the address decides between "tisb_icao" and
    // "tisb_other".
    uint8_t firstByte;
    uint32_t address;
    const char* want;
  } cases[] = {
      {0x8D, 0x4840D6, "adsb_icao"},        {0x90, 0x4840D6, "adsb_icao_nt"},
      {0x91, 0x4840D6 | kAddressAnonymous, "adsb_other"},
      {0x92, 0x4840D6, "tisb_icao"},        {0x92, 0x4840D6 | kAddressTisbOther, "tisb_other"},
      {0x95, 0x4840D6 | kAddressTisbRelay, "tisb_other"},
      {0x96, 0x4840D6, "adsr_icao"},        {0x93, 0x4840D6, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = mapSourceType(frameAt(kNow, ModeSFrame::kTypeExtendedSquitter, c.firstByte, 0), c.address);
    // EXPECT_STREQ accepts null pointers and treats them as equal only to each other, so the 0x93
    // case with no type needs no branch.
    EXPECT_STREQ(got, c.want) << std::hex << int(c.firstByte);
  }
  // A frame that is no extended squitter has no source type, whatever its address.
  EXPECT_EQ(mapSourceType(frameAt(kNow, ModeSFrame::kTypeLongReply, 0xA0, 0), 0x4840D6), nullptr);
}

TEST(MapJson, ReceiverPositionIsRoundedWithoutAPassword) {
  // The position lives in a context shared by the process. Both documents with a position are
  // built before it is cleared, and clearing also keeps it out of later tests.
  cprContext().setReceiverPosition(52.123456f, -4.987654f, 0);
  MapJsonSettings open;
  open.version = "zeltfeed 1";
  MapJsonSettings guarded = open;
  guarded.exactPosition = true;
  const std::string a = MapJsonOutput(open).receiverJson();
  const std::string b = MapJsonOutput(guarded).receiverJson();
  cprContext().clearReceiverPosition();
  const std::string none = MapJsonOutput(open).receiverJson();
  // Rounded to two decimals, not cut off: -4.987654 becomes -4.99.
  EXPECT_EQ(a, "{ \"version\" : \"zeltfeed 1\", \"refresh\" : 1000, \"history\" : 0, \"lat\" : 52.12, "
               "\"lon\" : -4.99 }\n");
  // Only the leading digits are compared, because a float holds about seven significant digits and
  // the rest may differ from the literal.
  EXPECT_NE(b.find("\"lat\" : 52.1234"), std::string::npos) << b;
  EXPECT_NE(b.find("\"lon\" : -4.9876"), std::string::npos) << b;
  EXPECT_EQ(none, "{ \"version\" : \"zeltfeed 1\", \"refresh\" : 1000, \"history\" : 0 }\n");
  for (const std::string& doc : {a, b, none}) EXPECT_TRUE(web::test::JsonCheck::valid(doc)) << doc;
}

TEST(MapJson, FilesInTheDirectoryAndWebCopies) {
  char tmpl[] = "/tmp/zf-map-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::map<std::string, std::string> web;
  // The sink keeps a reference to the local map, so it has to be removed before this test returns.
  setWebFileSink([&](std::string_view name, std::string_view content) { web[std::string(name)] = content; });
  MapJsonSettings s;
  s.directory = dir;  // no trailing slash
  s.webCopies = true;
  MapJsonOutput out(s);
  AircraftTable table;
  AircraftState* a = table.findOrCreate(0x4840D6);
  out.onDecoded(frameAt(kNow, ModeSFrame::kTypeShortReply, 0x5D, 0), *a, false, 0);
  out.write(table, kNow);
  setWebFileSink({});
  for (const char* name : {kMapAircraftFile, kMapReceiverFile}) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
    // The web copy is named "data/" plus the file name, while the file lies directly in the
    // directory; their contents must match byte for byte.
    EXPECT_EQ(readFile(path), web[std::string("data/") + name]) << name;
  }
  EXPECT_NE(web["data/aircraft.json"].find("\"hex\":\"4840d6\""), std::string::npos);
  EXPECT_EQ(out.writes(), 1u);
  // The table lost the aircraft: its counts go too.
  table.clear();
  // The sink is gone by now, so this second write is judged by the file alone.
  out.write(table, kNow);
  EXPECT_EQ(readFile(dir + "/aircraft.json").find("4840d6"), std::string::npos);
  // A directory that cannot be written is counted, nothing else.
  MapJsonSettings bad;
  // The parent directory is missing as well, so no file can be created there even by a privileged
  // user.
  bad.directory = dir + "/missing/deeper";
  MapJsonOutput failing(bad);
  failing.write(table, kNow);
  EXPECT_EQ(failing.failedWrites(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zf
