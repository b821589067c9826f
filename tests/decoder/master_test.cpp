// The master's processing: duplicates, confirmation, the table limit, the
// sweep on a simulated clock, heartbeats, counters and the output seam.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/burst.h"
#include "common/clock.h"
#include "common/runstate.h"
#include "decoder/cpr.h"
#include "decoder/master.h"
#include "frame_builder.h"

namespace zf {
namespace {

using testing::makeFrame;

constexpr uint32_t kIcao = 0x4840D6;

// An output that records what the master hands it.
struct Spy : MasterOutput {
  struct Decoded {
    uint32_t address;
    uint32_t updateFlags;
    bool decoded;
  };
  std::vector<Decoded> decoded;
  std::vector<uint8_t> frameTypes;
  std::vector<uint32_t> removed;
  int sweeps = 0;
  int roundEnds = 0;
  bool heartbeat = false;

  // The address, flags and result are copied here because the master clears updateFlags after its
  // outputs have run; a stored pointer to the record would later show zero.
  void onDecoded(const ModeSFrame&, AircraftState& a, bool ok, uint32_t) override {
    decoded.push_back({a.address, a.updateFlags, ok});
  }
  void onFrame(const ModeSFrame& f) override { frameTypes.push_back(f.packetType()); }
  void onRemoved(AircraftState& a) override { removed.push_back(a.address); }
  void onSwept(const AircraftTable&, uint32_t) override { ++sweeps; }
  void onRoundEnd(const AircraftTable&, uint32_t, int64_t) override { ++roundEnds; }
  bool wantsHeartbeat() const override { return heartbeat; }
};

// DF 17 messages of one aircraft: identification, velocity, operational status.
std::string ident(uint32_t icao = kIcao) {
  // The format gives 28 hex digits, a 14-byte message. 0x8D is DF 17 with CA 5, and the first ME
  // byte 0x20 holds type code 4, an identification.
  char b[32];
  std::snprintf(b, sizeof b, "8D%06X202CC371C32CE0000000", icao);
  return b;
}
std::string velocity(uint32_t icao = kIcao, int variant = 0) {
  // Type code 19 (0x99 >> 3) makes this a velocity. The variant fills the last three bytes, where
  // the parity sits, so two messages can carry the same velocity and still not be byte-for-byte
  // duplicates.
  char b[32];
  std::snprintf(b, sizeof b, "8D%06X99440994083817%06X", icao, variant);
  return b;
}
std::string allCall(uint32_t icao, int ca = 5) {
  // 0x58 is DF 11 shifted left by three, and ca fills the low three bits: 5 gives 0x5D (airborne),
  // 4 gives 0x5C (on the ground). Changing ca also keeps two consecutive all-calls of one address
  // from being equal.
  char b[32];
  std::snprintf(b, sizeof b, "%02X%06X000000", 0x58 | ca, icao);
  return b;
}
// DF 5 with squawk 1017 (real frame), parity-derived address given separately.
const char* kSquawkReply = "282018154A9D59";

class MasterTest : public ::testing::Test {
 protected:
  // The clock starts at 1700000000 s, given in microseconds; the LL suffix keeps the product from
  // overflowing a 32-bit int. The members are declared in the order they depend on each other, so
  // master_ is destroyed first, while the ring, tables and spy it was given still exist.
  MasterTest() : clock_(1700000000LL * 1000000), scoped_(&clock_), ctx_(&cpr_) {
    // With a zero time-out round() need not wait in real time on an empty ring. It is set before
    // the Master is built from these settings.
    settings_.popTimeout = std::chrono::milliseconds(0);
    master_ = std::make_unique<Master>(ring_, table_, addresses_, ctx_, settings_,
                                       std::vector<MasterOutput*>{&spy_});
  }
  uint32_t now() const { return static_cast<uint32_t>(utcSeconds()); }
  // Hands the frame straight to process(), past the ring, stamped with the simulated time.
  // Squitters and all-calls announce their address in bytes 1 to 3 and leave ap at its default; a
  // reply such as kSquawkReply needs ap to say whose it is.
  void feed(const std::string& hex, uint32_t ap = 0xFFFFFFFFu) {
    master_->process(makeFrame(hex, now(), 0, ap), now());
  }
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  ManualClock clock_;
  ScopedClock scoped_;
  MessageRing ring_;
  AircraftTable table_;
  AddressMap addresses_;
  CprContext cpr_;
  DecoderContext ctx_;
  MasterSettings settings_;
  Spy spy_;
  std::unique_ptr<Master> master_;
};

// The first squitter leaves just a confirmation entry with count 1, so its content is not decoded.
// The second creates the record and is decoded at once, which is why the single decoded entry
// carries the speed flag.
TEST_F(MasterTest, TheSecondSquitterOfANewAddressCreatesTheAircraft) {
  feed(ident());
  EXPECT_EQ(table_.count(), 0u);
  EXPECT_TRUE(spy_.decoded.empty());
  ASSERT_NE(addresses_.find(kIcao), nullptr);
  EXPECT_EQ(addresses_.find(kIcao)->count, 1u);
  feed(velocity());
  EXPECT_EQ(table_.count(), 1u);
  ASSERT_EQ(spy_.decoded.size(), 1u);
  EXPECT_TRUE(spy_.decoded[0].updateFlags & FLAG_SPEED);
  // The master clears the update flags once every output has seen them.
  EXPECT_EQ(table_.find(kIcao)->updateFlags, 0u);
  EXPECT_EQ(spy_.frameTypes.size(), 2u);  // both went to the emulation feed
}

// The repeated velocity is dropped before it can be forwarded, counted for confirmation or
// decoded: two frames forwarded, address count 2, one duplicate. The comparison is with the frame
// just before, so the later ident and velocity both decode and bring the total to three.
TEST_F(MasterTest, ASquitterDeliveredTwiceInARowIsDecodedOnce) {
  feed(ident());
  feed(velocity());
  feed(velocity());
  EXPECT_EQ(spy_.decoded.size(), 1u);
  EXPECT_EQ(spy_.frameTypes.size(), 2u);
  EXPECT_EQ(master_->duplicates(), 1u);
  EXPECT_EQ(addresses_.find(kIcao)->count, 2u);
  // Not a duplicate once another frame came between.
  feed(ident());
  feed(velocity());
  EXPECT_EQ(spy_.decoded.size(), 3u);
}

// A reply's address comes from its parity and so cannot confirm an aircraft: it leaves no entry in
// the address map. The replies fed before and between the all-calls therefore do not help towards
// the two sightings needed.
TEST_F(MasterTest, AReplyFromAnUnconfirmedAddressCreatesNothingButIsForwarded) {
  feed(kSquawkReply, kIcao);
  EXPECT_EQ(table_.count(), 0u);
  EXPECT_EQ(addresses_.find(kIcao), nullptr);
  EXPECT_TRUE(spy_.decoded.empty());
  EXPECT_EQ(spy_.frameTypes, std::vector<uint8_t>{ModeSFrame::kTypeShortReply});
  // One all-call is not enough either; the second confirms.
  feed(allCall(kIcao));
  feed(kSquawkReply, kIcao);
  EXPECT_EQ(table_.count(), 0u);
  feed(allCall(kIcao, 4));
  ASSERT_EQ(table_.count(), 1u);
  feed(kSquawkReply, kIcao);
  // The squawk is stored with one code digit per hex digit, so 1017 reads 0x1017.
  EXPECT_EQ(table_.find(kIcao)->squawk, 0x1017);
}

TEST_F(MasterTest, FramesWithoutAKeyAreDroppedEntirely) {
  // 0xB0 >> 3 is 22. For this format not even onFrame is called, unlike the unconfirmed reply in
  // the test above.
  feed("B0001718C65632B0A82040715B65");  // DF 22
  EXPECT_TRUE(spy_.frameTypes.empty());
  ModeSFrame other = makeFrame(ident());
  // The message bytes stay a valid squitter and only the packet type changes. Such a packet is
  // passed on to onFrame although it leads to no aircraft here.
  other.packet[ModeSFrame::kTypeOffset] = 9;  // another SBS-1 packet type
  master_->process(other, now());
  EXPECT_EQ(spy_.frameTypes, std::vector<uint8_t>{9});
}

TEST_F(MasterTest, The3073rdAircraftGetsNoRecord) {
  const uint32_t cap = AircraftTable::kCapacity;
  // The first pass gives each address its confirmation entry, the second creates the records.
  // Going through all addresses before repeating one also keeps equal all-calls apart, so none is
  // dropped as a duplicate.
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t i = 1; i <= cap; ++i) feed(allCall(0x100000 + i));
  ASSERT_EQ(table_.count(), cap);
  // This first sighting just adds a confirmation entry. The table limit is met at the second one,
  // so capturing stderr starts between the two.
  feed(allCall(0x100000 + cap + 1));
  ::testing::internal::CaptureStderr();
  // The other ca value matters: an identical all-call straight after the first would be discarded
  // as a duplicate and would not reach the full table.
  feed(allCall(0x100000 + cap + 1, 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "AC Map is Full (3072), consider increasing map size with --map-size NNNN\n");
  EXPECT_EQ(table_.count(), cap);
  EXPECT_EQ(table_.find(0x100000 + cap + 1), nullptr);
  EXPECT_EQ(master_->mapFullDrops(), 1u);
  // An existing aircraft is still updated.
  feed(allCall(0x100001, 4));
  EXPECT_EQ(table_.find(0x100001)->onGround, 1);
}

TEST_F(MasterTest, SweepRemovesAircraftSilentForMoreThan45Seconds) {
  feed(allCall(0x111111, 4));
  feed(allCall(0x111111, 5));  // created and changed at t0
  advance(2);
  feed(allCall(0x222222, 4));
  feed(allCall(0x222222, 5));  // changed at t0 + 2
  advance(44);                 // t0 + 46
  master_->round();            // 46 s of monotonic time: the sweep is due
  EXPECT_EQ(spy_.sweeps, 1);
  EXPECT_EQ(table_.find(0x111111), nullptr);
  ASSERT_NE(table_.find(0x222222), nullptr);  // 44 s: stays
  EXPECT_EQ(spy_.removed, std::vector<uint32_t>{0x111111});
  master_->round();  // not due again yet
  EXPECT_EQ(spy_.sweeps, 1);
  // Another 30 s makes the sweep due again. By then 0x222222 has been silent for 44 + 30 = 74 s,
  // past the 45 s limit, so the table ends up empty.
  advance(30);
  master_->round();
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(MasterTest, ASquawkOlderThan600SecondsIsClearedWhileTheAircraftStays) {
  feed(allCall(kIcao, 4));
  feed(allCall(kIcao, 5));
  feed(kSquawkReply, kIcao);
  const uint32_t heard = now();
  // The loop runs 21 times, for t = 0 to 600, and moves the clock 630 s in all. Steps of 30 s stay
  // below the 45 s silence limit, so the record survives while its squawk ages.
  for (int t = 0; t < 601; t += 30) {
    advance(30);
    // Passing t as the variant makes each velocity differ from the last. Equal ones would be
    // dropped as duplicates and would not refresh the aircraft.
    feed(velocity(kIcao, t));  // keeps the aircraft alive
    master_->round();
  }
  const AircraftState* a = table_.find(kIcao);
  ASSERT_NE(a, nullptr);
  EXPECT_GT(now() - heard, 600u);
  EXPECT_EQ(a->squawk, 0);
  EXPECT_FALSE(a->seenFlags & FLAG_SQUAWK);
}

TEST_F(MasterTest, ASquawk599SecondsOldStays) {
  feed(allCall(kIcao, 4));
  feed(allCall(kIcao, 5));
  feed(kSquawkReply, kIcao);
  // Nineteen steps of 30 s make 570 s; the 29 s added after the loop bring the squawk's age to 599
  // s, one below the limit plus its own second.
  for (int i = 0; i < 19; ++i) {
    advance(30);
    feed(velocity(kIcao, i));
    master_->round();
  }
  advance(29);  // 599 s after the squawk
  // Calling sweep() directly runs it at this exact second, whether or not round() would find it
  // due.
  master_->sweep(now());
  EXPECT_EQ(table_.find(kIcao)->squawk, 0x1017);
}

// Both addresses are seen once, so they exist as confirmation entries without aircraft. Seven
// sweeps leave even the 121 s old entry alone; the eighth removes it and keeps the fresh one.
TEST_F(MasterTest, ConfirmationEntriesExpireEveryEighthSweep) {
  feed(allCall(0x333333));
  advance(121);
  feed(allCall(0x444444));
  for (int i = 0; i < 7; ++i) master_->sweep(now());
  EXPECT_EQ(addresses_.count(), 2u);
  master_->sweep(now());
  EXPECT_EQ(addresses_.find(0x333333), nullptr);
  EXPECT_NE(addresses_.find(0x444444), nullptr);
}

TEST_F(MasterTest, StatusKeysArePublishedAfterASweep) {
  std::vector<std::pair<std::string, std::string>> keys;
  MasterSettings s;
  s.publishStatus = [&](const char* k, const std::string& v) { keys.emplace_back(k, v); };
  // This second master shares the ring and tables with the fixture's. The two feed() calls go
  // through the other master and fill the maps, while num_decoded counts just the one frame given
  // to m.
  Master m(ring_, table_, addresses_, ctx_, s, {});
  feed(allCall(kIcao));
  feed(allCall(kIcao, 4));
  m.process(makeFrame(allCall(kIcao, 5), now()), now());
  // One push here and capacity + 1 in the loop make capacity + 2, so exactly two frames are
  // overwritten. No round runs in between, so nothing is taken out.
  ring_.push(makeFrame(allCall(kIcao, 6), now()));
  for (uint32_t i = 0; i <= ring_.capacity(); ++i) ring_.push(makeFrame(allCall(kIcao, 6), now()));
  m.sweep(now());
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"ac_map_size", "1"}));
  EXPECT_EQ(keys[1], (std::pair<std::string, std::string>{"d11_map_size", "1"}));
  // The frames this master took and the frames the full ring lost.
  EXPECT_EQ(keys[2], (std::pair<std::string, std::string>{"num_decoded", "1"}));
  EXPECT_EQ(keys[3], (std::pair<std::string, std::string>{"msg_ring_dropped", "2"}));
}

