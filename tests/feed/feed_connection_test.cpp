#include "feed/feed_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/status.h"
#include "fake_peer.h"

namespace zf {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr uint32_t kSession = 0x5150;

// What the server side saw of one session.
struct Session {
  std::mutex m;
  std::vector<test::Received> packets;
  int syncs = 0;
  // Copies the aircraft packets under the mutex, so a test can index the result while the server
  // goes on appending. Login, sync and switch packets are left out: data()[0] is the first batch
  // packet even though packets[0] is the login.
  std::vector<test::Received> data() {
    std::lock_guard<std::mutex> l(m);
    std::vector<test::Received> out;
    for (auto& p : packets)
      if (p.type == PT_AC || p.type == PT_AC_EXT) out.push_back(p);
    return out;
  }
};

struct ServerScript {
  enum class Switch { Grant, Deny } udpSwitch = Switch::Deny;
  bool answerSyncs = true;
  int loginStatus = 0;
  std::string loginText;
  int closeAfterData = -1;  // close after this many data packets
  uint32_t syncCountA = 0;  // first count of each sync reply
  std::function<void()> onSync;  // on each sync received, before the answer
};

// A TCP session: hello, login, status, session; then data, syncs and
// switch requests until the station closes.
void serveTcp(int fd, const ServerScript& s, Session& out) {
  test::sendAll(fd, test::helloPacket(0));
  test::Received login = test::readTcpPacket(fd);
  if (!login.ok) return;
  {
    std::lock_guard<std::mutex> l(out.m);
    out.packets.push_back(login);
  }
  test::sendAll(fd, test::statusPacket(s.loginStatus, s.loginText));
  if (s.loginStatus < 0) return;
  test::sendAll(fd, test::sessionPacket(kSession));
  int data = 0;
  for (;;) {
    test::Received p = test::readTcpPacket(fd, 20000);
    if (!p.ok) return;
    {
      std::lock_guard<std::mutex> l(out.m);
      out.packets.push_back(p);
    }
    if (p.type == PT_SYNC) {
      ++out.syncs;
      if (s.onSync) s.onSync();
      Bytes counts;
      test::putLe32(counts, s.syncCountA);
      test::putLe32(counts, 0);
      if (s.answerSyncs) test::sendAll(fd, test::packet(PT_SYNC_REPLY, 0, counts));
    } else if (p.type == PT_UDP_SWITCH) {
      test::sendAll(fd, test::statusPacket(-1, "no UDP"));
    } else if (p.type == PT_AC || p.type == PT_AC_EXT) {
      if (++data == s.closeAfterData) return;
    }
  }
}

// Builds the smallest record the sender accepts: address, time and an extension that starts with
// its own length, 32. The rest stays zero, so the offset byte 31 seen in a packet was put there by
// the connection.
FeedRecord recordAt(uint32_t key, uint32_t seconds, uint32_t micros) {
  FeedRecord r;
  std::memset(&r, 0, sizeof r);
  writeRecordAddress(r.wire, key);
  r.timeSeconds = seconds;
  r.timeMicros = micros;
  writeLe16(r.extension, 32);
  return r;
}

class FeedConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRunning();
    setStatusSink(&status_);
    // Taken once per test. Records stamped with it count as fresh for 15 seconds, so a test that
    // moves the clock further has to stamp its records from utcSeconds() again.
    now_ = uint32_t(utcSeconds());
  }
  void TearDown() override {
    resetRunning();
    setStatusSink(nullptr);
    if (runner_.joinable()) runner_.join();
  }

  // Runs the connection on a thread; its events go to events_.
  void start(FeedMode mode, FeedConnectionSettings settings = {}) {
    if (settings.idleWait == std::chrono::milliseconds(30000)) settings.idleWait = 300ms;
    connection_ = std::make_unique<FeedConnection>(handOver_, std::move(settings));
    runner_ = std::thread([this, mode] {
      result_ = connection_->run("127.0.0.1", server_.port(), "alias", "skey", mode, &Events::record, &events_,
                                 "[feed]");
      done_ = true;
    });
  }
  // The events a connection raised: code and value (a number for 9, 10,
  // 12 and 14, else 0).
  struct Events {
    std::mutex m;
    std::vector<std::pair<int, double>> seen;
    static void record(int event, const void* value, void* context) {
      auto* self = static_cast<Events*>(context);
      double v = 0;
      if (value != nullptr && (event == kFeedEventBytesReceived || event == kFeedEventBytesSent))
        v = *static_cast<const uint32_t*>(value);
      if (value != nullptr && (event == kFeedEventLinkQuality || event == kFeedEventStalePercent))
        v = *static_cast<const float*>(value);
      std::lock_guard<std::mutex> l(self->m);
      self->seen.emplace_back(event, v);
    }
    std::vector<std::pair<int, double>> take() {
      std::lock_guard<std::mutex> l(m);
      std::vector<std::pair<int, double>> out;
      out.swap(seen);
      return out;
    }
  };
  Events events_;
  // Hands `records` over as one batch, ignoring the feed interval.
  void handOver(const std::vector<FeedRecord>& records) {
    waitUntil([&] { return !handOver_.pending(); });
    for (const FeedRecord& r : records) handOver_.current().put(recordAddress(r.wire), r);
    handOver_.setInterval(1);
    handOver_.setLastBatchTime(monoMicros() - 2000000);
    ASSERT_EQ(handOver_.handOver(nullptr, nullptr), 1);
  }
  template <typename P>
  bool waitUntil(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // Serves the script over TCP, starts the connection and waits for it to
  // log in.
  bool connectOverTcp(ServerScript& script) {
    server_.onTcp([&script, this](int fd) { serveTcp(fd, script, session_); });
    start(FeedMode::Tcp);
    return waitUntil([&] { return status_.get("feed_status") == "connected"; });
  }

  void stopAndJoin() {
    clearRunning();
    runner_.join();
  }

  MemoryStatus status_;
  FeedHandOver handOver_;
  test::FakeServer server_;
  Session session_;
  std::unique_ptr<FeedConnection> connection_;
  std::thread runner_;
  // 99 keeps a run that has not returned from passing as the orderly result 0.
  std::atomic<int> result_{99};
  std::atomic<bool> done_{false};
  uint32_t now_ = 0;
};

