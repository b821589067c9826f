/*
 * Feeds hand-made records through each stage of the statistics path: record decoding, the
 * collection with its tracks, the built document and the upload. record() lays out the input bytes
 * and decode() takes a document apart by fixed offsets, so the format is checked from both ends
 * without using the builder to verify itself. The thread tests run against an HTTP server on this
 * machine and in real time. They poll a counter for up to 5 seconds, then stop the thread before
 * they read its results, so a slow machine delays them but does not change their outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/http_test_server.h"
#include "stats/collector.h"
#include "stats/upload.h"

namespace zf::stats {
namespace {

// With this flag the first word of a record is the whole 32-bit key; without it the key sits in
// the upper 24 bits.
constexpr uint16_t kFullKey = 1u << 12;
// With this flag the altitude field counts steps of 25 feet and has no offset of 2000, so 2600
// means 65000 feet.
constexpr uint16_t kAlt25 = 1u << 15;

// One 32-byte feed record as the producer writes it.
std::array<uint8_t, kFeedRecordBytes> record(uint32_t address, int altitudeField, float lat, float lon,
                                             uint16_t flags = 0) {
  std::array<uint8_t, kFeedRecordBytes> r{};
  // Without kFullKey the low byte of the word stays zero: 0x4B1BF3 becomes 0x4B1BF300 and is
  // stored as 00 F3 1B 4B.
  uint32_t word = (flags & kFullKey) ? address : (address << 8);
  for (int i = 0; i < 4; ++i) r[size_t(i)] = uint8_t(word >> (8 * i));
  r[4] = uint8_t(altitudeField);
  r[5] = uint8_t(altitudeField >> 8);
  // The floats start at offsets 6 and 10, which need not be aligned for a float, so they are
  // copied bytewise, in the byte order of the host.
  std::memcpy(&r[6], &lat, 4);
  std::memcpy(&r[10], &lon, 4);
  r[14] = uint8_t(flags);
  r[15] = uint8_t(flags >> 8);
  return r;
}

// The document as the service reads it back.
struct DecodedEntry {
  uint16_t reports;
  PackedPosition last;
  std::vector<PackedPosition> track;
};
// consumed is the offset just behind the last entry read. Comparing it with the document size
// shows both missing and surplus bytes.
struct Decoded {
  uint32_t magic, time, zero, count;
  std::map<uint32_t, DecodedEntry> entries;
  size_t consumed;
};

// Reads the 16-byte header, then as many entries as its count says. The two word readers do no
// bounds check, so a document must hold at least the header.
Decoded decode(const std::vector<uint8_t>& d) {
  auto u32 = [&](size_t at) { return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24; };
  auto u16 = [&](size_t at) { return uint16_t(d[at] | d[at + 1] << 8); };
  Decoded out{u32(0), u32(4), u32(8), u32(12), {}, 16};
  size_t at = 16;
  for (uint32_t i = 0; i < out.count; ++i) {
    EXPECT_LE(at + kEntryHeadBytes, d.size());
    // EXPECT_LE only records a failure and carries on, so the break is what keeps a bad count from
    // reading past the end.
    if (at + kEntryHeadBytes > d.size()) break;
    // An entry head holds the key at 0, the report count at 4, the number of stored positions at 6
    // and the last position at 8.
    DecodedEntry e{u16(at + 4), PackedPosition::read(&d[at + 8]), {}};
    uint16_t stored = u16(at + 6);
    uint32_t key = u32(at);
    at += kEntryHeadBytes;
    for (uint16_t k = 0; k < stored; ++k) {
      EXPECT_LE(at + kPackedBytes, d.size());
      if (at + kPackedBytes > d.size()) break;
      e.track.push_back(PackedPosition::read(&d[at]));
      at += kPackedBytes;
    }
    // The map sorts the keys and merges duplicates. A test that cares about these must compare
    // count with entries.size() or look at the raw bytes.
    out.entries[key] = e;
  }
  out.consumed = at;
  return out;
}

// Latitude is packed in units of 180/65536 degrees and longitude in units of 360/65536, both
// rounded to nearest. Altitude is in steps of 500 feet, rounded down and held within 0 to 255: 499
// gives 0, 127999 gives 255. 89.999 degrees is 32767.6 units and would round to 32768, which does
// not fit an int16_t, hence the limit.
TEST(PackedPosition, UnitsRoundingAndLimits) {
  struct Case {
    float lat, lon;
    int alt;
    int16_t plat, plon;
    uint8_t palt;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {45.0f, -90.0f, 499, 16384, -16384, 0},
      {0.0014f, 0.0027f, 500, 1, 0, 1},      // 0.51 units rounds up, 0.49 down
      {-0.0014f, 0.0028f, 127999, -1, 1, 255},
      {89.999f, 179.99f, 200000, 32767, 32766, 255},  // clamped
      {10.0f, 10.0f, -300, 3641, 1820, 0},
  };
  for (const Case& c : cases) {
    PackedPosition p = packPosition(c.lat, c.lon, c.alt);
    EXPECT_EQ(p.lat, c.plat) << c.lat;
    EXPECT_EQ(p.lon, c.plon) << c.lon;
    EXPECT_EQ(p.alt, c.palt) << c.alt;
    uint8_t b[5];
    p.write(b);
    EXPECT_EQ(PackedPosition::read(b), p);
  }
  uint8_t b[5];
  packPosition(45.0f, -90.0f, 1000).write(b);
  // Both coordinates are little-endian: 16384 is 0x4000, -16384 is 0xC000. The last byte is 1000 /
  // 500 = 2.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0x00, 0x40, 0x00, 0xC0, 0x02}));
}

TEST(FeedRecordView, KeyAndAltitudeFollowTheFlags) {
  struct Case {
    uint32_t address;
    int field;
    uint16_t flags;
    uint32_t key;
    int feet;
  } cases[] = {
      {0x4B1BF3, 2000 + 13100, 0, 0x4B1BF3, 13100},
      {0x4B1BF3, 1500, 0, 0x4B1BF3, 0},  // below 2000: no negative feet
      {0x4B1BF3, 2600, kAlt25, 0x4B1BF3, 65000},
      {0x81234567, 2100, kFullKey, 0x81234567, 100},
  };
  for (const Case& c : cases) {
    auto r = record(c.address, c.field, 50.5f, 8.25f, c.flags);
    RecordView v = readRecord(r.data());
    EXPECT_EQ(v.key, c.key);
    // Without kAlt25 the field carries an offset of 2000, so 15100 gives 13100 feet and 2100 gives
    // 100.
    EXPECT_EQ(v.altitudeFeet, c.feet);
    EXPECT_FLOAT_EQ(v.latitude, 50.5f);
    EXPECT_FLOAT_EQ(v.longitude, 8.25f);
  }
}

TEST(Collection, SamePlaceCountsWithoutStoring) {
  Collection c;
  // The temporary array lives until the end of the full expression, so its bytes are still there
  // while add() runs.
  for (int i = 0; i < 100; ++i) c.add(readRecord(record(0xABCDEF, 12000, 50.0f, 8.0f).data()));
  const auto& e = c.entries().at(0xABCDEF);
  EXPECT_EQ(e.reports, 100);
  EXPECT_EQ(e.stored, 0);
  EXPECT_EQ(e.last, packPosition(50.0f, 8.0f, 10000));
  EXPECT_TRUE(c.track(e).empty());
}

// The distance is measured from the last kept position, not from the previous report, so small
// steps add up until they pass the limit. Moving that reference on every report would let a slow
// aircraft drift without leaving a track.
TEST(Collection, AMoveOfMoreThanFourUnitsStoresThePreviousPosition) {
  const double unit = 180.0 / 65536.0;
  Collection c;
  auto at = [&](double latUnits) {
    c.add(readRecord(record(1, 2000, float(latUnits * unit), 0.0f).data()));
  };
  at(1000);
  at(1004);  // 4 units: nothing stored, the last position stays
  // This is a reference into the collection, so the adds below show through it without a new
  // lookup.
  const auto& e = c.entries().at(1);
  EXPECT_EQ(e.stored, 0);
  EXPECT_EQ(e.last.lat, 1000);
  at(1005);  // 5 units from the last one: it is stored
  EXPECT_EQ(e.stored, 1);
  EXPECT_EQ(e.last.lat, 1005);
  // Another 5 units, from 1005, so 1005 joins 1000 in the track. Of the four reports two stored a
  // position.
  at(1010);
  ASSERT_EQ(c.track(e).size(), 2u);
  EXPECT_EQ(c.track(e)[0].lat, 1005);  // newest first
  EXPECT_EQ(c.track(e)[1].lat, 1000);
  EXPECT_EQ(e.reports, 4);
}

TEST(Collection, AnEmptyPoolStopsStoringButNotCounting) {
  Collection c;
  const double unit = 180.0 / 65536.0;
  // 60 aircraft, each moving 2000 times: more moves than the pool has nodes.
  for (int step = 0; step < 2000; ++step) {
    for (uint32_t a = 1; a <= 60; ++a) {
      // Steps of 10 units pass the limit of 4, so each report after an aircraft's first wants a
      // node: 60 * 1999 = 119940 in all. The highest latitude is 19991 units, still below the
      // packing limit of 32767.
      c.add(readRecord(record(a, 2000, float((10 * step + 1) * unit), float(a) * 0.1f).data()));
    }
  }
  EXPECT_EQ(c.nodesUsed(), kPoolNodes);
  size_t stored = 0;
  for (const auto& [key, e] : c.entries()) {
    EXPECT_EQ(e.reports, 2000);
    EXPECT_EQ(e.last.lat, 10 * 1999 + 1);  // the last position still follows
    // The stored count and the length of the chain must agree even for an aircraft whose moves
    // found no free node.
    EXPECT_EQ(c.track(e).size(), e.stored);
    stored += e.stored;
  }
  // The tracks together account for the whole pool, so no node is lost or counted twice.
  EXPECT_EQ(stored, kPoolNodes);
  c.clear();
  EXPECT_EQ(c.nodesUsed(), 0u);
  EXPECT_TRUE(c.entries().empty());
}

TEST(Document, MatchesTheRecordsSent) {
  Collection c;
  const double unit = 180.0 / 65536.0;
  // Latitudes of 0, 100 and 200 units: the first two end up in the track and the third remains as
  // the last position.
  for (int i = 0; i < 3; ++i) c.add(readRecord(record(0x300000, 2000 + 5000, float(100 * i * unit), 1.0f).data()));
  c.add(readRecord(record(0x100000, 2000, 0.0f, 0.0f).data()));
  c.add(readRecord(record(0x80000001, 2100, 10.0f, 10.0f, kFullKey).data()));
  std::vector<uint8_t> doc = buildDocument(c, 1797600000);
  Decoded d = decode(doc);
  EXPECT_EQ(d.magic, kDocumentMagic);
  EXPECT_EQ(d.time, 1797600000u);
  EXPECT_EQ(d.zero, 0u);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.consumed, doc.size());
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0x300000].reports, 3);
  EXPECT_EQ(d.entries[0x300000].last, packPosition(float(200 * unit), 1.0f, 5000));
  ASSERT_EQ(d.entries[0x300000].track.size(), 2u);
  EXPECT_EQ(d.entries[0x300000].track[0], packPosition(float(100 * unit), 1.0f, 5000));
  EXPECT_EQ(d.entries[0x300000].track[1], packPosition(0.0f, 1.0f, 5000));
  // Position 0/0 at 0 feet packs to zeros, which empty() reports as no position, yet the entry is
  // still written to the document.
  EXPECT_TRUE(d.entries[0x100000].last.empty());
  EXPECT_EQ(d.entries[0x80000001].last, packPosition(10.0f, 10.0f, 100));
  // Keys in ascending order.
  EXPECT_EQ(doc[16 + 3], 0x00);
  // The first key starts at offset 16, so byte 18 holds its bits 16 to 23: 0x10 from 0x100000,
  // although 0x300000 was added first.
  EXPECT_EQ(doc[16 + 2], 0x10);
}

TEST(Document, NeverExceedsItsSizeAndACutEntrySaysWhatItHolds) {
  Collection c;
  const double unit = 180.0 / 65536.0;
  for (int step = 0; step < 2000; ++step) {
    for (uint32_t a = 1; a <= 60; ++a) {
      c.add(readRecord(record(a, 2000, float((10 * step + 1) * unit), float(a) * 0.1f).data()));
    }
  }
  std::vector<uint8_t> doc = buildDocument(c, 1);
  EXPECT_LE(doc.size(), kMaxDocumentBytes);
  // The builder may stop only when there is no room for more, so the unused rest must be smaller
  // than one head plus one position.
  EXPECT_GT(doc.size(), kMaxDocumentBytes - kPackedBytes - kEntryHeadBytes);
  Decoded d = decode(doc);
  EXPECT_EQ(d.consumed, doc.size());
  ASSERT_GE(d.count, 1u);
  // Entries before the cut are whole; the cut one holds what fits.
  size_t whole = 0;
  for (const auto& [key, e] : d.entries) {
    const auto& full = c.entries().at(key);
    if (e.track.size() == full.stored) {
      ++whole;
      EXPECT_EQ(e.track, c.track(full));
    } else {
      EXPECT_LT(e.track.size(), full.stored);
      std::vector<PackedPosition> all = c.track(full);
      // Tracks run from newest to oldest, so a cut entry must equal the front of the full track:
      // the oldest positions are the ones dropped.
      all.resize(e.track.size());
      EXPECT_EQ(e.track, all);
    }
  }
  // Exactly one entry is cut, the one that reached the size limit.
  EXPECT_EQ(whole + 1, d.entries.size());
  // Tiny limits: a document is at least its header, entries only whole heads.
  EXPECT_EQ(buildDocument(c, 1, 20).size(), kDocumentHeaderBytes);
  // 31 bytes leave 15 behind the header: enough for one head, but not for a position after it.
  EXPECT_EQ(decode(buildDocument(c, 1, 31)).count, 1u);
}

TEST(Collector, TakeSwitchesCollections) {
  Collector col;
  auto r1 = record(1, 3000, 1.0f, 1.0f);
  auto r2 = record(2, 3000, 2.0f, 2.0f);
  std::vector<uint8_t> batch(r1.begin(), r1.end());
  batch.insert(batch.end(), r2.begin(), r2.end());
  // The second argument counts records, not bytes; the records lie back to back.
  col.collect(batch.data(), 2);
  const Collection& closed = col.take();
  EXPECT_EQ(closed.entries().size(), 2u);
  EXPECT_TRUE(col.active().entries().empty());
  col.collect(r1.data(), 1);
  EXPECT_EQ(col.active().entries().size(), 1u);
  // Two collections take turns, so this call makes the one behind closed active again. What take()
  // returned must be read before the next take().
  const Collection& second = col.take();
  EXPECT_EQ(second.entries().size(), 1u);
  EXPECT_TRUE(col.active().entries().empty());  // the first one, emptied for reuse
}

// Only records with a fresh position are statistics: a Mode S-only
// aircraft (no position, 0/0 in the record) and a record whose position aged
// out (the old one still in it) add no track point and no report.
TEST(Collector, RecordsWithoutAFreshPositionAreLeftOut) {
  Collector col;
  auto fresh = record(1, 3000, 50.0f, 8.0f);
  auto modeS = record(2, 3000, 0.0f, 0.0f);
  modeS[kRecordStateOffset] |= kRecordNoPosition;
  auto aged = record(1, 3000, 51.0f, 9.0f);  // moved, but no longer fresh
  aged[kRecordStateOffset] |= kRecordNoPosition | 0x01;  // on the ground too
  std::vector<uint8_t> batch;
  // Four records go in and only fresh may count. aged has the same key, so accepting it would give
  // two reports and a track point.
  for (const auto* r : {&fresh, &modeS, &aged, &modeS}) batch.insert(batch.end(), r->begin(), r->end());
  col.collect(batch.data(), 4);
  const Collection& c = col.take();
  ASSERT_EQ(c.entries().size(), 1u);
  const auto& e = c.entries().at(1);
  EXPECT_EQ(e.reports, 1);
  EXPECT_EQ(e.last, packPosition(50.0f, 8.0f, 1000));
  EXPECT_TRUE(c.track(e).empty());
  EXPECT_TRUE(hasFreshPosition(fresh.data()));
  EXPECT_FALSE(hasFreshPosition(aged.data()));
}

// Uploads to a local server at once (interval 0), checking the clock every
// `check`.
StatsSettings localSettings(uint16_t port, std::chrono::milliseconds check) {
  StatsSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.interval = std::chrono::seconds(0);
  s.checkPeriod = check;
  return s;
}

// A later configuration's station text and class reach the next upload.
TEST(StatsThread, ALaterConfigurationReachesTheNextUpload) {
  using test::HttpTestServer;
  using test::httpAnswer;
  using test::okResponse;
  HttpTestServer server(httpAnswer(okResponse("OK\n")));
  Collector col;
  StatsSettings s = localSettings(server.port(), std::chrono::milliseconds(10));
  // With an hour to wait nothing is sent under the first settings, so request 0 can only show the
  // later ones.
  s.interval = std::chrono::hours(1);
  s.stationText = "4711";
  s.classLetter = 'F';
  StatsThread t;
  ASSERT_TRUE(t.start(s, col));
  s.stationText = "6000";
  s.classLetter = 'T';
  s.interval = std::chrono::seconds(0);
  t.reconfigure(s);
  EXPECT_EQ(t.settings().stationText, "6000");
  for (int i = 0; i < 500 && t.delivered() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.stop();
  ASSERT_GE(t.delivered(), 1u);
  const std::string req = server.requests().at(0);
  // i4 is the station text in base64 with its padding percent-encoded: 6000 gives NjAwMA== and
  // then NjAwMA%3D%3D.
  EXPECT_NE(req.find("&i4=NjAwMA%3D%3D&i5=T&v=3 HTTP/1.1"), std::string::npos) << req;
}

TEST(Upload, QueryCarriesTimeDigestStationAndClass) {
  std::vector<uint8_t> doc = {'a', 'b', 'c'};
  // "4711" as a little-endian word is 0x31313734.
  std::string q = uploadQuery(kStatsPath, "4711", 'F', 0x12345678, doc);
  // i1 is the station word XORed with the time, in hex: 0x31313734 ^ 0x12345678 = 0x2305614c. i2
  // is the same time in decimal and i3 the SHA-1 of the document.
  EXPECT_EQ(q, std::string(kStatsPath) + "?i1=" + "2305614c" + "&i2=305419896" +
                   "&i3=a9993e364706816aba3e25717850c26c9cd0d89d&i4=NDcxMQ%3D%3D&i5=F&v=3");
  // Station numbers from 5000 up are class T; lower ones and text that is no number are F.
  EXPECT_EQ(classLetterFor("4999"), 'F');
  EXPECT_EQ(classLetterFor("5000"), 'T');
  EXPECT_EQ(classLetterFor("abc"), 'F');
}

TEST(Upload, OnlyA200WithAnOkLineIsDelivered) {
  using test::HttpTestServer;
  using test::httpAnswer;
  using test::okResponse;
  struct Case {
    std::string response;
    bool delivered;
  } cases[] = {
      {okResponse("OK"), true},
      {okResponse("OK\n"), true},
      {okResponse("queued\nOK\n"), true},
      {okResponse("ERROR bad digest\n"), false},
      {okResponse(""), false},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nOK", false},
      {"HTTP/1.1 404 Not Found\r\n\r\nOK\n", false},
      // The reason phrase carries no meaning; header names have no case.
      {"HTTP/1.1 200 Fine\r\ncontent-length: 3\r\n\r\nOK\n", true},
      {"HTTP/1.0 200\r\n\r\nOK\n", true},
  };
  // The zero byte inside the document would cut it short if the body were ever handled as a C
  // string.
  std::vector<uint8_t> doc = {1, 2, 3, 0, 5};
  for (const Case& c : cases) {
    HttpTestServer server(httpAnswer(c.response));
    EXPECT_EQ(postDocument("127.0.0.1", server.port(), "/p?x=1", doc), c.delivered) << c.response;
    std::string req = server.lastRequest();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind("POST /p?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_EQ(req.substr(req.size() - doc.size()), std::string(doc.begin(), doc.end()));
  }
}

TEST(StatsThread, UploadsEachIntervalAndStopsAtOnce) {
  using test::HttpTestServer;
  using test::httpAnswer;
  using test::okResponse;
  HttpTestServer server(httpAnswer(okResponse("OK\n")));
  Collector col;
  StatsSettings s = localSettings(server.port(), std::chrono::milliseconds(20));
  s.stationText = "6000";
  s.classLetter = classLetterFor(s.stationText);
  auto r = record(0x4B1BF3, 2000 + 13100, 53.9f, 6.6f);
  // Collected before the thread starts, so the record is certain to be in the first document;
  // later uploads take collections without it.
  col.collect(r.data(), 1);
  StatsThread t;
  ASSERT_TRUE(t.start(s, col));
  // A running thread refuses a second start.
  EXPECT_FALSE(t.start(s, col));
  for (int i = 0; i < 500 && t.delivered() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.stop();
  ASSERT_GE(t.delivered(), 1u);
  // The first document holds the record.
  std::string req = server.requests().at(0);
  EXPECT_NE(req.find("&i5=T&v=3 HTTP/1.1"), std::string::npos);
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  Decoded d = decode(std::vector<uint8_t>(body.begin(), body.end()));
  ASSERT_EQ(d.entries.count(0x4B1BF3), 1u);
  EXPECT_EQ(d.entries[0x4B1BF3].reports, 1);
  EXPECT_EQ(d.entries[0x4B1BF3].last, packPosition(53.9f, 6.6f, 13100));
}

TEST(StatsThread, RefusedUploadsAreRetriedAndAStopEndsTheRetryPause) {
  using test::HttpTestServer;
  using test::httpAnswer;
  HttpTestServer server(httpAnswer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
  Collector col;
  StatsSettings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.interval = std::chrono::seconds(0);
  s.checkPeriod = std::chrono::milliseconds(10);
  s.retryStep = std::chrono::milliseconds(30);
  StatsThread t;
  ASSERT_TRUE(t.start(s, col));
  // 5 attempts with pauses of 30, 60, 90, 120 and 150 ms, then dropped.
  for (int i = 0; i < 500 && t.dropped() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(t.dropped(), 1u);
  // With interval 0 the thread goes on to further documents until it is stopped, so more than 5
  // connections are possible.
  EXPECT_GE(server.connections(), 5);
  EXPECT_EQ(t.delivered(), 0u);
  t.stop();

  s.retryStep = std::chrono::seconds(60);
  StatsThread slow;
  ASSERT_TRUE(slow.start(s, col));
  for (int i = 0; i < 500 && server.connections() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto begin = std::chrono::steady_clock::now();
  slow.stop();
  // A stop that sat out the pause would take up to 60 seconds, so 2 seconds tells the two cases
  // apart even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zf::stats
