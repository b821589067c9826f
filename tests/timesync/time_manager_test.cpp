/*
 * Runs the time manager against scripted time sources and a manual clock, so that hours of
 * synchronisation, drift and back-off pass without waiting. make() builds a manager whose
 * callbacks read the fixture's fields and count their calls, and whose status keys and log lines
 * are collected in `keys` and `log`. A test queues offsets, calls synchronizeNow(), advances the
 * clock and compares. NTP answers are used up one per call and an empty queue is a failed query,
 * so an answer must be queued before an attempt that NTP is to satisfy. Clock offset and run state
 * are process-wide, so the fixture resets them before and after a test.
 */
#include "timesync/time_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "common/clock.h"
#include "common/runstate.h"

namespace zf::timesync {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Offsets are in microseconds throughout, so this is one second.
constexpr int64_t kSec = 1000000;

class TimeManagerTest : public ::testing::Test {
 protected:
  TimeManagerTest() : scope_(&clock_) {
    resetRunning();
    setTimeOffsetMicros(0);
  }
  ~TimeManagerTest() override {
    setTimeOffsetMicros(0);
    resetRunning();
  }

  // Builds the manager; `serviceHardware` adds the service time source.
  TimeManager& make(bool serviceHardware = false) {
    TimeSources s;
    s.ntp = [this]() -> std::optional<int64_t> {
      ++ntpCalls;
      // A queued nullopt would fail a single query in the middle of a list; an empty queue fails
      // them from here on.
      if (ntpAnswers.empty()) return std::nullopt;
      std::optional<int64_t> o = ntpAnswers.front();
      ntpAnswers.pop_front();
      return o;
    };
    // Otherwise both service callbacks stay unset, and the manager has to cope with that.
    if (serviceHardware) {
      s.service = [this]() -> std::optional<int64_t> {
        ++serviceCalls;
        return serviceAnswer;
      };
      s.serviceAvailable = [this] { return serviceAvailable; };
    }
    s.gpsTimeValid = [this] { return gpsLinkValid; };
    s.requestGpsTime = [this] {
      ++gpsRequests;
      // The report arrives from inside the request. `manager` is looked up at that moment, so it
      // does not matter that it is assigned only after this callback is made.
      if (gpsAnswers) manager->applyGpsTime(wallSeconds() + gpsStepSeconds, 0);
    };
    s.timestampsRequired = [this] { return timestampsRequired; };
    manager = std::make_unique<TimeManager>(
        s, TimeManagerSettings{},
        [this](std::string_view k, std::string_view v) { keys[std::string(k)] = std::string(v); },
        [this](std::string_view line) { log.emplace_back(line); });
    return *manager;
  }

  // Compares whole lines, with level tag and final newline, so a changed number or wording counts
  // as not logged.
  bool logged(const std::string& line) const {
    for (const std::string& l : log) {
      if (l == line) return true;
    }
    return false;
  }

  // Two good NTP successes, the second one setting the drift reference.
  void twoSuccesses(int64_t offset = 0) {
    ntpAnswers = {offset, offset};
    ASSERT_TRUE(manager->synchronizeNow());
    clock_.advance(minutes(10));
    ASSERT_TRUE(manager->synchronizeNow());
  }

