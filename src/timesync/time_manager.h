// The time synchronisation manager.
//
// The station never sets the system clock. It keeps a correction offset in
// the corrected clock (common/clock.h), measured against GPS, public NTP
// servers or the service's time server, estimates how fast the local clock
// drifts, and says whether the corrected time may be used for timestamps.
//
// The sources are injected as functions, so this library needs neither the
// feed's packet link nor the GPS link, and tests can script every source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/timekeeper.h"

namespace zf::timesync {

// Log texts.
inline constexpr const char* kLogGpsSynced = "[time][i]Synchronized from GPS, offset %s seconds\n";
inline constexpr const char* kLogViaNtp = "[time][i]Synchronizing time via NTP\n";
inline constexpr const char* kLogViaService = "[time][i]Synchronizing time with ZELT (NTP failed)\n";
inline constexpr const char* kLogSyncedCorrectly =
    "[time][i]Time synchronized correctly, offset %s seconds\n";
inline constexpr const char* kLogSyncedDrift =
    "[time][%c]Time synchronized%s, offset %s seconds, drift %.4lf seconds/minute\n";
inline constexpr const char* kLogDriftTooHigh =
    "[time][w]Clock drift %.4lf seconds/minute is too high, suspending data feed\n";
inline constexpr const char* kLogFailed = "[time][e]Failed to synchronize time\n";
inline constexpr const char* kLogDriftUnknown =
    "[time][w]Clock drift %.4lf seconds/minute is too high or not known, suspending data feed\n";
inline constexpr const char* kLogNextAttempt =
    "[time][i]Next time synchronization attempt in %lld seconds\n";

// Source texts of timing_source.
inline constexpr const char* kSourceGps = "GPS";
inline constexpr const char* kSourceNtp = "NTP";
inline constexpr const char* kSourceService = "ZELT";

// A GPS time this far from the system clock is not believed.
inline constexpr int64_t kMaxGpsStepSeconds = 7200;
// A drift at or above this (seconds per minute) makes the time invalid.
inline constexpr double kMaxDrift = 0.005;

struct TimeSources {
  // NTP measurement: offset (true time minus system time) in microseconds.
  std::function<std::optional<int64_t>()> ntp;
  // The service's time exchange, same sense; empty where the station is not
  // on the service's own receiver hardware.
  std::function<std::optional<int64_t>()> service;
  // When set, asked before each use of `service` (the hardware is known
  // only after the receiver set-up).
  std::function<bool()> serviceAvailable;
  // The GPS link currently reports valid GPS time.
  std::function<bool()> gpsTimeValid;
  // Asks the receiver link for a GPS time report (answered by applyGpsTime).
  std::function<void()> requestGpsTime;
  // The feed configuration requires valid timestamps.
  std::function<bool()> timestampsRequired;
};

struct TimeManagerSettings {
  // GPS report wait: passes of one interruptible sleep each.
  int gpsWaitPasses = 10;
  std::chrono::microseconds gpsWaitStep{1000000};
  // After a network attempt that leaves the time unsynchronised, the next
  // one waits first: retryBase, doubling up to retryCap (the
  // resynchronisation interval), so a station that cannot reach its time
  // sources does not query public servers every 2 seconds forever.
  std::chrono::seconds retryBase{8};
  std::chrono::seconds retryCap{600};
  // When set, read at every retry instead of retryCap (the interval is a
  // setting that start-up reads after the manager is built).
  std::function<std::chrono::seconds()> retryCapFn;
};

using PublishFn = std::function<void(std::string_view key, std::string_view value)>;
using LogFn = std::function<void(std::string_view line)>;

class TimeManager : public TimeKeeper {
 public:
  // Without a publisher nothing is published; without a log sink lines go
  // to standard output.
  TimeManager(TimeSources sources, TimeManagerSettings settings = {}, PublishFn publish = {},
              LogFn log = {});

  // TimeKeeper
  bool isTimeValid() override { return valid_.load(std::memory_order_acquire); }
  void invalidateTime() override;
  bool synchronizeNow() override;
  void setUseGpsTime(bool use) override { gpsEnabled_.store(use); }
  bool useGpsTime() override { return gpsEnabled_.load(); }
  bool gpsTimeKnown() override;
  int64_t secondsUntilNextAttempt() override;

  // GPS time report from the receiver's thread: true when applied.
  bool applyGpsTime(int64_t gpsSeconds, int64_t gpsMicros);

  // Read-outs for status and tests.
  int64_t lastAdjustmentMicros() const { return lastAdjustment_.load(); }
  double drift() const { return drift_.load(); }
  uint32_t successCount() const { return successes_.load(); }
  // Monotonic time before which no network attempt is made (0: none pending).
  int64_t nextNetworkAttemptMono() const { return nextAttempt_.load(); }

 private:
  bool trySyncFromGps();
  bool networkAttemptAllowed();
  void scheduleRetry();
  void clearRetry();
  void succeeded(int64_t offsetMicros, const char* source);
  void failed();
  void publishSuccess(const char* source);
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void publish(std::string_view key, std::string_view value);
  bool timestampsRequired();

  TimeSources sources_;
  TimeManagerSettings settings_;
  PublishFn publish_;
  LogFn log_;

  // Written by the synchronising (main) thread and the GPS reporting thread;
  // read by every thread.
  std::atomic<bool> valid_{false};
  std::atomic<bool> gpsEnabled_{false};
  std::atomic<bool> gpsReceived_{false};
  std::atomic<bool> gpsEverReceived_{false};
  std::atomic<int64_t> lastAdjustment_{0};
  std::atomic<double> drift_{0.0};
  std::atomic<uint32_t> successes_{0};
  std::atomic<int64_t> nextAttempt_{0};
  // The offset itself lives in the corrected clock only; this mutex makes
  // "read offset, compute, store offset" one step between the two writers.
  std::mutex offsetMutex_;

  // Set by invalidateTime(): the system clock stepped, so the kept offset
  // no longer describes it until a source has been heard again.
  std::atomic<bool> clockStepped_{false};
  std::atomic<bool> retryNowOnce_{false};

  // The synchronising thread only.
  bool started_ = false;
  int64_t driftReferenceMono_ = 0;
  int64_t lastSuccessSeconds_ = 0;
  int retryStreak_ = 0;
};

}  // namespace zf::timesync
