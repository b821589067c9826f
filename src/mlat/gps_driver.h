// The GPS step that the MLAT thread and the GPS-only thread run on every
// pass: keep the GPS link connected, poll it, drop a receiver that stops
// sending time, publish its status and report when the position is ready.
// The GPS-only thread (GpsOnlyThread) runs nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mlat/gps_link.h"

namespace zf::mlat {

struct GpsSettings {
  std::string host = "127.0.0.1";  // dotted IPv4 address of the GPS service
  uint16_t port = kDefaultGpsPort;
};

// Log texts.
inline constexpr const char* kLogGpsConnectFailed = "[gps][w]Could not connect to the GPS receiver\n";
inline constexpr const char* kLogGpsConnected = "[gps][i]Connected to the GPS receiver\n";
inline constexpr const char* kLogGpsNoTimeUpdate =
    "[gps][e]No time update for 30/120 seconds or more, disconnecting from GPS\n";
inline constexpr const char* kLogGpsNewPosition = "[gps][i]New position: %4.2lf,%4.2lf,%4.1lf,%s\n";
inline constexpr const char* kLogGpsPositionInvalid = "[gps][w]Position invalid\n";
inline constexpr const char* kLogGpsNoFix = "[gps][w]No GPS fix/time for more than 120 seconds\n";
inline constexpr const char* kLogGpsAntennaDisconnected = "[gps][e]GPS antenna disconnected\n";
inline constexpr const char* kLogGpsAntennaShorted = "[gps][e]GPS antenna/input shorted\n";

// The station-wide GPS time report of one timing packet (the MLAT thread's
// time callback): stores the report in zf::gpsTime() when the link has valid
// time and position, else clears the GPS-time-valid flag. True when stored.
bool publishGpsTime(const std::tm& calendar, GpsLink& link);

class GpsDriver {
 public:
  struct Timings {
    std::chrono::seconds connectTimeout{2};
    std::chrono::milliseconds retryPause{5000};  // after a failed connect
    std::chrono::seconds lostPause{1};      // after the link dropped
    std::chrono::milliseconds pollWait{1000};
    std::chrono::seconds statusEvery{31};
    std::chrono::milliseconds timeUpdateValid{30000};  // time must be refreshed this often...
    std::chrono::milliseconds timeUpdateInvalid{120000};  // ...or this, while it is not valid
    std::chrono::milliseconds noFixWarning{120000};
  };

  // publishTime: install the station-wide GPS time report (the MLAT thread
  // does, the GPS-only thread does not).
  GpsDriver(GpsSettings settings, bool publishTime, Timings timings);
  explicit GpsDriver(GpsSettings settings, bool publishTime = false)
      : GpsDriver(std::move(settings), publishTime, Timings{}) {}

  // One pass; true while ready (a valid fix and valid time).
  bool step();
  // For a thread that waits on other descriptors too (the MLAT thread): the
  // rules of a pass after `waited` of waiting, with `readable` when the
  // link's descriptor (fd()) had input. Nothing when not connected.
  void service(std::chrono::milliseconds waited, bool readable);
  int fd() const { return link_.connected() ? link_.fd() : -1; }
  void disconnect() { link_.disconnect(); }

  // Called once per new fix (and again after it was lost) with the position.
  void setOnNewPosition(std::function<void(const GpsPosition&)> cb) { onNewPosition_ = std::move(cb); }
  // Called with every fix that differs from the last one reported, with
  // newFix for the first of a run (a moving station follows them).
  using FixCallback = std::function<void(const GpsPosition&, bool newFix)>;
  void setOnFix(FixCallback cb) { onFix_ = std::move(cb); }

  GpsLink& link() { return link_; }
  bool positionReady() const { return positionReady_; }
  bool timeValid() const { return timeValid_; }
  // What MLAT needs: a valid fix and valid GPS time.
  bool ready() const { return positionReady_ && timeValid_; }
  std::optional<GpsPosition> position() const { return link_.position(); }

 private:
  void onTimingPacket(const std::tm& calendar);
  bool connect();
  void afterInput();
  void checkTimeUpdates();
  void checkPosition();

  GpsSettings settings_;
  const bool publishTime_;
  const Timings timings_;
  GpsLink link_;
  std::function<void(const GpsPosition&)> onNewPosition_;
  FixCallback onFix_;
  GpsPosition lastReported_;

  // This thread only, except the time note written by the callback (which
  // also runs on this thread, inside poll()).
  bool timeValid_ = false;
  int64_t lastTimeUpdateMono_ = 0;
  int64_t lastStatusMono_ = 0;
  bool statusPublished_ = false;
  bool positionReady_ = false;
  bool invalidReported_ = false;
  int64_t lastFixMono_ = 0;
  int64_t lastNoFixWarningMono_ = 0;
};

// mlat_thread_gps_only: the GPS step alone, while GPS is wanted without MLAT.
class GpsOnlyThread {
 public:
  GpsOnlyThread() = default;
  ~GpsOnlyThread() { stop(); }
  GpsOnlyThread(const GpsOnlyThread&) = delete;
  GpsOnlyThread& operator=(const GpsOnlyThread&) = delete;

  // onPosition: every changed GPS fix for the station, with newFix for the
  // first of a run (may be empty). False when no thread could be created.
  bool start(GpsSettings settings, GpsDriver::FixCallback onPosition, GpsDriver::Timings timings = {});
  // Asks the thread to end and joins it.
  void stop();
  bool runningThread() const { return thread_.joinable(); }

 private:
  void run(GpsSettings settings, GpsDriver::FixCallback onPosition, GpsDriver::Timings timings);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zf::mlat
