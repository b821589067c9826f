/*
 * Checks how aircraft states become feed records: first the field encoders by table, then
 * FeedProducer as a whole. Each accepted frame updates the producer's record for that aircraft
 * and, if the filters agree, puts a copy into the batch being filled in handOver_. The same call
 * may hand the batch over or prune old records. Two time sources matter: the ManualClock paces the
 * hand-over, while record age and pruning follow the lastSeen values in the aircraft states, so
 * tests move the two separately.
 */
#include "feed/feed_producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "common/timekeeper.h"
#include "common/web_files.h"
#include "feed/service_packet.h"

namespace zf {
namespace {

constexpr uint32_t kNow = 1700000000;

// An aircraft that passes the default filters: position known and new in this frame, and known not
// to be on the ground. seenFlags says which fields hold a value, updateFlags which ones this frame
// brought. Both coordinates are exact in a 32-bit float.
AircraftState airborne(uint32_t address = 0x4CA123) {
  AircraftState a;
  std::memset(&a, 0, sizeof a);
  a.address = address;
  a.seenFlags = FLAG_POSITION | FLAG_ALTITUDE | FLAG_GROUND;
  a.updateFlags = FLAG_POSITION | FLAG_ALTITUDE;
  a.altitude = 35000;
  a.latitude = 50.5;
  a.longitude = 8.25;
  a.lastSeen = a.positionTime = kNow;
  a.lastSeenMicros = 250000;
  return a;
}

// A time keeper whose answer the test sets through valid; synchronizing doesn't change it.
class FixedKeeper : public TimeKeeper {
 public:
  bool valid = false;
  bool isTimeValid() override { return valid; }
  void invalidateTime() override { valid = false; }
  bool synchronizeNow() override { return valid; }
  void setUseGpsTime(bool) override {}
  bool useGpsTime() override { return false; }
};

class FeedProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStatusSink(&status_);
    producer_.setFilters(FeedFilters{});
  }
  void TearDown() override {
    setStatusSink(nullptr);
    setTimeKeeper(nullptr);
  }
  // What the batch being filled holds for a key (null when nothing).
  const FeedRecord* queued(uint32_t key) {
    for (const BatchMap::Entry& e : handOver_.current().entries())
      if (e.key == key) return &e.record;
    return nullptr;
  }

  ManualClock clock_;
  // Declared after clock_, whose address it takes, and so destroyed before it.
  ScopedClock scoped_{&clock_};
  MemoryStatus status_;
  FeedHandOver handOver_;
  FeedProducer producer_{handOver_};
};

// Below 63000 ft the value is feet + 2000, with negative altitudes raised to 0: 62999 gives 64999
// and -300 gives 2000. From 63000 ft it counts units of 25 ft, rounded down, so 63024 gives 2520.
// It stops at 0x1FFF, or 8191, which 204775 ft reaches exactly.
TEST(FeedEncoding, AltitudeTable) {
  struct Case {
    int32_t feet;
    uint16_t value;
    bool units25;
  } cases[] = {
      {63000, 2520, true},  {62999, 64999, false}, {-300, 2000, false}, {0, 2000, false},
      {1, 2001, false},     {63024, 2520, true},   {204775, 8191, true}, {204800, 0x1FFF, true},
      {300000, 0x1FFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feet);
    AltitudeCode code = encodeAltitude(c.feet);
    EXPECT_EQ(code.value, c.value);
    EXPECT_EQ(code.units25, c.units25);
  }
  EXPECT_EQ(decodeAltitude(2520, true), 63000);
  EXPECT_EQ(decodeAltitude(64999, false), 62999);
  EXPECT_EQ(decodeAltitude(2000, false), 0);
  // A value below the 2000 offset decodes to 0, not to a negative altitude.
  EXPECT_EQ(decodeAltitude(0, false), 0);
}

