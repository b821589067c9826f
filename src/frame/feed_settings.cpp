/*
 * Builds the settings for the configuration download, the feed thread with its connection, and the
 * statistics upload from options, environment variables and the receiver set-up. Each builder
 * fills a fresh struct and returns it by value, so an option changed later shows only in the next
 * call. The thread settings embed the connection settings. Only applyStatisticsConfig acts on what
 * it builds: it starts or reconfigures the statistics thread.
 */
#include "frame/feed_settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "frame/options.h"
#include "frame/process.h"
#include "frame/settings.h"
#include "frame/setup.h"
#include "zf_build_config.h"

namespace zf {
namespace {

constexpr const char* kLogBadAuthPort = "[feed][w]%s is not a port number, using %u\n";

std::string nonEmptyOr(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

#if ZF_TEST_HOOKS
// Tests only (built with ZF_TEST_HOOKS): how many milliseconds one second
// of the feed thread's waits between attempts lasts, how long the
// connection waits for a batch before it pings, and the sync's reply
// window, so that end-to-end tests see reconnections and lost sync replies
// without waiting minutes.
constexpr const char* kEnvWaitUnitMs = "ZF_TEST_FEED_WAIT_UNIT_MS";
constexpr const char* kEnvIdleWaitMs = "ZF_TEST_FEED_IDLE_WAIT_MS";
constexpr const char* kEnvSyncReplyMs = "ZF_TEST_FEED_SYNC_REPLY_MS";
constexpr long kMaxTestMs = 600000;

// Empty optional when the variable is unset, empty or outside 1 to kMaxTestMs, so callers keep
// their default. Parsing stops at the first non-digit: "250ms" gives 250, while "abc" gives 0 and
// is rejected.
std::optional<std::chrono::milliseconds> testMilliseconds(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  const long ms = std::strtol(v, nullptr, 10);
  if (ms < 1 || ms > kMaxTestMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}
#endif

}  // namespace

FeedConfigSettings feedConfigSettingsFromOptions(const StationSetup& setup, bool piawareInstalled,
                                                 const EnvLookup& env) {
  // An empty env function tests false, which selects the process environment.
  auto getenvOr = [&](const char* name) -> const char* { return env ? env(name) : std::getenv(name); };
  FeedConfigSettings s;
  s.sharingKey = lc_string("zeltkey");
  const std::string receiver = lc_string("receiver");
  s.receiver = nonEmptyOr(receiver, kDefaultReceiverText);

  s.endpoint.host = lc_string("config-host");
  if (const char* ip = getenvOr(kEnvAuthIp); ip != nullptr && *ip != '\0') s.endpoint.connectAddress = ip;
  if (const char* port = getenvOr(kEnvAuthPort); port != nullptr && *port != '\0') {
    uint16_t p = configPort(port);
    // 0 marks text that is no usable port; the endpoint then keeps the port it was constructed
    // with.
    if (p == 0) {
      std::printf(kLogBadAuthPort, kEnvAuthPort, unsigned(kConfigDefaultPort));
    } else {
      s.endpoint.port = p;
    }
  }

  s.suffix.mlat = setup.mlatEnabled;
  s.suffix.version = kVersionText;
  s.suffix.mlatWithoutGps = setup.mlatWithoutGps;
  // Unlike s.receiver above, this tries the detected name before the default: with no receiver
  // option and a receiverName of "abc", rx is "abc" but s.receiver is the default text.
  s.suffix.rx = nonEmptyOr(receiver, nonEmptyOr(setup.receiverName, kDefaultReceiverText));
  s.suffix.piaware = piawareInstalled;

  s.options.mlatEnabled = setup.mlatEnabled;
  // Host and mode are assigned only if lc_has reports them, otherwise the struct's own values
  // stand; an empty port gets an explicit default.
  if (lc_has("net-host", true)) s.options.netHost = lc_string("net-host");
  s.options.netPort = nonEmptyOr(lc_string("net-port"), kDefaultNetPort);
  if (lc_has("net-mode", true)) s.options.netMode = lc_string("net-mode");
  s.options.extendedModeS = lc_yes("extended-mode-s");
  if (std::optional<ReceiverPosition> own = receiverPositionFromOptions())
    s.options.ownPosition = OwnPosition{own->latitude, own->longitude, own->altitude};
  return s;
}

FeedConnectionSettings feedConnectionSettingsFromOptions() {
  FeedConnectionSettings s;
  s.selfKill = lc_yes("self-kill");
  s.debugFileDescs = lc_yes("debug-file-descs");
  s.httpHost = lc_string("http-sink-host");
  const long port = lc_long("http-sink-port");
  // The range is checked before narrowing: 65616 would otherwise wrap to port 80. Values out of
  // range leave httpPort as constructed.
  if (port > 0 && port <= 65535) s.httpPort = uint16_t(port);
#if ZF_TEST_HOOKS
  if (auto ms = testMilliseconds(kEnvIdleWaitMs)) s.idleWait = *ms;
  if (auto ms = testMilliseconds(kEnvSyncReplyMs)) s.syncReplyTimeout = *ms;
#endif
  return s;
}

FeedThreadSettings feedThreadSettingsFromOptions() {
  FeedThreadSettings s;
  s.debug = lc_string("debug") == "yes";
  s.connection = feedConnectionSettingsFromOptions();
#if ZF_TEST_HOOKS
  if (auto ms = testMilliseconds(kEnvWaitUnitMs)) s.waitUnit = *ms;
#endif
  return s;
}

stats::StatsSettings statsSettingsFor(const StatisticsUploadConfig& config) {
  stats::StatsSettings s;
  s.host = lc_string("stats-host");
  s.interval = config.interval;
  s.stationText = config.feedId;
  s.classLetter = config.classLetter;
  return s;
}

bool applyStatisticsConfig(stats::StatsThread& thread, stats::Collector& collector,
                           const StatisticsUploadConfig& config) {
  const stats::StatsSettings settings = statsSettingsFor(config);
  // A running thread must not be started twice, so later configurations only replace its settings.
  if (thread.started())
    thread.reconfigure(settings);
  else
    thread.start(settings, collector);
  // Asked again after the call, so a start that did not take effect yields false.
  return thread.started();
}

}  // namespace zf