// The digest text is 40 lower-case hex digits, a colon and the number 250.
TEST(FeedDigest, Sha1HexOfTheKeyAndTheVersion) {
  // SHA-1("abc") of FIPS 180-4.
  EXPECT_EQ(loginDigestText("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d:250");
  EXPECT_EQ(loginDigestText(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709:250");
}

TEST(FeedLogText, OutsideBytesAreEscaped) {
  EXPECT_EQ(logSafe("Bad key"), "Bad key");
  // The input is nine bytes: a, newline, b, escape, [, 2, J, backslash and 0xff. The backslash is
  // escaped as well, so text that already contains a backslash sequence can't be mistaken for an
  // escaped byte.
  EXPECT_EQ(logSafe(std::string("a\nb\x1b[2J\\\xff", 9)), "a\\x0ab\\x1b[2J\\x5c\\xff");
}

TEST_F(FeedConnectionTest, TcpSessionSendsBatchesAndPublishesItsState) {
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  EXPECT_EQ(status_.get("feed_current_mode"), "TCP");
  EXPECT_EQ(status_.get("feed_current_server"), "127.0.0.1");
  EXPECT_EQ(status_.get("feed_status_message"), "");
  handOver({recordAt(0x4CA123, now_, 0), recordAt(0x3C0001, now_, 500000)});
  ASSERT_TRUE(waitUntil([&] { return session_.data().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !handOver_.pending(); }));
  auto data = session_.data();
  EXPECT_EQ(data[0].type, PT_AC);
  EXPECT_EQ(data[0].flags, 1);  // first sequence number
  ASSERT_EQ(data[0].payload.size(), 4u + 64u);
  UnpackedTimeWord w = unpackTimeWord(test::getLe32(data[0].payload.data()));
  EXPECT_EQ(w.count, 2u);
  // Ascending key order; the first record 0.5 s after the earliest: offset
  // byte 10.
  EXPECT_EQ(recordAddress(data[0].payload.data() + 4), 0x3C0001u);
  EXPECT_EQ(data[0].payload[4 + 31], 10);
  EXPECT_EQ(recordAddress(data[0].payload.data() + 36), 0x4CA123u);
  EXPECT_EQ(data[0].payload[36 + 31], 0);
  EXPECT_EQ(w.secondsOfDay, now_ % 86400);
  EXPECT_EQ(status_.get("feed_last_ac_sent_num"), "2");
  // The login text carries the alias and the digest of the key, never the key.
  std::string login = session_.packets[0].text();
  EXPECT_EQ(login, "alias:" + loginDigestText("skey"));
  EXPECT_EQ(session_.packets[0].type, PT_LOGIN);
  stopAndJoin();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
  for (const char* key : {"feed_last_attempt_time", "feed_last_connected_time", "feed_last_disconnected_time",
                          "feed_last_ac_sent_time"})
    EXPECT_TRUE(status_.get(key).has_value()) << key;
}

TEST_F(FeedConnectionTest, FortyOneAircraftGoAsFortyPlusOneOrTwentyTwentyOne) {
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  std::vector<FeedRecord> batch;
  for (uint32_t i = 0; i < 41; ++i) batch.push_back(recordAt(0x100000 + i, now_, 0));
  handOver(batch);
  ASSERT_TRUE(waitUntil([&] { return session_.data().size() == 2; }));
  handOver_.setExtended(true);
  handOver(batch);
  ASSERT_TRUE(waitUntil([&] { return session_.data().size() == 5; }));
  auto data = session_.data();
  std::vector<uint32_t> counts;
  std::vector<uint8_t> types, flags;
  for (auto& p : data) {
    counts.push_back(unpackTimeWord(test::getLe32(p.payload.data())).count);
    types.push_back(p.type);
    flags.push_back(p.flags);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{40, 1, 20, 20, 1}));
  EXPECT_EQ(types, (std::vector<uint8_t>{PT_AC, PT_AC, PT_AC_EXT, PT_AC_EXT, PT_AC_EXT}));
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(data[2].payload.size(), 4u + 64u * 20u);
  // The extension blocks follow the records.
  EXPECT_EQ(readLe16(data[2].payload.data() + 4 + 32 * 20), 32);
  stopAndJoin();
}

TEST_F(FeedConnectionTest, FifteenSecondsOldIsSentSixteenIsStale) {
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  const uint32_t now = uint32_t(utcSeconds());
  // The last entry is stale too: the fresh ones before it still go out.
  handOver({recordAt(0x000001, now - 15, 0), recordAt(0x000002, now - 16, 999999), recordAt(0x000003, now - 15, 0),
            recordAt(0x000004, now - 30, 0)});
  ASSERT_TRUE(waitUntil([&] { return !handOver_.pending() && status_.get("feed_last_ac_sent_num"); }));
  auto data = session_.data();
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(unpackTimeWord(test::getLe32(data[0].payload.data())).count, 2u);
  EXPECT_EQ(recordAddress(data[0].payload.data() + 4), 1u);
  EXPECT_EQ(recordAddress(data[0].payload.data() + 36), 3u);
  EXPECT_EQ(status_.get("feed_last_ac_sent_num"), "2");
  stopAndJoin();
}

TEST_F(FeedConnectionTest, TimeWindowOf1270And1300Hundredths) {
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  const uint32_t t = uint32_t(utcSeconds()) - 13;
  handOver({recordAt(0x000001, t, 0), recordAt(0x000002, t + 12, 700000)});
  ASSERT_TRUE(waitUntil([&] { return session_.data().size() == 1 && !handOver_.pending(); }));
  EXPECT_EQ(session_.data()[0].payload[4 + 32 + 31], 254);
  handOver({recordAt(0x000001, t, 0), recordAt(0x000002, t + 13, 0)});
  ASSERT_TRUE(waitUntil([&] { return session_.data().size() == 3; }));
  stopAndJoin();
}

TEST_F(FeedConnectionTest, TcpModeNeverAsksForUdp) {
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  stopAndJoin();
  for (auto& p : session_.packets) EXPECT_NE(p.type, PT_UDP_SWITCH);
}

// The station is turned down twice: the UDP login gets a plain status packet, and the switch
// request sent over TCP gets status -1 from serveTcp. It has to stay connected over TCP after
// both.
TEST_F(FeedConnectionTest, AnyModeWithADeniedSwitchStaysOnTcp) {
  ServerScript script;
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  // The UDP login goes unanswered: fall back to TCP after the reply wait.
  // Answer the UDP login with something that is not the wait notice, so the
  // fall-back is immediate.
  server_.onUdp([&](int fd) {
    test::Datagram d = test::recvDatagram(fd, 10000);
    if (d.ok) test::sendDatagram(fd, test::statusPacket(0), d.from);
  });
  start(FeedMode::Any);
  ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
  EXPECT_EQ(status_.get("feed_current_mode"), "TCP");
  stopAndJoin();
  bool asked = false;
  for (auto& p : session_.packets) asked |= p.type == PT_UDP_SWITCH;
  EXPECT_TRUE(asked);
}

TEST_F(FeedConnectionTest, UnansweredIdleSyncDisconnectsAndCounts) {
  ServerScript script;
  script.answerSyncs = false;
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  FeedConnectionSettings s;
  s.idleWait = 100ms;
  s.syncReplyTimeout = 300ms;  // the window, shortened
  testing::internal::CaptureStdout();
  start(FeedMode::Tcp, s);
  // The first idle wait pings; the sync goes unanswered for the whole
  // window, and that ends the connection by itself (no stop needed).
  const bool ended = waitUntil([&] { return done_.load(); }, 5s);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(running());
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
  EXPECT_TRUE(status_.get("feed_last_disconnected_time").has_value());
  // One ping, one sync (TCP sends it once), then the disconnect; the
  // failure counts towards the rule that keeps later sessions on TCP.
  EXPECT_EQ(session_.syncs, 1);
  EXPECT_EQ(connection_->syncFailures(), 1u);
  EXPECT_NE(out.find("[feed][n]ping 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[feed][n]ping 2"), std::string::npos) << out;
  EXPECT_NE(out.find("[feed][n]disconnected\n"), std::string::npos) << out;
  const auto ev = events_.take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().first, kFeedEventDisconnected);
}

// The sync period: 60 s after the login, 30 s longer after each good sync up
// to 300 s; a TCP session whose switch to UDP was denied syncs every 360 s.
// Each batch raises the byte counts and the stale share, each sync the link
// quality.
TEST_F(FeedConnectionTest, SyncPeriodsAndTheEventsOfEachBatch) {
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  script.syncCountA = 1;
  for (FeedMode mode : {FeedMode::Tcp, FeedMode::Any}) {
    SCOPED_TRACE(feedModeName(mode));
    test::FakeServer server;
    Session session;
    server.onTcp([&](int fd) { serveTcp(fd, script, session); });
    if (mode == FeedMode::Any) {
      // The UDP login gets no wait notice: the station falls back to TCP,
      // and the server denies the switch.
      server.onUdp([&](int fd) {
        test::Datagram d = test::recvDatagram(fd, 10000);
        if (d.ok) test::sendDatagram(fd, test::statusPacket(0), d.from);
      });
    }
    FeedConnectionSettings s;
    s.idleWait = 30s;  // no idle pings in between
    FeedConnection connection(handOver_, s);
    std::thread runner([&] {
      connection.run("127.0.0.1", server.port(), "a", "k", mode, &Events::record, &events_, "[feed]");
    });
    ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
    int batches = 0;
    auto batch = [&](int seconds) {
      clock.advance(std::chrono::seconds(seconds));
      const uint32_t now = uint32_t(utcSeconds());
      handOver({recordAt(0x4CA121, now - 20, 0), recordAt(0x4CA122, now, 0), recordAt(0x4CA123, now, 0),
                recordAt(0x4CA124, now, 0)});
      ++batches;
      waitUntil([&] { return !handOver_.pending(); });
    };
    const std::vector<int> expected =
        mode == FeedMode::Tcp ? std::vector<int>{60, 90, 120, 150, 180, 210, 240, 270, 300, 300}
                              : std::vector<int>{360, 360};
    events_.take();
    int syncs = session.syncs;
    for (int period : expected) {
      SCOPED_TRACE(period);
      batch(period - 1);
      EXPECT_EQ(session.syncs, syncs) << "a sync before the period has passed";
      auto ev = events_.take();
      ASSERT_EQ(ev.size(), 3u);
      EXPECT_EQ(ev[0].first, kFeedEventBytesReceived);
      EXPECT_EQ(ev[1].first, kFeedEventBytesSent);
      EXPECT_EQ(ev[2], std::make_pair(int(kFeedEventStalePercent), 25.0));  // 1 stale of 4
      const double received = ev[0].second, sentBytes = ev[1].second;
      batch(1);
      EXPECT_EQ(session.syncs, syncs + 1) << "no sync once the period has passed";
      syncs = session.syncs;
      ev = events_.take();
      ASSERT_EQ(ev.size(), 4u);
      // Quality: 100 - 100 x A (1 here) / the data packets of this link.
      EXPECT_EQ(ev[0].first, kFeedEventLinkQuality);
      EXPECT_NEAR(ev[0].second, 100.0 - 100.0 / batches, 1e-3);
      EXPECT_EQ(ev[1], std::make_pair(int(kFeedEventBytesReceived), received + 12 + 8));  // the sync reply
      // One PT_AC of 3 records (12 + 4 + 96) and one sync (12 + 8).
      EXPECT_EQ(ev[2], std::make_pair(int(kFeedEventBytesSent), sentBytes + 112 + 20));
      EXPECT_EQ(ev[3], std::make_pair(int(kFeedEventStalePercent), 25.0));
    }
    clearRunning();
    runner.join();
    resetRunning();
    server.join();
  }
}

// Self-kill: 31 idle waits without a batch (15 minutes of the station's
// clock) end the station through its orderly stop, with exit status 1; the
// connection thread never ends the process itself.
TEST_F(FeedConnectionTest, SelfKillStopsTheStationAfterFifteenIdleMinutes) {
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  // Each idle wait is 30 s of the station's clock.
  script.onSync = [&] { clock.advance(30s); };
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  FeedConnectionSettings s;
  s.idleWait = 10ms;
  s.selfKill = true;
  testing::internal::CaptureStdout();
  start(FeedMode::Tcp, s);
  const bool ended = waitUntil([&] { return done_.load(); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(session_.syncs, 31);
  EXPECT_NE(out.find("[feed][n]No input data for 15 minutes, terminating!\n"), std::string::npos) << out;
  EXPECT_FALSE(running());
  EXPECT_EQ(stopExitStatus(), 1);
  EXPECT_EQ(result_, 0);
}

TEST_F(FeedConnectionTest, FourSyncFailuresSuppressTheSwitch) {
  // Each connection: a batch, then the post-batch sync (period 0 here
  // through a clock that jumps) fails because the server closes.
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  // The server hangs up after the first data packet, so the sync that follows the batch finds a
  // closed connection.
  script.closeAfterData = 1;
  std::vector<int> switches;
  Session sessions[6];
  int index = 0;
  server_.onTcp(
      [&](int fd) {
        // One Session per connection. The numbering holds because the loop below joins each run
        // before it starts the next.
        Session& s = sessions[index++];
        serveTcp(fd, script, s);
      },
      6);
  // Every UDP login is answered with something other than the wait notice:
  // the station falls back to TCP at once.
  server_.onUdp([&](int fd) {
    for (int i = 0; i < 6 && !server_.stopping(); ++i) {
      test::Datagram d = test::recvDatagram(fd, 10000);
      if (d.ok) test::sendDatagram(fd, test::statusPacket(0), d.from);
    }
  });
  // One object serves all six runs, since the failure count lives in it. start() would build a new
  // one and begin again at zero.
  connection_ = std::make_unique<FeedConnection>(handOver_, FeedConnectionSettings{});
  for (int i = 0; i < 6; ++i) {
    std::thread t([&] {
      connection_->run("127.0.0.1", server_.port(), "a", "k", FeedMode::Any, nullptr, nullptr, "[feed]");
    });
    ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
    clock.advance(std::chrono::seconds(400));  // the sync period has passed
    // Stamped after the jump. A record with the time from SetUp would be 400 s old and dropped as
    // stale, and the server would get no data packet to close on.
    handOver({recordAt(0x4CA123, uint32_t(utcSeconds()), 0)});
    t.join();
    // Overwrites the old state, so the wait in the next pass is met by the new connection's
    // "connected" and nothing earlier.
    status_.set("feed_status", "x");
  }
  // Once the server threads have ended, the sessions can be read without their mutexes.
  server_.join();
  for (int i = 0; i < 6; ++i) {
    bool asked = false;
    for (auto& p : sessions[i].packets) asked |= p.type == PT_UDP_SWITCH;
    switches.push_back(asked ? 1 : 0);
  }
  // The fourth failure is counted when the fourth connection ends, so that one still asks; the
  // fifth is the first that does not.
  EXPECT_EQ(switches, (std::vector<int>{1, 1, 1, 1, 0, 0}));
  EXPECT_GE(connection_->syncFailures(), 4u);
}

TEST_F(FeedConnectionTest, ARefusalReportsTheServersText) {
  ServerScript script;
  script.loginStatus = -7;
  script.loginText = "Bad key\n";
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  start(FeedMode::Tcp);
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }));
  // run() returns the server's negative status as it came, and the text is published with its
  // newline escaped.
  EXPECT_EQ(result_, -7);
  EXPECT_EQ(status_.get("feed_status"), "failure");
  EXPECT_EQ(status_.get("feed_status_code"), "-7");
  EXPECT_EQ(status_.get("feed_status_message"), "Bad key\\x0a");
}