// Rates travel in steps of 64, rounded toward zero, as scale * 128 + |byte|, with the sign in the
// byte. -12800 is 200 steps: scale 1, byte -72. Since a zero byte has no sign, -16384 (256 steps)
// goes out as 257 and comes back as -16448, while -8192 fits byte -128 at scale 0 and stays exact.
TEST(FeedEncoding, VerticalRateTable) {
  struct Case {
    int32_t rate;
    int8_t byte;
    uint8_t scale;
    int32_t rebuilt;
  } cases[] = {
      {-12800, -72, 1, -12800}, {0, 0, 0, 0},           {63, 0, 0, 0},
      {64, 1, 0, 64},           {-64, -1, 0, -64},      {8191, 127, 0, 8128},
      {8192, 0, 1, 8192},       {-8192, -128, 0, -8192},  {-8256, -1, 1, -8256},
      {-8191, -127, 0, -8128},  {16384, 0, 2, 16384},
      // A negative rate whose low seven bits are 0 goes out as byte -1.
      {-16384, -1, 2, -16448},  {31000, 100, 3, 30976},  // 484 steps: scale 3, byte 100
      {31001, 100, 3, 30976},   {-31001, -100, 3, -30976},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    VerticalRateCode code = encodeVerticalRate(c.rate);
    EXPECT_EQ(int8_t(code.byte), c.byte);
    EXPECT_EQ(code.scale, c.scale);
    EXPECT_EQ(decodeVerticalRate(code.byte, code.scale), c.rebuilt);
  }
}

// A 24-bit address sits low byte first in bytes 1 to 3, with byte 0 zero. A wider key takes all
// four bytes from byte 0 and sets kFullKey, which tells recordAddress how to read it back.
TEST(FeedEncoding, AddressForms) {
  uint8_t r[32] = {};
  writeRecordAddress(r, 0x4CA123);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0x23);
  EXPECT_EQ(r[2], 0xA1);
  EXPECT_EQ(r[3], 0x4C);
  EXPECT_EQ(readLe16(r + wire::kFlags) & wire::kFullKey, 0);
  EXPECT_EQ(recordAddress(r), 0x4CA123u);
  uint8_t k[32] = {};
  writeRecordAddress(k, 0x80ABCDEF);
  EXPECT_EQ(readLe32(k), 0x80ABCDEFu);
  EXPECT_NE(readLe16(k + wire::kFlags) & wire::kFullKey, 0);
  EXPECT_EQ(recordAddress(k), 0x80ABCDEFu);
}

// The arguments are the downlink format and the type code of the position message, the pair kept
// in positionDf and positionTypeCode. Format 18 is told apart further by the code, format 17 is
// not.
TEST(FeedEncoding, AddressTypeTable) {
  EXPECT_EQ(addressTypeCode(17, 5), 0);
  EXPECT_EQ(addressTypeCode(18, 0), 2);
  EXPECT_EQ(addressTypeCode(18, 1), 2);
  EXPECT_EQ(addressTypeCode(18, 2), 3);
  EXPECT_EQ(addressTypeCode(18, 5), 3);
  EXPECT_EQ(addressTypeCode(18, 6), 4);
}

TEST_F(FeedProducerTest, EncodesEveryWireField) {
  AircraftState a = airborne();
  a.seenFlags |= FLAG_CALLSIGN | FLAG_TRACK | FLAG_SPEED | FLAG_SQUAWK | FLAG_VRATE;
  std::strcpy(a.callsign, "DLH4AB");
  a.track = 271.9f;
  a.groundSpeed = 456;
  a.squawk = 0x7700;
  a.verticalRate = -12800;
  producer_.feedAircraft(a);
  const FeedRecord* r = queued(a.address);
  ASSERT_NE(r, nullptr);
  const uint8_t* w = r->wire;
  EXPECT_EQ(recordAddress(w), 0x4CA123u);
  // 35000 ft plus the offset of 2000.
  EXPECT_EQ(readLe16(w + wire::kAltitude), 37000);
  float lat, lon;
  uint32_t bits = readLe32(w + wire::kLatitude);
  // Copied bytewise because the float lies in the record as a little-endian word.
  std::memcpy(&lat, &bits, 4);
  bits = readLe32(w + wire::kLongitude);
  std::memcpy(&lon, &bits, 4);
  EXPECT_FLOAT_EQ(lat, 50.5f);
  EXPECT_FLOAT_EQ(lon, 8.25f);
  const uint16_t flags = readLe16(w + wire::kFlags);
  // 271.9 is cut to 271, not rounded. The track shares this word with the rate scale and the 25 ft
  // bit, so each is masked out separately.
  EXPECT_EQ(flags & wire::kTrackMask, 271);
  EXPECT_EQ((flags & wire::kRateScaleMask) >> wire::kRateScaleShift, 1);
  EXPECT_EQ(flags & wire::kAltitude25, 0);
  EXPECT_EQ(readLe16(w + wire::kSpeed), 456);
  EXPECT_EQ(readLe16(w + wire::kSquawk), 0x7700);
  EXPECT_EQ(int8_t(w[wire::kVerticalRate]), -72);
  // A callsign shorter than eight characters is filled up with zero bytes.
  EXPECT_EQ(std::memcmp(w + wire::kCallsign, "DLH4AB\0\0", 8), 0);
  EXPECT_EQ(w[wire::kState], 0);
  EXPECT_EQ(w[30], 0);
  // Byte 31 is left at 0 here; the connection writes the time offset into it when it builds the
  // packet.
  EXPECT_EQ(w[31], 0);
  EXPECT_EQ(r->timeSeconds, kNow);
  EXPECT_EQ(r->timeMicros, 250000u);
  EXPECT_EQ(r->positionValid, 1);
}

