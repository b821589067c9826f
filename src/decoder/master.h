// The master processing thread: takes frames off the ring, drops immediate
// duplicates, counts formats, confirms addresses, decodes into the aircraft
// table, hands results to the registered outputs, sweeps out silent aircraft
// and keeps idle SBS-1 emulation clients alive with heartbeats.
//
// The work is a class that tests drive frame by frame (process, sweep) or
// round by round; MasterThread is a thin loop around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/aircraft.h"
#include "decoder/lpmap.h"
#include "decoder/master_output.h"
#include "decoder/message_ring.h"
#include "decoder/mode_s.h"
#include "decoder/mode_s_frame.h"

namespace zf {

struct MasterSettings {
  // Local position map for surface traffic (option lpmap = "yes").
  bool lpmap = false;
  std::string lpmapPath = kLpmapFile;
  // How long a round waits for a frame before it ends the batch.
  std::chrono::milliseconds popTimeout{4000};
  // Idle rounds (each waiting out popTimeout) from one heartbeat to the next:
  // with a shorter pop time-out the keep-alives keep their pace.
  uint32_t heartbeatRounds = 1;
  // A receiver position from the configuration, set in the decoder context
  // at start (the feed configuration or a GPS receiver may replace it).
  bool receiverPosition = false;
  float receiverLat = 0, receiverLon = 0, receiverAlt = 0;
  // Publishes a status key (ac_map_size, d11_map_size); empty: not published.
  std::function<void(const char* key, const std::string& value)> publishStatus;
};

class Master {
 public:
  static constexpr int kBatchSize = 256;
  // Frames taken off the ring under one lock.
  static constexpr uint32_t kPopChunk = 16;
  static constexpr int64_t kSweepIntervalSeconds = 30;  // monotonic
  static constexpr uint32_t kRemoveAfterSeconds = 45;   // without a change
  static constexpr uint32_t kSquawkExpirySeconds = 600;
  static constexpr uint32_t kAddressExpirySweeps = 8;
  static constexpr uint32_t kAddressExpirySeconds = 120;

  // Status keys: Mode S frames the master took off the ring (duplicates
  // included, heartbeats not), and frames lost to a full ring.
  static constexpr const char* kDecodedKey = "num_decoded";
  static constexpr const char* kRingDroppedKey = "msg_ring_dropped";

  static constexpr const char* kStartText = "[master][i]Starting processing thread\n";
  static constexpr const char* kLpmapText = "[master][i]LPM used for GND traffic\n";
  static constexpr const char* kEndText = "[master][i]Terminating on request\n";
  static constexpr const char* kMapFullText =
      "AC Map is Full (%u), consider increasing map size with --map-size NNNN\n";

  // The consumers are the registered outputs (registerMasterOutput), in
  // registration order.
  Master(MessageRing& ring, AircraftTable& table, AddressMap& addresses, DecoderContext& decoder,
         MasterSettings settings = {});
  // A fixed list of consumers instead (tests, benchmarks), called in order.
  Master(MessageRing& ring, AircraftTable& table, AddressMap& addresses, DecoderContext& decoder,
         MasterSettings settings, std::vector<MasterOutput*> outputs);
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Start-up lines and the local position map.
  void start();
  // One round: the sweep when due, a batch of up to 256 frames (the round
  // waits up to popTimeout for the first and ends when the ring is empty),
  // the round-end call of the outputs, the end of the burst (common/burst.h)
  // when the ring is empty, and a heartbeat after a round without traffic
  // when an output wants one. Returns the number of frames taken off the ring.
  int round();
  // One frame, as popped; now is the corrected second of the round.
  void process(const ModeSFrame& frame, uint32_t now);
  // The removal sweep (normally every 30 s).
  void sweep(uint32_t now);
  // The heartbeat frame pushed for idle emulation clients.
  static ModeSFrame heartbeatFrame(uint32_t now);

  // Publishes num_decoded and msg_ring_dropped (with every sweep and at the end).
  void publishCounters();
  // ac_map_size, d11_map_size and the counters (with every sweep and once a
  // second from the rounds).
  void publishStatusKeys();

  uint64_t modeSFrames() const { return modeSFrames_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t mapFullDrops() const { return mapFullDrops_; }
  uint32_t sweeps() const { return sweeps_; }

 private:
  bool isDuplicate(const ModeSFrame& frame);
  template <typename F>
  void forEachOutput(F&& f);

  MessageRing& ring_;
  AircraftTable& table_;
  AddressMap& addresses_;
  DecoderContext& decoder_;
  MasterSettings settings_;
  bool useRegistry_;
  std::vector<MasterOutput*> outputs_;

  // The previous Mode S frame, for duplicate suppression.
  uint8_t prevType_ = 0;
  uint32_t prevPayloadLength_ = 0;
  uint8_t prevMessage_[14] = {};
  bool havePrev_ = false;

  int64_t lastSweepMono_;
  int64_t lastPublishMono_ = -1;
  uint32_t idleRounds_ = 0;
  uint32_t sweeps_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t modeSFrames_ = 0;
  uint64_t mapFullDrops_ = 0;
  std::unique_ptr<ModeSFrame[]> chunk_;  // pop target, kept off the stack of every round
};

// Runs a Master over the process-wide ring and tables until the running flag
// is cleared.
void runMaster(MasterSettings settings);

// The thread that runs the master; the monitor and the logs know it by the
// name it gives itself.
class MasterThread {
 public:
  static constexpr const char* kThreadName = "th_master_tcp";

  MasterThread() = default;
  ~MasterThread() { join(); }
  MasterThread(const MasterThread&) = delete;
  MasterThread& operator=(const MasterThread&) = delete;

  // False when it already runs or no thread could be created.
  bool start(MasterSettings settings);
  // Once the running flag is cleared; returns at once when not started.
  void join();

 private:
  std::thread thread_;
};
// SIGUSR2: the two map sizes on standard error.
void printMapSizes();

}  // namespace zf
