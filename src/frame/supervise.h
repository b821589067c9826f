// The main thread's supervision of the wall clock: every 2 seconds it
// compares the wall clock with the monotonic clock, resynchronises after a
// step or when the resynchronisation interval has passed, publishes the
// periodic status keys, and ends the process with a restart on a large step.
#pragma once

#include <chrono>
#include <cstdint>

namespace zf {

inline constexpr auto kSupervisePeriod = std::chrono::seconds(2);
// A difference between the two clocks above this counts as a forward step.
inline constexpr int64_t kForwardJumpThresholdMs = 1000;
// The periodic keys are published every this many passes (first after 4).
inline constexpr int kPublishEvery = 30;
inline constexpr int kFirstPassCount = 26;
inline constexpr const char* kReasonTimeJump = "max time jump exceeded";

struct SuperviseSettings {
  bool ignoreTimeJumps = false;
  int32_t timeJumpLimitMs = 120000;
  uint32_t resyncIntervalS = 600;
  int maxPasses = -1;  // tests: stop after this many passes
};

struct SuperviseResult {
  bool restart = false;  // left because of a time jump
  int passes = 0;
  int syncAttempts = 0;
  int syncSuccesses = 0;
};

// Runs until the running flag is cleared (or maxPasses). Goes through the
// clock seam and zf::timeKeeper() (none: time counts as valid, no sync).
SuperviseResult superviseLoop(const SuperviseSettings& settings);

// The initial synchronisation of start-up: up to 8 passes with 5-second
// pauses; while MLAT waits for GPS time the first 5 passes only wait.
// Returns whether the time is valid afterwards.
inline constexpr int kInitialSyncPasses = 8;
inline constexpr int kGpsWaitPasses = 5;
inline constexpr auto kInitialSyncPause = std::chrono::seconds(5);
bool initialClockSync(bool gpsTime, bool mlatEnabled, bool mlatWithoutGps);

}  // namespace zf