TEST_F(FeedProducerTest, ExtensionBlockCarriesPresenceBits) {
  AircraftState a = airborne();
  a.seenFlags |= FLAG_IAS | FLAG_TAS | FLAG_MACH | FLAG_MCP_ALT | FLAG_FMS_ALT | FLAG_AUTOPILOT | FLAG_OAT |
                 FLAG_WIND | FLAG_POSITION_MSG | FLAG_GNSS_ALT;
  a.indicatedAirspeed = 280;
  a.trueAirspeed = 460;
  a.mach = 0.7899f;
  a.mcpAltitude = 36000;
  a.fmsAltitude = 35008;
  a.autopilotFlags = 0x05;
  a.outsideAirTemp = -52;
  a.windDirectionHalf = 135;  // 270 degrees
  a.windSpeed = 77;
  a.nic = 8;
  a.gnssAltitude = 35600;
  a.positionDf = 18;
  a.positionTypeCode = 2;
  a.identByte = 0x23;  // TC 4, category 3
  producer_.feedAircraft(a);
  const FeedRecord* r = queued(a.address);
  ASSERT_NE(r, nullptr);
  const uint8_t* e = r->extension;
  EXPECT_EQ(readLe16(e), 32);
  EXPECT_EQ(readLe16(e + 2), 280);
  EXPECT_EQ(readLe16(e + 4), 460);
  // Mach goes out in thousandths, cut off: 0.7899 becomes 789.
  EXPECT_EQ(readLe16(e + 6), 789);
  EXPECT_EQ(readLe16(e + 8), 36000);
  EXPECT_EQ(readLe16(e + 10), 35008);
  EXPECT_EQ(e[12], 0x05);
  EXPECT_EQ(int8_t(e[13]), -52);
  // The low three bits hold the address type, 3 for format 18 with code 2. Above them is identByte
  // - 15: 0x23 is 35, so 20 << 3 = 160, and the byte is 163.
  EXPECT_EQ(e[14], 3 | ((0x23 - 15) << 3));
  // The state counts 2-degree steps and the wire 4-degree steps: 135 / 2 = 67, so 270 degrees
  // arrives as 268.
  EXPECT_EQ(e[20], 67);
  EXPECT_EQ(e[21], 77);
  EXPECT_EQ(e[22], 8);
  // 35600 / 25 = 1424 is 0x590; this byte holds the low part, 0x90.
  EXPECT_EQ(e[23], uint8_t(35600 / 25));
  // Ten optional fields were marked as seen and ten bits are expected, 0x783F together.
  EXPECT_EQ(readLe16(e + 30), 0x7FFF & (0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0800 |
                                          0x1000 | 0x2000 | 0x4000));

  AircraftState b = airborne(0x4CA124);
  b.identByte = 15;  // not above 15: no category bits
  producer_.feedAircraft(b);
  EXPECT_EQ(queued(b.address)->extension[14], 0);
  // A field without its seen flag leaves its bit at 0, so a reader can tell a missing value from a
  // real zero.
  EXPECT_EQ(readLe16(queued(b.address)->extension + 30), 0);
}