  // Declared before scope_, which is given its address: members are destroyed in reverse order, so
  // the clock outlives its installation.
  ManualClock clock_;
  ScopedClock scope_;
  std::unique_ptr<TimeManager> manager;
  std::deque<std::optional<int64_t>> ntpAnswers;
  int ntpCalls = 0;
  int serviceCalls = 0;
  std::optional<int64_t> serviceAnswer;
  bool serviceAvailable = true;
  bool gpsLinkValid = false;
  bool gpsAnswers = false;
  int64_t gpsStepSeconds = 2;
  int gpsRequests = 0;
  bool timestampsRequired = false;
  std::map<std::string, std::string> keys;
  std::vector<std::string> log;
};

TEST_F(TimeManagerTest, InvalidAtStart) {
  TimeManager& m = make();
  EXPECT_FALSE(m.isTimeValid());
  EXPECT_EQ(timeOffsetMicros(), 0);
}

TEST_F(TimeManagerTest, FirstTwoSuccessesAlwaysLeaveTheTimeValid) {
  TimeManager& m = make();
  // The offsets lie 8.25 s apart within one second of clock time. That would be an enormous drift,
  // but there is no reference to judge it by until the second success.
  ntpAnswers = {int64_t(5 * kSec), int64_t(-3 * kSec - 250000)};
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_TRUE(m.isTimeValid());
  EXPECT_TRUE(logged("[time][i]Synchronizing time via NTP\n"));
  EXPECT_TRUE(logged("[time][i]Time synchronized correctly, offset +5.0000 seconds\n"));
  // The corrected clock carries the offset.
  EXPECT_EQ(timeOffsetMicros(), 5 * kSec);
  EXPECT_EQ(utcMicros(), wallMicros() + 5 * kSec);

  clock_.advance(seconds(1));
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_TRUE(m.isTimeValid());
  EXPECT_TRUE(logged("[time][i]Time synchronized correctly, offset -3.2500 seconds\n"));
  // The adjustment is new minus old offset: -3.25 - 5 = -8.25 s.
  EXPECT_EQ(m.lastAdjustmentMicros(), -8 * kSec - 250000);
  EXPECT_EQ(m.successCount(), 2u);
}

TEST_F(TimeManagerTest, SuccessPublishesTheTimingKeys) {
  TimeManager& m = make();
  ntpAnswers = {int64_t(1500000)};
  ASSERT_TRUE(m.synchronizeNow());
  // Read after the synchronisation, so it includes the new offset of 1.5 s. The keys are expected
  // in this corrected time too.
  const std::string now = std::to_string(utcSeconds());
  EXPECT_EQ(keys["timing_time_last_attempt"], now);
  EXPECT_EQ(keys["timing_last_result"], "success");
  EXPECT_EQ(keys["timing_last_offset"], "+1.5000");
  EXPECT_EQ(keys["timing_last_drift"], "+1.5000");
  EXPECT_EQ(keys["timing_is_valid"], "1");
  // Without an earlier success the key holds the whole UTC time and not an interval.
  EXPECT_EQ(keys["timing_time_since_last_success"], now);  // no earlier success
  EXPECT_EQ(keys["timing_time_last_success"], now);
  EXPECT_EQ(keys["timing_source"], "NTP");

  clock_.advance(seconds(600));
  ntpAnswers = {int64_t(1400000)};
  ASSERT_TRUE(m.synchronizeNow());
  EXPECT_EQ(keys["timing_time_since_last_success"], "600");
  // This key is the change in offset, 1.4 - 1.5 = -0.1 s, and not a rate per minute. The first
  // success gave +1.5000 because the offset started at 0.
  EXPECT_EQ(keys["timing_last_drift"], "-0.1000");
}

TEST_F(TimeManagerTest, ThirdSuccessWithTooMuchDriftInvalidatesTheTime) {
  TimeManager& m = make();
  timestampsRequired = true;
  twoSuccesses();
  // 0.3 s over 30 minutes since the reference: 0.01 s/min.
  clock_.advance(minutes(30));
  ntpAnswers = {int64_t(300000)};
  // The call still returns true, since an offset was obtained and applied. Whether the time can be
  // used is a separate answer from isTimeValid().
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_FALSE(m.isTimeValid());
  EXPECT_NEAR(m.drift(), 0.01, 1e-12);
  EXPECT_TRUE(logged(
      "[time][e]Time synchronized, offset +0.3000 seconds, drift 0.0100 seconds/minute\n"));
  EXPECT_TRUE(logged("[time][w]Clock drift 0.0100 seconds/minute is too high, suspending data feed\n"));
  EXPECT_EQ(keys["timing_is_valid"], "0");
}

TEST_F(TimeManagerTest, ThirdSuccessWithSmallDriftStaysValid) {
  TimeManager& m = make();
  timestampsRequired = true;
  twoSuccesses(kSec);
  clock_.advance(minutes(30));
  // Together with the test above this brackets the limit: 0.002 s/min passes and 0.01 s/min does
  // not.
  ntpAnswers = {int64_t(kSec - 60000)};  // 60 ms over 30 min: -0.002 s/min
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_TRUE(m.isTimeValid());
  EXPECT_TRUE(logged(
      "[time][i]Time synchronized correctly, offset +0.9400 seconds, drift -0.0020 seconds/minute\n"));
  for (const std::string& l : log) EXPECT_EQ(l.find("suspending"), std::string::npos) << l;
}

TEST_F(TimeManagerTest, DriftRightAfterTheReferenceDoesNotDivideByZero) {
  TimeManager& m = make();
  twoSuccesses();
  ntpAnswers = {int64_t(0)};
  EXPECT_TRUE(m.synchronizeNow());  // no time has passed since the reference
  EXPECT_TRUE(m.isTimeValid());
  // A floating-point 0/0 would be NaN, which does not compare equal to 0.0 and would fail here.
  EXPECT_EQ(m.drift(), 0.0);
}

TEST_F(TimeManagerTest, DriftTooHighIsNotPrintedWithoutTimestampRequirement) {
  TimeManager& m = make();
  twoSuccesses();
  clock_.advance(minutes(30));
  // The negative offset also shows that the size of the drift counts and not its sign: -0.3 s over
  // 30 minutes is refused like +0.3 s.
  ntpAnswers = {int64_t(-300000)};
  EXPECT_TRUE(m.synchronizeNow());
  // The requirement for timestamps affects just the log line; the time becomes invalid either way.
  EXPECT_FALSE(m.isTimeValid());
  EXPECT_NEAR(m.drift(), -0.01, 1e-12);
  for (const std::string& l : log) EXPECT_EQ(l.find("suspending"), std::string::npos) << l;
}

// After a failure the old offset is kept as valid only if there were three successes, the last
// drift was small and the clock has not been stepped since. The last three rows of the table break
// one condition at a time or meet them all.
TEST_F(TimeManagerTest, FailureRulesForValidity) {
  struct Case {
    const char* name;
    int goodSuccesses;      // successes before the failure (drift ~0 from the third on)
    bool highDrift;         // the last success had too much drift
    bool jumped;            // invalidateTime() after the last success
    bool validAfterFailure;
  };
  const Case cases[] = {
      {"no success yet", 0, false, false, false},
      {"two successes", 2, false, false, false},
      {"three good successes", 3, false, false, true},
      {"high drift", 3, true, false, false},
      {"clock stepped since", 3, false, true, false},
  };
  for (const Case& c : cases) {
    keys.clear();
    log.clear();
    // A new manager per case forgets the successes and any retry wait, while the clock simply runs
    // on.
    TimeManager& m = make();
    timestampsRequired = true;
    ntpAnswers.clear();
    for (int i = 0; i < c.goodSuccesses; ++i) {
      bool last = i == c.goodSuccesses - 1;
      // Successes are 10 minutes apart and the second is the reference, so 1 s at the third makes
      // a drift of 0.1 s/min.
      ntpAnswers = {last && c.highDrift ? int64_t(kSec) : int64_t(0)};
      ASSERT_TRUE(m.synchronizeNow()) << c.name;
      clock_.advance(minutes(10));
    }
    if (c.jumped) m.invalidateTime();
    clock_.advance(minutes(20));  // past any retry wait
    // The empty queue makes the next attempt fail, and no other source is set up.
    ntpAnswers.clear();
    EXPECT_FALSE(m.synchronizeNow()) << c.name;
    EXPECT_EQ(m.isTimeValid(), c.validAfterFailure) << c.name;
    EXPECT_EQ(keys["timing_last_result"], "failure") << c.name;
    EXPECT_EQ(keys["timing_time_last_attempt"], std::to_string(utcSeconds())) << c.name;
    EXPECT_TRUE(logged("[time][e]Failed to synchronize time\n")) << c.name;
    bool suspended = false;
    for (const std::string& l : log) {
      // Only the start and the end of the line are compared, because the drift value between them
      // differs from case to case. The line is expected exactly when the time is no longer valid.
      suspended |= l.rfind("[time][w]Clock drift ", 0) == 0 &&
                   l.find("seconds/minute is too high or not known, suspending data feed\n") !=
                       std::string::npos;
    }
    EXPECT_EQ(suspended, !c.validAfterFailure) << c.name;
  }
}

TEST_F(TimeManagerTest, OrdinaryReceiversNeverAskTheServiceTimeServer) {
  TimeManager& m = make(/*serviceHardware=*/false);
  EXPECT_FALSE(m.synchronizeNow());
  // A failed attempt asks NTP once; it is not repeated within the same call.
  EXPECT_EQ(ntpCalls, 1);
  EXPECT_EQ(serviceCalls, 0);
  for (const std::string& l : log) EXPECT_EQ(l.find("ZELT"), std::string::npos) << l;
}

TEST_F(TimeManagerTest, ServiceTimeServerIsSkippedWhenSetUpFoundOtherHardware) {
  TimeManager& m = make(/*serviceHardware=*/true);
  serviceAvailable = false;
  // A good answer is ready, so asking the service source by mistake would turn the expected
  // failure into a success.
  serviceAnswer = int64_t(0);
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(serviceCalls, 0);
  for (const std::string& l : log) EXPECT_EQ(l.find("ZELT"), std::string::npos) << l;
}

TEST_F(TimeManagerTest, ServiceTimeServerAfterNtpFailsOnServiceHardware) {
  TimeManager& m = make(/*serviceHardware=*/true);
  // No NTP answer is queued, so NTP fails first and the service source gets its turn within the
  // same call.
  serviceAnswer = int64_t(-750000);
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_EQ(serviceCalls, 1);
  EXPECT_TRUE(logged("[time][i]Synchronizing time with ZELT (NTP failed)\n"));
  EXPECT_TRUE(logged("[time][i]Time synchronized correctly, offset -0.7500 seconds\n"));
  EXPECT_EQ(keys["timing_source"], "ZELT");
  EXPECT_EQ(timeOffsetMicros(), -750000);
  EXPECT_EQ(m.successCount(), 1u);

  // Both failing: one failure.
  serviceAnswer.reset();
  // Goes past any retry wait, so the next call makes a real attempt.
  clock_.advance(minutes(20));
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(serviceCalls, 2);
  EXPECT_EQ(keys["timing_last_result"], "failure");
}

TEST_F(TimeManagerTest, GpsTimeReportsAreAppliedOnlyWhenEnabledAndNear) {
  TimeManager& m = make();
  const int64_t now = wallSeconds();
  EXPECT_FALSE(m.applyGpsTime(now + 1, 0));  // GPS time not enabled
  m.setUseGpsTime(true);
  EXPECT_TRUE(m.useGpsTime());
  EXPECT_FALSE(m.gpsTimeKnown());
  EXPECT_FALSE(m.applyGpsTime(now + 3 * 3600, 0));  // 3 hours away
  // One second beyond the limit of 7200 s, on the other side of the clock.
  EXPECT_FALSE(m.applyGpsTime(now - 7201, 0));
  // Scaling this to microseconds would overflow int64_t, so the range has to be judged before the
  // conversion.
  EXPECT_FALSE(m.applyGpsTime(INT64_MAX, INT64_MAX));  // nonsense from the receiver
  EXPECT_FALSE(m.isTimeValid());
  EXPECT_EQ(timeOffsetMicros(), 0);

  EXPECT_TRUE(m.applyGpsTime(now + 7200, 0));  // the limit itself still counts
  // Seconds and microseconds add up to -1.5 s. The distance is measured from the uncorrected
  // clock: the report before moved the corrected one 7200 s ahead, and from there this report
  // would be too far away.
  EXPECT_TRUE(m.applyGpsTime(now - 1, -500000));
  EXPECT_TRUE(m.isTimeValid());
  EXPECT_TRUE(m.gpsTimeKnown());
  EXPECT_EQ(timeOffsetMicros(), -1500000);
  // From +7200 s to -1.5 s is a step of -7201.5 s.
  EXPECT_EQ(m.lastAdjustmentMicros(), -1500000 - 7200 * kSec);
}

TEST_F(TimeManagerTest, SynchronisesFromGpsWhenTheLinkHasTime) {
  TimeManager& m = make();
  m.setUseGpsTime(true);
  gpsLinkValid = true;
  gpsAnswers = true;
  // A link with valid time is enough here, before any report has been applied. In the test above
  // it was the other way round: a report was applied while the link had no time.
  EXPECT_TRUE(m.gpsTimeKnown());
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_EQ(gpsRequests, 1);
  EXPECT_EQ(ntpCalls, 0);
  EXPECT_TRUE(m.isTimeValid());
  EXPECT_TRUE(logged("[time][i]Synchronized from GPS, offset +2.0000 seconds\n"));
  EXPECT_EQ(keys["timing_source"], "GPS");
  EXPECT_EQ(timeOffsetMicros(), 2 * kSec);
  // GPS successes are not NTP or service successes.
  EXPECT_EQ(m.successCount(), 0u);
}

TEST_F(TimeManagerTest, SilentGpsFallsBackToNtpAfterTenSeconds) {
  TimeManager& m = make();
  m.setUseGpsTime(true);
  gpsLinkValid = true;
  gpsAnswers = false;
  ntpAnswers = {int64_t(100000)};
  const int64_t m0 = monoMicros();
  EXPECT_TRUE(m.synchronizeNow());
  // The wait for the GPS answer runs on the manual clock and moves it by exactly 10 s, so nothing
  // is really slept.
  EXPECT_EQ(monoMicros() - m0, 10 * kSec);
  EXPECT_EQ(ntpCalls, 1);
  EXPECT_EQ(keys["timing_source"], "NTP");
}

TEST_F(TimeManagerTest, GpsIsNotAskedWithoutGpsTimeOrWithoutValidLink) {
  TimeManager& m = make();
  // The two conditions are taken away one at a time: first a valid link with GPS time switched
  // off, then the reverse.
  gpsLinkValid = true;  // but --gps-time not given
  ntpAnswers = {int64_t(0)};
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_EQ(gpsRequests, 0);
  m.setUseGpsTime(true);
  gpsLinkValid = false;
  clock_.advance(minutes(10));
  ntpAnswers = {int64_t(0)};
  EXPECT_TRUE(m.synchronizeNow());
  EXPECT_EQ(gpsRequests, 0);
}

TEST_F(TimeManagerTest, FailedAttemptsBackOffUpToTheInterval) {
  TimeManager& m = make();
  // The main loop calls every 2 s while the time is not valid.
  std::vector<int64_t> attemptTimes;
  const int64_t m0 = monoMicros();
  for (int pass = 0; pass < 1200; ++pass) {  // 40 minutes
    int before = ntpCalls;
    EXPECT_FALSE(m.synchronizeNow());
    // During a back-off synchronizeNow() returns false without a query, just as a failed attempt
    // does. Only the NTP counter tells the two apart.
    if (ntpCalls != before) attemptTimes.push_back((monoMicros() - m0) / kSec);
    clock_.advance(seconds(2));
  }
  // 0, +8, +16, +32, ... capped at 600 s.
  const std::vector<int64_t> expected = {0, 8, 24, 56, 120, 248, 504, 1016, 1616, 2216};
  EXPECT_EQ(attemptTimes, expected);
  // The keeper says how long the wait still is: the last attempt was at
  // 2216 s, the loop ended at 2400 s, the next is due at 2816 s.
  EXPECT_EQ(m.secondsUntilNextAttempt(), 416);
  EXPECT_TRUE(logged("[time][i]Next time synchronization attempt in 600 seconds\n"));

  // A clock jump gets one attempt at once.
  m.invalidateTime();
  EXPECT_EQ(m.secondsUntilNextAttempt(), 0);
  int before = ntpCalls;
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(ntpCalls, before + 1);
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(ntpCalls, before + 1);

  // A success ends the waiting.
  clock_.advance(seconds(600));
  ntpAnswers = {int64_t(0)};
  EXPECT_TRUE(m.synchronizeNow());
  // Zero stands for no wait pending.
  EXPECT_EQ(m.nextNetworkAttemptMono(), 0);
}

TEST_F(TimeManagerTest, FailingWhileValidAlsoBacksOff) {
  TimeManager& m = make();
  twoSuccesses();
  // The third success is needed, since with two a failure would make the time invalid, as the
  // table above shows.
  clock_.advance(minutes(10));
  ntpAnswers = {int64_t(0)};
  ASSERT_TRUE(m.synchronizeNow());
  clock_.advance(minutes(10));
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_TRUE(m.isTimeValid());  // previous offset trusted
  int calls = ntpCalls;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(seconds(2));
    // False here means that nothing was synchronised, although the time is still valid.
    EXPECT_FALSE(m.synchronizeNow());
  }
  EXPECT_EQ(ntpCalls, calls);
}

