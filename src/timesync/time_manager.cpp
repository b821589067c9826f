/*
 * Keeps a correction offset for the corrected clock and decides whether the corrected time is fit
 * for use. synchronizeNow() tries GPS first, then NTP, then the service, and a network attempt
 * ends in succeeded() or failed() unless a stop request cuts it short. GPS reports arrive
 * separately through applyGpsTime(), which stores the offset itself and raises gpsReceived_ for
 * the synchronizing thread waiting in trySyncFromGps(). Both paths change the offset under
 * offsetMutex_. nextAttempt_ spaces the network attempts, and invalidateTime() lets one through
 * regardless.
 */
#include "timesync/time_manager.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "common/runstate.h"
#include "timesync/ntp_packet.h"

namespace zf::timesync {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// GPS seconds beyond this cannot be a real time; rejecting them first keeps
// the microsecond arithmetic far from overflow.
constexpr int64_t kMaxPlausibleSeconds = int64_t(1) << 40;
// Bounds the left shift in scheduleRetry(), which would otherwise grow with each failure until it
// overflowed. With the default base of 8 the largest product is 8 << 20 = 8388608 seconds, before
// the cap applies.
constexpr int kMaxRetryDoublings = 20;

// Monitor keys.
constexpr const char* kKeyLastAttempt = "timing_time_last_attempt";
constexpr const char* kKeyLastResult = "timing_last_result";
constexpr const char* kKeyLastOffset = "timing_last_offset";
constexpr const char* kKeyLastDrift = "timing_last_drift";
constexpr const char* kKeyIsValid = "timing_is_valid";
constexpr const char* kKeySinceLastSuccess = "timing_time_since_last_success";
constexpr const char* kKeyLastSuccess = "timing_time_last_success";
constexpr const char* kKeySource = "timing_source";

}  // namespace

TimeManager::TimeManager(TimeSources sources, TimeManagerSettings settings, PublishFn publish,
                         LogFn log)
    : sources_(std::move(sources)),
      settings_(settings),
      publish_(std::move(publish)),
      log_(std::move(log)) {}

// Leaves the stored offset alone. clockStepped_ keeps failed() from trusting that offset again
// until applyGpsTime() or succeeded() has stored a new one.
void TimeManager::invalidateTime() {
  valid_.store(false, std::memory_order_release);
  clockStepped_.store(true);
  // A clock jump deserves one attempt at once, whatever the retry wait.
  retryNowOnce_.store(true);
}

// One applied report is enough for good: the answer stays true even if the link later stops
// reporting valid time.
bool TimeManager::gpsTimeKnown() {
  if (gpsEverReceived_.load()) return true;
  return sources_.gpsTimeValid && sources_.gpsTimeValid();
}

bool TimeManager::applyGpsTime(int64_t gpsSeconds, int64_t gpsMicros) {
  if (!gpsEnabled_.load()) return false;
  if (gpsSeconds > kMaxPlausibleSeconds || gpsSeconds < -kMaxPlausibleSeconds ||
      gpsMicros > kMaxPlausibleSeconds || gpsMicros < -kMaxPlausibleSeconds) {
    return false;
  }
  // The offset is GPS time minus system time, so a GPS time half a second ahead gives +500000. The
  // range check above limits the product to about 1.1e18, while int64_t holds 9.2e18.
  const int64_t d = gpsSeconds * kMicrosPerSecond + gpsMicros - wallMicros();
  // The limit is tested on whole seconds, and a difference of exactly 7200 still passes.
  if (splitMicros(d).seconds > kMaxGpsStepSeconds || splitMicros(d).seconds < -kMaxGpsStepSeconds) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(offsetMutex_);
    // The old offset must be read before setTimeOffsetMicros() replaces it, or the adjustment
    // would come out as zero.
    lastAdjustment_.store(d - timeOffsetMicros());
    setTimeOffsetMicros(d);
  }
  clockStepped_.store(false);
  valid_.store(true, std::memory_order_release);
  gpsEverReceived_.store(true);
  // Raised last, so that the thread polling this flag finds the new offset and valid_ already in
  // place.
  gpsReceived_.store(true);
  return true;
}