// The status page shows the table's counts from the first second on, not
// only after the first sweep 30 s in.
TEST_F(MasterTest, RoundsPublishTheCountsOnceASecond) {
  std::vector<std::string> keys;
  MasterSettings s;
  s.popTimeout = std::chrono::milliseconds(0);
  s.publishStatus = [&](const char* k, const std::string& v) { keys.push_back(std::string(k) + "=" + v); };
  Master m(ring_, table_, addresses_, ctx_, s, {});
  ring_.push(makeFrame(allCall(kIcao), now()));
  m.round();  // the first round publishes at once
  EXPECT_EQ(keys, (std::vector<std::string>{"ac_map_size=0", "d11_map_size=0", "num_decoded=0",
                                            "msg_ring_dropped=0"}));
  ring_.push(makeFrame(allCall(0x444444), now()));
  m.round();
  EXPECT_EQ(keys.size(), 4u) << "published again within the same second";
  clock_.advance(std::chrono::seconds(1));
  m.round();
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys[5], "d11_map_size=2");
  EXPECT_EQ(keys[6], "num_decoded=2");
  EXPECT_EQ(m.sweeps(), 0u);
}

// A master that wakes more often than the keep-alive pace (the map files
// want a round every second) still sends one heartbeat per so many idle rounds.
TEST_F(MasterTest, HeartbeatsKeepTheirPaceWithShorterRounds) {
  settings_.heartbeatRounds = 4;
  Master m(ring_, table_, addresses_, ctx_, settings_, std::vector<MasterOutput*>{&spy_});
  spy_.heartbeat = true;
  std::vector<int> at;
  for (int round = 1; round <= 12; ++round) {
    m.round();
    ModeSFrame hb;
    if (ring_.pop(hb, 0)) at.push_back(round);  // taken here: the next round stays idle
  }
  EXPECT_EQ(at, (std::vector<int>{4, 8, 12}));
  EXPECT_EQ(spy_.roundEnds, 12);
}