TEST_F(FeedProducerTest, FiltersDecideWhoIsSent) {
  AircraftState modeS = airborne(0x3C0001);
  modeS.seenFlags = FLAG_ALTITUDE;  // Mode S altitude replies only
  modeS.updateFlags = FLAG_ALTITUDE;
  AircraftState ground = airborne(0x3C0002);
  ground.onGround = 1;
  AircraftState groundUnknown = airborne(0x3C0003);
  groundUnknown.onGround = 1;
  // onGround counts only when FLAG_GROUND says it is known. Without the flag the aircraft is
  // treated as airborne and passes.
  groundUnknown.seenFlags &= ~FLAG_GROUND;
  // The top bit marks an address that isn't an ICAO one, so it goes out as a full 32-bit key.
  AircraftState nonIcao = airborne(0x80000004 | 0x3C0004);

  producer_.feedAircraft(modeS);
  producer_.feedAircraft(ground);
  producer_.feedAircraft(groundUnknown);
  producer_.feedAircraft(nonIcao);
  EXPECT_EQ(queued(modeS.address), nullptr);
  EXPECT_EQ(queued(ground.address), nullptr);
  EXPECT_NE(queued(groundUnknown.address), nullptr);
  EXPECT_EQ(queued(nonIcao.address), nullptr);

  // The second switch admits aircraft without an ADS-B position; the first and last admit those on
  // the ground and those with a non-ICAO address. The third, timestamps required, stays off.
  producer_.setFilters(FeedFilters{true, true, false, true});
  producer_.feedAircraft(modeS);
  producer_.feedAircraft(ground);
  producer_.feedAircraft(nonIcao);
  ASSERT_NE(queued(modeS.address), nullptr);
  EXPECT_EQ(queued(modeS.address)->wire[wire::kState], wire::kNoPosition);
  ASSERT_NE(queued(ground.address), nullptr);
  EXPECT_EQ(queued(ground.address)->wire[wire::kState], wire::kOnGround);
  ASSERT_NE(queued(nonIcao.address), nullptr);
  EXPECT_EQ(recordAddress(queued(nonIcao.address)->wire), nonIcao.address);
}