TEST_F(FeedConnectionTest, RefusalMinusThreeAsksForReconfiguration) {
  ServerScript script;
  script.loginStatus = -3;
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  start(FeedMode::Tcp);
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }));
  // Status -3 has a result of its own, which tells the caller to reconfigure, unlike the -7 above.
  EXPECT_EQ(result_, kLoginNeedsReconfigure);
}

TEST_F(FeedConnectionTest, AServerThatNeverSaysHelloIsALoginFailure) {
  start(FeedMode::Tcp);
  // The listener of server_ has no script: the connect succeeds but no
  // hello comes; stopping ends the wait.
  std::this_thread::sleep_for(200ms);
  stopAndJoin();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(status_.get("feed_status"), "failure");
  EXPECT_EQ(status_.get("feed_status_message"), "Could not connect!");
}

TEST_F(FeedConnectionTest, HttpModeQueuesPostsAndNeverPings) {
  std::mutex m;
  std::vector<std::string> paths;
  std::vector<size_t> sizes;
  std::atomic<bool> refuse{false};
  FeedConnectionSettings s;
  s.idleWait = 50ms;
  s.selfKill = true;  // HTTP mode never counts idle waits
  s.httpHost = "sink.example";
  s.httpPort = 8081;
  s.exitProcess = [](int) { ADD_FAILURE() << "self-kill in HTTP mode"; };
  // Stands in for the network. It runs on the connection's thread, hence the mutex and the atomic
  // refuse, and it uses EXPECT because ASSERT can't be used in a function that returns a value.
  s.httpPoster = [&](const std::string& host, uint16_t port, const std::string& path, const std::string& type,
                     const std::vector<uint8_t>& body) {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(host, "sink.example");
    EXPECT_EQ(port, 8081);
    EXPECT_EQ(type, "application/binary");
    paths.push_back(path);
    sizes.push_back(body.size());
    return refuse ? -1 : 0;
  };
  connection_ = std::make_unique<FeedConnection>(handOver_, s);
  runner_ = std::thread([this] {
    // Built by hand because start() passes its own key. The posts go to httpHost and httpPort from
    // the settings, not to the address given here.
    result_ = connection_->run("127.0.0.1", 1, "alias", "http key/1", FeedMode::Http, nullptr, nullptr, "[feed]");
    done_ = true;
  });
  ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
  EXPECT_EQ(status_.get("feed_current_mode"), "HTTP");
  // 40 waits of 50 ms are more than the 31 that end a TCP connection with selfKill set.
  std::this_thread::sleep_for(2s);  // 40 idle waits: no ping, no self-kill
  handOver({recordAt(0x4CA123, now_, 0)});
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return paths.size() == 1;
  }));
  // The key is percent-encoded: the space becomes %20 and the slash %2F.
  EXPECT_EQ(paths[0], "http-data-sink.php?key=http%20key%2F1");
  // 12 bytes in front of the 4-byte time word and one 32-byte record, 48 in all.
  EXPECT_EQ(sizes[0], 12u + 4u + 32u);
  // A refused post ends the connection.
  refuse = true;
  handOver({recordAt(0x4CA123, now_, 0)});
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
}

