/*
 * A pass either opens the GPS link or reads from it. During a read the link calls back with each
 * timing packet, which refreshes the time flag and the moment of the last update; afterInput()
 * then judges the outcome: overdue time first, then status, then position. A thread with its own
 * poll loop calls service() instead of step() and gets the same checks. The GPS-only thread loops
 * over a driver of its own that leaves the station-wide time alone.
 */
#include "mlat/gps_driver.h"

#include <cstdio>

#include "common/clock.h"
#include "wire/gps_time.h"
#include "common/lock.h"
#include "common/runstate.h"
#include "common/status.h"
#include "common/thread.h"

namespace zf::mlat {
namespace {

constexpr const char* kStatusSeparator = ";";
constexpr const char* kThreadName = "mlat_thread_gps_only";

// Taking microseconds lets callers pass seconds or milliseconds, which chrono converts without
// loss: 30000 ms gives 30000000.
int64_t microsOf(std::chrono::microseconds d) { return d.count(); }

}  // namespace

bool publishGpsTime(const std::tm& calendar, GpsLink& link) {
  GpsTimeState& g = gpsTime();
  if (!link.timeValid() || !link.position()) {
    // Only the flag is cleared; the clock reading stored last stays in place.
    g.timeValid = false;
    return false;
  }
  g.timeValid = true;
  int offset = link.utcOffset();
  GpsClockReading previous = g.clock();
  std::tm t = calendar;
  int64_t utc = int64_t(timegm(&t));
  if (utc < 0) utc = 0;
  g.setClock({utc, uint32_t(offset < 0 ? 0 : offset)});
  // Raised only on a change against the reading taken before setClock(): 18 after 18 leaves the
  // flag alone, 18 after 0 raises it.
  if (uint32_t(offset < 0 ? 0 : offset) != previous.utcOffset) g.utcOffsetPending = true;
  return true;
}

GpsDriver::GpsDriver(GpsSettings settings, bool publishTime, Timings timings)
    : settings_(std::move(settings)), publishTime_(publishTime), timings_(timings) {
  link_.setTimeCallback([this](const std::tm& calendar, GpsLink&) { onTimingPacket(calendar); });
  lastTimeUpdateMono_ = monoMicros();
  lastFixMono_ = monoMicros();
}

void GpsDriver::onTimingPacket(const std::tm& calendar) {
  bool valid = publishTime_ ? publishGpsTime(calendar, link_) : (link_.timeValid() && link_.position());
  timeValid_ = valid;
  // Every timing packet is a time update, valid or not: a receiver that
  // keeps reporting (with its antenna open, say) is alive and stays
  // connected, so that its diagnosis can be shown.
  lastTimeUpdateMono_ = monoMicros();
}

bool GpsDriver::connect() {
  if (!link_.connect(settings_.host, settings_.port, timings_.connectTimeout)) {
    std::printf("%s", kLogGpsConnectFailed);
    sleepWhileRunning(timings_.retryPause);
    return false;
  }
  std::printf("%s", kLogGpsConnected);
  // A new connection has its own time updates to come: the outage before
  // it is no update missed.
  lastTimeUpdateMono_ = monoMicros();
  // Until the first timing packet of this connection, the longer limit for invalid time applies.
  timeValid_ = false;
  return true;
}

bool GpsDriver::step() {
  if (!link_.connected()) {
    connect();
    return ready();
  }
  // A pollWait of 0 would make poll() close the link when it ends.
  link_.poll(timings_.pollWait);
  afterInput();
  if (!link_.connected()) sleepWhileRunning(timings_.lostPause);
  return ready();
}

void GpsDriver::service(std::chrono::milliseconds waited, bool readable) {
  if (!link_.connected()) return;
  if (readable) {
    link_.drain();
  } else {
    link_.addIdle(waited);
  }
  afterInput();
}

void GpsDriver::afterInput() {
  // Must come before checkPosition(): it may drop the link, and the fix is then withdrawn in the
  // same pass.
  checkTimeUpdates();
  const int64_t now = monoMicros();
  if (!statusPublished_ || now - lastStatusMono_ >= microsOf(timings_.statusEvery)) {
    status().set("gps-status", link_.statusText(kStatusSeparator));
    lastStatusMono_ = now;
    statusPublished_ = true;
  }
  checkPosition();
  if (!link_.connected()) timeValid_ = false;
}

void GpsDriver::checkTimeUpdates() {
  if (!link_.connected()) return;
  // With the default timings, a receiver whose last packet was valid is dropped after 30 s of
  // silence, one without valid time after 120 s.
  const auto limit = timeValid_ ? timings_.timeUpdateValid : timings_.timeUpdateInvalid;
  if (monoMicros() - lastTimeUpdateMono_ < microsOf(limit)) return;
  std::printf("%s", kLogGpsNoTimeUpdate);
  if (publishTime_) gpsTime().timeValid = false;
  timeValid_ = false;
  link_.disconnect();
  positionReady_ = false;
  lastTimeUpdateMono_ = monoMicros();
}

void GpsDriver::checkPosition() {
  const int64_t now = monoMicros();
  // The link keeps its last position after a disconnect until the next connect(), so the
  // connection has to be tested as well.
  std::optional<GpsPosition> p = link_.connected() ? link_.position() : std::nullopt;
  if (p) {
    lastFixMono_ = now;
    invalidReported_ = false;
    const bool newFix = !positionReady_;
    if (newFix) {
      std::printf(kLogGpsNewPosition, p->latitude, p->longitude, p->altitude,
                  link_.timeText().c_str());
      positionReady_ = true;
      if (onNewPosition_) onNewPosition_(*p);
    }
    // The comparison is exact, so the smallest change in a coordinate or the altitude is reported;
    // a new run is reported even at the old position.
    if (onFix_ && (newFix || p->latitude != lastReported_.latitude || p->longitude != lastReported_.longitude ||
                   p->altitude != lastReported_.altitude)) {
      lastReported_ = *p;
      onFix_(*p, newFix);
    }
    return;
  }
  positionReady_ = false;
  if (!invalidReported_) {
    std::printf("%s", kLogGpsPositionInvalid);
    status().set("mlat_problem", "gps-invalid-position");
    invalidReported_ = true;
  }
  // Both ages must exceed the limit, so a lasting outage is logged at most once per noFixWarning
  // period.
  if (now - lastFixMono_ > microsOf(timings_.noFixWarning) &&
      now - lastNoFixWarningMono_ > microsOf(timings_.noFixWarning)) {
    lastNoFixWarningMono_ = now;
    std::printf("%s", kLogGpsNoFix);
    if (link_.connected()) {
      if (!link_.antennaPresent()) std::printf("%s", kLogGpsAntennaDisconnected);
      if (link_.antennaShorted()) std::printf("%s", kLogGpsAntennaShorted);
    }
  }
}

// ---- GPS-only thread -------------------------------------------------------

bool GpsOnlyThread::start(GpsSettings settings, GpsDriver::FixCallback onPosition, GpsDriver::Timings timings) {
  if (thread_.joinable()) return false;
  // Cleared before the thread starts, or an earlier stop() would end the new loop at once.
  stop_ = false;
  return startThread(thread_,
                     [this, settings, onPosition, timings] { run(settings, onPosition, timings); });
}

void GpsOnlyThread::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void GpsOnlyThread::run(GpsSettings settings, GpsDriver::FixCallback onPosition, GpsDriver::Timings timings) {
  status().set("mlat-started", "YES");
  status().set("mlat-ok", "NO");
  setThreadName(kThreadName);
  GpsDriver driver(std::move(settings), false, timings);
  driver.setOnFix([&](const GpsPosition& p, bool newFix) {
    // A fix at exactly 0,0 is not passed on; one zero coordinate alone is accepted.
    if (onPosition && (p.latitude != 0 || p.longitude != 0)) onPosition(p, newFix);
  });
  while (running() && !stop_.load()) driver.step();
  driver.disconnect();
  status().set("mlat-started", "FINISHED");
}

}  // namespace zf::mlat
