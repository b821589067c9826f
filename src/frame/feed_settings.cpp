/*
 * Copies options, environment overrides and the receiver set-up into plain settings structs for
 * the configuration request, the feed thread with its connection, and the statistics upload. Each
 * call builds its struct afresh and nothing is cached here, so a changed option shows only in
 * structs built later.
 */
#include "frame/feed_settings.h"

#include <cstdio>
#include <cstdlib>

#include "frame/options.h"
#include "frame/process.h"
#include "frame/setup.h"

namespace zf {
namespace {

constexpr const char* kLogBadAuthPort = "[feed][w]%s is not a port number, using %u\n";

std::string nonEmptyOr(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

FeedConfigSettings feedConfigSettingsFromOptions(const StationSetup& setup, bool piawareInstalled,
                                                 const EnvLookup& env) {
  // An empty env reads the process environment; a null or empty variable counts as unset below.
  auto getenvOr = [&](const char* name) -> const char* { return env ? env(name) : std::getenv(name); };
  FeedConfigSettings s;
  s.sharingKey = lc_string("zeltkey");
  const std::string receiver = lc_string("receiver");
  s.receiver = nonEmptyOr(receiver, kDefaultReceiverText);

  s.endpoint.host = lc_string("config-host");
  if (const char* ip = getenvOr(kEnvAuthIp); ip != nullptr && *ip != '\0') s.endpoint.connectAddress = ip;
  if (const char* port = getenvOr(kEnvAuthPort); port != nullptr && *port != '\0') {
    uint16_t p = configPort(port);
    // A result of 0 counts as no port: the warning is printed and endpoint.port keeps the value it
    // was built with.
    if (p == 0) {
      std::printf(kLogBadAuthPort, kEnvAuthPort, unsigned(kConfigDefaultPort));
    } else {
      s.endpoint.port = p;
    }
  }

  s.suffix.mlat = setup.mlatEnabled;
  s.suffix.version = kVersionText;
  s.suffix.mlatWithoutGps = setup.mlatWithoutGps;
  // Falls back twice: receiver option, then the set-up's receiver name, then the default text.
  // s.receiver above skips the middle step.
  s.suffix.rx = nonEmptyOr(receiver, nonEmptyOr(setup.receiverName, kDefaultReceiverText));
  s.suffix.piaware = piawareInstalled;

  s.options.mlatEnabled = setup.mlatEnabled;
  if (lc_has("net-host", true)) s.options.netHost = lc_string("net-host");
  s.options.netPort = nonEmptyOr(lc_string("net-port"), kDefaultNetPort);
  if (lc_has("net-mode", true)) s.options.netMode = lc_string("net-mode");
  s.options.extendedModeS = lc_yes("extended-mode-s");
  return s;
}

FeedConnectionSettings feedConnectionSettingsFromOptions() {
  FeedConnectionSettings s;
  s.selfKill = lc_yes("self-kill");
  s.debugFileDescs = lc_yes("debug-file-descs");
  s.httpHost = lc_string("http-sink-host");
  const long port = lc_long("http-sink-port");
  // Checked while still a long: 65537 cast first would become 1 and pass. Out of range leaves
  // httpPort as built.
  if (port > 0 && port <= 65535) s.httpPort = uint16_t(port);
  return s;
}

FeedThreadSettings feedThreadSettingsFromOptions() {
  FeedThreadSettings s;
  s.debug = lc_string("debug") == "yes";
  s.connection = feedConnectionSettingsFromOptions();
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

}  // namespace zf
