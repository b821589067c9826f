/*
 * Checks the parts of the MLAT client that need neither a server nor a thread: the payload layouts
 * of registration and frame upload, the table of heard and wanted aircraft, and the stored
 * configuration with the station identity. The layout tests build a packet and read it back at
 * fixed offsets, so a field that moves fails here. The table takes the current time as an
 * argument, which lets ageing be tested with chosen seconds instead of sleeps. The identity tests
 * run against a temporary directory tree shaped like the system's list of network interfaces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "mlat/mlat_config.h"
#include "mlat/mlat_wire.h"
#include "mlat/seen_table.h"
#include "mlat_test_util.h"

namespace zf::mlat {
namespace {

ModeSFrame frameOf(const std::vector<uint8_t>& msg, uint32_t sod, uint32_t nanos) {
  return test::mlatFrame(msg, sod, nanos);
}

// 0x8D >> 3 is 17, an extended squitter of 14 bytes. The address 4840D6 follows in bytes 1 to 3,
// and 0x20 >> 3 gives type code 4.
const std::vector<uint8_t> kLong = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                    0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
// 0x5D >> 3 is 11, an all-call reply: the short form of 7 bytes, with the same address.
const std::vector<uint8_t> kShort = {0x5D, 0x48, 0x40, 0xD6, 0x12, 0x34, 0x56};

float floatAt(const uint8_t* p) {
  uint32_t v = readLe32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

TEST(MlatWire, RegistrationLayout) {
  ServicePacket p;
  Registration r;
  r.latitude = 50.25f;
  r.longitude = -8.5f;
  // The fraction is dropped, not rounded: 123 is expected below.
  r.altitude = 123.9;
  r.alias = std::string(40, 'A');  // longer than the field
  r.identity = "b8:27:eb:01:02:03";
  r.withoutGps = true;
  buildRegistration(p, r);
  EXPECT_EQ(p.type(), 67);
  EXPECT_EQ(p.flags(), 8);
  // Four 4-byte numbers, the 32-byte alias at 16, the identity from 48 and four single bytes from
  // 68 add up to 72.
  ASSERT_EQ(p.length(), 72);
  const uint8_t* b = p.payload();
  EXPECT_FLOAT_EQ(floatAt(b), 50.25f);
  EXPECT_FLOAT_EQ(floatAt(b + 4), -8.5f);
  EXPECT_EQ(int32_t(readLe32(b + 8)), 123);
  EXPECT_FLOAT_EQ(floatAt(b + 12), 0.0f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 16)), std::string(31, 'A'))
      << "cut to fit the 32-byte field with its terminator";
  EXPECT_EQ(b[47], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 48)), "b8:27:eb:01:02:03");
  EXPECT_EQ(b[68], 1);
  EXPECT_EQ(b[69], 1);
  EXPECT_EQ(b[70], 0);
  EXPECT_EQ(b[71], 0);
  r.withoutGps = false;
  // Converting a value this far outside the int32 range directly would be undefined behaviour, so
  // the limit has to be applied before the conversion.
  r.altitude = 1e30;  // no crash, clamped
  // The same packet is built again on purpose: byte 68 held 1 and must be overwritten with 0, not
  // left over.
  buildRegistration(p, r);
  EXPECT_EQ(p.payload()[68], 0);
  EXPECT_EQ(int32_t(readLe32(p.payload() + 8)), INT32_MAX);
}

TEST(MlatWire, FrameUploadLayout) {
  FrameUpload u;
  // An empty upload counts as 0 bytes, not as the 8 bytes of its header.
  EXPECT_EQ(u.payloadSize(), 0u);
  ASSERT_TRUE(u.add(frameOf(kLong, 43200, 123456789)));
  ASSERT_TRUE(u.add(frameOf(kShort, 43201, 5)));
  ASSERT_TRUE(u.add(frameOf(kShort, 43200 + 300, 0x3FFFFFFF)));  // delta keeps its low 8 bits
  ModeSFrame bad = frameOf(kShort, 43200, 1);
  bad.payloadLength = 4 + 2;  // a Mode A/C frame: not uploaded
  EXPECT_FALSE(u.add(bad));
  ServicePacket p;
  u.fill(p);
  EXPECT_EQ(p.type(), 71);
  EXPECT_EQ(p.flags(), 0);
  // The header takes 8 bytes. A long frame takes 4 + 14 + 2 = 20 and a short one 4 + 7 + 1 = 12,
  // so the three accepted frames make 52 and the refused one adds nothing.
  ASSERT_EQ(p.length(), 8u + 20 + 12 + 12);
  const uint8_t* b = p.payload();
  EXPECT_EQ(readLe32(b), 3u);
  // The first frame's second is the base; the later frames store only their distance from it.
  EXPECT_EQ(readLe32(b + 4), 43200u);
  // The top bit of the nanoseconds word marks a long message. It is free because nanoseconds below
  // one second fit in 30 bits.
  EXPECT_EQ(readLe32(b + 8), 123456789u | 0x80000000u);
  EXPECT_EQ(std::memcmp(b + 12, kLong.data(), 14), 0);
  EXPECT_EQ(b[26], 0);
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(readLe32(b + 28), 5u);
  EXPECT_EQ(std::memcmp(b + 32, kShort.data(), 7), 0);
  EXPECT_EQ(b[39], 1);
  EXPECT_EQ(readLe32(b + 40), 0x3FFFFFFFu);
  // 300 is 0x12C, so the byte holds 0x2C = 44.
  EXPECT_EQ(b[51], uint8_t(300));
  u.clear();
  EXPECT_EQ(u.count(), 0u);
  EXPECT_EQ(u.payloadSize(), 0u);
}

TEST(MlatWire, FrameUploadIsFullPast1379Bytes) {
  FrameUpload u;
  int n = 0;
  // full() turns true only after a frame has crossed the mark: 68 frames make 1368 bytes and are
  // not yet full, the 69th makes 1388. The packet therefore needs room above the mark for one more
  // frame, which the last check covers.
  while (!u.full()) {
    ASSERT_TRUE(u.add(frameOf(kLong, 1000, 0)));
    ++n;
  }
  EXPECT_EQ(n, 69);  // 8 + 69 x 20 = 1388
  EXPECT_GT(u.payloadSize(), FrameUpload::kFlushAbove);
  EXPECT_LE(u.payloadSize(), ServicePacket::kMaxPayload);
}

TEST(MlatWire, AdsbVersionFromOperationalStatus) {
  // The type code sits in the upper five bits of byte 4 and the version in the upper three bits of
  // byte 9. A 7-byte message has no byte 9 and must give 0.
  std::vector<uint8_t> op = kLong;
  op[4] = 31 << 3;     // TC 31
  op[9] = 2 << 5;      // version 2
  EXPECT_EQ(adsbVersion(frameOf(op, 0, 0)), 2);
  EXPECT_EQ(adsbVersion(frameOf(kLong, 0, 0)), 0) << "not an operational status message";
  EXPECT_EQ(adsbVersion(frameOf(kShort, 0, 0)), 0);
}

TEST(SeenTable, ReportForgetAndWantedRules) {
  SeenTable t;
  const uint32_t now = 100000;
  t.heard(0x000001, now - 10, true, 2);   // reported with position flag and version
  t.heard(0x000002, now - 60, false, 0);  // too old to report, kept
  t.heard(0x000003, now - 130, false, 0); // forgotten
  t.heard(0x000004, now - 130, false, 0); // kept: still wanted
  uint8_t wanted[4];
  writeLe32(wanted, 0x000004);
  // A wanted mark lasts 45 s, so this one runs until now + 25 and protects an aircraft last heard
  // 130 s ago.
  t.applyWanted(wanted, 4, now - 20);
  uint32_t words[SeenTable::kMaxWords];
  // Building the report is also what drops the forgotten entries, so the checks on find() have to
  // come after it.
  size_t n = t.buildReport(now, words);
  ASSERT_EQ(n, 1u);
  // Bit 31 is the position flag, the version starts at bit 24 and the address fills the low 24
  // bits: 0x82000001.
  EXPECT_EQ(words[0], 0x80000001u | (2u << 24));
  EXPECT_TRUE(t.find(0x000002).has_value());
  EXPECT_FALSE(t.find(0x000003).has_value());
  EXPECT_TRUE(t.find(0x000004).has_value());
  EXPECT_EQ(t.size(), 3u);
}

TEST(SeenTable, HeardSaysWhetherWanted) {
  SeenTable t;
  uint8_t w[4];
  writeLe32(w, 0xABCDEF);
  t.applyWanted(w, 4, 1000);
  EXPECT_TRUE(t.heard(0xABCDEF, 1000, false, 0));
  // The list came at 1000 and holds for 45 s: 1044 is the last second inside, 1045 the first
  // outside.
  EXPECT_TRUE(t.heard(0xABCDEF, 1044, false, 0));
  EXPECT_FALSE(t.heard(0xABCDEF, 1045, false, 0));
  EXPECT_FALSE(t.heard(0x123456, 1000, false, 0));
}

TEST(SeenTable, CapsAt350Words) {
  SeenTable t;
  for (uint32_t a = 1; a <= 400; ++a) t.heard(a, 1000, false, 0);
  uint32_t words[SeenTable::kMaxWords];
  EXPECT_EQ(t.buildReport(1000, words), 350u);
  EXPECT_EQ(t.size(), 400u) << "the rest stay in the table";

  SeenTable w;
  std::vector<uint8_t> list(400 * 4);
  for (uint32_t i = 0; i < 400; ++i) writeLe32(list.data() + 4 * i, 0x100000 + i);
  // The return value is the number of addresses used. The cap takes them in list order, so entry
  // 349 is stored and entry 350 is not.
  EXPECT_EQ(w.applyWanted(list.data(), list.size(), 1000), 350u);
  EXPECT_TRUE(w.find(0x100000 + 349).has_value());
  EXPECT_FALSE(w.find(0x100000 + 350).has_value());
  // A length that is no multiple of 4 uses the whole words only.
  EXPECT_EQ(w.applyWanted(list.data(), 7, 1000), 1u);
}

TEST(SeenTable, BoundedAgainstEndlessWantedLists) {
  SeenTable t;
  std::vector<uint8_t> list(350 * 4);
  // 40 rounds of 350 new addresses offer 14000 entries, all still wanted at second 1000, so only
  // the table's own limit can stop its growth.
  for (uint32_t round = 0; round < 40; ++round) {
    for (uint32_t i = 0; i < 350; ++i) writeLe32(list.data() + 4 * i, round * 350 + i);
    t.applyWanted(list.data(), list.size(), 1000);
  }
  EXPECT_EQ(t.size(), SeenTable::kMaxEntries);
  uint32_t words[SeenTable::kMaxWords];
  // 46 s after the lists every wanted mark has run out.
  t.buildReport(1000 + 46, words);
  EXPECT_EQ(t.size(), 0u) << "never heard and no longer wanted: forgotten";
}

// A temporary tree with one directory per interface and an address file in each, deleted with the
// object. The pid and a counter keep the trees of parallel runs and of several tests apart.
struct NetDir {
  std::filesystem::path root;
  NetDir() {
    root = std::filesystem::temp_directory_path() /
           ("zf-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root);
  }
  ~NetDir() { std::filesystem::remove_all(root); }
  void add(const std::string& name, const std::string& mac) {
    std::filesystem::create_directories(root / name);
    // The line break must not show up in the identity, which the tests compare without it.
    std::ofstream(root / name / "address") << mac << "\n";
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

TEST(StationIdentity, Eth0ThenFirstUsableInterfaceThenZeros) {
  {
    NetDir d;
    d.add("eth0", "aa:bb:cc:dd:ee:ff");
    d.add("enp1s0", "11:22:33:44:55:66");
    EXPECT_EQ(stationIdentity(d.root), "aa:bb:cc:dd:ee:ff");
  }
  {
    NetDir d;
    d.add("lo", "00:00:00:00:00:00");
    // wlan0 is created before enp3s0, yet enp3s0 is expected because it sorts first. dummy0 sorts
    // before both but is skipped for its all-zero address.
    d.add("wlan0", "12:34:56:78:9a:bc");
    d.add("enp3s0", "de:ad:be:ef:00:01");
    d.add("dummy0", "00:00:00:00:00:00");
    EXPECT_EQ(stationIdentity(d.root), "de:ad:be:ef:00:01") << "by name, non-zero, not loopback";
  }
  {
    NetDir d;
    d.add("lo", "00:00:00:00:00:00");
    EXPECT_EQ(stationIdentity(d.root), kNoIdentity);
  }
  // A missing directory gives the same result as one without a usable interface, not an exception.
  EXPECT_EQ(stationIdentity("/nonexistent/zf"), kNoIdentity);
}

TEST(MlatConfigStore, CutsTextsAndReadsTheIdentityOnlyWhenEnabled) {
  NetDir d;
  d.add("eth0", "aa:bb:cc:dd:ee:ff");
  MlatConfigStore s;
  EXPECT_FALSE(s.received());
  EXPECT_FALSE(s.config().has_value());
  MlatConfig c;
  // The tree does hold a usable eth0, so kNoIdentity below shows that it was not looked up while
  // the service is disabled.
  c.enabled = false;
  s.apply(c, d.root);
  EXPECT_TRUE(s.received()) << "received whether or not the service is enabled";
  EXPECT_EQ(s.identity(), kNoIdentity);
  c.enabled = true;
  c.server = std::string(200, 's');
  c.mode = "tcpxx";
  c.alias = std::string(50, 'a');
  // Only the low bits are kept: 0x35 becomes 5.
  c.reduceFlow = 0x35;
  s.apply(c, d.root);
  MlatConfig got = *s.config();
  EXPECT_EQ(got.server.size(), 128u);
  EXPECT_EQ(got.mode, "tcpx");
  EXPECT_EQ(got.alias.size(), 32u);
  EXPECT_EQ(got.reduceFlow, 5);
  EXPECT_EQ(s.identity(), "aa:bb:cc:dd:ee:ff");
}

}  // namespace
}  // namespace zf::mlat
