// The feed configuration: one HTTP GET with the sharing key to the
// service's configuration host, the checks on its JSON answer, the values
// the download stores, and the application of the answer to the station
// (update notice, summary lines, aircraft filter flags, alias, receiver
// position and ranges, statistics and MLAT hand-offs, server list,
// airports, protocol and session key, extended records, login alias).
//
// The feed thread uses it like this (FeedConfigurator bundles the steps):
//
//   FeedConfigurator cfg(settings, hooks);          // settings from frame/
//   if (cfg.downloadAndApply() == ConfigOutcome::Applied) {
//     for each connection attempt:
//       ConnectionParams p = cfg.connectionParams(); // mode, key, extended, alias
//       const FeedServerAddress& s = cfg.servers()[index];
//       ...
//   }
//
// Nothing here logs the answer, the sharing key or a session key; only the
// lines of the configuration summary are printed. Every wait of a download
// (connect, each read) is bounded and ends within about a second when the
// station stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zf {

class CprContext;

// ------------------------------------------------------------ settings

inline constexpr const char* kConfigProtocolVersion = "250";
inline constexpr const char* kConfigRequestFormat = "/key.php?key=%s&version=%s%s&receiver=%s";
// The request path must fit this many bytes (and its NUL).
inline constexpr size_t kConfigRequestMax = 8191;
// The answer must be complete within this many bytes (and its NUL): the
// HTTP client's body limit, so that a large airport table still fits.
inline constexpr size_t kConfigBodyBuffer = 64 * 1024 + 1;
inline constexpr std::chrono::seconds kConfigReadTimeout{10};
inline constexpr int kConfigConnectTimeoutSeconds = 10;
inline constexpr uint16_t kConfigDefaultPort = 80;
inline constexpr const char* kDefaultReceiverText = "unknown";

// Where the configuration is asked for. The frame fills it from the
// options and the environment (ZELTAUTHIP, ZELTAUTHPORT).
struct ConfigEndpoint {
  std::string host;            // sent in the Host header, always
  std::string connectAddress;  // connect here instead of the host ("": the host)
  uint16_t port = kConfigDefaultPort;
  int connectTimeoutSeconds = kConfigConnectTimeoutSeconds;
  std::chrono::seconds readTimeout = kConfigReadTimeout;
};

// The parts of the system suffix of the request.
struct SystemSuffixParts {
  bool mlat = false;            // MLAT enabled
  std::string os = "Linux";
  std::string version;          // the software version text
  bool mlatWithoutGps = false;  // "M" after the version
  std::string rx;               // the receiver reported
  bool piaware = false;         // a PiAware installation was found at start
};

struct OwnPosition {
  float latitude = 0;
  float longitude = 0;
  float altitude = 0;  // ft
};

// Options the application reads (the frame fills them).
struct FeedConfigOptions {
  bool mlatEnabled = false;
  // net-host when given (command line or file), and net-port.
  std::optional<std::string> netHost;
  std::string netPort = "8099";
  // net-mode when given.
  std::optional<std::string> netMode;
  // extended-mode-s is "yes".
  bool extendedModeS = false;
  // The owner's own receiver position (receiver-lat/-lon/-alt), when given:
  // an answer without a position keeps it.
  std::optional<OwnPosition> ownPosition;
};

// Everything a FeedConfigurator needs; a plain struct the frame fills.
struct FeedConfigSettings {
  std::string sharingKey;
  std::string receiver = kDefaultReceiverText;  // the "receiver" query value
  ConfigEndpoint endpoint;
  SystemSuffixParts suffix;
  FeedConfigOptions options;
  // Waits after a failed download (the feed thread's rule: longer before
  // the first success). Waits are made of short sleeps and end on a stop.
  std::chrono::milliseconds retryBeforeFirstSuccess{120000};
  std::chrono::milliseconds retryAfterSuccess{30000};
};

// ------------------------------------------------------------ download

// The system suffix, every value percent-encoded:
// "&system=" ["&mlat=1"] "&os=" os "&v=" version ["M"] "&rx=" rx ["&pa=1"].
std::string buildSystemSuffix(const SystemSuffixParts& parts);

// The request path into out (capacity bytes with the NUL). Key and
// receiver are percent-encoded here; the suffix is taken as built. Returns
// the length, or -1 (out holds "") when it does not fit.
int formatConfigRequest(char* out, size_t capacity, std::string_view key, std::string_view systemSuffix,
                        std::string_view receiver);

// Values the download stores, read without locks by other threads.
struct FeedConfigValues {
  static constexpr uint32_t kIntervalBeforeDownload = 5;
  std::atomic<uint32_t> interval{kIntervalBeforeDownload};  // seconds
  std::atomic<bool> ground{false};
  std::atomic<bool> nonAdsb{false};
  std::atomic<float> latitude{0.0f};
  std::atomic<float> longitude{0.0f};
  // Set once a configuration was applied (readers may wait for it).
  std::atomic<bool> applied{false};
};
FeedConfigValues& feedConfigValues();

