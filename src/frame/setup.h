// The receiver and service set-up: turns the settings into the process-wide
// set-up the workers read (which receiver through which source string, which
// local feeds on which ports, GPS and MLAT, the aircraft JSON file, the web
// interface). Runs once, single-threaded, before any worker starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/socket.h"
#include "receivers/reader_settings.h"

namespace zf {

// One local feed server's configuration (the feed server adds its client
// table when it starts).
struct FeedServerConfig {
  std::string name;
  uint16_t port = 0;
  bool enabled = false;
};

struct StationSetup {
  static constexpr int kMaxReaders = 1;

  int readerCount = 0;
  ReaderSettings reader[kMaxReaders];
  bool readersEnabled = false;
  bool receiverConfigured = false;
  bool gpsPresent = false;
  bool mlatEnabled = false;
  bool mlatOutput = false;
  bool mlatWithoutGps = false;
  bool radarcapeAppliance = false;
  bool radarcapeSystem = false;
  std::string receiverName = "unknown";  // reported to the service

  FeedServerConfig bsFeed{"", 30003, false};
  FeedServerConfig rawFeed{"", 30334, false};
  FeedServerConfig beastOutFeed{"", 30005, false};
  bool mpxEnabled = false;
  uint16_t mpxPort = 20072;
  bool rawCapture = false;

  // The aircraft JSON file: written by the master (replaced atomically)
  // once start-up has put the empty document there.
  std::string jsonFileName;
  bool jsonFileReady = false;
  bool jsonEnabled = false;
  FILE* statsFile = nullptr;

  std::string feedProtocol = "feed";
  uint32_t globalTimeoutS = 600;
  uint32_t resyncIntervalS = 600;
  uint32_t outputMode = 0x80;  // kOutputModeDecodeOnly

  // The web interface: whether it is wanted and where it listens. The web
  // server itself is started by whoever installs startHttpd below.
  bool httpdWanted = false;
  uint16_t httpdPort = 8754;
  std::string bindInterface = kAnyAddress;
  std::string httpdHome;  // empty: no files served
  bool httpdRunning = false;

  bool automaticUpdates = false;
};

// What the set-up asks of the system, so tests need no files under /root,
// no shell and no running dump1090.
struct SetupEnv {
  std::function<bool(const char* path)> fileExists;
  // Runs one of the fixed shell texts; returns its output without trailing
  // white space and its exit status.
  std::function<std::string(const std::string& command, int* status)> runCommand;
  std::function<std::string(const std::string& path)> resolvePath;
  // Starts the web server for the set-up (port, local address, home
  // directory, the two in-memory aircraft files); false, with errno set, when
  // its master thread could not be created: the set-up then prints the
  // failure and fails. Empty: no web server yet.
  std::function<bool(StationSetup&)> startHttpd;
  // Opens the statistics file of the appliance.
  std::function<FILE*(const char* path, const char* mode)> openFile;
  // Puts the empty aircraft document into the JSON file (replacing it as a
  // whole); false when it cannot be written.
  std::function<bool(const std::string& path)> startJsonFile;

  static SetupEnv system();
};

// The fixed shell texts of the set-up (no setting is ever pasted into them).
inline constexpr const char* kUpdaterCheckCommand =
    "egrep \"^([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) root "
    "/usr/lib/zelt/zeltfeed_updater\\.sh$\" /etc/cron.d/zeltfeed_updater 2>/dev/null";
inline constexpr const char* kDump1090RunningCommand = "ps aux | grep 'dump1090$'";
inline constexpr const char* kRmmodCommand = "/sbin/rmmod dvb_usb_rtl28xxu 2>&1";
// The kernel's DVB driver of the sticks, and the blacklist the package
// installs for it.
inline constexpr const char* kDvbDriver = "dvb_usb_rtl28xxu";
inline constexpr const char* kDvbBlacklistFile = "/lib/modprobe.d/zeltfeed-blacklist.conf";

// The two in-memory aircraft files the web server is started with.
inline constexpr const char* kFlightsJsFile = "flights.js";
inline constexpr const char* kFlightsJsEmpty = "zelt_callback({});";
inline constexpr const char* kFlightsJsonFile = "flights.json";
inline constexpr const char* kFlightsJsonEmpty = "{}";

// 0 on success, -1 on a fatal set-up error (the process then ends with 255).
int receiverAndServiceSetup(StationSetup& out, const SetupEnv& env);

// What the options and the system's files make of this station: the
// service's own appliance and a Radarcape system carry a GPS receiver.
enum class StationKind { Other, Appliance, Radarcape };
StationKind stationKind(const SetupEnv& env);
inline bool stationHasGps(const SetupEnv& env) { return stationKind(env) != StationKind::Other; }

// The process-wide set-up, written by start-up before the workers run.
StationSetup& stationSetup();

}  // namespace zf
