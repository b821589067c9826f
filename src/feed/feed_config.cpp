/*
 * Fetches the station's settings as a JSON document over HTTP and spreads them over the program.
 * downloadConfiguration checks the answer layer by layer, stores the basic values in
 * feedConfigValues and returns a feed node that points into the caller's document.
 * applyConfiguration then sets the filter flags, the receiver position and ranges, statistics,
 * MLAT, the server list and the airports. FeedConfigurator owns the document, runs both steps in
 * that order and repeats them after a wait until they succeed or the program stops. The feed node
 * may be used only while its document is alive and not parsed again.
 */
#include "feed/feed_config.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/runstate.h"
#include "common/status.h"
#include "common/util.h"
#include "decoder/cpr.h"

namespace zf {
namespace {

constexpr const char* kFeedPrefix = "[feed]";
constexpr const char* kNetHostDisabled = "disabled";
constexpr const char* kTrueText = "1";
// Waits after a failed download are cut into sleeps of this length.

bool flag(const cjsonnode& node) { return node.textIs(kTrueText); }

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// Negative text reads as 0, which downloadConfiguration in turn raises to an interval of 1.
uint32_t configUnsigned(std::string_view text) {
  long v = configLong(text);
  if (v < 0) return 0;
  if (v > long(UINT32_MAX)) return UINT32_MAX;
  return uint32_t(v);
}

// Only a missing node takes the fallback; a node that is present goes through the parser, so an
// explicit 0 stays 0.
float decimalOr(const cjsonnode& node, float missing) {
  return node.isMissing() ? missing : parseDecimal(node.textView());
}

void publishError(const char* info) {
  status().set(kKeyConfigResult, kResultError);
  status().set(kKeyConfigInfo, info);
}

// Port 0 is what configPort gives for bad text. The first host character must lie above the space,
// which rejects blanks and control characters; the unsigned cast keeps bytes from 0x80 up from
// comparing as negative.
bool usableServer(std::string_view host, uint16_t port) {
  return port != 0 && !host.empty() && static_cast<unsigned char>(host[0]) > ' ';
}

}  // namespace

// ------------------------------------------------------------ download

std::string buildSystemSuffix(const SystemSuffixParts& parts) {
  std::string s = "&system=";
  if (parts.mlat) s += "&mlat=1";
  s += "&os=" + percentEncode(parts.os);
  // The "M" joins the version before encoding, so both travel as one parameter value: version 7
  // without GPS timing is sent as 7M.
  s += "&v=" + percentEncode(parts.version + (parts.mlatWithoutGps ? "M" : ""));
  s += "&rx=" + percentEncode(parts.rx);
  if (parts.piaware) s += "&pa=1";
  return s;
}

int formatConfigRequest(char* out, size_t capacity, std::string_view key, std::string_view systemSuffix,
                        std::string_view receiver) {
  // Key and receiver are encoded here, but the suffix goes in as it is because buildSystemSuffix
  // has already encoded its values. It is copied into a string since a string_view need not end in
  // a zero byte, which c_str guarantees.
  const std::string k = percentEncode(key);
  const std::string r = percentEncode(receiver);
  const std::string suffix(systemSuffix);
  return formatBounded(out, capacity, kConfigRequestFormat, k.c_str(), kConfigProtocolVersion,
                       suffix.c_str(), r.c_str());
}

FeedConfigValues& feedConfigValues() {
  // One instance serves the whole process; it is built on first use, which the language makes safe
  // between threads.
  static FeedConfigValues values;
  return values;
}

const char* describe(ConfigDownloadResult r) {
  switch (r) {
    case ConfigDownloadResult::Ok: return "success";
    case ConfigDownloadResult::RequestTooLong: return "the request does not fit its buffer";
    case ConfigDownloadResult::ConnectError: return "connection error";
    case ConfigDownloadResult::Timeout: return "no answer within the read time-out";
    case ConfigDownloadResult::TooLong: return "the answer is too long";
    case ConfigDownloadResult::ReadError: return "the connection broke while reading the answer";
    case ConfigDownloadResult::NotOk: return "the server refused the request";
    case ConfigDownloadResult::NotJson: return "the answer is not a JSON document";
    case ConfigDownloadResult::Refused: return "the service refused the key";
    case ConfigDownloadResult::NoFeed: return "the answer has no feed settings";
    case ConfigDownloadResult::Stopped: return "stopped";
  }
  return "unknown";
}

int downloadConfiguration(const ConfigEndpoint& endpoint, std::string_view sharingKey,
                          std::string_view receiver, const cjsonnode*& feed, cjson& document,
                          bool quiet, std::string_view systemSuffix, ConfigDownloadResult* why) {
  // info: the text published as feed_last_config_info (null: the cause).
  auto fail = [&](ConfigDownloadResult r, const char* info) {
    // A stop cuts the download short: that is no failure to report.
    if (!running()) r = ConfigDownloadResult::Stopped;
    // The cause is handed out even for a stop, while the status and the log stay untouched then.
    // Otherwise the status gets the info text and the log gets the general description, so the two
    // can differ.
    if (why != nullptr) *why = r;
    if (r == ConfigDownloadResult::Stopped) return -1;
    publishError(info != nullptr ? info : describe(r));
    std::printf(kLogDownloadFailed, describe(r));
    return -1;
  };
  // Stamped before the request, so failed attempts count too; a negative clock reads as 0.
  status().set(kKeyConfigAttempt, uint64_t(utcSeconds() < 0 ? 0 : utcSeconds()));

  char path[kConfigRequestMax + 1];
  if (formatConfigRequest(path, sizeof path, sharingKey, systemSuffix, receiver) < 0)
    return fail(ConfigDownloadResult::RequestTooLong, kInfoRequestTooLong);

  nPP::cHTTPReader reader;
  reader.setTimeout(uint32_t(endpoint.readTimeout.count()), 0);
  const char* connect = endpoint.connectAddress.empty() ? nullptr : endpoint.connectAddress.c_str();
  int r = reader.request(endpoint.host.c_str(), path, connect, nullptr, 0, endpoint.port,
                         endpoint.connectTimeoutSeconds);
  if (r < 0) return fail(ConfigDownloadResult::ConnectError, kInfoConnectionError);
  if (r == nPP::kReadTimeout) return fail(ConfigDownloadResult::Timeout, nullptr);
  if (r != nPP::kReadData) return fail(ConfigDownloadResult::ReadError, nullptr);
  if (!reader.statusOk()) return fail(ConfigDownloadResult::NotOk, nullptr);

  // The body buffer is the only copy of the answer besides the document;
  // on the heap, since the feed thread's stack is better spent elsewhere.
  auto body = std::make_unique<char[]>(kConfigBodyBuffer);
  size_t stored = 0;
  r = reader.readBody(body.get(), kConfigBodyBuffer, &stored);
  reader.close();
  // Only a body read to its end is parsed. If data is still pending the buffer was too small,
  // which is reported as too long, so a truncated document does not reach the parser.
  if (r != nPP::kReadEnd) {
    ConfigDownloadResult cause = r == nPP::kReadData      ? ConfigDownloadResult::TooLong
                                 : r == nPP::kReadTimeout ? ConfigDownloadResult::Timeout
                                                          : ConfigDownloadResult::ReadError;
    return fail(cause, nullptr);
  }

  feed = nullptr;
  if (!document.parse(std::string_view(body.get(), stored)))
    return fail(ConfigDownloadResult::NotJson, "");
  if (!document.find("result").textIs(kResultSuccess)) {
    // The temporary string lives until the end of this full expression, so its c_str is valid
    // while fail publishes it.
    return fail(ConfigDownloadResult::Refused, logSafe(document.find("info").textView()).c_str());
  }
  const cjsonnode& f = document.find("feed");
  if (f.isMissing()) return fail(ConfigDownloadResult::NoFeed, logSafe(document.find("info").textView()).c_str());

  // The shared values are written only after the checks above have passed, so a failed download
  // leaves those of the last good one in place.
  FeedConfigValues& v = feedConfigValues();
  uint32_t interval = configUnsigned(f.find("interval").textView());
  v.interval = interval == 0 ? 1 : interval;
  v.ground = flag(f.find("ground"));
  v.nonAdsb = flag(f.find("nonadsb"));
  v.latitude = decimalOr(f.find("latitude"), 0.0f);
  v.longitude = decimalOr(f.find("longitude"), 0.0f);

  feed = &f;
  status().set(kKeyConfigResult, kResultSuccess);
  status().set(kKeyConfigInfo, "");
  if (!quiet) std::printf(kLogDownloaded, stored);
  if (why != nullptr) *why = ConfigDownloadResult::Ok;
  return 0;
}

// ---------------------------------------------------------- application

FeedFilterFlags& feedFilterFlags() {
  static FeedFilterFlags flags;
  return flags;
}

long configLong(std::string_view text) {
  // Reads an optional sign and the leading digits, then stops: "12ab" gives 12, while empty text
  // or a leading blank gives 0. The limit is tested after each digit, so v stays far below the
  // range of long long and larger numbers settle at 2147483647, or its negative.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 0x7FFFFFFFLL) {
      v = 0x7FFFFFFFLL;
      break;
    }
  }
  return long(negative ? -v : v);
}

