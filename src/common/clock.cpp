/*
 * Answers time and sleep requests from the installed ClockSource, or from the system clocks while
 * the pointer is null. The source and the correction offset are separate process-wide atomics;
 * wallMicros and monoMicros leave the offset out.
 */
#include "common/clock.h"

#include <ctime>
#include <thread>

namespace zf {
namespace {

std::atomic<ClockSource*> g_source{nullptr};
std::atomic<int64_t> g_offset{0};

}  // namespace

int64_t systemClockMicros(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setClockSource(ClockSource* source) { g_source.store(source); }
ClockSource* clockSource() { return g_source.load(); }

int64_t wallMicros() {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // it in between.
  ClockSource* s = g_source.load(std::memory_order_acquire);
  return s ? s->wallMicros() : systemClockMicros(CLOCK_REALTIME);
}

int64_t monoMicros() {
  ClockSource* s = g_source.load(std::memory_order_acquire);
  return s ? s->monoMicros() : systemClockMicros(CLOCK_MONOTONIC);
}

void sleepFor(std::chrono::microseconds d) {
  ClockSource* s = g_source.load(std::memory_order_acquire);
  if (s) {
    s->sleepFor(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

void setTimeOffsetMicros(int64_t offset) { g_offset.store(offset, std::memory_order_relaxed); }
int64_t timeOffsetMicros() { return g_offset.load(std::memory_order_relaxed); }

struct timeval utcTimeval() {
  // One reading feeds both fields, so they belong to the same instant: 1700000000250000 gives
  // tv_sec 1700000000 and tv_usec 250000.
  int64_t us = utcMicros();
  struct timeval tv;
  tv.tv_sec = time_t(us / 1000000);
  tv.tv_usec = suseconds_t(us % 1000000);
  return tv;
}

}  // namespace zf
