// What the GPS receiver link of a Radarcape-class receiver knows of the
// time, shared without a lock between the GPS link (writer) and the reader
// (reader, and writer of the validity flag and the two requests).
#pragma once

#include <atomic>
#include <cstdint>

namespace zf {

struct GpsTimeState {
  std::atomic<bool> timeValid{false};         // GPS time agrees with the frames
  std::atomic<bool> utcOffsetPending{false};  // the reader must set a new UTC offset
  std::atomic<bool> setClockOnce{false};      // hand the next GPS frame time to the clock
  std::atomic<uint32_t> utcOffset{0};         // GPS-UTC leap seconds
  std::atomic<uint32_t> secondsOfDay{0};      // of the last GPS time message
  std::atomic<uint32_t> dayNumber{0};
  std::atomic<int64_t> lastUtc{0};            // UTC seconds of the last GPS time message
};

GpsTimeState& gpsTime();

}  // namespace zf