TEST_F(TimeManagerTest, TooMuchDriftAlsoBacksOff) {
  TimeManager& m = make();
  twoSuccesses();
  clock_.advance(minutes(30));
  // 0.3 s over 30 minutes is 0.01 s/min again. The attempt counts as a success, yet it starts a
  // wait as a failure does.
  ntpAnswers = {int64_t(300000)};
  EXPECT_TRUE(m.synchronizeNow());
  ASSERT_FALSE(m.isTimeValid());
  int calls = ntpCalls;
  clock_.advance(seconds(2));
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(ntpCalls, calls);
}

TEST_F(TimeManagerTest, StopRequestEndsTheAttemptWithoutRecordingAFailure) {
  TimeManager& m = make(/*serviceHardware=*/true);
  m.setUseGpsTime(true);
  gpsLinkValid = true;
  // Cleared before the call, with GPS and service hardware set up, so that a fallback to another
  // source would have somewhere to go.
  clearRunning();
  EXPECT_FALSE(m.synchronizeNow());
  EXPECT_EQ(ntpCalls, 0);
  EXPECT_EQ(serviceCalls, 0);
  // Not even the time of the attempt is published: a stop says nothing about the time sources.
  EXPECT_TRUE(keys.empty());
  resetRunning();
}

TEST_F(TimeManagerTest, KeeperInterfaceReachesTheManager) {
  TimeManager& m = make();
  TimeKeeper* k = &m;
  setTimeKeeper(k);
  ntpAnswers = {int64_t(0)};
  EXPECT_TRUE(timeKeeper()->synchronizeNow());
  EXPECT_TRUE(timeKeeper()->isTimeValid());
  timeKeeper()->invalidateTime();
  EXPECT_FALSE(timeKeeper()->isTimeValid());
  // The registered pointer leads to the fixture's manager, so it is taken out before the manager
  // is destroyed.
  setTimeKeeper(nullptr);
}

}  // namespace
}  // namespace zf::timesync