// A post the sink refuses delivered nothing: the sent count and time stay
// as they were and no record reaches the statistics.
TEST_F(FeedConnectionTest, ARefusedHttpPostIsNotReportedAsSent) {
  std::atomic<bool> refuse{false};
  std::atomic<int> posts{0};
  std::mutex m;
  std::vector<uint32_t> delivered;
  FeedConnectionSettings s;
  s.idleWait = 50ms;
  s.httpPoster = [&](const std::string&, uint16_t, const std::string&, const std::string&,
                     const std::vector<uint8_t>&) {
    ++posts;
    return refuse ? -1 : 0;
  };
  s.recordSent = [&](const FeedRecord& r) {
    std::lock_guard<std::mutex> l(m);
    delivered.push_back(recordAddress(r.wire));
  };
  testing::internal::CaptureStdout();
  connection_ = std::make_unique<FeedConnection>(handOver_, s);
  runner_ = std::thread([this] {
    result_ = connection_->run("127.0.0.1", 1, "alias", "key", FeedMode::Http, nullptr, nullptr, "[feed]");
    done_ = true;
  });
  ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
  handOver({recordAt(0x4CA123, now_, 0)});
  ASSERT_TRUE(waitUntil([&] { return posts == 1 && !handOver_.pending(); }));
  EXPECT_EQ(status_.get("feed_last_ac_sent_num"), "1");
  status_.set("feed_last_ac_sent_time", "before");
  refuse = true;
  handOver({recordAt(0x4CA124, now_, 0), recordAt(0x4CA125, now_, 0)});
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(status_.get("feed_last_ac_sent_num"), "1");
  EXPECT_EQ(status_.get("feed_last_ac_sent_time"), "before");
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(delivered, (std::vector<uint32_t>{0x4CA123}));
  }
  EXPECT_NE(out.find("[feed][i]Failed to post 0.1kB via HTTP\n"), std::string::npos) << out;
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
}