// True means that a source answered, not that the time is valid: succeeded() may still clear
// valid_ because of the drift. False also covers an attempt that was held back by the retry wait
// or ended by a stop request.
bool TimeManager::synchronizeNow() {
  if (!started_) {
    started_ = true;
    driftReferenceMono_ = monoMicros();
  }
  if (trySyncFromGps()) return true;
  // running() is asked first because networkAttemptAllowed() uses up the one-time permission from
  // invalidateTime().
  if (!running() || !networkAttemptAllowed()) return false;

  logLine("%s", kLogViaNtp);
  // A missing ntp function counts as a failed measurement, so the service still gets its turn.
  if (std::optional<int64_t> o = sources_.ntp ? sources_.ntp() : std::nullopt) {
    succeeded(*o, kSourceNtp);
    return true;
  }
  // A stop request ends the attempt; nothing is recorded for it.
  if (!running()) return false;
  if (sources_.service && (!sources_.serviceAvailable || sources_.serviceAvailable())) {
    logLine("%s", kLogViaService);
    if (std::optional<int64_t> o = sources_.service()) {
      succeeded(*o, kSourceService);
      return true;
    }
    if (!running()) return false;
  }
  failed();
  return false;
}

// Does not touch successes_ or drift_, which follow network measurements only. The GPS path also
// ignores the retry wait, since it queries no public server.
bool TimeManager::trySyncFromGps() {
  if (!gpsEnabled_.load() || !sources_.gpsTimeValid || !sources_.gpsTimeValid()) return false;
  // Cleared before the request goes out. Clearing it afterwards could erase a quick answer, and
  // not clearing it would let an old report pass for a new one.
  gpsReceived_.store(false);
  if (sources_.requestGpsTime) sources_.requestGpsTime();
  for (int i = 0; i < settings_.gpsWaitPasses && !gpsReceived_.load(); ++i) {
    if (!sleepWhileRunning(settings_.gpsWaitStep)) return false;
  }
  // Tested again because the loop also ends when its passes run out, and the report may have come
  // during the last sleep.
  if (!gpsReceived_.load()) return false;
  logLine(kLogGpsSynced, formatOffsetMicros(timeOffsetMicros()).c_str());
  publishSuccess(kSourceGps);
  clearRetry();
  return true;
}

// Rounds up so that a caller waiting this long does not come too early: 1500000 microseconds left
// gives 2. It only reads retryNowOnce_, so asking does not spend the immediate attempt.
int64_t TimeManager::secondsUntilNextAttempt() {
  if (retryNowOnce_.load()) return 0;
  const int64_t next = nextAttempt_.load();
  const int64_t left = next == 0 ? 0 : next - monoMicros();
  return left <= 0 ? 0 : (left + kMicrosPerSecond - 1) / kMicrosPerSecond;
}

bool TimeManager::networkAttemptAllowed() {
  // The exchange takes the permission and clears it in one step, so one invalidateTime() opens the
  // gate once.
  if (retryNowOnce_.exchange(false)) return true;
  const int64_t next = nextAttempt_.load();
  return next == 0 || monoMicros() >= next;
}

void TimeManager::scheduleRetry() {
  const int doublings = retryStreak_ < kMaxRetryDoublings ? retryStreak_ : kMaxRetryDoublings;
  // With the defaults the waits run 8, 16, 32, 64, 128, 256, 512 and then 600 seconds, because
  // 1024 exceeds the cap.
  int64_t delay = int64_t(settings_.retryBase.count()) << doublings;
  const int64_t cap = (settings_.retryCapFn ? settings_.retryCapFn() : settings_.retryCap).count();
  if (delay > cap) delay = cap;
  if (delay < 0) delay = 0;
  if (retryStreak_ < kMaxRetryDoublings) ++retryStreak_;
  nextAttempt_.store(monoMicros() + delay * kMicrosPerSecond);
  logLine(kLogNextAttempt, static_cast<long long>(delay));
}

void TimeManager::clearRetry() {
  retryStreak_ = 0;
  nextAttempt_.store(0);
}