uint16_t configPort(std::string_view text) {
  // Text such as 70000 or -1 becomes 0 and does not wrap into some other port.
  long v = configLong(text);
  return v >= 1 && v <= 65535 ? uint16_t(v) : 0;
}

std::vector<FeedServerAddress> serverList(const cjsonnode& feed, const FeedConfigOptions& options,
                                   bool* networkDisabled) {
  std::vector<FeedServerAddress> servers;
  if (networkDisabled != nullptr) *networkDisabled = false;
  // A host given in the options replaces the service's list altogether. If it is unusable the list
  // stays empty, with no fallback to the service. An empty list thus has two meanings, and
  // networkDisabled tells them apart.
  if (options.netHost) {
    if (*options.netHost == kNetHostDisabled) {
      if (networkDisabled != nullptr) *networkDisabled = true;
      return servers;
    }
    if (usableServer(*options.netHost, configPort(options.netPort)))
      servers.push_back({*options.netHost, configPort(options.netPort)});
    return servers;
  }
  // The first server is held to the same rule as the alternatives: an
  // empty host or port 0 would only waste attempts.
  auto add = [&](const cjsonnode& entry) {
    std::string_view host = entry.find("server").textView();
    uint16_t port = configPort(entry.find("port").textView());
    if (usableServer(host, port)) servers.push_back({std::string(host), port});
  };
  add(feed);
  const cjsonnode& alt = feed.find("server_alt");
  if (alt.kind() != cjsonnode::kArray) return servers;
  // The limit counts accepted entries, including the first server, so unusable alternatives do not
  // use up places. The order of the answer is kept.
  for (const cjsonnode* e = alt.firstChild(); e != nullptr && servers.size() < kMaxFeedServers; e = e->next()) add(*e);
  return servers;
}

