#include "frame/web_station.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/coarse_position.h"
#include "common/program_check.h"
#include "common/runstate.h"
#include "common/timekeeper.h"
#include "common/util.h"
#include "common/web_files.h"
#include "decoder/aircraft.h"
#include "decoder/cpr.h"
#include "decoder/message_ring.h"
#include "frame/log.h"
#include "frame/monitor.h"
#include "frame/options.h"
#include "outputs/beast_out.h"
#include "outputs/traffic_counter.h"
#include "web/http_server.h"
#include "web/web_app.h"
#include "wire/gps_time.h"

namespace zf {
namespace {

constexpr int kHandlerThreads = 2;
constexpr const char* kLogPrefix = "[httpd]";
constexpr const char* kLogOpenToNetwork =
    "[httpd][w]The web interface can be reached from other machines without a password: set "
    "httpd-password (zeltfeed --reconfigure offers it) or bind-interface=127.0.0.1\n";

std::string statusValue(const char* key) { return monitor().get(key).value_or(""); }

// A missing or empty key counts as 0, and so does text without a leading number; "12 s" would give
// 12.
double statusNumber(const char* key) {
  std::string v = statusValue(key);
  return v.empty() ? 0.0 : std::strtod(v.c_str(), nullptr);
}

// A fresh read of the configuration file (nothing printed when it is missing).
web::SettingsMap readConfigFile() {
  ConfigMap map;
  std::string path = configPath();
  if (access(path.c_str(), F_OK) == 0) read_config(map, path.c_str());
  return web::SettingsMap(map.begin(), map.end());
}

// The program as the set-up resolves it, held to the rules for a program
// set from outside.
std::optional<std::string> programRefusal(const std::string& path) {
  return decoderProgramRefusal(resolvePath(path));
}

// The reader acts on its next GPS-stamped frame: a second or so.
constexpr std::chrono::milliseconds kGpsClockAnswerWait{3000};

}  // namespace

std::string setClockFromGps(bool gpsTimeOn, std::chrono::milliseconds wait) {
  if (!gpsTimeOn) return kGpsClockOff;
  requestClockFromGps();
  constexpr std::chrono::milliseconds kStep{50};
  for (auto waited = std::chrono::milliseconds(0);
       waited < wait && gpsTime().clockResult.load() == kClockPending; waited += kStep) {
    std::this_thread::sleep_for(kStep);
  }
  switch (gpsTime().clockResult.load()) {
    case kClockSet:
      return "OK";
    case kClockRefused:
      return kGpsClockRefused;
    default:
      return kGpsClockPending;
  }
}

namespace {

// The names the interface answers to besides IP addresses: localhost, the
// machine's name (and its first part) with and without ".local", and the
// owner's httpd-hosts (comma-separated).
std::vector<std::string> stationHostNames() {
  std::vector<std::string> names = {"localhost"};
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    std::string full = buf;
    std::string first = full.substr(0, full.find('.'));
    for (const std::string& n : {full, first}) {
      if (n.empty()) continue;
      names.push_back(n);
      names.push_back(n + ".local");
    }
  }
  std::string extra = lc_string("httpd-hosts");
  size_t pos = 0;
  while (pos <= extra.size()) {
    size_t comma = extra.find(',', pos);
    std::string n = extra.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t a = n.find_first_not_of(" \t"), b = n.find_last_not_of(" \t");
    if (a != std::string::npos) names.push_back(n.substr(a, b - a + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return names;
}

// Whether a dotted address is one of this machine's loopback addresses.
bool loopbackAddress(const std::string& address) { return address.rfind("127.", 0) == 0; }

web::StationView stationView(bool precisePosition) {
  web::StationView v;
  // The GPS status holds the receiver's position.
  v.monitorText = [precisePosition] {
    std::string t = monitor().asText();
    if (!precisePosition) blurLabelledCoordinates(t);
    return t;
  };
  v.monitorJson = [precisePosition] {
    std::string t = monitor().asJson();
    if (!precisePosition) blurLabelledCoordinates(t);
    return t;
  };
  v.setStatus = [](const std::string& k, const std::string& value) { monitor().set(k, value); };
  // What the station uses: the option table's default where nothing is set.
  v.liveValue = [](const std::string& k) { return lc_string(k); };
  v.loadedValues = [] {
    const ConfigMap& m = lc_config();
    return web::SettingsMap(m.begin(), m.end());
  };
  v.fileValues = readConfigFile;
  v.configWritable = [] { return configWritable(); };
  v.save = [](const web::SettingsMap& values) {
    // Both handler threads may save at once; one file is written at a time.
    static std::mutex saveMutex;
    std::lock_guard<std::mutex> g(saveMutex);
    ConfigMap m(values.begin(), values.end());
    web::SaveOutcome out;
    errno = 0;
    std::string why;
    out.ok = saveConfig(m, &why) == 0;
    if (!out.ok) {
      out.error = why.empty() ? std::strerror(errno ? errno : EIO) : why;
      std::printf("[main][e]Configuration not saved: %s\n", out.error.c_str());
    }
    return out;
  };
  v.maskKey = [](const std::string& key) { return maskKey(key); };
  v.programRefusal = programRefusal;
  v.gpsPresent = [] { return stationSetup().gpsPresent; };
  v.requestGpsTimeSync = [] { return setClockFromGps(lc_has("gps-time"), kGpsClockAnswerWait); };
  v.requestStop = [] { zf::requestStop(); };
  v.requestRestart = [] { zf::requestRestart(); };
  v.stationPosition = []() -> std::optional<std::pair<double, double>> {
    std::optional<ReceiverPosition> p = cprContext().receiverPosition();
    if (!p) return std::nullopt;
    return std::pair<double, double>(p->latitude, p->longitude);
  };
  v.metrics = stationMetrics;
  v.messageCount = [] { return trafficCounter().total(); };
  v.utcSeconds = [] { return zf::utcSeconds(); };
  v.monoSeconds = [] { return monoMicros() / 1000000; };
  return v;
}

}  // namespace

// log-base wins over log-path. With only log-path set, "/var/log" and "/var/log/" both give the
// base "/var/log/zeltfeed"; with neither set the list is empty.
std::vector<std::string> stationLogFiles() {
  std::string base = lc_string("log-base");
  if (base.empty()) {
    std::string dir = lc_string("log-path");
    if (dir.empty()) return {};
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    base = dir + "zeltfeed";
  }
  return {base + kLogSuffix, base + kLogSuffixOld1, base + kLogSuffixOld2};
}

std::vector<web::Metric> stationMetrics() {
  using web::Metric;
  std::vector<Metric> out;
  Metric df{"zeltfeed_messages_total", "Mode S messages handled, by downlink format", "counter", {}};
  for (int i = 0; i < TrafficCounter::kFormats; ++i) {
    if (uint64_t n = trafficCounter().format(i)) df.samples.push_back({"df=\"" + std::to_string(i) + "\"", double(n)});
  }
  if (df.samples.empty()) df.samples.push_back({"df=\"17\"", 0});
  out.push_back(df);
  out.push_back({"zeltfeed_message_ring_length", "Frames waiting in the message ring", "gauge",
                 {{"", double(messageRing().count())}}});
  out.push_back({"zeltfeed_message_ring_full", "1 while the message ring is full", "gauge",
                 {{"", messageRing().full() ? 1.0 : 0.0}}});
  out.push_back({"zeltfeed_message_ring_drops_total", "Frames overwritten unread in a full ring", "counter",
                 {{"", double(messageRing().dropped())}}});
  out.push_back({"zeltfeed_aircraft_tracked", "Aircraft in the table", "gauge", {{"", double(b_ac_map.count())}}});
  out.push_back({"zeltfeed_addresses_confirmed", "Addresses heard in DF 11/17/18 recently", "gauge",
                 {{"", double(b_addr_map.count())}}});
  out.push_back({"zeltfeed_receiver_connected", "1 while the receiver is connected", "gauge",
                 {{"", statusValue("rx_connected") == "1" ? 1.0 : 0.0}}});
  double connects = statusNumber("num_rx_connects");
  out.push_back({"zeltfeed_receiver_reconnects_total", "Receiver connections after the first", "counter",
                 {{"", connects > 1 ? connects - 1 : 0}}});
  out.push_back({"zeltfeed_receiver_global_timeouts_total", "Receiver silences that ended a connection",
                 "counter", {{"", statusNumber("num_global_timeouts")}}});
  std::string feed = statusValue("feed_status");
  out.push_back({"zeltfeed_feed_connected", "1 while the service feed is connected", "gauge",
                 {{"", feed == "connected" ? 1.0 : 0.0}}});
  out.push_back({"zeltfeed_feed_state", "The service feed's state (the label holds it)", "gauge",
                 {{"state=\"" + web::metricLabelValue(feed.empty() ? "none" : feed) + "\"", 1.0}}});
  out.push_back({"zeltfeed_feed_aircraft_uploaded", "Aircraft the feed reports", "gauge",
                 {{"", statusNumber("feed_num_ac_tracked")}}});
  out.push_back({"zeltfeed_time_offset_seconds", "Correction added to the system clock", "gauge",
                 {{"", double(timeOffsetMicros()) / 1e6}}});
  if (FeedServer* beast = beastOutServer()) {
    out.push_back({"zeltfeed_beast_out_clients", "Clients connected to the Beast output feed", "gauge",
                   {{"", double(beast->clientCount())}}});
    out.push_back({"zeltfeed_beast_out_frames_total", "Frames sent on the Beast output feed", "counter",
                   {{"", double(beastOutFramesSent())}}});
  }
  TimeKeeper* tk = timeKeeper();
  out.push_back({"zeltfeed_time_valid", "1 while the corrected time is valid", "gauge",
                 {{"", tk != nullptr && tk->isTimeValid() ? 1.0 : 0.0}}});
  return out;
}

WebInterface::WebInterface() = default;

// Handler threads use app_ through a raw pointer, and app_, declared after server_, is destroyed
// first; the threads must therefore be joined before the members go.
WebInterface::~WebInterface() { stop(); }

bool WebInterface::start(StationSetup& s) {
  if (server_) return true;
  web::WebAppSettings as;
  as.homeDirectory = lc_has("httpd-home");
  as.savedKeys = configSavedKeys();
  as.keptKeys = configKeptKeys();
  as.flightPageUrl = lc_string("flight-page");
  const std::string password = lc_string("httpd-password");
  as.hostNames = stationHostNames();
  as.passwordSet = !password.empty();
  as.openToNetwork = password.empty() && !loopbackAddress(s.bindInterface);
  if (as.openToNetwork) std::printf("%s", kLogOpenToNetwork);
  app_ = std::make_unique<web::WebApp>(stationView(as.passwordSet), as);

  web::HttpServerConfig c;
  c.port = s.httpdPort;
  c.bindAddress = s.bindInterface;
  c.logPrefix = kLogPrefix;
  c.quiet = true;
  c.serveFiles = as.homeDirectory;
  c.homeDir = s.httpdHome;
  c.memoryFiles = true;
  c.logFiles = stationLogFiles();
  c.password = password;
  c.hostNames = as.hostNames;
  c.blurLogCoordinates = !as.passwordSet;
  web::WebApp* app = app_.get();
  c.handler = [app](int fd, const web::Request& r) { return app->handle(fd, r); };
  c.tick = [app] { app->tick(); };
  server_ = std::make_unique<web::HttpServer>();
  server_->configure(std::move(c));
  server_->putFile(kWebFlightsJs, kWebFlightsJsEmpty);
  server_->putFile(kWebFlightsJson, kWebFlightsJsonEmpty);
  web::HttpServer* server = server_.get();
  setWebFileSink([server](std::string_view name, std::string_view content) { server->putFile(name, content); });
  if (server_->start(kHandlerThreads) < 0) {
    int err = errno;
    setWebFileSink({});
    server_.reset();
    app_.reset();
    errno = err;
    return false;
  }
  return true;
}

// The sink goes first so that later aircraft updates no longer reach a server that is shutting
// down. The objects themselves stay until destruction.
void WebInterface::stop() {
  setWebFileSink({});
  if (server_) server_->stop();
}

}  // namespace zf
