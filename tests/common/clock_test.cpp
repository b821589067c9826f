#include "common/clock.h"
#include "common/runstate.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace zf {

TEST(Clock, ManualClockStepsWallDuringSleep) {
  ManualClock c;
  ScopedClock scope(&c);
  int64_t w0 = wallMicros(), m0 = monoMicros();
  c.stepWallDuringNextSleep(std::chrono::seconds(200));
  sleepFor(std::chrono::seconds(2));
  // The 200 s step touches only the wall clock: it gains 200 + 2 = 202 s, the monotonic clock just
  // the 2 s slept.
  EXPECT_EQ(monoMicros() - m0, 2000000);
  EXPECT_EQ(wallMicros() - w0, 202000000);
}

TEST(Clock, CorrectedClockCarriesOffset) {
  ManualClock c;
  ScopedClock scope(&c);
  setTimeOffsetMicros(-1500000);
  EXPECT_EQ(utcMicros(), wallMicros() - 1500000);
  timeval tv = utcTimeval();
  EXPECT_EQ(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec, utcMicros());
  setTimeOffsetMicros(0);
}

TEST(RunState, StopWakesSleeper) {
  resetRunning();
  // The sleeper wakes at the stop; the margin is for a loaded machine,
  // larger in the sanitizer build.
  constexpr auto kStopAt = std::chrono::milliseconds(50);
  constexpr auto kMargin = std::chrono::milliseconds(ZF_SANITIZED ? 1500 : 500);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_until(t0 + kStopAt);
    clearRunning();
  });
  EXPECT_FALSE(sleepWhileRunning(std::chrono::seconds(30)));
  stopper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kStopAt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopAt + kMargin);
  // Without this, later sleeps in the same process would end at once.
  resetRunning();
}

// A thread waiting in poll() on its own descriptors and the stop
// descriptor notices the stop at once, and not again once running.
TEST(RunState, TheStopDescriptorPollsReadableWhileStopped) {
  resetRunning();
  const int fd = stopDescriptor();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clearRunning();
  });
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "stays readable while stopped";
  resetRunning();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace zf