void TimeManager::succeeded(int64_t offsetMicros, const char* source) {
  int64_t adjustment;
  {
    std::lock_guard<std::mutex> lock(offsetMutex_);
    adjustment = offsetMicros - timeOffsetMicros();
    lastAdjustment_.store(adjustment);
    setTimeOffsetMicros(offsetMicros);
  }
  clockStepped_.store(false);
  const uint32_t n = successes_.fetch_add(1) + 1;
  const std::string offsetText = formatOffsetMicros(offsetMicros);
  const int64_t now = monoMicros();
  // The first two measurements are accepted without a drift check, since the first adjustment may
  // be a large initial correction and says nothing about the clock's rate.
  if (n <= 2) {
    logLine(kLogSyncedCorrectly, offsetText.c_str());
    driftReferenceMono_ = now;
    valid_.store(true, std::memory_order_release);
  } else {
    // Whole seconds since the reference; at least one, so a resync right
    // after the reference was set cannot divide by zero.
    int64_t elapsed = (now - driftReferenceMono_) / kMicrosPerSecond;
    if (elapsed < 1) elapsed = 1;
    // Converts the adjustment to seconds per minute. For example, 3000 microseconds over 60
    // seconds gives 0.003, which is below kMaxDrift, while 6000 gives 0.006 and makes the time
    // invalid.
    const double drift = (double(adjustment) / double(kMicrosPerSecond)) * 60.0 / double(elapsed);
    drift_.store(drift);
    const bool ok = std::fabs(drift) < kMaxDrift;
    valid_.store(ok, std::memory_order_release);
    logLine(kLogSyncedDrift, ok ? 'i' : 'e', ok ? " correctly" : "", offsetText.c_str(), drift);
    if (!ok && timestampsRequired()) logLine(kLogDriftTooHigh, drift);
  }
  // Comes after valid_ is settled, because publishSuccess() reports that flag.
  publishSuccess(source);
  // A measurement that leaves the time invalid backs off like a failure, although the source did
  // answer.
  if (valid_.load()) {
    clearRetry();
  } else {
    scheduleRetry();
  }
}

void TimeManager::failed() {
  publish(kKeyLastAttempt, std::to_string(utcSeconds()));
  publish(kKeyLastResult, "failure");
  logLine("%s", kLogFailed);
  const double drift = drift_.load();
  // The previous offset stays trusted only after three successes with a
  // sound drift, and only while the system clock has not stepped since.
  const bool trusted = successes_.load() >= 3 && std::fabs(drift) < kMaxDrift && !clockStepped_.load();
  if (trusted) {
    valid_.store(true, std::memory_order_release);
  } else {
    valid_.store(false, std::memory_order_release);
    if (timestampsRequired()) logLine(kLogDriftUnknown, drift);
  }
  scheduleRetry();
}

void TimeManager::publishSuccess(const char* source) {
  const int64_t now = utcSeconds();
  publish(kKeyLastAttempt, std::to_string(now));
  publish(kKeyLastResult, "success");
  publish(kKeyLastOffset, formatOffsetMicros(timeOffsetMicros()));
  // This is the last change of the offset, in the same text form as the offset itself, not the
  // per-minute rate in drift_.
  publish(kKeyLastDrift, formatOffsetMicros(lastAdjustment_.load()));
  publish(kKeyIsValid, valid_.load() ? "1" : "0");
  publish(kKeySinceLastSuccess, std::to_string(now - lastSuccessSeconds_));
  publish(kKeyLastSuccess, std::to_string(now));
  // Updated only after the interval above has been published, otherwise that interval would be
  // zero.
  lastSuccessSeconds_ = now;
  publish(kKeySource, source);
}

void TimeManager::publish(std::string_view key, std::string_view value) {
  if (publish_) publish_(key, value);
}

bool TimeManager::timestampsRequired() {
  return sources_.timestampsRequired && sources_.timestampsRequired();
}

void TimeManager::logLine(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // Text beyond 255 characters is cut off, and the buffer is still terminated.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (log_) {
    log_(buf);
  } else {
    std::fputs(buf, stdout);
    std::fflush(stdout);
  }
}

}  // namespace zf::timesync