AppliedConfig applyConfiguration(const cjsonnode& feed, const cjsonnode& root,
                                 const FeedConfigOptions& options, const FeedConfigHooks& hooks,
                                 CprContext& cpr, bool& statisticsStarted) {
  AppliedConfig out;

  // 1. The software-update notice (nothing is installed).
  const cjsonnode& update = root.find("update");
  if (!update.isMissing()) {
    std::fputs(kLogStars, stdout);
    std::printf(kLogNewVersion, logSafe(update.find("version").textView()).c_str());
    std::printf(kLogUpdateInfo, logSafe(update.find("info").textView()).c_str());
    std::fputs(kLogStars, stdout);
  }

  // 2. The summary of the stored values.
  const FeedConfigValues& v = feedConfigValues();
  std::printf(kLogSummary, kFeedPrefix, unsigned(v.interval.load()), kFeedPrefix, double(v.latitude.load()),
              kFeedPrefix, double(v.longitude.load()), kFeedPrefix, yesNo(v.ground.load()), kFeedPrefix,
              yesNo(v.nonAdsb.load()));

  // 3. The aircraft filter flags.
  FeedFilterFlags& flags = feedFilterFlags();
  flags.nonAdsb = flag(feed.find("nonadsb"));
  flags.ground = flag(feed.find("ground"));
  flags.timestampsRequired = flag(feed.find("timestamps"));
  flags.mobile = flag(feed.find("mobile"));
  flags.extendedAddr = flag(feed.find("x-addr"));
  std::fputs(flags.timestampsRequired ? kLogTimestampsRequired : kLogTimestampsOptional, stdout);
  std::printf(kLogExtendedAddr, flags.extendedAddr ? "enabled" : "disabled");

  // 4. The alias.
  const cjsonnode& feedId = feed.find("feed_id");
  const long id = feedId.isMissing() ? 0 : configLong(feedId.textView());
  out.alias = std::string(feed.find("alias").textView());
  // A missing id counts as 0 for the comparisons further down, but does not earn the prefix.
  if (!feedId.isMissing() && id >= kTestFeedIdFrom) out.alias = "T-" + out.alias;
  status().set(kKeyFeedAlias, out.alias);

  // 5. The receiver position and ranges for the decoder. The ground flag
  // of step 3 stays with the filter flags, where the aircraft feed reads it.
  const float lat = decimalOr(feed.find("latitude"), 0.0f);
  const float lon = decimalOr(feed.find("longitude"), 0.0f);
  const float air = decimalOr(feed.find("range_max_air"), kDefaultConfigRangeAir);
  const float gnd = decimalOr(feed.find("range_max_gnd"), kDefaultConfigRangeGnd);
  const float alt = decimalOr(feed.find("altitude"), 0.0f);
  // An answer without a position clears only what the service gave: the
  // owner's own position (and with it surface decoding and the airborne
  // range check) stays.
  if (lat == 0.0f && lon == 0.0f) {
    if (options.ownPosition) {
      const OwnPosition& own = *options.ownPosition;
      cpr.setReceiverPosition(own.latitude, own.longitude, own.altitude);
      std::printf(kLogOwnPositionKept, double(own.latitude), double(own.longitude));
    } else {
      cpr.clearReceiverPosition();
    }
  } else {
    cpr.setReceiverPosition(lat, lon, alt);
  }
  // The context is asked instead of the answer, so the ranges are set for the owner's position as
  // well, and are skipped when no valid position is held.
  if (cpr.receiverPositionValid()) {
    cpr.setRanges(air, gnd);
    out.positionSet = true;
    std::printf(kLogMaxRangeAir, double(cpr.rangeAir()));
    std::printf(kLogMaxRangeGnd, double(cpr.rangeGround()));
  }

  // 6. Statistics: ids from 4500 on take part only when they opt in.
  if (feedId.isMissing() || id < kStatsOptInFeedIdFrom || flag(feed.find("stats"))) {
    out.statisticsConfigured = true;
    if (hooks.configureStatistics) {
      StatisticsUploadConfig stats;
      stats.feedId = std::string(feedId.textView());
      stats.classLetter = id < kClassTFeedIdFrom ? 'F' : 'T';
      // statisticsStarted belongs to the caller and outlasts this call, so firstCall is true until
      // the hook has run once and false on later configurations.
      stats.firstCall = !statisticsStarted;
      hooks.configureStatistics(stats);
      statisticsStarted = true;
    }
  }

  // 7. MLAT.
  if (options.mlatEnabled && hooks.configureMlat) hooks.configureMlat(root.find("mlat"), flags.mobile.load());

  // 8. The server list.
  out.servers = serverList(feed, options, &out.networkDisabled);
  if (out.networkDisabled) {
    std::fputs(kLogNetworkDisabled, stdout);
  } else if (out.servers.empty()) {
    std::fputs(kLogNoServer, stdout);
  } else {
    std::printf(kLogServers, static_cast<unsigned long>(out.servers.size()),
                out.servers.size() == 1 ? "" : "s");
  }

  // 9. The airports. An answer without an airport table leaves the list as
  // it is; a table replaces it, and an empty table means no airport gate
  // (a closed empty list would drop every surface position).
  const cjsonnode& airports = root.find("airports");
  if (airports.kind() == cjsonnode::kObject) {
    std::vector<Airport> list;
    for (const cjsonnode* a = airports.firstChild(); a != nullptr; a = a->next()) {
      // The airport's code is the name of its member, so an entry without a name cannot be used.
      // Entries that makeAirport refuses are skipped singly and the rest still count.
      if (a->name() == nullptr) continue;
      Airport ap{};
      if (!makeAirport(ap, a->name(), parseDecimal(a->find("lat").textView()),
                       parseDecimal(a->find("lon").textView())))
        continue;
      list.push_back(ap);
    }
    // The count is taken before the move, since the list's contents are unspecified afterwards.
    out.airports = list.size();
    cpr.replaceAirports(std::move(list));
  }
  std::fflush(stdout);
  // Set last, so a reader that sees it can expect the steps above to be done.
  feedConfigValues().applied = true;
  return out;
}

