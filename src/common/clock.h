// The one clock seam of the station.
//
// Every component reads wall-clock, monotonic and corrected time through the
// functions here, never from the system directly, so that tests can step the
// wall clock, run 45-second sweeps and time-outs without sleeping, and never
// touch the machine's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sys/time.h>
#include <time.h>

namespace zf {

// A replaceable time source. The default reads the system clocks; tests
// install a ManualClock (or their own) with setClockSource().
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Microseconds since the Unix epoch (the uncorrected system clock).
  virtual int64_t wallMicros() = 0;
  // Microseconds of a clock that never steps (CLOCK_MONOTONIC).
  virtual int64_t monoMicros() = 0;
  // Sleep for d; a fake clock advances itself instead of sleeping.
  virtual void sleepFor(std::chrono::microseconds d) = 0;
};

// Installs a source; nullptr restores the system clocks. Not owned.
void setClockSource(ClockSource* source);
ClockSource* clockSource();

// A system clock read directly, bypassing the seam (for clock sources).
int64_t systemClockMicros(clockid_t id);

// System time through the seam.
int64_t wallMicros();
int64_t monoMicros();
inline int64_t wallSeconds() { return wallMicros() / 1000000; }
// Sleep through the seam (uninterruptible; see runstate.h for the
// interruptible form used by worker loops).
void sleepFor(std::chrono::microseconds d);

// The corrected clock: system time plus the offset kept by the time
// synchronisation manager. One 64-bit atomic, so readers never see a torn
// value; cheap enough to call per frame.
void setTimeOffsetMicros(int64_t offset);
int64_t timeOffsetMicros();
inline int64_t utcMicros() { return wallMicros() + timeOffsetMicros(); }
inline int64_t utcSeconds() { return utcMicros() / 1000000; }
struct timeval utcTimeval();

// A clock for tests: time moves only when told to (or when slept on).
class ManualClock : public ClockSource {
 public:
  explicit ManualClock(int64_t wallStart = 1700000000LL * 1000000,
                       int64_t monoStart = 1000LL * 1000000)
      : wall_(wallStart), mono_(monoStart) {}
  int64_t wallMicros() override { return wall_.load(); }
  int64_t monoMicros() override { return mono_.load(); }
  void sleepFor(std::chrono::microseconds d) override {
    advance(d);
    wall_ += pendingStep_.exchange(0);
  }

  // Both clocks move together.
  void advance(std::chrono::microseconds d) {
    wall_ += d.count();
    mono_ += d.count();
  }
  // The wall clock alone is stepped (a time jump).
  void stepWall(std::chrono::microseconds d) { wall_ += d.count(); }
  // A step applied by the next sleepFor, as if the clock jumped while the
  // caller slept.
  void stepWallDuringNextSleep(std::chrono::microseconds d) { pendingStep_ = d.count(); }
  void setWall(int64_t micros) { wall_ = micros; }

 protected:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> pendingStep_{0};
};

// RAII installation for tests.
class ScopedClock {
 public:
  explicit ScopedClock(ClockSource* s) : prev_(clockSource()) { setClockSource(s); }
  ~ScopedClock() { setClockSource(prev_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  ClockSource* prev_;
};

}  // namespace zf
