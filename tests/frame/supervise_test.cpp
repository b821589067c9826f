/*
 * Runs superviseLoop and initialClockSync against a hand-driven clock and a scripted time keeper,
 * then compares the printed lines, the returned counters and the monitor's keys. The fixture
 * installs the keeper and the status sink through global setters, because the loop takes only its
 * settings as an argument. A test of a time jump first queues a wall clock step for the next
 * sleep, so the jump shows up in the first pass. Each pass of the loop moves the manual clock by 2
 * s, so ten minutes of supervision cost no real waiting.
 */
#include "frame/supervise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/timekeeper.h"
#include "frame/monitor.h"
#include "frame/process.h"
#include "frame/workers.h"
#include "test_support.h"

namespace zf {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;

// A time keeper that does what the test says and counts what was asked.
class ScriptedKeeper : public TimeKeeper {
 public:
  bool isTimeValid() override { return valid; }
  // Dropping the validity here lets the loop find the time invalid within the same pass. That is
  // why run(1) with a step of -5 s yields one invalidation and also one synchronisation attempt.
  void invalidateTime() override {
    ++invalidations;
    valid = false;
  }
  // A failed attempt leaves valid as it was, so a keeper that starts invalid is asked again on the
  // next pass.
  bool synchronizeNow() override {
    ++syncs;
    if (syncSucceeds) valid = true;
    return syncSucceeds;
  }
  void setUseGpsTime(bool use) override { gps = use; }
  bool useGpsTime() override { return gps; }
  bool gpsTimeKnown() override { return gpsKnown; }
  // Takes one answer off the front at each call, so a script needs one number for each expected
  // call. When the script is empty the answer is 0, which the caller reads as an attempt being due
  // now.
  int64_t secondsUntilNextAttempt() override {
    if (untilNext.empty()) return 0;
    int64_t s = untilNext.front();
    untilNext.erase(untilNext.begin());
    return s;
  }

  std::vector<int64_t> untilNext;  // answers of secondsUntilNextAttempt, in turn
  bool valid = true;
  bool syncSucceeds = true;
  bool gps = false;
  bool gpsKnown = false;
  int invalidations = 0;
  int syncs = 0;
};

// The search goes on one character after each match, so overlapping matches are counted as well.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRunning();
    clearRestartRequest();
    setTimeKeeper(&keeper);
    setStatusSink(&monitor());
    monitor().clearValues();
  }
  // The keeper is a member of the fixture, so the global pointer to it has to be dropped before
  // the fixture is destroyed. The flags and worker state are reset too, or a test that ended in a
  // restart would stop the next one early.
  void TearDown() override {
    setTimeKeeper(nullptr);
    monitor().close();
    monitor().clearValues();
    resetWorkers();
    resetRunning();
    clearRestartRequest();
  }

  // Captures stdout only around the loop, so out holds the lines of the latest run and not those
  // of earlier ones. Each call starts a new loop with its own pass count and time references.
  SuperviseResult run(int passes, bool ignore = false) {
    SuperviseSettings s;
    s.maxPasses = passes;
    s.ignoreTimeJumps = ignore;
    testing::internal::CaptureStdout();
    SuperviseResult r = superviseLoop(s);
    out = testing::internal::GetCapturedStdout();
    return r;
  }

  ManualClock clock;
  // Declared after clock, so it is destroyed first and the manual clock is no longer installed
  // when it goes away.
  ScopedClock scope{&clock};
  ScriptedKeeper keeper;
  std::string out;
};

TEST_F(Supervise, SteadyClockNeedsNothing) {
  SuperviseResult r = run(3);
  EXPECT_EQ(r.passes, 3);
  EXPECT_EQ(r.syncAttempts, 0);
  EXPECT_FALSE(r.restart);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(running());
}

