// The station: the one owner of every worker thread and long-lived piece
// (the master thread, the readers, the local feeds, the time keeper, the
// web interface). It
// connects them to the start-up seams (frame/workers.h): start-up starts them
// in its order and stops them in the shutdown order; whatever is still
// running when the station is destroyed is stopped and joined then, and the
// process-wide seams it filled are emptied again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder/master.h"
#include "feed/feed_producer.h"
#include "feed/feed_thread.h"
#include "feed/hand_over.h"
#include "stats/collector.h"
#include "stats/upload.h"
#include "frame/setup.h"
#include "frame/web_station.h"
#include "mlat/gps_driver.h"
#include "mlat/mlat_client.h"
#include "outputs/aircraft_json.h"
#include "outputs/map_json.h"
#include "outputs/local_feeds.h"
#include "receivers/reader.h"
#include "timesync/time_sync.h"

namespace zf {

class Station {
 public:
  Station();
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The aircraft JSON text for the web interface's /flights.json.
  std::string flightsJson() const { return feedProducer_.flightsJson(); }

 private:
  void wire();
  int runSetup();
  void configureLocalFeeds();
  bool startReader(int index);
  void joinReaders();
  ReaderHooks readerHooks();
  void onDfStatistics(const uint32_t counters[32]);
  void closeFiles();
  bool startFeed();
  void stopFeed();
  bool startMlat();
  void stopMlat();
  bool startGpsOnly();
  void registerAircraftOutputs(const StationSetup& s);

  MasterThread master_;
  std::mutex readersMutex_;
  std::vector<std::thread> readers_;
  LocalFeeds feeds_;
  std::unique_ptr<mlat::MlatClient> mlat_;
  mlat::GpsOnlyThread gpsOnly_;
  std::unique_ptr<timesync::TimeSync> time_;
  // The service feed: the master's producer hands batches to the feed thread.
  FeedHandOver feedHandOver_;
  FeedProducer feedProducer_{feedHandOver_};
  std::unique_ptr<FeedThread> feedThread_;
  std::atomic<bool> feedConfigured_{false};
  // The statistics upload, started by the first configuration that asks
  // for it; the feed gives it every record it sends from then on.
  stats::Collector statsCollector_;
  stats::StatsThread statsThread_;
  std::atomic<bool> statsActive_{false};
  WebInterface web_;
  std::unique_ptr<AircraftJsonOutput> aircraftJson_;
  std::unique_ptr<MapJsonOutput> mapJson_;
};

}  // namespace zf
