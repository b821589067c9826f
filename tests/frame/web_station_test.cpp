#include "frame/web_station.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wire/gps_time.h"

namespace zf {
namespace {

using namespace std::chrono_literals;

// /timesync.bin answers what became of the request: the reader's outcome,
// or that GPS time is off, or that none came in time.
TEST(WebStation, SetClockFromGpsSaysWhatHappened) {
  GpsTimeState& g = gpsTime();
  g.setClockOnce = false;
  EXPECT_EQ(setClockFromGps(false, 100ms), kGpsClockOff);
  EXPECT_FALSE(g.setClockOnce.load()) << "nothing asked of the reader";

  struct Case {
    int outcome;
    const char* answer;
  };
  for (const Case& c : {Case{kClockSet, "OK"}, Case{kClockRefused, kGpsClockRefused}}) {
    g.setClockOnce = false;
    std::thread reader([&] {
      while (!g.setClockOnce.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      g.setClockOnce = false;
      g.clockResult = c.outcome;
    });
    EXPECT_EQ(setClockFromGps(true, 2000ms), c.answer);
    reader.join();
  }
  // No GPS-stamped frame meanwhile: the request stays raised.
  g.setClockOnce = false;
  EXPECT_EQ(setClockFromGps(true, 100ms), kGpsClockPending);
  EXPECT_TRUE(g.setClockOnce.load());
  g.setClockOnce = false;
}

}  // namespace
}  // namespace zf
