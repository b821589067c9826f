#include "decoder/master_output.h"
#include "frame/setup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/atomic_file.h"
#include "common/util.h"
#include "frame/monitor.h"
#include "frame/options.h"
#include "frame/process.h"

namespace zf {
namespace {

constexpr const char* kAppliancePaths[] = {"/root/utils/.version"};
constexpr const char* kRadarcapePaths[] = {"/root/rcd", "/root/rcd.cfg", "/home/root/rcd",
                                           "/lib/systemd/system/adsb.service"};
constexpr const char* kApplianceSource = "/dev/ttyO5@CEG";
constexpr const char* kRadarcapeSource = "tcp://127.0.0.1:10006";
constexpr const char* kApplianceStatsFile = "/tmp/stats.bin";
constexpr mode_t kJsonFileMode = 0644;
constexpr const char* kDefaultDump1090 = "/usr/lib/zelt/dump1090";
constexpr const char* kDefaultMrDump1090 = "/usr/lib/zelt/mr-dump1090";
constexpr const char* kUpdaterScript = "/usr/lib/zelt/zeltfeed_updater.sh";
constexpr uint16_t kRadarcapeBsPort = 60003;
constexpr uint16_t kDvbtRawPort = 30002;
constexpr uint16_t kDefaultSbs1TcpPort = 10001;
constexpr uint32_t kMinGlobalTimeoutS = 30;
constexpr const char* kLogBadBindInterface =
    "[main][e]bind-interface \"%s\" is not a dotted IPv4 address (such as 127.0.0.1 or 0.0.0.0): "
    "no web interface and no local feeds are started\n";

// A value as it may be printed: control characters become '?'.
std::string terminalSafe(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return text;
}

std::string arg(const char* key, const char* def) {
  const char* v = lc_arg(key, def);
  return v ? v : "";
}

bool yes(const char* key, const char* def) { return arg(key, def) == "yes"; }

// A port option: the owner's value when given and valid, else `def`.
uint16_t portOption(const char* key, uint16_t def) {
  // A key that is absent from both the command line and the file keeps the port chosen by the
  // set-up, without a warning.
  if (!lc_has(key, true)) return def;
  const char* v = lc_arg(key, nullptr);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  // For example 70000 and "80a" are both reported and replaced by def.
  if (*end != '\0' || p < 1 || p > 65535) {
    std::printf("[main][w]Invalid port %s=%s, using %u\n", key, v, unsigned(def));
    return def;
  }
  return uint16_t(p);
}

uint32_t unsignedOption(const char* key, uint32_t def) {
  // The table's default is bypassed: with nothing given, def from the call counts.
  const char* v = lc_arg(key, nullptr);
  if (v == nullptr || *v == '\0') return def;
  return uint32_t(std::strtoul(v, nullptr, 10));
}

// Why the DVB-T driver stayed, in plain words. The station carries on: a
// driver that is not loaded (the package blacklists it) is the usual case,
// and one that holds the stick makes the decoder report it.
void reportDriverRemoval(const std::string& output) {
  if (output.find("not currently loaded") != std::string::npos || output.find("does not exist") != std::string::npos) {
    std::printf("[main][i]The DVB-T driver %s is not loaded, the stick is free\n", kDvbDriver);
  } else if (output.find("not permitted") != std::string::npos || output.find("denied") != std::string::npos) {
    std::printf("[main][w]The DVB-T driver %s cannot be removed: not permitted for this user. If it holds the "
                "stick, keep it from loading with a modprobe blacklist (the package installs %s) and "
                "re-plug the stick\n", kDvbDriver, kDvbBlacklistFile);
  } else {
    std::printf("[main][w]The DVB-T driver %s could not be removed: %s\n", kDvbDriver,
                output.empty() ? "no reason given" : output.c_str());
  }
}

// The receiver table: reader 0 from the `receiver` value.
void setUpReader(StationSetup& s, const std::string& receiver, const SetupEnv& env,
                 bool& internalFeedsAllowed, bool& failed) {
  ReaderSettings& r = s.reader[0];
  auto useReader = [&](ReceiverKind kind, std::string source) {
    r.kind = kind;
    r.source = std::move(source);
    s.readerCount = 1;
  };
  auto serial = [&](const char* defPath, const char* defRate) {
    return arg("path", defPath) + "@" + arg("baudrate", defRate);
  };

  if (receiver == "dvbt" || receiver == "dvbt-mr") {
    int status = -1;
    std::string running = env.runCommand(kDump1090RunningCommand, &status);
    if (status == 0 && !running.empty()) {
      std::printf("[e]There seems to be at least one instance of dump1090 running:\n");
      std::printf("[e]%s\n", running.c_str());
      std::printf("[e]Please change receiver type to avr-tcp or kill the dump1090 process!\n");
      std::printf("[e]More information available in the manual\n");
      failed = true;
      return;
    }
    std::string program =
        env.resolvePath(arg("path", receiver == "dvbt" ? kDefaultDump1090 : kDefaultMrDump1090));
    std::string source = "exe://" + program + " " + arg("procargs", "") + " --raw";
    if (s.mlatWithoutGps) source += " --mlat";
    internalFeedsAllowed = source.find("--net") == std::string::npos;
    useReader(ReceiverKind::Beast, source);
    s.rawFeed.port = kDvbtRawPort;
    status = -1;
    std::string removal = env.runCommand(kRmmodCommand, &status);
    std::printf(status == 0 ? "OK\n" : "ERROR\n");
    if (status != 0) reportDriverRemoval(removal);
  } else if (receiver == "sbs1usb" || receiver == "sbs3usb") {
    std::string path = arg("path", "");
    size_t at = path.find('@');
    if (at != std::string::npos) {
      if (at + 1 < path.size() && std::isdigit(static_cast<unsigned char>(path[at + 1])))
        r.sbsVariant = uint8_t(path[at + 1] - '0');
      path.resize(at);
    } else if (receiver == "sbs3usb") {
      r.sbsVariant = 3;
    }
    if (!path.empty()) useReader(ReceiverKind::Sbs1Usb, path);
  } else if (receiver == "sbs1tcp" || receiver == "sbs3tcp") {
    std::string host = arg("host", "192.168.1.170:10000");
    size_t colon = host.find(':');
    r.sbs1TcpPort = kDefaultSbs1TcpPort;
    if (colon != std::string::npos) {
      r.sbs1TcpPort = uint16_t(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
      host.resize(colon);
    }
    if (receiver == "sbs3tcp") r.sbsVariant = 3;
    useReader(ReceiverKind::Sbs1Tcp, host);
  } else if (receiver == "avr-tcp") {
    useReader(ReceiverKind::Beast, "avr-tcp://" + arg("host", "localhost:30002"));
  } else if (receiver == "avr") {
    useReader(ReceiverKind::Beast, "avr://" + serial("/dev/ttyUSB0", "115200"));
  } else if (receiver == "microadsb") {
    useReader(ReceiverKind::MicroAdsb, "avr://" + serial("/dev/ttyUSB0", "115200"));
  } else if (receiver == "planegadget") {
    useReader(ReceiverKind::PlaneGadget, "avr://" + serial("/dev/ttyUSB0", "115200"));
  } else if (receiver == "beast") {
    useReader(ReceiverKind::Beast, serial("/dev/ttyUSB0", "3000000"));
  } else if (receiver == "beast-tcp") {
    useReader(ReceiverKind::Beast, "tcp://" + arg("host", "192.168.1.170:10000"));
  } else if (receiver == "sbs1-record") {
    std::string path = arg("path", "");
    if (!path.empty()) useReader(ReceiverKind::Sbs1Record, path);
  } else {
    std::printf("[e]Unsupported receiver type: %s\n", receiver.c_str());
  }
}

// The aircraft JSON file starts with the empty document.
void startJson(StationSetup& s, const SetupEnv& env) {
  s.jsonFileName = lc_string("json-file");
  // An unset startJsonFile counts as a failure, since calling an empty std::function would throw.
  s.jsonFileReady = env.startJsonFile && env.startJsonFile(s.jsonFileName);
  if (s.jsonFileReady) {
    std::printf("[main][i]JSON generation to %s\n", s.jsonFileName.c_str());
    s.jsonEnabled = true;
  } else {
    std::printf("[main][e]JSON generation failed for %s\n", s.jsonFileName.c_str());
  }
}

void setUpRadarcapeAppliance(StationSetup& s, const SetupEnv& env) {
  s.radarcapeAppliance = true;
  ReaderSettings& r = s.reader[0];
  r.kind = ReceiverKind::Beast;
  r.source = arg("43", kApplianceSource);
  r.radarcape = true;
  s.readerCount = 1;
  s.statsFile = env.openFile(arg("stats-file", kApplianceStatsFile).c_str(), "wb");
  s.gpsPresent = true;
  s.receiverName = "ZELT";
  startJson(s, env);
  // Both raw and bs are off unless asked for, whereas setUpGeneral turns bs on by default.
  if (yes("raw", "no")) {
    s.rawFeed.enabled = true;
    s.rawFeed.name = "raw";
  }
  if (yes("bs", "no")) {
    s.bsFeed.enabled = true;
    s.bsFeed.name = "bs";
    s.outputMode = kOutputModeBaseStation;
  }
  s.rawCapture = yes("raw-record", "no");
  s.mpxEnabled = yes("mpx", "no");
}

// The Beast output feed, on every kind of station.
void setUpBeastOut(StationSetup& s, bool allowed) {
  if (!yes("beast-out", "no")) return;
  if (!allowed) {
    std::printf("[w]Detected --net argument for dump1090, disabling internal Beast output feed!\n");
    return;
  }
  s.beastOutFeed.enabled = true;
  s.beastOutFeed.name = "beast";
}

// Unlike the appliance, this branch opens no statistics file, starts no JSON file and does not
// read the raw, raw-record or mpx options.
void setUpRadarcapeSystem(StationSetup& s) {
  s.radarcapeSystem = true;
  ReaderSettings& r = s.reader[0];
  r.kind = ReceiverKind::Beast;
  r.source = arg("43", kRadarcapeSource);
  r.radarcape = true;
  s.readerCount = 1;
  s.gpsPresent = true;
  s.receiverName = "Radarcape";
  s.bsFeed.port = kRadarcapeBsPort;
  if (yes("bs", "no")) {
    s.bsFeed.enabled = true;
    s.bsFeed.name = "bs";
    // The mode stays decode-only, as set by the caller, unless the bs feed is wanted.
    s.outputMode = kOutputModeBaseStation;
  }
}

// Returns false on a fatal error.
bool setUpGeneral(StationSetup& s, const SetupEnv& env, const char*& httpdDefault) {
  const char* receiverValue = lc_arg("receiver", nullptr);
  if (receiverValue == nullptr || *receiverValue == '\0') {
    if (lc_has("receiver")) {
      std::printf("[e]Unsupported system?\n");
      return false;
    }
    httpdDefault = "yes";
    return true;
  }
  std::string receiver = receiverValue;

  int status = -1;
  std::string cron = env.runCommand(kUpdaterCheckCommand, &status);
  s.automaticUpdates = cron.find(kUpdaterScript) != std::string::npos;
  std::printf("[main][i]Automatic updates are %s\n", s.automaticUpdates ? "ENABLED" : "DISABLED");

  s.mlatWithoutGps = yes("mlat-without-gps", "no");
  bool internalFeedsAllowed = true;
  bool failed = false;
  setUpReader(s, receiver, env, internalFeedsAllowed, failed);
  if (failed) return false;

  if (yes("raw", "no")) {
    if (internalFeedsAllowed) {
      s.rawFeed.enabled = true;
      s.rawFeed.name = "raw";
    } else {
      std::printf("[w]Detected --net argument for dump1090, disabling internal RAW feed!\n");
    }
  }
  setUpBeastOut(s, internalFeedsAllowed);
  if (yes("bs", "yes")) {
    if (internalFeedsAllowed) {
      s.bsFeed.enabled = true;
      s.bsFeed.name = "bs";
      s.outputMode = kOutputModeBaseStation;
    } else {
      std::printf("[w]Detected --net argument for dump1090, disabling internal BS feed!\n");
    }
  }
  // The emulation feed passes SBS-1 packets on: only receivers that deliver
  // them (a record replay included) can serve it.
  if (yes("mpx", "no") &&
      (receiver == "sbs1tcp" || receiver == "sbs1usb" || receiver == "sbs1-record"))
    s.mpxEnabled = true;
  httpdDefault = "yes";
  return true;
}

void publishConfiguration() {
  Monitor& m = Singleton<Monitor>::instance();
  m.set("cfg_receiver", arg("receiver", ""));
  m.set("cfg_raw", arg("raw", "no"));
  m.set("cfg_beast_out", arg("beast-out", "no"));
  m.set("cfg_bs", arg("bs", ""));
  m.set("cfg_path", arg("path", ""));
  m.set("cfg_host", arg("host", ""));
  m.set("cfg_mpx", arg("mpx", ""));
  m.set("cfg_baudrate", arg("baudrate", ""));
  m.set("cfg_windowmode", arg("windowmode", "0"));
  m.set("shutdown", "no");
  m.set("build_flavour", "generic");
  m.set("build_os", "Linux");
  m.set("build_timetamp", "20151210-0641");
  m.set("build_arch", "armv7l");
  m.set("build_revision", "df18-ce02108.git");
  m.set("build_version", kVersionText);
}

}  // namespace

// Connects the set-up to the real system. startHttpd is not filled in here; while it stays empty,
// httpdWanted can be true but httpdRunning stays false.
SetupEnv SetupEnv::system() {
  SetupEnv env;
  env.fileExists = [](const char* path) { return access(path, F_OK) == 0; };
  env.runCommand = [](const std::string& command, int* status) {
    // The zf:: prefix is needed: inside this class the plain name would mean the member of the
    // same name.
    return zf::runCommand(command, status);
  };
  env.resolvePath = [](const std::string& path) { return zf::resolvePath(path); };
  env.openFile = [](const char* path, const char* mode) { return fopenOwnedForWriting(path, mode); };
  env.startJsonFile = [](const std::string& path) {
    return replaceFileAtomically(path, kFlightsJsEmpty, kJsonFileMode);
  };
  return env;
}

StationKind stationKind(const SetupEnv& env) {
  std::string system = arg("system", "");
  if ((!lc_has("system") && env.fileExists(kAppliancePaths[0])) || system == "zelt") return StationKind::Appliance;
  bool radarcape = system == "rcd";
  for (const char* p : kRadarcapePaths) radarcape = radarcape || env.fileExists(p);
  return radarcape ? StationKind::Radarcape : StationKind::Other;
}

int receiverAndServiceSetup(StationSetup& s, const SetupEnv& env) {
  std::string key = arg("zeltkey", "");
  if (key.size() < 6 && lc_has("zeltkey")) {
    std::printf("zeltfeed --zeltkey=A1B2C3D4E5F60718\n\n");
    return -1;
  }
  s = StationSetup{};
  s.readerCount = 0;
  s.outputMode = kOutputModeDecodeOnly;

  const char* httpdDefault = "yes";
  const StationKind kind = stationKind(env);
  const bool appliance = kind == StationKind::Appliance, radarcape = kind == StationKind::Radarcape;

  if (appliance) {
    setUpRadarcapeAppliance(s, env);
    setUpBeastOut(s, true);
    httpdDefault = "no";
  } else if (radarcape) {
    setUpRadarcapeSystem(s);
    setUpBeastOut(s, true);
    httpdDefault = "yes";
  } else if (!setUpGeneral(s, env, httpdDefault)) {
    return -1;
  }
  // Other stations write the aircraft JSON file when the owner names one.
  if (!appliance && lc_has("json-file", true)) startJson(s, env);

  // The owner's port settings win over the defaults chosen above.
  s.bsFeed.port = portOption("bs-port", s.bsFeed.port);
  s.rawFeed.port = portOption("raw-port", s.rawFeed.port);
  s.beastOutFeed.port = portOption("beast-out-port", s.beastOutFeed.port);
  s.mpxPort = portOption("mpx-port", s.mpxPort);
  s.httpdPort = portOption("httpd-port", s.httpdPort);

  // Every listening socket takes a dotted IPv4 address; anything else (a
  // host name, an interface name, a typing error) would otherwise widen to
  // every interface, so nothing listens at all.
  s.bindInterface = lc_string("bind-interface");
  in_addr bindAddress{};
  const bool listenRefused = inet_pton(AF_INET, s.bindInterface.c_str(), &bindAddress) != 1;
  if (listenRefused) {
    std::printf(kLogBadBindInterface, terminalSafe(s.bindInterface).c_str());
    s.bsFeed.enabled = false;
    s.rawFeed.enabled = false;
    s.mpxEnabled = false;
    if (s.outputMode == kOutputModeBaseStation) s.outputMode = kOutputModeDecodeOnly;
  }
  if (!listenRefused && yes("httpd", httpdDefault)) {
    s.httpdWanted = true;
    if (lc_has("httpd-home")) s.httpdHome = arg("httpd-home", "").substr(0, 511);
    s.jsonEnabled = true;
    if (env.startHttpd) {
      if (!env.startHttpd(s)) {
        int err = errno;
        std::fprintf(stderr, "[httpd][e]Could not create main httpd thread: %d\n", err);
        return -1;
      }
      s.httpdRunning = true;
    }
  }

  s.feedProtocol = "feed";
  s.readersEnabled = true;
  s.receiverConfigured = s.readerCount > 0;
  s.globalTimeoutS = 600;

  publishConfiguration();

  s.resyncIntervalS = unsignedOption("time-sync-interval", 600);
  if (s.resyncIntervalS < kMinResyncIntervalS) s.resyncIntervalS = kMinResyncIntervalS;
  if (const char* gt = lc_arg("gt", nullptr)) {
    s.globalTimeoutS = uint32_t(std::strtoul(gt, nullptr, 10));
    if (s.globalTimeoutS < kMinGlobalTimeoutS) s.globalTimeoutS = kMinGlobalTimeoutS;
  }
  s.mlatEnabled = yes("mlat", "no");
  s.mlatOutput = s.mlatEnabled;

  // What the reader slots read beyond their source.
  for (int i = 0; i < s.readerCount; ++i) {
    ReaderSettings& r = s.reader[i];
    r.globalTimeoutS = s.globalTimeoutS;
    // A packet type is one byte: a larger filter value lets nothing pass
    // rather than some other type.
    r.messageTypeFilter = unsignedOption("filter-msg-type", 0);
    r.replayDelayUs = unsignedOption("replay-delay", 0);
    r.replayMaxRecords = unsignedOption("replay-max-records", 0);
    r.replayPacing = yes("replay-pacing", "no");
    if (r.replayPacing && r.kind == ReceiverKind::Sbs1Record && !s.mpxEnabled) {
      // The pacing waits for an emulation client, which can never come.
      std::printf("[main][w]replay-pacing needs the SBS-1 emulation feed (mpx=yes), pacing off\n");
      r.replayPacing = false;
    }
    r.rawFeed = s.rawFeed.enabled;
    r.rawCapture = s.rawCapture;
  }
  return 0;
}

StationSetup& stationSetup() {
  // Created on the first call and shared by all callers; the language makes that first
  // construction thread-safe, but not later changes to the contents.
  static StationSetup setup;
  return setup;
}

}  // namespace zf
