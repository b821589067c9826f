// The feed's settings (configuration download, feed thread, connection)
// from the option store, the environment and the receiver set-up.
#pragma once

#include <functional>
#include <string>

#include "feed/feed_config.h"
#include "feed/feed_connection.h"
#include "feed/feed_thread.h"
#include "stats/upload.h"

namespace zf {

struct StationSetup;

// Environment variables that send the configuration request elsewhere
// (the Host header keeps the configured host name).
inline constexpr const char* kEnvAuthIp = "ZELTAUTHIP";
inline constexpr const char* kEnvAuthPort = "ZELTAUTHPORT";

// getenv by default; tests pass their own.
using EnvLookup = std::function<const char*(const char* name)>;

FeedConfigSettings feedConfigSettingsFromOptions(const StationSetup& setup, bool piawareInstalled,
                                                 const EnvLookup& env = {});

// self-kill, debug-file-descs and the HTTP data sink's host and port.
FeedConnectionSettings feedConnectionSettingsFromOptions();
// debug=yes (no server rotation) and the connection's settings; the
// configuration and the start hooks are the station's.
FeedThreadSettings feedThreadSettingsFromOptions();
// The statistics upload for what the feed configuration asked for: the
// host from stats-host, interval, station text and class from the answer.
stats::StatsSettings statsSettingsFor(const StatisticsUploadConfig& config);
// Each configuration that asks for statistics: the first starts the
// statistics thread, later ones hand it their settings (feed id, station
// text, class). True while the thread runs.
bool applyStatisticsConfig(stats::StatsThread& thread, stats::Collector& collector,
                           const StatisticsUploadConfig& config);

}  // namespace zf
