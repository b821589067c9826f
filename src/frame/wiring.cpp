#include "frame/wiring.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "common/clock.h"
#include "common/lock.h"
#include "common/resolver.h"
#include "common/runstate.h"
#include "common/util.h"
#include "decoder/cpr.h"
#include "decoder/master_output.h"
#include "decoder/message_ring.h"
#include "feed/feed_config.h"
#include "feed/packet_link.h"
#include "frame/feed_settings.h"
#include "frame/gps_position.h"
#include "frame/monitor.h"
#include "frame/log.h"
#include "frame/mlat_settings.h"
#include "frame/options.h"
#include "mlat/mlat_config.h"
#include "frame/process.h"
#include "frame/settings.h"
#include "frame/setup.h"
#include "frame/wizard_settings.h"
#include "frame/workers.h"
#include "outputs/beast_out.h"
#include "outputs/raw_capture.h"
#include "outputs/raw_feed.h"
#include "outputs/traffic_counter.h"
#include "wire/gps_time.h"

namespace zf {
namespace {

constexpr int kDfCounters = 32;
// Once the feed runs the monitor file is written at most this often.
constexpr unsigned kFeedMonitorIntervalS = 1;

}  // namespace

Station::Station() { wire(); }

Station::~Station() {
  // Start-up normally stopped everything already; each stop is a no-op then.
  clearRunning();
  feeds_.stopEmulation();
  joinReaders();
  master_.join();
  stopFeed();
  statsThread_.stop();
  web_.stop();
  feeds_.stopRaw();
  feeds_.stopBeastOut();
  feeds_.stopBs();
  closeFiles();
  stopMlat();
  gpsOnly_.stop();
  // The master no longer runs: its outputs may go.
  unregisterMasterOutput(&trafficCounter());
  if (aircraftJson_) unregisterMasterOutput(aircraftJson_.get());
  if (mapJson_) unregisterMasterOutput(mapJson_.get());
  if (time_) time_->uninstall();
  resetWorkers();
}

int Station::runSetup() {
  StationSetup& s = stationSetup();
  SetupEnv env = SetupEnv::system();
  env.startHttpd = [this](StationSetup& setup) { return web_.start(setup); };
  int rc = receiverAndServiceSetup(s, env);
  if (rc != 0) return rc;
  registerAircraftOutputs(s);
  process().readerCount = s.readerCount;
  process().mlatEnabled = s.mlatEnabled;
  process().resyncIntervalS = s.resyncIntervalS;
  zf::setOutputMode(s.outputMode);
  // The master counts downlink formats on every station (SIGUSR1 publishes
  // them); the statistics file only decides whether they are also written.
  zf::setDfCountingEnabled(true);

  timesync::TimeSyncSettings ts = timeSyncSettingsFromOptions(process().resyncIntervalS.load());
  // Only the service's own receiver hardware asks the service's time server.
  ts.serviceHardware = [] { return stationSetup().gpsPresent; };
  ts.serviceTimeExchange = [](const std::string& host, uint16_t port) -> std::optional<int64_t> {
    PacketLink link;
    int64_t offset = 0;
    bool ok = link.openUdp(host, port) == 0 && link.timeExchange(offset) == 0;
    link.close();
    if (!ok) return std::nullopt;
    return offset;
  };
  // GPS time: while the GPS reports valid time, the reader hands the next
  // GPS-stamped frame time to the clock.
  ts.gpsTimeValid = [] { return gpsTime().timeValid.load(); };
  ts.requestGpsTime = [] { requestClockFromGps(); };
  // Timestamps are required when the feed configuration says so; while the
  // clock is not trusted the time keeper then says the feed is suspended.
  ts.timestampsRequired = [] { return feedFilterFlags().timestampsRequired.load(); };
  time_ = std::make_unique<timesync::TimeSync>(std::move(ts));
  time_->install();
  return 0;
}

// The message counter of the rate graph and /metrics, and the aircraft
// JSON list when there is a file for it or a web interface to show it.
void Station::registerAircraftOutputs(const StationSetup& s) {
  registerMasterOutput(&trafficCounter());
  // The list map pages read: in json-dir and on the web interface.
  if (!mapJson_ && (s.httpdRunning || !lc_string("json-dir").empty())) {
    MapJsonSettings ms;
    ms.directory = lc_string("json-dir");
    ms.webCopies = s.httpdRunning;
    ms.exactPosition = !lc_string("httpd-password").empty();
    ms.version = std::string("zeltfeed ") + kVersionText;
    mapJson_ = std::make_unique<MapJsonOutput>(ms);
    mapJson_->writeEmpty(utcMicros());
    registerMasterOutput(mapJson_.get());
  }
  if (aircraftJson_ || (!s.jsonFileReady && !s.httpdRunning)) return;
  AircraftJsonSettings js;
  if (s.jsonFileReady) js.path = s.jsonFileName;
  js.webCopies = s.httpdRunning;
  aircraftJson_ = std::make_unique<AircraftJsonOutput>(js);
  registerMasterOutput(aircraftJson_.get());
}

// The local feeds are built once the set-up and the debug stream are known,
// before the master and the readers run.
void Station::configureLocalFeeds() {
  feeds_.configure(localFeedSettingsFromOptions(stationSetup(), process().debugStream.load()));
}

ReaderHooks Station::readerHooks() {
  ReaderHooks h;
  h.requestStop = [] { zf::requestStop(); };
  h.feedConfigApplied = [] { return feedConfigValues().applied.load(); };
  h.emulationClients = [this] { return feeds_.emulationClients(); };
  h.runCommand = [](const std::string& command, int* status) { return zf::runCommand(command, status); };
  h.setClockFromGps = [this](int64_t seconds, int64_t micros) {
    return time_ && time_->applyGpsTime(seconds, micros);
  };
  h.resolveHost = [](const std::string& host) { return addressText(zf::resolveHost(host)); };
  h.feedConfigApplied = [this] { return feedConfigured_.load(); };
  h.rawForward = rawFeedForward;
  h.rawForwardAvr = rawFeedForwardAvr;
  h.rawCapture = rawCaptureWrite;
  h.closeRawCapture = closeRawCapture;
  if (stationSetup().beastOutFeed.enabled) h.beastOut = beastOutForward;
  return h;
}

bool Station::startReader(int index) {
  if (index < 0 || index >= StationSetup::kMaxReaders) return false;
  ReaderSettings settings = stationSetup().reader[index];
  ReaderOptions options = readerOptionsFromOptions(settings);
  std::lock_guard<std::mutex> g(readersMutex_);
  try {
    readers_.emplace_back([index, settings, options, hooks = readerHooks()]() mutable {
      th_reader(index, settings, options, std::move(hooks));
    });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: start-up reports the reader as not started
  }
  return true;
}

void Station::joinReaders() {
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> g(readersMutex_);
    readers.swap(readers_);
  }
  for (std::thread& t : readers) {
    if (t.joinable()) t.join();
  }
}