// A step of 0.9 s stays below what counts as a jump: no line, no invalidation, no attempt.
TEST_F(Supervise, SmallDriftIsNoJump) {
  clock.stepWallDuringNextSleep(900ms);
  SuperviseResult r = run(1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(keeper.invalidations, 0);
  EXPECT_EQ(r.syncAttempts, 0);
}

TEST_F(Supervise, BackwardStepOfFiveSecondsResynchronises) {
  clock.stepWallDuringNextSleep(-5s);
  SuperviseResult r = run(1);
  EXPECT_EQ(out, "[time][e]Time jumped backward by -5.00s, resynchronizing\n");
  EXPECT_EQ(keeper.invalidations, 1);
  EXPECT_EQ(r.syncAttempts, 1);
  EXPECT_FALSE(r.restart);
  EXPECT_TRUE(running());
}

// Five passes are allowed but only one is made, since the restart ends the loop. The reason and
// the shutdown mark must be in the monitor's file by the time the loop returns.
TEST_F(Supervise, ForwardStepOfTwoHundredSecondsRestarts) {
  TempDir d("sup_restart");
  ASSERT_TRUE(monitor().open(d.file("decoder.txt")));
  clock.stepWallDuringNextSleep(200s);
  SuperviseResult r = run(5);
  EXPECT_EQ(out, "[time][w]Time jumped forward by 200.00s, restarting\n");
  EXPECT_TRUE(r.restart);
  EXPECT_EQ(r.passes, 1);
  EXPECT_EQ(r.syncAttempts, 0);
  EXPECT_TRUE(restartRequested());
  EXPECT_FALSE(running());
  std::string file = readFile(d.file("decoder.txt"));
  EXPECT_NE(file.find("termination_reason=max time jump exceeded\n"), std::string::npos) << file;
  EXPECT_NE(file.find("shutdown=yes\n"), std::string::npos) << file;
}

TEST_F(Supervise, BackwardStepAboveTheLimitRestarts) {
  clock.stepWallDuringNextSleep(-200s);
  SuperviseResult r = run(5);
  EXPECT_EQ(out, "[time][e]Time jumped backward by -200.00s, restarting\n");
  EXPECT_TRUE(r.restart);
  EXPECT_EQ(monitor().get("termination_reason"), kReasonTimeJump);
}

// Pins down the edge at 120 s. A step of 118 s resynchronises and goes on. A step of exactly 120 s
// still prints the resynchronizing text, yet it restarts and makes no attempt, so the wording and
// the decision treat the limit differently.
TEST_F(Supervise, JumpOfExactlyTheLimitSaysResynchronizingButRestarts) {
  clock.stepWallDuringNextSleep(118s);  // wall 120 s against monotonic 2 s
  SuperviseResult r = run(5);
  EXPECT_EQ(out, "[time][w]Time jumped forward by 118.00s, resynchronizing\n");
  EXPECT_FALSE(r.restart);

  resetRunning();
  clock.stepWallDuringNextSleep(120s);
  r = run(5);
  EXPECT_EQ(out, "[time][w]Time jumped forward by 120.00s, resynchronizing\n");
  EXPECT_TRUE(r.restart);
  EXPECT_EQ(r.syncAttempts, 0);
}

// With ignoreTimeJumps set, the 200 s step that restarts the loop elsewhere is handled like a
// small one: the keeper is invalidated once, and the successful attempt makes it valid for the
// remaining passes.
TEST_F(Supervise, IgnoringTimeJumpsOnlyInvalidatesAndResynchronises) {
  clock.stepWallDuringNextSleep(200s);
  SuperviseResult r = run(3, true);
  EXPECT_EQ(out, "[time][w]Time jumped forward by 200.00s, resynchronizing\n");
  EXPECT_FALSE(r.restart);
  EXPECT_EQ(keeper.invalidations, 1);
  EXPECT_EQ(r.syncAttempts, 1);
  EXPECT_TRUE(running());
  EXPECT_FALSE(restartRequested());
}

TEST_F(Supervise, InvalidTimeIsSynchronisedEveryPassUntilItWorks) {
  keeper.valid = false;
  keeper.syncSucceeds = false;
  SuperviseResult r = run(3);
  EXPECT_EQ(r.syncAttempts, 3);
  keeper.syncSucceeds = true;
  r = run(3);
  EXPECT_EQ(r.syncAttempts, 1);
}

// 299 passes make 598 s, just short of the interval, and 301 passes make 602 s, just past it.
TEST_F(Supervise, ResynchronisesOnceTheIntervalHasPassed) {
  // 600 s are 300 passes of 2 s.
  SuperviseResult r = run(299);
  EXPECT_EQ(r.syncAttempts, 0);
  r = run(301);
  EXPECT_EQ(r.syncAttempts, 1);
}

TEST_F(Supervise, PublishesThePeriodicKeysAfterFourPassesThenEveryThirty) {
  int publications = 0;
  stationHooks().ringStatus = [&](uint32_t& length, bool& full) {
    ++publications;
    length = 17;
    full = false;
  };
  run(3);
  EXPECT_EQ(publications, 0);
  EXPECT_EQ(monitor().get("msg_ring_length"), std::nullopt);
  // Moving the wall clock between two runs is not a jump, as the next loop takes its references
  // when it starts. The LL suffix keeps the product in microseconds from overflowing an int.
  clock.setWall(1700000000LL * 1000000);
  run(4);
  EXPECT_EQ(publications, 1);
  EXPECT_EQ(monitor().get("msg_ring_length"), "17");
  EXPECT_EQ(monitor().get("msg_ring_full"), "0");
  // Without a synchronisation the last update is the start of the loop.
  EXPECT_EQ(monitor().get("time_update_utc"), "1700000000");
  EXPECT_EQ(monitor().get("time_update_utc_s"), "2023-11-14 22:13:20");
  publications = 0;
  // The periodic keys come at pass 4 and next at pass 34. So 33 passes publish once and 34 passes
  // publish twice.
  run(4 + 29);
  EXPECT_EQ(publications, 1);
  publications = 0;
  run(4 + 30);
  EXPECT_EQ(publications, 2);
}

// The jump is still detected and reported, but with no keeper there is nothing to invalidate and
// no attempt is counted.
TEST_F(Supervise, WithoutAKeeperTimeCountsAsValid) {
  setTimeKeeper(nullptr);
  clock.stepWallDuringNextSleep(-5s);
  SuperviseResult r = run(2);
  EXPECT_EQ(r.syncAttempts, 0);
  EXPECT_EQ(out, "[time][e]Time jumped backward by -5.00s, resynchronizing\n");
}

// The flag is looked at before the first pass, so not even one pass is made.
TEST_F(Supervise, StopsWhenTheRunningFlagIsCleared) {
  clearRunning();
  SuperviseResult r = run(-1);
  EXPECT_EQ(r.passes, 0);
}

class InitialSync : public Supervise {};

TEST_F(InitialSync, ValidTimeNeedsNoPass) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(initialClockSync(true, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(keeper.syncs, 0);
  EXPECT_TRUE(keeper.gps);
}

// Eight failed attempts with 5 s after each add up to the 40 s read from the manual clock.
TEST_F(InitialSync, WithoutMlatNoGpsWaitAndEightAttempts) {
  keeper.valid = false;
  keeper.syncSucceeds = false;
  int64_t m0 = monoMicros();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(initialClockSync(false, false, false));
  std::string o = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(o, "Waiting for GPS time"), 0);
  EXPECT_EQ(countOf(o, "[main][w]Failed to synchronize time, waiting 5 seconds\n"), 8);
  EXPECT_EQ(keeper.syncs, 8);
  EXPECT_EQ(monoMicros() - m0, 40 * 1000000LL);
}

TEST_F(InitialSync, PassesWhileAttemptsBackOffSayWhenTheNextOneComes) {
  keeper.valid = false;
  keeper.syncSucceeds = false;
  // Attempts at 0 s and 8 s (then 16 s later), as the manager backs off.
  keeper.untilNext = {0, 8, 3, 0, 16, 11, 6, 1};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(initialClockSync(false, false, false));
  std::string o = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(o, "[main][w]Failed to synchronize time, waiting 5 seconds\n"), 2) << o;
  const std::string next = "[main][i]No time synchronization attempt now, the next one in ";
  for (int s : {8, 3, 16, 11, 6, 1}) {
    // The searched text includes the words before the number, so 6 does not also match inside 16.
    EXPECT_EQ(countOf(o, next + std::to_string(s) + " seconds\n"), 1) << s << "\n" << o;
  }
  EXPECT_EQ(countOf(o, next), 6);
}

// The GPS waits and the attempts share the eight passes: five waits leave three attempts.
TEST_F(InitialSync, MlatWaitsFiveTimesForGpsThenSynchronises) {
  keeper.valid = false;
  keeper.syncSucceeds = false;
  testing::internal::CaptureStdout();
  initialClockSync(false, true, false);
  std::string o = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(o, "[main][i]Waiting for GPS time\n"), 5);
  EXPECT_EQ(keeper.syncs, 3);
  EXPECT_LT(o.find("Waiting"), o.find("Failed"));
}

TEST_F(InitialSync, MlatWithoutGpsOrKnownGpsTimeDoesNotWait) {
  keeper.valid = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(initialClockSync(false, true, true));
  // The attempt before has made the time valid, so it is made invalid again to force a second one.
  keeper.valid = false;
  keeper.gpsKnown = true;
  EXPECT_TRUE(initialClockSync(false, true, false));
  EXPECT_EQ(countOf(testing::internal::GetCapturedStdout(), "Waiting"), 0);
  EXPECT_EQ(keeper.syncs, 2);
}

}  // namespace
}  // namespace zf
