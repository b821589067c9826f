#include "frame/wiring.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/resolver.h"
#include "common/util.h"
#include "decoder/master.h"
#include "decoder/master_output.h"
#include "decoder/message_ring.h"
#include "feed/packet_link.h"
#include "frame/process.h"
#include "frame/setup.h"
#include "frame/workers.h"
#include "frame/web_station.h"
#include "outputs/aircraft_json.h"
#include "outputs/local_feeds.h"
#include "outputs/raw_capture.h"
#include "outputs/raw_feed.h"
#include "outputs/traffic_counter.h"
#include "receivers/reader.h"
#include "timesync/install.h"

namespace zf {
namespace {

constexpr int kDfCounters = 32;

std::mutex g_readersMutex;
std::unique_ptr<AircraftJsonOutput> g_aircraftJson;

// The message counter of the rate graph and /metrics, and the aircraft
// JSON list when there is a file for it or a web interface to show it.
void registerAircraftOutputs(const StationSetup& s) {
  registerMasterOutput(&trafficCounter());
  if (g_aircraftJson || (!s.jsonFileReady && !s.httpdRunning)) return;
  AircraftJsonSettings js;
  if (s.jsonFileReady) js.path = s.jsonFileName;
  js.webCopies = s.httpdRunning;
  g_aircraftJson = std::make_unique<AircraftJsonOutput>(js);
  registerMasterOutput(g_aircraftJson.get());
}
std::vector<std::thread> g_readers;

int runSetup() {
  StationSetup& s = stationSetup();
  SetupEnv env = SetupEnv::system();
  env.startHttpd = startWebInterface;
  int rc = receiverAndServiceSetup(s, env);
  if (rc != 0) return rc;
  registerAircraftOutputs(s);
  process().readerCount = s.readerCount;
  process().mlatEnabled = s.mlatEnabled;
  process().resyncIntervalS = s.resyncIntervalS;
  zf::setOutputMode(s.outputMode);
  // The master counts downlink formats only when there is a file for them.
  zf::setDfCountingEnabled(s.statsFile != nullptr);
  return 0;
}

// The local feeds are built once the set-up and the debug stream are known,
// before the master and the readers run.
void configureLocalFeeds() {
  StationSetup& s = stationSetup();
  localFeeds().configure(localFeedSettingsFromOptions(
      s.bsFeed.enabled, s.bsFeed.port, s.rawFeed.enabled, s.rawFeed.port, s.mpxEnabled, s.mpxPort,
      s.rawCapture, process().debugStream.load()));
}

ReaderHooks readerHooks() {
  ReaderHooks h;
  h.requestStop = [] { zf::requestStop(); };
  h.emulationClients = [] { return localFeeds().emulationClients(); };
  h.runCommand = [](const std::string& command, int* status) { return zf::runCommand(command, status); };
  h.setClockFromGps = [](int64_t seconds, int64_t micros) { timesync::applyGpsTime(seconds, micros); };
  h.resolveHost = [](const std::string& host) { return addressText(zf::resolveHost(host)); };
  h.rawForward = rawFeedForward;
  h.rawForwardAvr = rawFeedForwardAvr;
  h.rawCapture = rawCaptureWrite;
  h.closeRawCapture = closeRawCapture;
  return h;
}

bool startReader(int index) {
  if (index < 0 || index >= StationSetup::kMaxReaders) return false;
  ReaderSettings settings = stationSetup().reader[index];
  std::lock_guard<std::mutex> g(g_readersMutex);
  try {
    g_readers.emplace_back([index, settings] { th_reader(index, settings, readerHooks()); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: start-up reports the reader as not started
  }
  return true;
}

void joinReaders() {
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> g(g_readersMutex);
    readers.swap(g_readers);
  }
  for (std::thread& t : readers) {
    if (t.joinable()) t.join();
  }
}

// SIGUSR1: the capture file is flushed and the counters go to the start of
// the statistics file.
void onDfStatistics(const uint32_t counters[kDfCounters]) {
  localFeeds().flushCapture();
  FILE* f = stationSetup().statsFile;
  if (f == nullptr) return;
  if (std::fseek(f, 0, SEEK_SET) == 0) std::fwrite(counters, sizeof(uint32_t), kDfCounters, f);
  std::fflush(f);
}

void closeFiles() {
  localFeeds().closeFiles();
  StationSetup& s = stationSetup();
  if (s.statsFile != nullptr) {
    std::fclose(s.statsFile);
    s.statsFile = nullptr;
  }
}

}  // namespace

// Each piece is wired here as it joins the station; a slot left empty is
// skipped by start-up and shutdown.
void wireStation() {
  StationHooks& h = stationHooks();
  h.runSetup = runSetup;
  h.beforeWorkers = configureLocalFeeds;
  h.outputMode = [] { return zf::outputMode(); };
  h.setOutputMode = [](uint32_t m) { zf::setOutputMode(m); };
  h.ringStatus = [](uint32_t& length, bool& full) {
    length = messageRing().count();
    full = messageRing().full();
  };
  h.takeDfCounters = [](uint32_t out[kDfCounters]) { zf::takeDfCounters(out); };
  h.onDfStatistics = onDfStatistics;
  h.printMapSizes = [] { zf::printMapSizes(); };
  h.resolveHost = [](const std::string& host, bool pingOnly) {
    return addressText(pingOnly ? resolveByPing(host) : resolveHostWithMode(host, 0));
  };
  h.setDnsMode = [](int mode) { zf::setDnsMode(uint8_t(mode)); };

  setWorker(WorkerId::Master, [](int) { return startMasterThread(); }, [] { joinMasterThread(); });
  setWorker(WorkerId::Readers, startReader, joinReaders);
  setWorker(WorkerId::Basestation, [](int) { return localFeeds().startEmulation(); },
            [] { localFeeds().stopEmulation(); });
  setWorker(WorkerId::BsServer, [](int) { return localFeeds().startBs(); },
            [] { localFeeds().stopBs(); });
  setWorker(WorkerId::RawServer, [](int) { return localFeeds().startRaw(); },
            [] { localFeeds().stopRaw(); });
  setWorker(WorkerId::Http, nullptr, stopWebInterface);
  setWorker(WorkerId::Files, nullptr, closeFiles);

  // The time keeper reads its settings at the first synchronisation.
  timesync::InstallOptions time;
  // Only the service's own receiver hardware asks the service's time server.
  time.serviceHardware = [] { return stationSetup().gpsPresent; };
  time.serviceTimeExchange = [](const std::string& host, uint16_t port) -> std::optional<int64_t> {
    PacketLink link;
    int64_t offset = 0;
    bool ok = link.openUdp(host, port) == 0 && link.timeExchange(offset) == 0;
    link.close();
    if (!ok) return std::nullopt;
    return offset;
  };
  timesync::install(std::move(time));
}

}  // namespace zf