TEST_F(FeedConnectionTest, SelfKillAfterThirtyOneIdleWaits) {
  ServerScript script;
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  std::atomic<int> exitStatus{-1};
  FeedConnectionSettings s;
  s.idleWait = 20ms;
  s.selfKill = true;
  // This replacement returns, so run() also has to come to an end after calling it; done_ shows
  // that it does.
  s.exitProcess = [&](int st) { exitStatus = st; };
  start(FeedMode::Tcp, s);
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }));
  EXPECT_EQ(exitStatus, 1);
  // One sync per idle wait. The server answered them, so it is the lack of batches, not a dead
  // link, that ends the process.
  EXPECT_EQ(session_.syncs, 31);
}

TEST_F(FeedConnectionTest, StopWithAHealthyLinkEndsAtOnce) {
  ServerScript script;
  server_.onTcp([&](int fd) { serveTcp(fd, script, session_); });
  FeedConnectionSettings s;
  s.idleWait = 30s;  // the real idle wait
  start(FeedMode::Tcp, s);
  ASSERT_TRUE(waitUntil([&] { return status_.get("feed_status") == "connected"; }));
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  stopAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
}

TEST_F(FeedConnectionTest, APendingBatchFromBeforeTheConnectionIsDropped) {
  handOver({recordAt(0x4CA123, now_, 0)});
  ServerScript script;
  ASSERT_TRUE(connectOverTcp(script));
  EXPECT_FALSE(handOver_.pending());
  std::this_thread::sleep_for(100ms);
  stopAndJoin();
  EXPECT_TRUE(session_.data().empty());
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// A hostile or broken server after a proper login: its answer to the first
// keep-alive sync.
TEST_F(FeedConnectionTest, HostileAnswersEndTheConnectionInOrder) {
  struct Case {
    const char* what;
    test::Bytes answer;
    bool closeAfter;
  };
  // Cut to 15 bytes and followed by a close, so the station is left in the middle of a packet.
  test::Bytes half = test::packet(PT_SYNC_REPLY, 0, test::Bytes(8, 0));
  half.resize(15);
  test::Bytes badMagic = test::packet(PT_SYNC_REPLY, 0, test::Bytes(8, 0));
  badMagic[0] = 0x0B;
  const Case cases[] = {
      {"garbage", test::Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', 0, 0, 0, 0, 0, 0, 0}, false},
      {"oversized length", test::packet(PT_SYNC_REPLY, 0, {}, 0, 1401), false},
      {"type 74", test::packet(74, 0, test::Bytes(8, 0)), false},
      {"wrong type", test::helloPacket(0), false},
      {"bad magic", badMagic, false},
      {"half a packet", half, true},
      {"silence and close", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and a new connection for each case, so neither sync failures nor leftover bytes
    // carry over.
    test::FakeServer server;
    server.onTcp([&](int fd) {
      test::sendAll(fd, test::helloPacket(0));
      test::readTcpPacket(fd);
      test::sendAll(fd, test::statusPacket(0));
      test::sendAll(fd, test::sessionPacket(kSession));
      test::Received sync = test::readTcpPacket(fd);
      if (sync.type != PT_SYNC) return;
      test::sendAll(fd, c.answer);
      if (c.closeAfter) return;
      test::readTcpPacket(fd, 3000);  // hold the line until the station gives up
    });
    FeedConnectionSettings s;
    s.idleWait = 50ms;
    FeedConnection connection(handOver_, s);
    // Removes the previous case's "disconnected", which would otherwise satisfy the check below.
    status_.clear();
    auto t0 = std::chrono::steady_clock::now();
    // Runs on the test thread with no stop from outside: the broken answer alone has to make run()
    // return.
    int r = connection.run("127.0.0.1", server.port(), "a", "k", FeedMode::Tcp, nullptr, nullptr, "[feed]");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(status_.get("feed_status"), "disconnected");
    // Well below the 20 s reply time, so running out of patience can't be what ended the
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    server.join();
  }
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// The server stops answering syncs: the sync after a batch waits the whole
// reply time (20 s, real), then the connection ends and the failure counts.
TEST_F(FeedConnectionTest, AnUnansweredSyncAfterABatchEndsTheConnectionAndCounts) {
  ManualClock clock(wallMicros(), monoMicros());
  ScopedClock scoped(&clock);
  ServerScript script;
  script.answerSyncs = false;
  ASSERT_TRUE(connectOverTcp(script));
  clock.advance(std::chrono::seconds(61));  // the first sync period has passed
  const auto t0 = std::chrono::steady_clock::now();
  handOver({recordAt(0x4CA123, uint32_t(utcSeconds()), 0)});
  ASSERT_TRUE(waitUntil([&] { return done_.load(); }, 40s));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(connection_->syncFailures(), 1u);
  EXPECT_EQ(session_.syncs, 1);
  EXPECT_EQ(session_.data().size(), 1u);
  EXPECT_EQ(status_.get("feed_status"), "disconnected");
}

}  // namespace
}  // namespace zf
