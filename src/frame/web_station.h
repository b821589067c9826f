// The web interface as part of the station: fills the server's settings and
// the pages' view of the station from the options, the monitor and the
// set-up, starts the server for the set-up and stops it at shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frame/setup.h"
#include "web/http_server.h"
#include "web/metrics.h"
#include "web/web_app.h"

namespace zf {

class WebInterface {
 public:
  WebInterface();
  ~WebInterface();
  WebInterface(const WebInterface&) = delete;
  WebInterface& operator=(const WebInterface&) = delete;

  // For SetupEnv::startHttpd: starts the server with its two handler threads
  // and the two in-memory aircraft files. False (errno set) when a thread
  // cannot be created.
  bool start(StationSetup& s);
  // Stops and joins the server (nothing when it does not run).
  void stop();

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::unique_ptr<web::WebApp> app_;
};

// /timesync.bin: asks the reader to set the clock from the next GPS-stamped
// frame (when GPS time is on) and waits up to `wait` for what became of it:
// "OK" when the clock took it, else one of the texts below.
inline constexpr const char* kGpsClockOff = "GPS time is off (--gps-time)";
inline constexpr const char* kGpsClockRefused = "GPS time refused: too far from the system clock";
inline constexpr const char* kGpsClockPending = "No valid GPS time yet; the clock is set when it comes";
std::string setClockFromGps(bool gpsTimeOn, std::chrono::milliseconds wait);

// The station's log files ("<base>.log", "<base>.1.log", "<base>.2.log").
std::vector<std::string> stationLogFiles();
// The samples of /metrics.
std::vector<web::Metric> stationMetrics();

}  // namespace zf
