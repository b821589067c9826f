/*
 * Answers the station's web paths: handle matches the path, gets its data through the station
 * callbacks and sends the response, or returns false so that the server can look for a file. Paths
 * that change the station must first pass commandAllowed, which compares the token fixed at
 * construction and then applies sameSite. configJson gives that token to the pages, and save runs
 * formValues, checkSettings and the station's writer in turn. A callback may be unset, so each is
 * tested before it is called. Separately, tick feeds the rate history that rateJson reads.
 */
#include "web/web_app.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/coarse_position.h"
#include "common/json_text.h"
#include "web/assets.h"
#include "web/http_server.h"

namespace zf::web {
namespace {

constexpr size_t kTokenBytes = 16;
constexpr const char* kNotWritable = "Config file is not writable!";
constexpr const char* kSavedRedirect = "/settings.html?time=";
constexpr const char* kOk = "OK";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJavascript = "text/javascript";
constexpr const char* kJson = "application/json";
constexpr const char* kCss = "text/css";

// Pages may load only the station's own scripts and styles, may not be
// framed by another site, and keep their addresses to themselves.
constexpr std::string_view kPageHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'\r\n"
    "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n"
    "Cache-Control: no-store\r\n";
// With a random token, a stored copy of /config.json would go on giving pages a token that a
// restarted process refuses; no-store prevents that.
constexpr std::string_view kDataHeaders = "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";

// Goes through all bytes without stopping at the first difference, so the time taken does not tell
// how many leading characters were right.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
  return diff == 0;
}

// Writes the comma first, so the object being filled must already hold a member.
void appendMember(std::string& out, const std::string& key, const std::string& value) {
  out += ',';
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

// The value must be finite, as "nan" or "inf" would make the JSON invalid; configJson tests for
// that before calling.
std::string jsonNumber(double v, bool precise) {
  if (!precise) return coarseCoordinate(v);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

std::string newToken() {
  uint8_t bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // goes on from what it already has.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof bytes) {
    // No random numbers to be had: no token at all rather than a guessable one.
    std::fprintf(stderr, "[httpd][e]No random token: the command paths stay closed\n");
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

WebApp::WebApp(StationView station, WebAppSettings settings)
    : station_(std::move(station)), settings_(std::move(settings)) {
  if (settings_.token.empty()) settings_.token = newToken();
}

// Each header that is present must pass, and one from which no authority can be read fails. A
// request with neither header passes, so the command paths need the token as well.
bool WebApp::sameSite(const Request& request) const {
  const std::string host = normalisedHost(request.host);
  for (const char* name : {"Origin", "Referer"}) {
    std::optional<std::string> v = request.header(name);
    if (!v) continue;
    std::optional<std::string> authority = urlAuthority(*v);
    // Agreement with Host is not enough: when a foreign name is pointed at the station, Host and
    // Origin both carry that name. hostAllowed refuses it.
    if (!authority || host.empty() || *authority != host || !hostAllowed(*authority, settings_.hostNames)) {
      return false;
    }
  }
  return true;
}

bool WebApp::commandAllowed(const Request& request) const {
  std::optional<std::string> t = request.param(kTokenParam);
  // The test for an empty token comes first because sameToken finds two empty texts equal, so
  // "token=" would otherwise match when no token could be made.
  if (settings_.token.empty() || !t || !sameToken(*t, settings_.token)) return false;
  return sameSite(request);
}

void WebApp::tick() {
  if (station_.messageCount && station_.monoSeconds) {
    rates_.sample(station_.messageCount(), station_.monoSeconds());
  }
}

std::string WebApp::rateJson() { return rates_.json(station_.utcSeconds ? station_.utcSeconds() : 0); }

std::string WebApp::configJson() {
  auto masked = [&](const std::string& key, std::string value) {
    if (key == "zeltkey" && !value.empty() && station_.maskKey) return station_.maskKey(value);
    return value;
  };
  // Read once, so that the "file" and "maintained" parts describe the same state of the file.
  SettingsMap file = station_.fileValues ? station_.fileValues() : SettingsMap{};
  // Each nested object opens with a version member, which gives appendMember's leading comma
  // something to follow.
  std::string out = "{\"version\":1, \"os\":\"Linux\", \"live\" : {\"version\":1";
  for (const std::string& k : settings_.savedKeys) {
    appendMember(out, k, masked(k, station_.liveValue ? station_.liveValue(k) : std::string()));
  }
  out += "}, \"file\": {\"version\":1";
  for (const std::string& k : settings_.savedKeys) {
    auto it = file.find(k);
    appendMember(out, k, masked(k, it == file.end() ? std::string() : it->second));
  }
  out += "}, \"maintained\": {\"version\":1";
  // A kept key the file lacks is left out, whereas a saved key it lacks appears above as an empty
  // text.
  for (const std::string& k : settings_.keptKeys) {
    auto it = file.find(k);
    if (it != file.end()) appendMember(out, k, it->second);
  }
  out += "}, \"writable\":";
  out += station_.configWritable && station_.configWritable() ? "1" : "0";
  out += ", \"token\":";
  appendJsonString(out, settings_.token);
  out += ", \"flight_page\":";
  appendJsonString(out, settings_.flightPageUrl);
  out += ", \"station\":";
  std::optional<std::pair<double, double>> pos =
      station_.stationPosition ? station_.stationPosition() : std::nullopt;
  if (pos && std::isfinite(pos->first) && std::isfinite(pos->second)) {
    const bool precise = settings_.passwordSet;
    out += "{\"lat\":" + jsonNumber(pos->first, precise) + ",\"lon\":" + jsonNumber(pos->second, precise) + "}";
  } else {
    out += "null";
  }
  out += ", \"open_to_network\":";
  out += settings_.openToNetwork ? "1" : "0";
  out += "}";
  return out;
}

void WebApp::sendPage(int fd, std::string_view body, std::string_view contentType) {
  sendTyped(fd, body, contentType, kPageHeaders);
}

// Each way out sends exactly one answer: plain text when the file is not writable, 400 when the
// check refuses, 500 when writing fails, and a redirect on success.
void WebApp::save(int fd, const Request& request) {
  if (!station_.configWritable || !station_.configWritable()) {
    sendText(fd, kNotWritable);
    return;
  }
  SettingsMap form = formValues(request.params);
  SaveContext ctx;
  ctx.loaded = station_.loadedValues ? station_.loadedValues() : SettingsMap{};
  ctx.file = station_.fileValues ? station_.fileValues() : SettingsMap{};
  ctx.maskKey = station_.maskKey;
  ctx.programRefusal = station_.programRefusal;
  ctx.gpsPresent = station_.gpsPresent && station_.gpsPresent();
  if (std::optional<std::string> refused = checkSettings(form, ctx)) {
    sendStatusText(fd, 400, "Settings not saved: " + *refused + "\n");
    return;
  }
  // Only the keys the form owns are written; the file keeps the rest.
  const SettingsMap& values = form;
  // Without a writer the outcome is a failure, so the user is never told that settings were saved
  // when nothing was written.
  SaveOutcome outcome = station_.save ? station_.save(values) : SaveOutcome{false, "no writer"};
  if (!outcome.ok) {
    sendStatusText(fd, 500, "Settings not saved: the configuration file could not be written (" +
                                outcome.error + ").\n");
    return;
  }
  // The redirect leaves the browser on the settings page, so reloading does not send the save
  // again.
  sendRedirect(fd, kSavedRedirect);
}

bool WebApp::handle(int fd, const Request& request) {
  const std::string& p = request.path;
  auto setShutdown = [&] {
    if (station_.setStatus) station_.setStatus("shutdown", "yes");
  };

  if (p == "/save.bin" || p == "/shutdown.bin" || p == "/restart.bin" || p == "/timesync.bin") {
    if (!commandAllowed(request)) {
      sendStatus(fd, 403);
      return true;
    }
    if (p == "/save.bin") {
      save(fd, request);
    } else if (p == "/shutdown.bin") {
      setShutdown();
      // The answer goes out before the stop is requested, since the process may end before a later
      // one could be sent. The restart branch keeps the same order.
      sendText(fd, kOk);
      if (station_.requestStop) station_.requestStop();
    } else if (p == "/restart.bin") {
      setShutdown();
      sendText(fd, kOk);
      if (station_.requestRestart) station_.requestRestart();
    } else if (!station_.gpsPresent || !station_.gpsPresent()) {
      sendStatus(fd, 403);
    } else {
      sendText(fd, station_.requestGpsTimeSync ? station_.requestGpsTimeSync() : std::string("Not available"));
    }
    return true;
  }
  if (p == "/config.json") {
    // It carries the token: nothing for a request another site made.
    if (!sameSite(request)) {
      sendStatus(fd, 403);
      return true;
    }
    sendTyped(fd, configJson(), kJson, kDataHeaders);
    return true;
  }
  if (p == "/monitor.txt") {
    sendText(fd, station_.monitorText ? station_.monitorText() : std::string());
    return true;
  }
  if (p == "/monitor.json") {
    sendTyped(fd, station_.monitorJson ? station_.monitorJson() : std::string("{}"), kJson, kDataHeaders);
    return true;
  }
  if (p == "/rate.json") {
    sendTyped(fd, rateJson(), kJson, kDataHeaders);
    return true;
  }
  if (p == "/metrics") {
    sendTyped(fd, formatMetrics(station_.metrics ? station_.metrics() : std::vector<Metric>{}),
              kMetricsContentType);
    return true;
  }
  // The restart and shutdown pages act only when opened from the station's
  // own pages (with the token); opened otherwise they ask first.
  if (p == "/restart.html" || p == "/shutdown.html") {
    // The token decides only whether the status is published; the page is sent either way. The
    // stop or restart itself is requested through the .bin paths.
    if (commandAllowed(request)) setShutdown();
    sendPage(fd, p == "/restart.html" ? assets::kRestartPage : assets::kShutdownPage, kHtml);
    return true;
  }
  if (p == "/tracked.html") {
    sendPage(fd, assets::kTrackedPage, kHtml);
    return true;
  }
  // Matched before the home directory test below, so these scripts come from the program even when
  // a home directory is set.
  static const std::pair<const char*, const std::string_view*> kScripts[] = {
      {"/zelt-common.js", &assets::kCommonJs},   {"/zelt-status.js", &assets::kStatusJs},
      {"/zelt-settings.js", &assets::kSettingsJs}, {"/zelt-restart.js", &assets::kRestartJs},
      {"/zelt-shutdown.js", &assets::kShutdownJs}, {"/zelt-tracked.js", &assets::kTrackedJs}};
  for (const auto& [name, body] : kScripts) {
    if (p == name) {
      sendTyped(fd, *body, kJavascript, kDataHeaders);
      return true;
    }
  }
  // With a home directory, the paths from here on are left to the server's file lookup; everything
  // above is still answered here.
  if (settings_.homeDirectory) return false;
  if (p == "/index.html" || p == "/") {
    sendPage(fd, assets::kStatusPage, kHtml);
    return true;
  }
  if (p == "/settings.html") {
    sendPage(fd, assets::kSettingsPage, kHtml);
    return true;
  }
  if (p == "/jquery.js") {
    sendTyped(fd, assets::kJquery, kJavascript, kDataHeaders);
    return true;
  }
  if (p == "/zelt.css") {
    sendTyped(fd, assets::kStyleSheet, kCss, kDataHeaders);
    return true;
  }
  return false;
}

}  // namespace zf::web