// mlat_thread_main, when MLAT is on; the master uploads the frames of the
// wanted aircraft through it.
bool Station::startMlat() {
  if (!process().mlatEnabled.load() || mlat_) return false;
  mlat::MlatClientOptions options = mlatClientOptionsFromOptions();
  options.onGpsFix = [](const mlat::GpsPosition& p, bool newFix) {
    applyGpsPosition(float(p.latitude), float(p.longitude), float(p.altitude), newFix);
  };
  mlat_ = std::make_unique<mlat::MlatClient>(std::move(options), mlat::mlatConfigStore(), mlatTimingsForStation());
  registerMasterOutput(&mlat_->upload());
  if (mlat_->start()) return true;
  unregisterMasterOutput(&mlat_->upload());
  mlat_.reset();
  return false;
}

// Runs after the master has been joined, so no frame reaches the upload.
void Station::stopMlat() {
  if (!mlat_) return;
  mlat_->stop();
  unregisterMasterOutput(&mlat_->upload());
}

// The GPS-only thread runs where a GPS receiver is present and MLAT is off;
// its fixes become the station's receiver position.
bool Station::startGpsOnly() {
  if (!stationSetup().gpsPresent || process().mlatEnabled.load()) return false;
  return gpsOnly_.start(gpsSettingsFromOptions(), [](const mlat::GpsPosition& p, bool newFix) {
    applyGpsPosition(float(p.latitude), float(p.longitude), float(p.altitude), newFix);
  });
}

// SIGUSR1: the capture file is flushed and the counters go to the start of
// the statistics file.
void Station::onDfStatistics(const uint32_t counters[kDfCounters]) {
  feeds_.flushCapture();
  FILE* f = stationSetup().statsFile;
  if (f == nullptr) return;
  if (std::fseek(f, 0, SEEK_SET) == 0) std::fwrite(counters, sizeof(uint32_t), kDfCounters, f);
  std::fflush(f);
}

void Station::closeFiles() {
  feeds_.closeFiles();
  StationSetup& s = stationSetup();
  if (s.statsFile != nullptr) {
    std::fclose(s.statsFile);
    s.statsFile = nullptr;
  }
}

