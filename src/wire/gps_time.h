// What the GPS receiver link of a Radarcape-class receiver knows of the
// time, shared without a lock between the GPS link (writer) and the reader
// (reader, and writer of the validity flag and the two requests).
#pragma once

#include <atomic>
#include <cstdint>

namespace zf {

// One GPS time report: the UTC time of the last GPS time message and the
// GPS-UTC offset in force. The seconds and day of the GPS clock follow from
// the pair, so a reader that takes one reading never combines a new day
// with old seconds.
struct GpsClockReading {
  int64_t lastUtc = 0;     // UTC seconds of the last GPS time message
  uint32_t utcOffset = 0;  // GPS-UTC leap seconds

  // GPS seconds of day (the receiver's clock runs on GPS time).
  uint32_t secondsOfDay() const {
    int64_t s = (lastUtc - int64_t(utcOffset)) % 86400;
    return uint32_t(s < 0 ? s + 86400 : s);
  }
  uint32_t dayNumber() const { return uint32_t(lastUtc / 86400); }
};

struct GpsTimeState {
  std::atomic<bool> timeValid{false};         // GPS time agrees with the frames
  std::atomic<bool> utcOffsetPending{false};  // the reader must set a new UTC offset
  std::atomic<bool> setClockOnce{false};      // hand the next GPS frame time to the clock
  // What became of the last request: kClockPending until the reader acted.
  std::atomic<int> clockResult{0};

  // The last report, as one atomic word.
  GpsClockReading clock() const;
  void setClock(GpsClockReading reading);
  void clearClock() { setClock({}); }

 private:
  // lastUtc in the low 48 bits, utcOffset in the high 16.
  static constexpr int kOffsetShift = 48;
  static constexpr uint64_t kUtcMask = (uint64_t(1) << kOffsetShift) - 1;
  std::atomic<uint64_t> packed_{0};
};

GpsTimeState& gpsTime();

// Asks the reader to hand the next GPS-stamped frame time to the clock (the
// time manager's GPS source, and the web interface's set-time request).
inline constexpr int kClockPending = 0, kClockSet = 1, kClockRefused = 2;
inline void requestClockFromGps() {
  gpsTime().clockResult = kClockPending;
  gpsTime().setClockOnce = true;
}

}  // namespace zf
