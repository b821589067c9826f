// The web interface as part of the station: fills the server's settings and
// the pages' view of the station from the options, the monitor and the
// set-up, starts the server for the set-up and stops it at shutdown.
#pragma once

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

// The station's log files ("<base>.log", "<base>.1.log", "<base>.2.log").
std::vector<std::string> stationLogFiles();
// The samples of /metrics.
std::vector<web::Metric> stationMetrics();

}  // namespace zf