// The feed thread, and the master's hand-off to it from the next frame on.
bool Station::startFeed() {
  if (feedThread_) return false;
  StationSetup& setup = stationSetup();
  if (setup.feedProtocol != "feed") return false;
  // The MLAT client is handed its settings (copied out of the node), the
  // statistics upload those of every configuration that asks for it.
  FeedConfigHooks hooks;
  hooks.configureStatistics = [this](const StatisticsUploadConfig& c) {
    statsActive_ = applyStatisticsConfig(statsThread_, statsCollector_, c);
  };
  hooks.configureMlat = [](const cjsonnode& node, bool mobile) {
    mlat::applyMlatConfig(mlatConfigFromFeedConfig(node, mobile));
  };
  auto config = std::make_shared<FeedConfigurator>(
      feedConfigSettingsFromOptions(setup, process().piawareInstalled.load()), std::move(hooks));
  FeedThreadSettings s = feedThreadSettingsFromOptions();
  s.connection.recordSent = [this](const FeedRecord& r) {
    if (statsActive_.load(std::memory_order_relaxed)) statsCollector_.collect(r.wire, 1);
  };
  s.configure = [this, config]() -> std::optional<FeedPlan> {
    const ConfigOutcome outcome = config->downloadAndApply();
    if (outcome != ConfigOutcome::Applied && outcome != ConfigOutcome::NetworkDisabled) return std::nullopt;
    const FeedFilterFlags& f = feedFilterFlags();
    FeedFilters filters;
    filters.ground = f.ground.load();
    filters.nonAdsb = f.nonAdsb.load();
    filters.timestampsRequired = f.timestampsRequired.load();
    filters.extendedAddresses = f.extendedAddr.load();
    feedProducer_.setFilters(filters);
    feedHandOver_.setInterval(feedConfigValues().interval.load());
    FeedPlan plan;
    plan.disabled = outcome == ConfigOutcome::NetworkDisabled;
    for (const FeedServerAddress& a : config->servers()) plan.servers.push_back({a.host, a.port});
    return plan;
  };
  s.attempt = [this, config] {
    ConnectionParams p = config->connectionParams();
    feedHandOver_.setExtended(p.extended);
    FeedAttempt a;
    a.mode = p.mode;
    a.key = std::move(p.key);
    a.alias = std::move(p.alias);
    return a;
  };
  s.onStart = [] { monitor().setWriteInterval(kFeedMonitorIntervalS); };
  s.onConfigured = [this] { feedConfigured_ = true; };
  // While the web interface runs the producer keeps the aircraft JSON text
  // fresh for it (every 4 s instead of a bare prune every 301 s).
  feedProducer_.setWebInterfaceRunning(setup.httpdRunning);
  feedThread_ = std::make_unique<FeedThread>(feedHandOver_, std::move(s));
  registerMasterOutput(&feedProducer_);
  if (feedThread_->start()) return true;
  unregisterMasterOutput(&feedProducer_);
  feedThread_.reset();
  return false;
}

void Station::stopFeed() {
  if (!feedThread_) return;
  feedThread_->join();
  feedThread_.reset();
  // Shutdown and the destructor join the master before the feed.
  unregisterMasterOutput(&feedProducer_);
}

// Each piece is wired here as it joins the station; a slot left empty is
// skipped by start-up and shutdown.
void Station::wire() {
  StationHooks& h = stationHooks();
  h.startLogCapture = [](const LogCaptureSettings& s) { outputFilter().start(s); };
  h.stopLogCapture = [] { outputFilter().stop(); };
  h.runWizard = runStationWizard;
  h.runSetup = [this] { return runSetup(); };
  h.beforeWorkers = [this] { configureLocalFeeds(); };
  h.outputMode = [] { return zf::outputMode(); };
  h.setOutputMode = [](uint32_t m) { zf::setOutputMode(m); };
  h.ringStatus = [](uint32_t& length, bool& full) {
    length = messageRing().count();
    full = messageRing().full();
  };
  h.takeDfCounters = [](uint32_t out[kDfCounters]) { zf::takeDfCounters(out); };
  h.onDfStatistics = [this](const uint32_t counters[kDfCounters]) { onDfStatistics(counters); };
  h.printMapSizes = [] { zf::printMapSizes(); };
  h.chooseDnsMode = [](const std::string& verifyHost, const std::string& option) {
    zf::chooseDnsMode(verifyHost, option);
  };

  setWorker(WorkerId::Master, [this](int) {
    MasterSettings ms = masterSettingsFromOptions();
    if (mapJson_) {
      // The map files follow the clock also while the receiver is silent;
      // the SBS-1 emulation's keep-alive stays at one every 4 s.
      ms.popTimeout = std::chrono::milliseconds(1000);
      ms.heartbeatRounds = 4;
    }
    return master_.start(ms);
  },
            [this] { master_.join(); });
  setWorker(WorkerId::Readers, [this](int i) { return startReader(i); }, [this] { joinReaders(); });
  setWorker(WorkerId::Sbs1Emulation, [this](int) { return feeds_.startEmulation(); },
            [this] { feeds_.stopEmulation(); });
  setWorker(WorkerId::BaseStationFeed, [this](int) { return feeds_.startBs(); },
            [this] { feeds_.stopBs(); });
  setWorker(WorkerId::RawFeed, [this](int) { return feeds_.startRaw(); },
            [this] { feeds_.stopRaw(); });
  setWorker(WorkerId::BeastOutFeed, [this](int) { return feeds_.startBeastOut(); },
            [this] { feeds_.stopBeastOut(); });
  setWorker(WorkerId::Feed, [this](int) { return startFeed(); }, [this] { stopFeed(); });
  setWorker(WorkerId::Mlat, [this](int) { return startMlat(); }, [this] { stopMlat(); });
  setWorker(WorkerId::GpsOnly, [this](int) { return startGpsOnly(); }, [this] { gpsOnly_.stop(); });
  setWorker(WorkerId::Stats, nullptr, [this] { statsThread_.stop(); });
  setWorker(WorkerId::Http, nullptr, [this] { web_.stop(); });
  setWorker(WorkerId::Files, nullptr, [this] { closeFiles(); });
}

}  // namespace zf