ConnectionParams connectionParams(const cjsonnode& feed, const FeedConfigOptions& options) {
  ConnectionParams p;
  // The local option wins over the service's protocol. The comparison is case-sensitive, and other
  // text, including none, means Any.
  const std::string mode = options.netMode ? *options.netMode : std::string(feed.find("protocol").textView());
  if (mode == "tcp") {
    p.mode = FeedMode::Tcp;
  } else if (mode == "udp") {
    p.mode = FeedMode::Udp;
  } else if (mode == "http") {
    p.mode = FeedMode::Http;
  } else {
    p.mode = FeedMode::Any;
  }
  // The mode must be settled first because it selects the key: http_key for Http, skey for the
  // other modes.
  p.key = std::string(feed.find(p.mode == FeedMode::Http ? "http_key" : "skey").textView());
  p.extended = flag(feed.find("extended-mode-s")) || options.extendedModeS;
  if (p.extended) std::printf(kLogToggleMeta, 1);
  // This is the alias as the service sent it; the "T-" prefix is added only to the one in
  // AppliedConfig.
  p.alias = std::string(feed.find("alias").textView());
  return p;
}

// ------------------------------------------------------- the bundled use

FeedConfigurator::FeedConfigurator(FeedConfigSettings settings, FeedConfigHooks hooks, CprContext* cpr)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), cpr_(cpr != nullptr ? cpr : &cprContext()) {}