enum class ConfigDownloadResult {
  Ok,
  RequestTooLong,  // the request path did not fit
  ConnectError,    // connect or request failed
  Timeout,         // a read waited longer than the read time-out (or the station stopped)
  TooLong,         // the body is longer than kConfigBodyBuffer - 1 bytes
  ReadError,       // the connection broke while the head or body was read
  NotOk,           // the status line was not 200
  NotJson,         // the body does not parse
  Refused,         // "result" is not "success" (the answer's "info" is published)
  NoFeed,          // no "feed" member
  Stopped,         // the station stopped during the download (no failure)
};
const char* describe(ConfigDownloadResult r);

// Status texts.
inline constexpr const char* kKeyConfigAttempt = "feed_last_config_attempt";
inline constexpr const char* kKeyConfigResult = "feed_last_config_result";
inline constexpr const char* kKeyConfigInfo = "feed_last_config_info";
inline constexpr const char* kKeyFeedAlias = "feed_alias";
inline constexpr const char* kResultSuccess = "success";
inline constexpr const char* kResultError = "error";
inline constexpr const char* kInfoConnectionError = "connection error";
inline constexpr const char* kInfoRequestTooLong = "request too long";
inline constexpr const char* kLogDownloadFailed = "[feed][w]Configuration download failed: %s\n";
inline constexpr const char* kLogDownloaded = "[feed][i]Configuration received (%zu bytes)\n";

// Downloads the configuration: 0 on success (feed points into document,
// the stored values are updated, feed_last_config_result is "success"),
// -1 on failure (feed is null once parsing started; the document keeps
// the previous answer only when parsing never started). quiet leaves out
// the line about a received configuration; a failure always prints one
// line saying why (never the answer). why, when given, receives the cause.
int downloadConfiguration(const ConfigEndpoint& endpoint, std::string_view sharingKey,
                          std::string_view receiver, const cjsonnode*& feed, cjson& document,
                          bool quiet, std::string_view systemSuffix,
                          ConfigDownloadResult* why = nullptr);

// ---------------------------------------------------------- application

// Aircraft filter flags of the feed (each true only for the text "1"),
// read by the aircraft feed and the time manager.
struct FeedFilterFlags {
  std::atomic<bool> nonAdsb{false};
  std::atomic<bool> ground{false};
  std::atomic<bool> timestampsRequired{false};
  std::atomic<bool> mobile{false};
  std::atomic<bool> extendedAddr{false};
};
FeedFilterFlags& feedFilterFlags();

inline constexpr size_t kMaxFeedServers = 8;
inline constexpr const char* kDefaultNetPort = "8099";
struct FeedServerAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const FeedServerAddress&) const = default;
};

// The statistics upload's settings from the configuration.
struct StatisticsUploadConfig {
  static constexpr std::chrono::seconds kInterval{600};
  std::chrono::seconds interval = kInterval;
  std::string feedId;     // the feed_id text ("" when absent)
  char classLetter = 'F';  // 'F' for ids below 5000, else 'T'
  bool firstCall = true;   // the statistics thread starts on the first call only
};

// The hand-offs to subsystems that are not part of the feed. Either may
// be empty (that subsystem is not in this build): its step is skipped.
struct FeedConfigHooks {
  std::function<void(const StatisticsUploadConfig&)> configureStatistics;
  // root."mlat" of the answer (may be the missing node) and the mobile
  // flag; called only with MLAT enabled, on the feed thread. The node lives
  // in the configurator's document until the next download replaces it:
  // copy what must outlive that.
  std::function<void(const cjsonnode& mlat, bool mobile)> configureMlat;
};

// What one application decided.
struct AppliedConfig {
  bool networkDisabled = false;  // net-host=disabled: the feed thread ends
  std::vector<FeedServerAddress> servers;
  std::string alias;           // feed_alias as published
  bool statisticsConfigured = false;
  bool positionSet = false;    // false: the receiver position was cleared
  size_t airports = 0;         // airports handed to the decoder
};

inline constexpr const char* kLogStars = "[feed][i]******************************************\n";
inline constexpr const char* kLogNewVersion = "[feed][i]New version is available: %s\n";
inline constexpr const char* kLogUpdateInfo = "[feed][i]%s\n";
inline constexpr const char* kLogSummary =
    "%s[c]Interval: %us\n%s[c]Latitude: %.4f\n%s[c]Longitude: %.4f\n%s[c]GND: %s\n%s[c]NonADSB: %s\n";
inline constexpr const char* kLogTimestampsRequired = "[feed][c]Timestamps: required\n";
inline constexpr const char* kLogTimestampsOptional = "[feed][c]Timestamps: optional\n";
inline constexpr const char* kLogExtendedAddr = "[feed][c]Send extended-addr data (non-ICAO, DF18): %s\n";
inline constexpr const char* kLogMaxRangeAir = "[feed][c]Max range AIR: %.1fnm\n";
inline constexpr const char* kLogMaxRangeGnd = "[feed][c]Max range GND: %.1fnm\n";
inline constexpr const char* kLogOwnPositionKept =
    "[feed][c]The answer has no position, keeping the configured one: %.4f, %.4f\n";