TEST_F(MasterTest, IdleRoundsSendAHeartbeatOnlyWhenWanted) {
  master_->round();
  EXPECT_EQ(ring_.count(), 0u);
  spy_.heartbeat = true;
  master_->round();
  ASSERT_EQ(ring_.count(), 1u);
  // The next round forwards it and ends with the ring empty: it queues none
  // (else an idle master would trade heartbeats with itself); the round
  // after it, waiting out its time-out, queues the next.
  master_->round();
  EXPECT_EQ(spy_.frameTypes, std::vector<uint8_t>{ModeSFrame::kTypeHeartbeat});
  EXPECT_EQ(ring_.count(), 0u);
  master_->round();
  ModeSFrame hb;
  ASSERT_TRUE(ring_.pop(hb, 0));
  EXPECT_EQ(hb.packetType(), ModeSFrame::kTypeHeartbeat);
  EXPECT_EQ(hb.packet[3], 1);
  EXPECT_EQ(hb.payloadLength, 1u);
  ring_.push(hb);
  master_->round();
  EXPECT_EQ(spy_.frameTypes.size(), 2u);  // a heartbeat is never a duplicate
  EXPECT_EQ(ring_.count(), 0u);
  // A round with traffic sends none.
  ring_.push(makeFrame(allCall(kIcao), now()));
  master_->round();
  EXPECT_EQ(ring_.count(), 0u);
  EXPECT_EQ(spy_.roundEnds, 6);
}