ConfigOutcome FeedConfigurator::downloadAndApply() {
  if (!running()) return ConfigOutcome::Stopped;
  std::fputs(kLogDownloading, stdout);
  std::fflush(stdout);
  const cjsonnode* feed = nullptr;
  const std::string suffix = systemSuffix();
  int r = downloadConfiguration(settings_.endpoint, settings_.sharingKey, settings_.receiver, feed, document_,
                                true, suffix, &lastResult_);
  if (r != 0 || feed == nullptr) {
    // The failed attempt may already have parsed a new answer into document_, which would leave
    // the earlier pointer dangling, so it is dropped. applied_ keeps the last good result.
    feed_ = nullptr;
    std::fflush(stdout);
    return running() ? ConfigOutcome::Failed : ConfigOutcome::Stopped;
  }
  feed_ = feed;
  // The document itself is passed as root because the update notice, MLAT and airports are looked
  // up beside the feed node, not inside it.
  applied_ = applyConfiguration(*feed_, document_, settings_.options, hooks_, *cpr_, statisticsStarted_);
  everApplied_ = true;
  // A disabled network is still a success: the other settings have been applied, and configure
  // does not retry.
  return applied_.networkDisabled ? ConfigOutcome::NetworkDisabled : ConfigOutcome::Applied;
}

bool FeedConfigurator::waitAfterFailure() {
  std::fputs(everApplied_ ? kLogFailedLater : kLogFailedOnStart, stdout);
  std::fflush(stdout);
  // everApplied_ stays true after the first success, so a later failure uses the other waiting
  // time and message.
  const auto total = everApplied_ ? settings_.retryAfterSuccess : settings_.retryBeforeFirstSuccess;
  // One wait: a stop ends it at once, so it needs no slices.
  return sleepWhileRunning(total);
}

ConfigOutcome FeedConfigurator::configure() {
  // Only a failure leads to another round. A stop ends the loop either through the outcome or
  // through the wait, so the caller does not get Failed from here.
  for (;;) {
    ConfigOutcome o = downloadAndApply();
    if (o != ConfigOutcome::Failed) return o;
    if (!waitAfterFailure()) return ConfigOutcome::Stopped;
  }
}

ConnectionParams FeedConfigurator::connectionParams() const {
  // The qualification is needed: inside the class the member's name hides the free function of the
  // same name.
  return zf::connectionParams(feed(), settings_.options);
}

}  // namespace zf
