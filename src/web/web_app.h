// The application side of the web interface: the request handler that
// answers the station's fixed paths (status, settings, restart, shutdown,
// tracked aircraft, the configuration and monitor texts, the message-rate
// history, /metrics) and acts on the command paths.
//
// The command paths change the station, so another site must not be able
// to trigger them: each needs the page token (a per-process random value
// the station's own pages read from /config.json) and is refused when an
// Origin or Referer header names another host than the request's Host or
// a name the station does not answer to; /config.json, which carries the
// token, is refused to such a request too. Without a password the
// station's position is shown to two decimals only.
// Everything the handler knows of the station comes through StationView,
// which the process frame fills in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/http_request.h"
#include "web/metrics.h"
#include "web/rate_history.h"
#include "web/settings_form.h"

namespace zf::web {

struct SaveOutcome {
  bool ok = false;
  std::string error;  // why the file could not be written
};

struct StationView {
  std::function<std::string()> monitorText;
  std::function<std::string()> monitorJson;
  // Publishes a status key (shutdown=yes before a stop).
  std::function<void(const std::string& key, const std::string& value)> setStatus;
  // The effective value of a key ("" when unset), the configuration as
  // loaded at start, and a fresh read of the configuration file.
  std::function<std::string(const std::string& key)> liveValue;
  std::function<SettingsMap()> loadedValues;
  std::function<SettingsMap()> fileValues;
  std::function<bool()> configWritable;
  // Merges the values into a fresh read of the configuration file and
  // replaces it (an empty value removes its key; other keys stay as the
  // file holds them).
  std::function<SaveOutcome(const SettingsMap& values)> save;
  std::function<std::string(const std::string& key)> maskKey;
  // Why a path may not be set as the decoder program (nothing: it may).
  std::function<std::optional<std::string>(const std::string& path)> programRefusal;
  std::function<bool()> gpsPresent;
  // Asks the reader to set the clock from the next GPS-stamped frame and
  // says what happened ("OK" when the clock took it).
  std::function<std::string()> requestGpsTimeSync;
  std::function<void()> requestStop;
  std::function<void()> requestRestart;
  std::function<std::optional<std::pair<double, double>>()> stationPosition;
  std::function<std::vector<Metric>()> metrics;
  // Messages received since start, for the rate graph.
  std::function<uint64_t()> messageCount;
  std::function<int64_t()> utcSeconds;
  std::function<int64_t()> monoSeconds;
};

struct WebAppSettings {
  // httpd-home given: paths other than the commands, the data and the
  // restart, shutdown and tracked pages are served from that directory.
  bool homeDirectory = false;
  // Keys of the configuration JSON: the first save list and the kept list.
  std::vector<std::string> savedKeys;
  std::vector<std::string> keptKeys;
  // Link of a callsign on the tracked page; "%s" stands for the callsign.
  std::string flightPageUrl;
  std::string token;  // empty: a fresh random token
  // Names the server answers to besides IP addresses (as the server's).
  std::vector<std::string> hostNames;
  // The interface has a password: the position is shown in full.
  bool passwordSet = false;
  // Reachable from other machines without a password (the status page
  // says so).
  bool openToNetwork = false;
};

// 128 random bits as 32 lower-case hex digits (getrandom).
std::string newToken();

class WebApp {
 public:
  WebApp(StationView station, WebAppSettings settings);

  // The request handler of the HTTP server.
  bool handle(int fd, const Request& request);
  // Samples the message counter (about once a second).
  void tick();

  const std::string& token() const { return settings_.token; }
  std::string configJson();
  std::string rateJson();
  // Whether a request may use a command path.
  bool commandAllowed(const Request& request) const;
  // Whether no Origin or Referer of the request names another site.
  bool sameSite(const Request& request) const;

 private:
  void save(int fd, const Request& request);
  void sendPage(int fd, std::string_view body, std::string_view contentType);

  StationView station_;
  WebAppSettings settings_;
  RateHistory rates_;
};

}  // namespace zf::web