inline constexpr const char* kLogNoServer = "[feed][w]The configuration names no usable feed server\n";
inline constexpr const char* kLogNetworkDisabled = "[feed][i]Network disabled by --net-host=disabled\n";
inline constexpr const char* kLogServers = "[feed][i]defined %lu server%s\n";
inline constexpr const char* kLogToggleMeta = "network_toggle_meta_data() - %i\n";

inline constexpr float kDefaultConfigRangeAir = 350.0f;  // NM
inline constexpr float kDefaultConfigRangeGnd = 100.0f;  // NM
// feed_id from which the alias is shown as "T-" + alias.
inline constexpr long kTestFeedIdFrom = 5001;
// feed_id from which statistics need "stats": "1", and from which the class is 'T'.
inline constexpr long kStatsOptInFeedIdFrom = 4500;
inline constexpr long kClassTFeedIdFrom = 5000;

// Steps 1-9 of applying an answer: prints the notice and summary, sets the
// filter flags and the stored values' consumers, publishes feed_alias, sets
// the receiver position and ranges in cpr, hands off statistics and MLAT,
// builds the server list and the airport list. statisticsStarted is the
// feed thread's flag (set on the first statistics call).
AppliedConfig applyConfiguration(const cjsonnode& feed, const cjsonnode& root,
                                 const FeedConfigOptions& options, const FeedConfigHooks& hooks,
                                 CprContext& cpr, bool& statisticsStarted);

// The server list alone (step 8), without printing.
std::vector<FeedServerAddress> serverList(const cjsonnode& feed, const FeedConfigOptions& options,
                                   bool* networkDisabled = nullptr);

enum class FeedMode { Tcp, Udp, Http, Any };
// Steps 10-12, run again before every connection attempt: the transport,
// the session key (never to be logged), extended records and the alias
// used in the login. Prints the extended-records switch line when on.
struct ConnectionParams {
  FeedMode mode = FeedMode::Any;
  std::string key;
  bool extended = false;
  std::string alias;
};
ConnectionParams connectionParams(const cjsonnode& feed, const FeedConfigOptions& options);

// Decimal text helpers for configuration values (a JSON number or string).
// Leading digits after an optional sign; saturates; "" gives 0.
long configLong(std::string_view text);
// A port: 1..65535, anything else 0.
uint16_t configPort(std::string_view text);

// ------------------------------------------------------- the bundled use

enum class ConfigOutcome {
  Applied,          // downloaded and applied
  NetworkDisabled,  // applied, and net-host=disabled ends the feed
  Failed,           // download failed (the caller waits, see waitAfterFailure)
  Stopped,          // the station is stopping
};

inline constexpr const char* kLogDownloading = "[feed][i]Downloading configuration\n";
inline constexpr const char* kLogFailedOnStart = "[feed][i]Failed on start, Sleeping 120 seconds\n";
inline constexpr const char* kLogFailedLater = "[feed][i]Failed, Sleeping 30 seconds\n";

// The entry point of the feed thread for its configuration: owns the
// configuration document and the server list of the last answer.
class FeedConfigurator {
 public:
  // cpr: the decoder's CPR context (null: the station's).
  FeedConfigurator(FeedConfigSettings settings, FeedConfigHooks hooks = {}, CprContext* cpr = nullptr);

  // "Downloading configuration", the download and, on success, steps 1-9.
  ConfigOutcome downloadAndApply();
  // The feed thread's start-up loop: downloadAndApply until it is applied
  // (or disabled), waiting after each failure (120 s before the first
  // success, 30 s afterwards, with their lines), until the station stops.
  ConfigOutcome configure();
  // The wait after a failed download; false when the station stopped.
  bool waitAfterFailure();

  // Steps 10-12 for the next connection attempt (valid after Applied).
  ConnectionParams connectionParams() const;
  const std::vector<FeedServerAddress>& servers() const { return applied_.servers; }
  const AppliedConfig& applied() const { return applied_; }
  bool everApplied() const { return everApplied_; }
  const cjson& document() const { return document_; }
  // The "feed" object of the last good answer (the missing node before).
  const cjsonnode& feed() const { return feed_ ? *feed_ : cjsonMissing(); }
  ConfigDownloadResult lastResult() const { return lastResult_; }
  // The system suffix sent.
  std::string systemSuffix() const { return buildSystemSuffix(settings_.suffix); }

 private:
  FeedConfigSettings settings_;
  FeedConfigHooks hooks_;
  CprContext* cpr_;
  cjson document_;
  const cjsonnode* feed_ = nullptr;
  AppliedConfig applied_;
  bool everApplied_ = false;
  bool statisticsStarted_ = false;
  ConfigDownloadResult lastResult_ = ConfigDownloadResult::Ok;
};

}  // namespace zf