TEST_F(MasterTest, ARoundTakesAtMost256Frames) {
  // 300 distinct all-calls queued: one round takes a batch of 256, the next
  // the rest; neither idles into a heartbeat.
  spy_.heartbeat = true;
  for (uint32_t i = 0; i < 300; ++i) ring_.push(makeFrame(allCall(0x200000 + i), now()));
  EXPECT_EQ(master_->round(), 256);
  EXPECT_EQ(ring_.count(), 44u);
  EXPECT_EQ(spy_.roundEnds, 1);
  EXPECT_EQ(master_->round(), 44);
  EXPECT_EQ(ring_.count(), 0u);
  // Each address was seen just once, so no aircraft exists, yet all 300 frames were forwarded: 256
  // + 44.
  EXPECT_EQ(spy_.frameTypes.size(), 300u);
}

struct BurstCounter : BurstFlusher {
  int ends = 0;
  void onBurstEnd() override { ++ends; }
};

// A round waits for its first frames only and ends when the ring is empty
// (what one read brought is decoded and handed on at once, not after more
// reads or the pop time-out); a round that empties the ring ends the burst,
// one that leaves frames behind does not.
TEST_F(MasterTest, ARoundEndsWhenTheRingIsEmptyAndThenEndsTheBurst) {
  BurstCounter bursts;
  addBurstFlusher(&bursts);
  MasterSettings waiting = settings_;
  waiting.popTimeout = std::chrono::seconds(3);
  Master master(ring_, table_, addresses_, ctx_, waiting, {&spy_});
  for (uint32_t i = 0; i < 3; ++i) ring_.push(makeFrame(allCall(0x300000 + i), now()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(master.round(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "waited for more";
  EXPECT_EQ(bursts.ends, 1);
  for (uint32_t i = 0; i < 300; ++i) ring_.push(makeFrame(allCall(0x200000 + i), now()));
  EXPECT_EQ(master.round(), 256);
  EXPECT_EQ(bursts.ends, 1) << "frames are left";
  EXPECT_EQ(master.round(), 44);
  EXPECT_EQ(bursts.ends, 2);
  removeBurstFlusher(&bursts);
}

TEST_F(MasterTest, CountsDownlinkFormatsOfModeSFramesWhenCounting) {
  uint32_t before[kDfCounterCount];
  // The counters are global to the process. Taking them also resets them, so this call discards
  // whatever earlier tests left behind.
  takeDfCounters(before);
  feed(ident());
  EXPECT_EQ(dfCounter(17), 0u);
  setDfCountingEnabled(true);
  feed(ident());  // a duplicate is not counted
  feed(velocity());
  feed(allCall(kIcao));
  // A heartbeat carries no downlink format; the zero expected in c[0] shows that it is not
  // mistaken for DF 0.
  master_->process(Master::heartbeatFrame(now()), now());
  setDfCountingEnabled(false);
  uint32_t c[kDfCounterCount];
  takeDfCounters(c);
  EXPECT_EQ(c[17], 1u);
  EXPECT_EQ(c[11], 1u);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(dfCounter(17), 0u);
}

TEST_F(MasterTest, GpsTimeOfTheFrameReachesTheRecord) {
  feed(ident());
  ModeSFrame f = makeFrame(velocity(), now());
  f.gpsSecondsOfDay = 3600;
  // The record keeps whole milliseconds: 123456789 ns / 1000000 = 123, with the rest cut off.
  f.gpsNanos = 123456789;
  master_->process(f, now());
  EXPECT_EQ(table_.find(kIcao)->gpsSecondsOfDay, 3600u);
  EXPECT_EQ(table_.find(kIcao)->gpsMillis, 123u);
}

TEST_F(MasterTest, AnAircraftInThePositionMapStartsWithHadPosition) {
  char path[] = "/tmp/zf-dec-lpmapXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The map file is a plain sequence of such 20-byte records without a header, five fields of four
  // bytes each.
  struct Rec {
    uint32_t address;
    float lat, lon;
    int32_t alt;
    uint32_t time;
  } rec{kIcao, 52.3f, 4.76f, 0, 0};
  ASSERT_EQ(write(fd, &rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
  close(fd);
  // The map has to be loaded before the second all-call, because hadPosition is expected on the
  // record as soon as it is created.
  lpmapLoad(cpr_, path);
  feed(allCall(kIcao));
  feed(allCall(kIcao, 4));
  ASSERT_NE(table_.find(kIcao), nullptr);
  EXPECT_EQ(table_.find(kIcao)->hadPosition, 1);
  feed(allCall(0x555555));
  feed(allCall(0x555555, 4));
  EXPECT_EQ(table_.find(0x555555)->hadPosition, 0);
  unlink(path);
}

TEST_F(MasterTest, OutputsAreCalledInRegistrationOrder) {
  struct Order : MasterOutput {
    std::vector<int>* log;
    int id;
    Order(std::vector<int>* l, int i) : log(l), id(i) {}
    void onDecoded(const ModeSFrame&, AircraftState& a, bool, uint32_t) override {
      // Each output must still find the flags set, so they may be cleared only after the last one
      // has been called.
      EXPECT_NE(a.updateFlags, 0u);
      log->push_back(id);
    }
  };
  std::vector<int> log;
  Order first(&log, 1), second(&log, 2);
  Master m(ring_, table_, addresses_, ctx_, settings_, {&first, &second});
  m.process(makeFrame(ident(), now()), now());
  m.process(makeFrame(velocity(), now()), now());
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(MasterTest, RegisteredOutputsAreCalledIncludingLateOnes) {
  // The registry is global and holds plain pointers. It is emptied here to start from a known
  // state, and again at the end because the spies are locals that are about to go.
  clearMasterOutputs();
  Spy early, late;
  registerMasterOutput(&early);
  registerMasterOutput(&early);  // once only
  Master m(ring_, table_, addresses_, ctx_, settings_);
  m.process(makeFrame(ident(), now()), now());
  // Registered after the master was built and still called for the next frame, so the master must
  // consult the registry while processing and not keep a copy from its construction.
  registerMasterOutput(&late);
  m.process(makeFrame(velocity(), now()), now());
  EXPECT_EQ(early.frameTypes.size(), 2u);
  EXPECT_EQ(early.decoded.size(), 1u);
  EXPECT_EQ(late.frameTypes.size(), 1u);
  EXPECT_EQ(late.decoded.size(), 1u);
  unregisterMasterOutput(&early);
  m.process(makeFrame(ident(), now()), now());
  EXPECT_EQ(early.frameTypes.size(), 2u);
  EXPECT_EQ(late.frameTypes.size(), 2u);
  clearMasterOutputs();
}

TEST(MasterThread, RunsUntilTheRunningFlagIsCleared) {
  // The thread works on the global tables and the global ring, so leftovers of other tests would
  // spoil the counts checked below.
  b_ac_map.clear();
  b_addr_map.clear();
  MasterThread thread;
  ASSERT_TRUE(thread.start({}));
  EXPECT_FALSE(thread.start({}));
  const uint32_t now = static_cast<uint32_t>(utcSeconds());
  messageRing().push(makeFrame(ident(), now));
  messageRing().push(makeFrame(velocity(), now));
  // Polls for at most 500 x 10 ms = 5 s, and ends as soon as the thread has created the aircraft
  // from the two squitters.
  for (int i = 0; i < 500 && b_ac_map.count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b_ac_map.count(), 1u);
  ::testing::internal::CaptureStderr();
  printMapSizes();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "b_ac_map.count()=1\nb_addr_map.count()=1\n");
  clearRunning();
  thread.join();  // within one pop time-out
  // The running flag is shared by the whole process; it is set again after the join, so the thread
  // has seen it cleared and later tests find it running.
  resetRunning();
  b_ac_map.clear();
  b_addr_map.clear();
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

TEST(MasterStart, AReceiverPositionFromTheConfigurationReachesTheDecoder) {
  // Each turn builds a fresh CprContext, so the position can come from start() alone. Without
  // receiverPosition the coordinates, though filled in, must be ignored.
  for (bool given : {false, true}) {
    MessageRing ring;
    AircraftTable table;
    AddressMap addresses;
    CprContext cpr;
    DecoderContext ctx(&cpr);
    MasterSettings settings;
    settings.receiverPosition = given;
    settings.receiverLat = 52.3f;
    settings.receiverLon = 4.76f;
    Master master(ring, table, addresses, ctx, settings, {});
    master.start();
    ASSERT_EQ(cpr.receiverPositionValid(), given);
    if (given) {
      EXPECT_NEAR(cpr.receiverPosition()->latitude, 52.3, 1e-5);
      EXPECT_NEAR(cpr.receiverPosition()->longitude, 4.76, 1e-5);
    }
  }
}

}  // namespace
}  // namespace zf
