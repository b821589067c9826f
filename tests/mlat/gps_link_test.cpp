/*
 * Plays receiver byte streams to the GPS link and the driver above it and checks what they decode,
 * report, log and drop. The packets come from the builders in test and arrive either over a
 * loopback connection from a GpsPeer or, without a socket, through feed(). Link tests look at one
 * connection at a time, while driver tests call step() by hand with limits cut to fractions of a
 * second, so connecting, reading and dropping happen on the test's own thread. The last test runs
 * the same work on a background thread. Results are read from the object, from captured stdout,
 * from the status sink and from the shared gpsTime() state, which the fixture resets before each
 * test.
 */
#include "mlat/gps_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wire/gps_time.h"
#include "common/runstate.h"
#include "common/status.h"
#include "gps_peer.h"
#include "mlat/gps_driver.h"
#include "tsip_builder.h"

namespace zf::mlat {
namespace {

using namespace std::chrono_literals;
using test::append;
using test::Bytes;
using test::frameTsip;

// A receiver with a fix and valid time.
Bytes goodSecond(uint8_t seconds = 0, int16_t utcOffset = 18, uint8_t flags = 0x03) {
  // With the default flags 0x03 the time is taken as it stands and the link reports an offset of
  // 0. With 0x00 it is GPS time and utcOffset counts, as the time report test shows.
  test::TimingFields t;
  t.seconds = seconds;
  t.utcOffset = utcOffset;
  t.flags = flags;
  // PPS state counts only after a timing packet, so the second opens with one.
  Bytes b = frameTsip(test::primaryTiming(t));
  append(b, frameTsip(test::supplementalTiming({})));
  append(b, frameTsip(test::ppsCharacteristics(1)));
  // The closing timing packet arrives when the fix and the PPS state are already known, so it can
  // be judged with both.
  append(b, frameTsip(test::primaryTiming(t)));
  return b;
}

// Checks the condition before each poll, so nothing is read once it holds. With the default 40
// passes of 100 ms it gives up after about 4 s without a failure of its own; callers must check
// the condition again.
void pollUntil(GpsLink& link, const std::function<bool()>& done, int passes = 40) {
  for (int i = 0; i < passes && !done(); ++i) link.poll(100ms);
}

// Searches for the bytes at any position, since a request may stand between others in what the
// peer received.
bool contains(const Bytes& hay, const uint8_t* needle, size_t n) {
  return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

// The sink and the GPS time are shared by the whole process, so a test must neither inherit nor
// leave behind their state.
class GpsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRunning();
    setStatusSink(&status_);
    GpsTimeState& g = gpsTime();
    // Without this reset a valid time or an offset left by an earlier test would hide the changes
    // that the tests look for, such as the offset going from 0 to 18.
    g.timeValid = false;
    g.utcOffsetPending = false;
    g.clearClock();
  }
  // The sink points at a member of the fixture, so it is taken out before that member is
  // destroyed.
  void TearDown() override { setStatusSink(nullptr); }
  MemoryStatus status_;
};

TEST_F(GpsLinkTest, DecodesAStreamAndAsksForPpsAndSignalLevels) {
  test::GpsPeer peer;
  GpsLink link;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  EXPECT_TRUE(link.connected());
  peer.send(goodSecond());
  peer.send(frameTsip(test::signalLevels({{7, 44.0f}})));
  // Waits for both results, because the two sends may reach the link in separate reads.
  pollUntil(link, [&] { return link.timeValid() && link.state().signalLevel[7] != 0; });
  EXPECT_TRUE(link.timeValid());
  ASSERT_TRUE(link.position().has_value());
  EXPECT_NEAR(link.position()->latitude, 50.0, 1e-9);
  // The packet carries an offset of 18, but flags 0x03 mean that it is not applied: the text stays
  // 12:00:00 and does not become 11:59:42.
  EXPECT_EQ(link.utcOffset(), 0);
  EXPECT_EQ(link.timeText(), "12:00:00");
  EXPECT_NE(link.statusText(";").find("Signal levels: 07=44.0"), std::string::npos);
  // The requests travel the other way and may reach the peer later than the link decodes, so allow
  // up to 20 waits of 20 ms.
  for (int i = 0; i < 20 && !contains(peer.received(), kSignalLevelRequest, sizeof kSignalLevelRequest); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  Bytes sent = peer.received();
  EXPECT_TRUE(contains(sent, kPpsRequest, sizeof kPpsRequest));
  EXPECT_TRUE(contains(sent, kSignalLevelRequest, sizeof kSignalLevelRequest));
  EXPECT_EQ(link.disconnect(), 0);
  EXPECT_EQ(link.disconnect(), -1) << "nothing left to close";
}

TEST_F(GpsLinkTest, AReconnectForgetsTheOldFixAndTime) {
  test::GpsPeer peer;
  GpsLink link;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  peer.send(goodSecond());
  pollUntil(link, [&] { return link.timeValid(); });
  ASSERT_TRUE(link.position().has_value());
  link.disconnect();
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  // No poll since the second connect: the old values must be gone through disconnect and connect
  // alone, not replaced by new data.
  EXPECT_FALSE(link.position().has_value());
  EXPECT_FALSE(link.timeValid());
}

TEST_F(GpsLinkTest, ConnectFailures) {
  // One link makes both attempts, so the second also shows that a refused address does not stop a
  // later try from failing in the ordinary way.
  GpsLink link;
  EXPECT_FALSE(link.connect("gps.example", 10685, 1s)) << "only a dotted address is taken";
  EXPECT_FALSE(link.connect("127.0.0.1", test::closedLoopbackPort(), 1s)) << "no listener";
  EXPECT_FALSE(link.connected());
}

TEST_F(GpsLinkTest, ElevenIdlePollsDisconnect) {
  test::GpsPeer peer;
  // The limit scaled down with the wait: eleven time-outs of one wait each.
  GpsLink link(1100ms);
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  // The peer stays silent, so ten waits add up to 1000 ms of the 1100 ms limit and the next one
  // reaches it.
  for (int i = 0; i < 10; ++i) link.poll(100ms);
  EXPECT_TRUE(link.connected()) << "ten time-outs are not enough";
  link.poll(100ms);
  EXPECT_FALSE(link.connected());
}

TEST_F(GpsLinkTest, DataResetsTheIdleCount) {
  test::GpsPeer peer;
  GpsLink link(1100ms);
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  for (int i = 0; i < 8; ++i) link.poll(100ms);
  peer.send(goodSecond());
  pollUntil(link, [&] { return link.timeValid(); });
  // Eight and eight make 16 idle waits, more than the eleven allowed. The link survives only
  // because the data between them started the count again.
  for (int i = 0; i < 8; ++i) link.poll(100ms);
  EXPECT_TRUE(link.connected());
}

TEST_F(GpsLinkTest, PeerClosingDisconnects) {
  test::GpsPeer peer;
  GpsLink link;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port(), 2s));
  // On TCP, connect can succeed before the peer has accepted. Hanging up only makes sense once
  // there is an accepted connection to close, so wait up to 500 ms for it.
  for (int i = 0; i < 50 && peer.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  peer.hangUp();
  pollUntil(link, [&] { return !link.connected(); });
  EXPECT_FALSE(link.connected());
}

TEST_F(GpsLinkTest, GarbageNeverCrashesAndCleanDataStillDecodes) {
  GpsLink link;  // not connected: fed directly
  Bytes junk;
  // A fixed formula instead of random numbers, so that a failure can be repeated with the same
  // bytes.
  for (int i = 0; i < 5000; ++i) junk.push_back(uint8_t((i * 7919) ^ (i >> 3)));
  link.feed(junk.data(), junk.size());
  // The junk may end in the middle of what looks like a packet; the parser must find its way back
  // to packet boundaries within this one good second.
  Bytes good = goodSecond();
  link.feed(good.data(), good.size());
  EXPECT_TRUE(link.timeValid());
}

TEST_F(GpsLinkTest, TimeReportGoesToTheStationOnlyWithTimeAndFix) {
  GpsLink link;
  link.setTimeCallback([](const std::tm& t, GpsLink& l) { publishGpsTime(t, l); });
  // Timing without a fix: the station's GPS time stays invalid.
  Bytes noFix = frameTsip(test::primaryTiming({}));
  link.feed(noFix.data(), noFix.size());
  EXPECT_FALSE(gpsTime().timeValid.load());

  Bytes b = goodSecond(30, 18, 0x00);  // GPS time base, offset 18
  link.feed(b.data(), b.size());
  EXPECT_TRUE(gpsTime().timeValid.load());
  GpsClockReading r = gpsTime().clock();
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 18;
  t.tm_hour = 12;
  t.tm_sec = 30;
  // lastUtc holds the time as sent, 12:00:30, without the offset. The offset is taken off in
  // secondsOfDay: 43230 - 18 = 43212, which is 12:00:12.
  EXPECT_EQ(r.lastUtc, int64_t(timegm(&t)));
  EXPECT_EQ(r.utcOffset, 18u);
  EXPECT_EQ(r.secondsOfDay(), uint32_t(12 * 3600 + 30 - 18));
  EXPECT_EQ(r.dayNumber(), uint32_t(r.lastUtc / 86400));
  EXPECT_TRUE(gpsTime().utcOffsetPending.load()) << "the offset changed from 0 to 18";
  // The flag stays raised until someone lowers it, so the test does that before feeding the same
  // offset again.
  gpsTime().utcOffsetPending = false;
  link.feed(b.data(), b.size());
  EXPECT_FALSE(gpsTime().utcOffsetPending.load()) << "same offset: nothing to do";
  // A fix lost to an antenna fault ends the GPS time at the next second.
  test::SupplementalFields open;
  open.alarms2 = 0x02;
  // The fault goes first, so that the timing packet after it is judged without a fix.
  Bytes lost = frameTsip(test::supplementalTiming(open));
  append(lost, frameTsip(test::primaryTiming({})));
  link.feed(lost.data(), lost.size());
  EXPECT_FALSE(gpsTime().timeValid.load());
}

TEST_F(GpsLinkTest, DriverDropsAReceiverThatSendsNoTime) {
  test::GpsPeer peer;
  GpsDriver::Timings t;
  t.pollWait = 50ms;
  t.timeUpdateInvalid = 1s;
  t.timeUpdateValid = 1s;
  GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
  // GoogleTest allows one stdout capture at a time, so each start needs its GetCapturedStdout
  // before the next.
  testing::internal::CaptureStdout();
  driver.step();  // connects
  EXPECT_TRUE(driver.link().connected());
  for (int i = 0; i < 60 && driver.link().connected(); ++i) {
    peer.send(frameTsip(test::supplementalTiming({})));  // a fix, but never any time
    driver.step();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(driver.link().connected());
  EXPECT_NE(out.find("[gps][i]Connected to the GPS receiver\n"), std::string::npos);
  // The fixes are data too, so this line tells the time-update rule apart from an idle time-out.
  EXPECT_NE(out.find(kLogGpsNoTimeUpdate), std::string::npos);
  EXPECT_NE(out.find("[gps][i]New position: 50.00,8.50,150.0,"), std::string::npos);
  // The fix was decoded, as the position line shows, but it does not outlast the dropped
  // connection.
  EXPECT_FALSE(driver.positionReady());
  EXPECT_TRUE(status_.get("gps-status").has_value());
}

TEST_F(GpsLinkTest, DriverKeepsAReceiverThatSendsTime) {
  test::GpsPeer peer;
  GpsDriver::Timings t;
  t.pollWait = 50ms;
  t.timeUpdateInvalid = 1s;
  t.timeUpdateValid = 1s;
  GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
  testing::internal::CaptureStdout();
  driver.step();
  // Runs for 1.5 s, longer than both 1 s limits, so the link can only last if timing packets
  // restart the clock.
  auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    peer.send(goodSecond());
    driver.step();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(driver.link().connected());
  EXPECT_TRUE(driver.positionReady());
  EXPECT_EQ(out.find(kLogGpsNoTimeUpdate), std::string::npos);
  EXPECT_TRUE(gpsTime().timeValid.load());
}

// The time-update rule has two limits: the short one while the last timing
// packet had valid time, the long one while it had not (or none came).
TEST_F(GpsLinkTest, TimeUpdateRuleHasAShortAndALongLimit) {
  GpsDriver::Timings t;
  t.pollWait = 20ms;
  t.timeUpdateValid = 400ms;
  t.timeUpdateInvalid = 1600ms;
  // The drop must fall between atLeast and below. With valid time, staying under 1600 ms proves
  // that the short limit was used; without it, reaching 1600 ms proves the long one, and 4000 ms
  // is just a ceiling.
  struct Case {
    const char* name;
    bool validFirst;
    std::chrono::milliseconds atLeast, below;
  };
  for (const Case& c : {Case{"valid time", true, 400ms, 1600ms}, Case{"no time", false, 1600ms, 4000ms}}) {
    SCOPED_TRACE(c.name);
    test::GpsPeer peer;
    GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
    testing::internal::CaptureStdout();
    driver.step();  // connects
    ASSERT_TRUE(driver.link().connected());
    if (c.validFirst) {
      peer.send(goodSecond());
      for (int i = 0; i < 50 && !driver.timeValid(); ++i) driver.step();
      ASSERT_TRUE(driver.timeValid());
    }
    // From here on a fix every 20 ms, but no timing packet.
    const auto began = std::chrono::steady_clock::now();
    // The upper bound also ends the loop, so a link that is never dropped fails the checks instead
    // of hanging the test.
    while (driver.link().connected() && std::chrono::steady_clock::now() - began < c.below) {
      peer.send(frameTsip(test::supplementalTiming({})));
      driver.step();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(driver.link().connected());
    EXPECT_NE(out.find(kLogGpsNoTimeUpdate), std::string::npos);
    // The driver's clock started slightly before began was taken, at the connect or the last
    // timing packet. A drop after 400 ms may therefore measure as 380 ms, which the 50 ms of slack
    // lets through.
    EXPECT_GE(took, c.atLeast - 50ms);
    EXPECT_LT(took, c.below);
  }
}

// A receiver that keeps sending timing packets is alive even when it has no
// fix: the link stays, and after the no-fix time the diagnosis is printed.
TEST_F(GpsLinkTest, AnAntennaFaultKeepsTheLinkAndIsDiagnosed) {
  GpsDriver::Timings t;
  t.pollWait = 20ms;
  t.timeUpdateValid = 300ms;
  t.timeUpdateInvalid = 300ms;  // shorter than the no-fix time, as 120 s is not longer than 120 s
  t.noFixWarning = 600ms;
  struct Case {
    const char* name;
    uint8_t alarms;
    const char* line;
  };
  for (const Case& c : {Case{"open", 0x02, kLogGpsAntennaDisconnected}, Case{"shorted", 0x04, kLogGpsAntennaShorted}}) {
    SCOPED_TRACE(c.name);
    test::GpsPeer peer;
    GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
    testing::internal::CaptureStdout();
    driver.step();
    test::SupplementalFields fault;
    fault.alarms2 = c.alarms;
    const auto began = std::chrono::steady_clock::now();
    // 1500 ms is five times the time-update limit and well past the 600 ms no-fix time, so both
    // rules have their chance to act.
    while (std::chrono::steady_clock::now() - began < 1500ms) {
      Bytes second = frameTsip(test::primaryTiming({}));
      append(second, frameTsip(test::supplementalTiming(fault)));
      peer.send(second);
      driver.step();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(driver.link().connected());
    // A drop followed by a quick reconnect would also end connected; the number of accepted
    // connections rules that out.
    EXPECT_EQ(peer.accepted(), 1) << "never dropped";
    EXPECT_EQ(out.find(kLogGpsNoTimeUpdate), std::string::npos);
    EXPECT_NE(out.find(kLogGpsNoFix), std::string::npos);
    EXPECT_NE(out.find(c.line), std::string::npos);
    EXPECT_FALSE(driver.ready());
  }
}

// An outage longer than the time-update limit is no missed update of the
// next connection.
TEST_F(GpsLinkTest, AConnectRestartsTheTimeUpdateClock) {
  GpsDriver::Timings t;
  t.pollWait = 20ms;
  t.timeUpdateValid = 500ms;
  t.timeUpdateInvalid = 500ms;
  test::GpsPeer peer;
  GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
  // 700 ms is past the 500 ms limit. Were the clock counted from construction, the first check
  // after connecting would drop the link.
  std::this_thread::sleep_for(700ms);  // not connected yet: the outage
  testing::internal::CaptureStdout();
  driver.step();  // connects
  for (int i = 0; i < 5; ++i) {
    // Fixes without timing packets do not restart the clock, so only the connect can have done so.
    // Five passes with 20 ms waits stay well inside the limit.
    peer.send(frameTsip(test::supplementalTiming({})));
    driver.step();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(driver.link().connected());
  EXPECT_EQ(out.find(kLogGpsNoTimeUpdate), std::string::npos);
}

// Every fix that moved is reported (a mobile station follows them), the
// first of a run marked new; an unchanged fix is not reported again.
TEST_F(GpsLinkTest, ChangedFixesAreReportedAndTheFirstIsNew) {
  GpsDriver::Timings t;
  t.pollWait = 20ms;
  test::GpsPeer peer;
  GpsDriver driver({"127.0.0.1", peer.port()}, false, t);
  std::vector<std::pair<double, bool>> got;
  driver.setOnFix([&](const GpsPosition& p, bool newFix) { got.emplace_back(p.latitude, newFix); });
  testing::internal::CaptureStdout();
  driver.step();
  // Sends a fix and steps until `reports` reports came (or a while passed).
  auto fixAt = [&](double latitude, size_t reports) {
    test::SupplementalFields f;
    f.latitudeDeg = latitude;
    peer.send(frameTsip(test::supplementalTiming(f)));
    // When no report is due the count is not reached and all 25 steps run, which gives an unwanted
    // report time to show up.
    for (int i = 0; i < 25 && got.size() < reports; ++i) driver.step();
  };
  fixAt(50.0, 1);
  fixAt(50.0, 2);  // the same again: not reported
  fixAt(50.001, 2);
  test::SupplementalFields open;
  open.alarms2 = 0x02;
  peer.send(frameTsip(test::supplementalTiming(open)));  // the fix is lost...
  // The loss must be processed before the next fix is sent, or the driver would see one unbroken
  // run and an unchanged position.
  for (int i = 0; i < 50 && driver.positionReady(); ++i) driver.step();
  EXPECT_FALSE(driver.positionReady());
  fixAt(50.001, 3);  // ...and found again where it was
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(50.0, true));
  EXPECT_NEAR(got[1].first, 50.001, 1e-9);
  EXPECT_FALSE(got[1].second);
  EXPECT_TRUE(got[2].second) << "a new run of fixes";
}

// Ready for MLAT means a fix and valid time.
TEST_F(GpsLinkTest, ReadyNeedsAFixAndValidTime) {
  GpsDriver::Timings t;
  t.pollWait = 20ms;
  test::GpsPeer peer;
  GpsDriver driver({"127.0.0.1", peer.port()}, true, t);
  testing::internal::CaptureStdout();
  driver.step();
  // A fix, and timing packets whose time is not usable (flags bit 2).
  test::TimingFields unusable;
  // 0x03 | 0x04 gives 0x07: the flags of a good second plus the bit that makes its time unusable.
  unusable.flags = 0x03 | 0x04;
  for (int i = 0; i < 10; ++i) {
    Bytes b = frameTsip(test::primaryTiming(unusable));
    // The packets come in the same order as in goodSecond, so the fix and PPS state are there and
    // readiness hinges on the time.
    append(b, frameTsip(test::supplementalTiming({})));
    append(b, frameTsip(test::ppsCharacteristics(1)));
    append(b, frameTsip(test::primaryTiming(unusable)));
    peer.send(b);
    driver.step();
  }
  EXPECT_TRUE(driver.positionReady());
  EXPECT_FALSE(driver.timeValid());
  EXPECT_FALSE(driver.ready());
  for (int i = 0; i < 50 && !driver.ready(); ++i) {
    peer.send(goodSecond());
    driver.step();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(driver.ready());
}

TEST_F(GpsLinkTest, DriverReportsAnInvalidPositionOnceAndRetriesAFailedConnect) {
  GpsDriver::Timings t;
  // A short pause keeps the two failing attempts quick.
  t.retryPause = 10ms;
  GpsDriver driver({"127.0.0.1", 1}, false, t);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(driver.step());
  EXPECT_FALSE(driver.step());
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find(kLogGpsConnectFailed);
  ASSERT_NE(first, std::string::npos);
  // Searching from just past the first hit finds a second message, so each step made its own
  // attempt.
  EXPECT_NE(out.find(kLogGpsConnectFailed, first + 1), std::string::npos) << "tried again";

  test::GpsPeer peer;
  GpsDriver d2({"127.0.0.1", peer.port()}, false, GpsDriver::Timings{});
  testing::internal::CaptureStdout();
  d2.step();
  test::SupplementalFields pdop;
  pdop.decodingStatus = 3;
  peer.send(frameTsip(test::supplementalTiming(pdop)));
  // One packet but two steps: the problem persists into the second step and must not be logged
  // again.
  d2.step();
  d2.step();
  out = testing::internal::GetCapturedStdout();
  size_t at = out.find(kLogGpsPositionInvalid);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.find(kLogGpsPositionInvalid, at + 1), std::string::npos) << "said once";
  EXPECT_EQ(status_.get("mlat_problem").value_or(""), "gps-invalid-position");
  EXPECT_NE(status_.get("gps-status").value_or("").find("Decoding status: PDOP is too high"),
            std::string::npos);
}

TEST_F(GpsLinkTest, GpsOnlyThreadHandsOverThePosition) {
  test::GpsPeer peer;
  // The callback runs on the other thread, so got is shared under this mutex. Both are declared
  // before th and so are destroyed after it.
  std::mutex m;
  std::optional<GpsPosition> got;
  GpsOnlyThread th;
  GpsDriver::Timings t;
  t.pollWait = 50ms;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(th.start({"127.0.0.1", peer.port()}, [&](const GpsPosition& p, bool) {
    std::lock_guard<std::mutex> g(m);
    got = p;
  }, t));
  for (int i = 0; i < 100; ++i) {
    peer.send(goodSecond());
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> g(m);
    if (got) break;
  }
  th.stop();
  testing::internal::GetCapturedStdout();
  // Read without the lock, which relies on stop() having ended the callbacks.
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->latitude, 50.0, 1e-9);
  EXPECT_EQ(status_.get("mlat-started").value_or(""), "FINISHED");
  EXPECT_EQ(status_.get("mlat-ok").value_or(""), "NO");
  // The seconds sent had valid time, so the flag would be up if this thread published it.
  EXPECT_FALSE(gpsTime().timeValid.load()) << "the GPS-only thread reports no station time";
}

}  // namespace
}  // namespace zf::mlat
