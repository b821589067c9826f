// The web interface as part of the station: fills the server's settings and
// the pages' view of the station from the options, the monitor and the
// set-up, starts the server for the set-up and stops it at shutdown.
#pragma once

#include <string>
#include <vector>

#include "frame/setup.h"
#include "web/metrics.h"

namespace zf {

// SetupEnv::startHttpd: starts the server with its two handler threads and
// the two in-memory aircraft files. False (errno set) when a thread cannot
// be created.
bool startWebInterface(StationSetup& s);
// Stops and joins the server (nothing when it does not run).
void stopWebInterface();

// The station's log files ("<base>.log", "<base>.1.log", "<base>.2.log").
std::vector<std::string> stationLogFiles();
// The samples of /metrics.
std::vector<web::Metric> stationMetrics();

}  // namespace zf
