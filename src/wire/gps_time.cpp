#include "wire/gps_time.h"

namespace zf {

GpsClockReading GpsTimeState::clock() const {
  uint64_t v = packed_.load(std::memory_order_acquire);
  GpsClockReading r;
  r.lastUtc = int64_t(v & kUtcMask);
  r.utcOffset = uint32_t(v >> kOffsetShift);
  return r;
}

void GpsTimeState::setClock(GpsClockReading reading) {
  // Times before 1970 or past the 48-bit range are no GPS time: kept as 0.
  uint64_t utc = reading.lastUtc < 0 ? 0 : uint64_t(reading.lastUtc) & kUtcMask;
  uint64_t offset = reading.utcOffset & 0xFFFF;
  packed_.store(utc | (offset << kOffsetShift), std::memory_order_release);
}

GpsTimeState& gpsTime() {
  static GpsTimeState state;
  return state;
}

}  // namespace zf