// The position's age is lastSeen - positionTime, and positionTime stays at kNow until the last
// step.
TEST_F(FeedProducerTest, PositionFreshnessAt60And61Seconds) {
  AircraftState a = airborne();
  producer_.feedAircraft(a);
  handOver_.current().clear();

  // 60 s after the position an altitude-only frame: nothing queued, the
  // position stays.
  a.updateFlags = FLAG_ALTITUDE;
  a.lastSeen = kNow + 60;
  producer_.feedAircraft(a);
  EXPECT_EQ(queued(a.address), nullptr);
  EXPECT_NE(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(producer_.record(a.address)->positionValid, 1);

  // 61 s: the record becomes position-less, still nothing queued.
  a.lastSeen = kNow + 61;
  producer_.feedAircraft(a);
  EXPECT_EQ(queued(a.address), nullptr);
  // feedAircraft changes the state passed in: it takes FLAG_POSITION away from the caller's
  // aircraft. That is why the next frame counts as one without a position.
  EXPECT_EQ(a.seenFlags & FLAG_POSITION, 0u);
  EXPECT_EQ(producer_.record(a.address)->positionValid, 0);
  EXPECT_EQ(producer_.record(a.address)->wire[wire::kState] & wire::kNoPosition, wire::kNoPosition);

  // The next frame finds no position: with nonadsb on it goes out without one.
  producer_.setFilters(FeedFilters{false, true, false, false});
  a.lastSeen = kNow + 62;
  producer_.feedAircraft(a);
  ASSERT_NE(queued(a.address), nullptr);
  EXPECT_EQ(queued(a.address)->wire[wire::kState] & wire::kNoPosition, wire::kNoPosition);

  // A new position clears the bit again.
  a.seenFlags |= FLAG_POSITION;
  a.updateFlags = FLAG_POSITION;
  a.positionTime = a.lastSeen = kNow + 63;
  producer_.feedAircraft(a);
  EXPECT_EQ(queued(a.address)->wire[wire::kState] & wire::kNoPosition, 0);
  EXPECT_EQ(queued(a.address)->positionValid, 1);
}

TEST_F(FeedProducerTest, TimestampsRequiredQueuesOnlyWithAValidClock) {
  FixedKeeper keeper;
  setTimeKeeper(&keeper);
  producer_.setFilters(FeedFilters{false, false, true, false});
  AircraftState a = airborne();
  for (int i = 0; i < 5; ++i) {
    a.lastSeen = kNow + uint32_t(i);
    producer_.feedAircraft(a);
  }
  EXPECT_TRUE(handOver_.current().empty());
  // The clock check holds back the queued copy, not the update of the record, so sending can
  // resume with current data once the time is valid.
  EXPECT_EQ(producer_.recordCount(), 1u);  // the record still follows the aircraft
  keeper.valid = true;
  producer_.feedAircraft(a);
  EXPECT_NE(queued(a.address), nullptr);
}

TEST_F(FeedProducerTest, HandOverIsPacedByTheIntervalAndWaitsForTheSender) {
  handOver_.setInterval(5);
  AircraftState a = airborne();
  producer_.feedAircraft(a);
  EXPECT_FALSE(handOver_.pending());  // the interval has not passed since start
  clock_.advance(std::chrono::seconds(5));
  a.lastSeen = kNow + 5;
  producer_.feedAircraft(a);
  ASSERT_TRUE(handOver_.pending());
  EXPECT_EQ(handOver_.pendingMap().size(), 1u);
  // Handing over moves the collected entries to pendingMap() and leaves an empty batch to fill.
  EXPECT_TRUE(handOver_.current().empty());

  // While the batch is pending the next one collects, one copy per aircraft.
  clock_.advance(std::chrono::seconds(10));
  // The interval is long over, but a pending batch blocks the next hand-over. The three copies of
  // one aircraft replace each other, so with the second aircraft there are two entries.
  for (int i = 0; i < 3; ++i) producer_.feedAircraft(a);
  AircraftState b = airborne(0x4CA200);
  producer_.feedAircraft(b);
  EXPECT_EQ(handOver_.current().size(), 2u);
  EXPECT_EQ(handOver_.pendingMap().size(), 1u);

  handOver_.finishBatch();
  // Stands in for the sender, which notes when the batch went out; the next interval counts from
  // there.
  handOver_.setLastBatchTime(monoMicros());
  producer_.feedAircraft(a);
  EXPECT_FALSE(handOver_.pending());  // sent just now
  clock_.advance(std::chrono::seconds(5));
  producer_.feedAircraft(b);
  ASSERT_TRUE(handOver_.pending());
  EXPECT_EQ(handOver_.pendingMap().size(), 2u);
}

TEST_F(FeedProducerTest, HandOverReportsTheBatchToTheHandler) {
  struct Seen {
    uint32_t records = 0, size = 0;
    int events = 0;
  } seen;
  // The handler is given to the constructor, so this test needs its own producer. The lambda
  // captures nothing and gets its target through the context pointer.
  FeedProducer producer(handOver_, [](int ev, const void* v, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    ++s->events;
    if (ev == kFeedEventRecords) s->records = *static_cast<const uint32_t*>(v);
    if (ev == kFeedEventBatchSize) s->size = *static_cast<const uint32_t*>(v);
  }, &seen);
  clock_.advance(std::chrono::seconds(6));
  AircraftState a = airborne();
  producer.feedAircraft(a);
  EXPECT_EQ(seen.events, 2);
  EXPECT_EQ(seen.records, 1u);
  EXPECT_EQ(seen.size, 1u);
}

TEST_F(FeedProducerTest, PruneRemovesSilentRecordsAndWritesTheJson) {
  AircraftState a = airborne(0x4CA123);
  a.seenFlags |= FLAG_CALLSIGN | FLAG_SQUAWK | FLAG_TRACK | FLAG_SPEED | FLAG_VRATE;
  std::strcpy(a.callsign, "AB\"1");
  a.squawk = 0x1200;
  a.track = 90;
  a.groundSpeed = 400;
  a.verticalRate = 1024;
  producer_.feedAircraft(a);
  AircraftState old = airborne(0x000001);
  old.lastSeen = old.positionTime = kNow - 61;
  producer_.feedAircraft(old);
  AircraftState taxi = airborne(0x000002);
  // onGround stays 0, yet the JSON row below shows 1 in the ground column: there it follows from
  // low altitude and speed.
  taxi.altitude = 100;
  taxi.groundSpeed = 12;
  taxi.seenFlags |= FLAG_SPEED;
  producer_.feedAircraft(taxi);

  std::map<std::string, std::string> web;
  setWebFileSink([&](std::string_view name, std::string_view content) { web[std::string(name)] = content; });
  producer_.pruneRecords(kNow, 60, true);
  // The sink writes to a map on this stack, so it is removed before the test ends.
  setWebFileSink(nullptr);
  resetWebJsonSources();
  EXPECT_EQ(producer_.recordCount(), 2u);
  EXPECT_EQ(status_.get("feed_num_ac_tracked"), "2");
  // The web interface's copies are the same document, with and without the wrapper.
  EXPECT_EQ(web["flights.js"], producer_.flightsJson());
  ASSERT_GT(web["flights.json"].size(), 2u);
  EXPECT_EQ(web["flights.json"].front(), '{');
  // Rows come in ascending key order, not in the order fed. The quote is dropped from the
  // callsign, so AB"1 can't end the JSON string early.
  EXPECT_EQ(producer_.flightsJson(),
            "zelt_callback({"
            "\"x000002\":[\"000002\", 50.5000,8.2500,0,100,12,\"0000\",0,\"\",\"\",1700000000,\"\",\"\",\"\",1,0,\"\"],"
            "\"x4ca123\":[\"4CA123\", 50.5000,8.2500,90,35000,400,\"1200\",0,\"\",\"\",1700000000,\"\",\"\",\"\",0,"
            "1024,\"AB1\"]"
            "});");
  // Exactly 60 s stays.
  producer_.pruneRecords(kNow + 60, 60, false);
  EXPECT_EQ(producer_.recordCount(), 2u);
  producer_.pruneRecords(kNow + 61, 60, false);
  EXPECT_EQ(producer_.recordCount(), 0u);
}

// The clock is not moved here: the schedule follows the lastSeen of the frames fed. 300 s after
// the first call nothing is pruned, at 301 s the silent aircraft goes.
TEST_F(FeedProducerTest, PrunesOnItsOwnEvery301SecondsOrEvery4WithTheWeb) {
  AircraftState gone = airborne(0x000001);
  producer_.feedAircraft(gone);  // the first call only notes the time
  AircraftState a = airborne();
  a.lastSeen = a.positionTime = kNow + 300;
  producer_.feedAircraft(a);
  EXPECT_EQ(producer_.recordCount(), 2u);
  a.lastSeen = a.positionTime = kNow + 301;
  producer_.feedAircraft(a);
  EXPECT_EQ(producer_.recordCount(), 1u);
  // Without the web interface a prune builds no JSON.
  EXPECT_EQ(producer_.flightsJson(), "");

  producer_.setWebInterfaceRunning(true);
  // Four seconds after the prune at kNow + 301, enough once the web interface runs.
  a.lastSeen = a.positionTime = kNow + 305;
  producer_.feedAircraft(a);
  EXPECT_NE(producer_.flightsJson().find("\"x4ca123\""), std::string::npos);
}

// The surviving aircraft is fed between the two old ones, so the removal has to close a gap in
// front of it and move its entry to index 0.
TEST_F(FeedProducerTest, PruningDropsOldCopiesFromTheBatchBeingCollected) {
  AircraftState a = airborne(0x000001);
  a.lastSeen = a.positionTime = kNow - 100;
  producer_.feedAircraft(a);
  AircraftState b = airborne(0x000002);
  producer_.feedAircraft(b);
  AircraftState c = airborne(0x000003);
  c.lastSeen = c.positionTime = kNow - 61;
  producer_.feedAircraft(c);
  ASSERT_EQ(handOver_.current().size(), 3u);
  producer_.pruneRecords(kNow, 60, false);
  ASSERT_EQ(handOver_.current().size(), 1u);
  EXPECT_EQ(handOver_.current().entries()[0].key, 2u);
  // The index follows: a later copy replaces, it does not add.
  producer_.feedAircraft(b);
  EXPECT_EQ(handOver_.current().size(), 1u);
}

TEST_F(FeedProducerTest, MasterHandOffOnlyForDecodedFeedChanges) {
  ModeSFrame frame{};
  AircraftState a = airborne();
  a.updateFlags = FLAG_SPEED;  // not a hand-off field
  producer_.onDecoded(frame, a, true, kNow);
  EXPECT_EQ(producer_.recordCount(), 0u);
  a.updateFlags = FLAG_POSITION;
  producer_.onDecoded(frame, a, false, kNow);
  EXPECT_EQ(producer_.recordCount(), 0u);
  for (uint32_t f : {FLAG_ALTITUDE, FLAG_POSITION, FLAG_SQUAWK, FLAG_CALLSIGN}) {
    // Empties the records before each flag, so a count of 1 shows that this flag alone caused the
    // hand-off.
    producer_.pruneRecords(kNow + 1000, 0, false);
    a.updateFlags = f;
    producer_.onDecoded(frame, a, true, kNow);
    EXPECT_EQ(producer_.recordCount(), 1u) << f;
  }
}

}  // namespace
}  // namespace zf
