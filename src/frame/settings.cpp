#include "frame/settings.h"

#include <cmath>
#include <cstdlib>

#include "common/status.h"
#include "frame/options.h"
#include "timesync/ntp_client.h"

namespace zf {
namespace {

constexpr uint32_t kAddressMask = 0xFFFFFF;
// One key for each region, in region order; a missing entry would be a null pointer handed to
// lc_string.
constexpr const char* kNtpHostKeys[timesync::kNtpRegions] = {
    "ntp-host-1", "ntp-host-2", "ntp-host-3", "ntp-host-4", "ntp-host-5", "ntp-host-6"};

}  // namespace

std::optional<ReceiverPosition> receiverPositionFromOptions(bool* invalid) {
  if (invalid != nullptr) *invalid = false;
  const std::string lat = lc_string("receiver-lat"), lon = lc_string("receiver-lon");
  if (lat.empty() || lon.empty()) return std::nullopt;
  char* latEnd = nullptr;
  char* lonEnd = nullptr;
  double la = std::strtod(lat.c_str(), &latEnd), lo = std::strtod(lon.c_str(), &lonEnd);
  if (*latEnd == '\0' && *lonEnd == '\0' && std::isfinite(la) && std::isfinite(lo) && la >= -90 && la <= 90 &&
      lo >= -180 && lo <= 180 && !(la == 0 && lo == 0)) {
    return ReceiverPosition{float(la), float(lo), float(std::strtod(lc_string("receiver-alt").c_str(), nullptr))};
  }
  if (invalid != nullptr) *invalid = true;
  return std::nullopt;
}

MasterSettings masterSettingsFromOptions() {
  MasterSettings s;
  s.lpmap = lc_yes("lpmap");
  if (std::string path = lc_string("lpmap-file"); !path.empty()) s.lpmapPath = path;
  // The receiver position from the configuration: both coordinates, in range.
  bool invalid = false;
  if (std::optional<ReceiverPosition> p = receiverPositionFromOptions(&invalid)) {
    s.receiverPosition = true;
    s.receiverLat = p->latitude;
    s.receiverLon = p->longitude;
    s.receiverAlt = p->altitude;
  } else if (invalid) {
    // Labelled, so that the log served without a password shows them cut.
    std::printf("[master][w]Invalid receiver position latitude=%s, longitude=%s ignored\n",
                lc_string("receiver-lat").c_str(), lc_string("receiver-lon").c_str());
  }
  s.publishStatus = [](const char* key, const std::string& value) { status().set(key, value); };
  return s;
}

ReaderOptions readerOptionsFromOptions(const ReaderSettings& slot) {
  ReaderOptions o;
  o.filterMask = uint32_t(std::strtoul(lc_string("filter-addr-mask").c_str(), nullptr, 16)) & kAddressMask;
  // Uses the mask set just above, so the order matters. Mask FFF000 with address 4CA123 gives
  // 4CA000; without a mask both are 0.
  o.filterAddress = uint32_t(std::strtoul(lc_string("filter-addr").c_str(), nullptr, 16)) & o.filterMask;
  o.playOnce = lc_yes("play-once");
  o.realTime = lc_has("real-time");
  o.waitForConfig = lc_has("wait-for-config");
  o.fpgaProg = lc_yes("fpga-prog");
  o.fpgaExe = lc_string("fpga-exe");
  o.gpsClock = lc_has("gps-time");
  // The decoder library gets only what the owner set.
  if (lc_has("ppm", true)) o.libraryArgs.push_back("--ppm=" + lc_string("ppm"));
  if (lc_has("gain", true)) o.libraryArgs.push_back("--gain=" + lc_string("gain"));
  o.rawFeed = slot.rawFeed;
  o.rawCapture = slot.rawCapture;
  return o;
}

LocalFeedSettings localFeedSettingsFromOptions(const StationSetup& setup, FILE* debugStream) {
  LocalFeedSettings s;
  s.bindAddress = setup.bindInterface;
  s.bs = setup.bsFeed.enabled;
  s.bsPort = setup.bsFeed.port;
  s.raw = setup.rawFeed.enabled;
  s.rawPort = setup.rawFeed.port;
  s.beastOut = setup.beastOutFeed.enabled;
  s.beastOutPort = setup.beastOutFeed.port;
  s.mpx = setup.mpxEnabled;
  s.mpxPort = setup.mpxPort;
  s.rawRecord = setup.rawCapture;
  if (std::string dir = lc_string("raw-record-dir"); !dir.empty()) s.rawRecordDir = dir;
  if (long files = lc_long("raw-record-files"); files > 0) s.rawRecordFiles = size_t(files);
  s.debugStream = debugStream;
  s.mlatPrefix = lc_yes("mlat");
  return s;
}

std::vector<std::string> ntpServersFromOptions() {
  std::vector<std::string> servers;
  // Empty names are kept so that the index of an entry still tells its region.
  for (const char* key : kNtpHostKeys) servers.push_back(lc_string(key));
  return servers;
}

uint16_t timeServerPortFromOptions() { return lc_port("time-server-port"); }

timesync::TimeSyncSettings timeSyncSettingsFromOptions(uint32_t resyncIntervalS) {
  timesync::TimeSyncSettings s;
  s.ntpServers = ntpServersFromOptions();
  s.timeServer = lc_string("time-server");
  s.timeServerPort = timeServerPortFromOptions();
  s.resyncInterval = std::chrono::seconds(resyncIntervalS);
  return s;
}

}  // namespace zf
