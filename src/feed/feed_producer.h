// The feed producer: the master thread's consumer that decides which
// aircraft go to the service, keeps each one's feed record in the wire
// encoding, copies changed records into the batch being collected and hands
// the batch to the feed thread every feed interval. It also prunes the
// records of aircraft that went silent and, while the web interface runs,
// keeps the aircraft JSON text ("zelt_callback({...});") in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "decoder/address_hash.h"
#include "decoder/master_output.h"
#include "feed/feed_record.h"
#include "feed/hand_over.h"

namespace zf {

// Which aircraft the service wants (from the feed configuration).
struct FeedFilters {
  bool ground = false;              // aircraft on the ground
  bool nonAdsb = false;             // aircraft without a position
  bool timestampsRequired = false;  // only while the clock is valid
  bool extendedAddresses = false;   // keys beyond 24 bits (non-ICAO DF 18)
};

class FeedProducer : public MasterOutput {
 public:
  // A position older than this (against the aircraft's last-seen second) is
  // dropped from the record.
  static constexpr uint32_t kPositionMaxAgeSeconds = 60;
  // Records silent for longer than this are pruned.
  static constexpr uint32_t kRecordTimeoutSeconds = 60;
  // Pruning intervals without and with the web interface.
  static constexpr uint32_t kPruneIntervalSeconds = 301;
  static constexpr uint32_t kPruneIntervalWebSeconds = 4;
  // Log line after a prune that removed records.
  static constexpr const char* kRemovedText = "[feed][i]removed %ld of %ld AC\n";

  // handler/context receive the hand-over's events (may be null).
  explicit FeedProducer(FeedHandOver& handOver, FeedEventHandler handler = nullptr,
                        void* context = nullptr);

  void onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded, uint32_t now) override;

  // One changed aircraft (master thread). May clear the aircraft's position
  // bit when its position aged out.
  void feedAircraft(AircraftState& aircraft);
  // Removes records whose time is more than timeout seconds before now and,
  // with json, rebuilds the JSON text from what remains.
  void pruneRecords(uint32_t now, uint32_t timeout, bool json);

  // Set by the feed thread from the configuration; read per frame.
  void setFilters(const FeedFilters& filters);
  FeedFilters filters() const;
  // Whether the web interface runs (JSON text every 4 s instead of a bare
  // prune every 301 s).
  void setWebInterfaceRunning(bool on) { webRunning_.store(on); }

  // The last JSON text ("" before the first one). Any thread.
  std::string flightsJson() const;
  // Master thread (and tests).
  size_t recordCount() const { return records_.size(); }
  const FeedRecord* record(uint32_t key) const { return records_.find(key); }

 private:
  void encode(FeedRecord& r, AircraftState& a);
  void appendJson(std::string& out, const FeedRecord& r);

  FeedHandOver& handOver_;
  FeedEventHandler handler_;
  void* context_;
  // The records are 80 bytes a slot: at three quarters' load a busy site's
  // 3,000 aircraft fit 4,096 slots instead of 8,192 (a lookup per changed
  // aircraft, not per frame, pays for the longer probes).
  AddressHash<FeedRecord> records_{4096, 75};
  std::atomic<bool> ground_{false}, nonAdsb_{false}, timestamps_{false}, xAddr_{false};
  std::atomic<bool> webRunning_{false};
  uint32_t lastPrune_ = 0;  // aircraft last-seen second of the last prune; 0 = not yet
  std::vector<uint32_t> keys_;  // scratch of pruneRecords
  std::string jsonScratch_;
  mutable std::mutex jsonMutex_;
  std::string json_;
};

}  // namespace zf
