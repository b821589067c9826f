/*
 * Gets the station's clock settled at start-up and then watches it while the workers run. Start-up
 * calls initialClockSync() between its two groups of workers, then stays in superviseLoop() until
 * a stop is requested or a large clock step asks for a restart. Both work through the shared
 * TimeKeeper, which may be absent. The loop also writes its clock and ring state to the monitor
 * file.
 */
#include "frame/supervise.h"

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/timekeeper.h"
#include "frame/monitor.h"
#include "frame/process.h"
#include "frame/workers.h"

namespace zf {
namespace {

constexpr const char* kRestarting = "restarting";
constexpr const char* kResynchronizing = "resynchronizing";
constexpr const char* kNextAttemptLine =
    "[main][i]No time synchronization attempt now, the next one in %lld seconds\n";

void publishPeriodic(int64_t lastUpdateUtc) {
  Monitor& m = monitor();
  m.setTime("time_update_utc_s", lastUpdateUtc, true);
  m.setTime("time_update_utc", lastUpdateUtc, false);
  // Without a ringStatus hook the monitor shows length 0 and not full.
  uint32_t length = 0;
  bool full = false;
  if (stationHooks().ringStatus) stationHooks().ringStatus(length, full);
  m.set("msg_ring_length", length);
  m.set("msg_ring_full", full);
  m.writeFile();
}

}  // namespace

SuperviseResult superviseLoop(const SuperviseSettings& s) {
  SuperviseResult r;
  const int64_t limit = s.timeJumpLimitMs;
  int64_t lastSyncMono = monoMicros();
  int64_t lastUpdateUtc = utcSeconds();
  // The first publication comes after kPublishEvery minus kFirstPassCount passes, later ones after
  // kPublishEvery.
  int pass = kFirstPassCount;

  // A failed attempt leaves both times alone, so an overdue resync is tried again on the next
  // pass. The interval is measured on the monotonic clock, which wall clock steps do not move.
  auto sync = [&](TimeKeeper* tk) {
    ++r.syncAttempts;
    if (tk->synchronizeNow()) {
      ++r.syncSuccesses;
      lastSyncMono = monoMicros();
      lastUpdateUtc = utcSeconds();
    }
  };

  while (running()) {
    if (s.maxPasses >= 0 && r.passes >= s.maxPasses) break;
    int64_t m0 = monoMicros(), w0 = wallMicros();
    sleepWhileRunning(kSupervisePeriod);
    int64_t m1 = monoMicros(), w1 = wallMicros();
    ++r.passes;
    int64_t ds = (m1 - m0) / 1000;
    int64_t dw = (w1 - w0) / 1000;
    TimeKeeper* tk = timeKeeper();

    // Both differences span the same sleep, so a gap between them is a wall clock step. Set back
    // 10 s during a 1 s sleep, dw is -9000 and ds 1000, giving a jump of 10000 ms.
    int64_t jump = std::llabs(dw - ds);
    bool stepped = dw < 0 || jump > kForwardJumpThresholdMs;
    if (!stepped) jump = 0;
    if (stepped) {
      if (tk) tk->invalidateTime();
      // With --ignore-time-jumps nothing restarts, so the line says so.
      const char* what = jump > limit && !s.ignoreTimeJumps ? kRestarting : kResynchronizing;
      if (dw < 0) {
        std::printf("[time][e]Time jumped backward by -%.2fs, %s\n", double(jump) / 1000.0, what);
      } else {
        std::printf("[time][w]Time jumped forward by %.2fs, %s\n", double(jump) / 1000.0, what);
      }
      if (jump < limit && tk) sync(tk);
    }

    if (jump >= limit && !s.ignoreTimeJumps) {
      monitor().set("termination_reason", kReasonTimeJump);
      requestRestart();
      // Written here because the break skips the periodic publication below.
      monitor().writeFile();
      r.restart = true;
      break;
    }

    if (tk) {
      bool valid = tk->isTimeValid();
      int64_t sinceSyncS = (monoMicros() - lastSyncMono) / 1000000;
      if (!valid || sinceSyncS >= int64_t(s.resyncIntervalS)) sync(tk);
    }

    if (!running()) break;

    if (++pass >= kPublishEvery) {
      publishPeriodic(lastUpdateUtc);
      pass = 0;
    }
  }
  return r;
}

// Start-up ignores the result and goes on even when the time is still not valid.
bool initialClockSync(bool gpsTime, bool mlatEnabled, bool mlatWithoutGps) {
  TimeKeeper* tk = timeKeeper();
  if (tk == nullptr) return true;
  tk->setUseGpsTime(gpsTime);
  for (int pass = 0; pass < kInitialSyncPasses && running(); ++pass) {
    if (tk->isTimeValid()) return true;
    // With MLAT on, the early passes only wait for GPS time and ask no other source, unless MLAT
    // may run without GPS.
    if (pass < kGpsWaitPasses && !tk->gpsTimeKnown() && mlatEnabled && !mlatWithoutGps) {
      std::printf("[main][i]Waiting for GPS time\n");
    } else {
      // While failed attempts back off, a pass asks no time source (only
      // GPS time could arrive): the line says when the next attempt comes.
      const int64_t untilNext = tk->secondsUntilNextAttempt();
      if (tk->synchronizeNow()) return true;
      if (untilNext > 0) {
        std::printf(kNextAttemptLine, static_cast<long long>(untilNext));
      } else {
        std::printf("[main][w]Failed to synchronize time, waiting 5 seconds\n");
      }
    }
    sleepWhileRunning(kInitialSyncPause);
  }
  // Time may have become valid during the last pause, after the loop's own check.
  return tk->isTimeValid();
}

}  // namespace zf
