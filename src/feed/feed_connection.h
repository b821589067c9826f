// One connection to one feed server, from login to disconnect: the login
// (or, in HTTP mode, the HTTP data sink), the switch of a TCP session to UDP,
// then batches of aircraft from the hand-over packed into PT_AC / PT_AC_EXT
// packets, keep-alive syncs and the status keys of the feed. It returns when
// the link fails or the station stops; the feed thread decides what next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util.h"
#include "feed/feed_config.h"
#include "feed/feed_record.h"
#include "feed/hand_over.h"
#include "feed/packet_link.h"

namespace zf {

// The mode's name in the log ("TCP", "UDP", "HTTP", "ANY").
const char* feedModeName(FeedMode mode);

struct FeedConnectionSettings {
  bool selfKill = false;        // end the process after 15 idle minutes
  bool debugFileDescs = false;  // descriptor census on each idle line
  // Host and port of the HTTP data sink, and the poster that sends to it
  // (HTTP mode only; the station's HTTP client when empty).
  std::string httpHost;
  uint16_t httpPort = PacketLink::kHttpSinkPort;
  HttpPoster httpPoster;
  // How long the loop waits for a batch before it pings.
  std::chrono::milliseconds idleWait{std::chrono::seconds(30)};
  // Each record sent (the statistics upload); may be empty.
  std::function<void(const FeedRecord&)> recordSent;
  // The sync's reply window (tests shorten it).
  std::chrono::milliseconds syncReplyTimeout{PacketLink::kReplyTimeout};
  // Ends the station (self-kill) with the status given; when empty, the
  // station's orderly stop with that exit status (requestStopWithStatus).
  std::function<void(int status)> exitProcess;
};

// The login digest text: SHA-1 of the key as 40 lowercase hex digits, a
// colon and the protocol version.
std::string loginDigestText(std::string_view key);

class FeedConnection {
 public:
  static constexpr unsigned kRecordsPerPacket = 40;
  static constexpr unsigned kExtendedRecordsPerPacket = 20;
  // Records older than this (corrected seconds) are dropped as stale.
  static constexpr uint32_t kStaleSeconds = 15;
  // Widest span of record times in one packet, hundredths of a second.
  static constexpr int64_t kPacketWindowHundredths = 1275;
  // Sync periods: after login, the most a good run lengthens to, the step,
  // and the period of a TCP session whose switch to UDP was denied.
  static constexpr uint32_t kSyncPeriodStart = 60;
  static constexpr uint32_t kSyncPeriodMax = 300;
  static constexpr uint32_t kSyncPeriodStep = 30;
  static constexpr uint32_t kSyncPeriodTcp = 360;
  // Consecutive sync failures from which no UDP switch is tried.
  static constexpr unsigned kSyncFailuresNoSwitch = 4;
  // Idle waits without a batch before self-kill.
  static constexpr unsigned kSelfKillIdleWaits = 31;
  static constexpr int kSelfKillStatus = 1;
  static constexpr size_t kLoginMessageSize = 256;

  FeedConnection(FeedHandOver& handOver, FeedConnectionSettings settings);

  // 0 after an orderly disconnect (a failed link or the station stopping);
  // the negative login result when login failed; -1 when the UDP switch
  // failed outright.
  int run(const std::string& host, uint16_t port, const std::string& alias, const std::string& key,
          FeedMode mode, FeedEventHandler handler, void* context, const char* prefix);

  // Consecutive sync failures (idle pings and syncs after a batch), kept
  // across connections.
  unsigned syncFailures() const { return syncFailures_; }
  FeedConnectionSettings& settings() { return settings_; }

 private:
  int sendBatch(PacketLink& link, bool http, const char* prefix, uint32_t& sent, uint32_t& stale);
  int flushPacket(PacketLink& link, bool extended, unsigned count, uint32_t& packets);
  int syncNow(PacketLink& link);

  FeedHandOver& handOver_;
  FeedConnectionSettings settings_;
  unsigned syncFailures_ = 0;
  FeedEventHandler handler_ = nullptr;
  void* context_ = nullptr;
  // Packet under construction.
  const BatchMap::Entry* packet_[kRecordsPerPacket] = {};
  uint8_t records_[kRecordsPerPacket * kFeedRecordSize] = {};
  uint8_t extensions_[kRecordsPerPacket * kFeedExtensionSize] = {};
  int64_t earliest_ = 0;  // hundredths of a second
  int64_t latest_ = 0;
  const BatchMap::Entry* earliestEntry_ = nullptr;
  int64_t lastSyncMono_ = 0;
  uint32_t syncPeriod_ = kSyncPeriodStart;
  // HTTP mode: the entries queued into the HTTP batch, handed to recordSent
  // only once the post was accepted.
  std::vector<const BatchMap::Entry*> queued_;
};

}  // namespace zf
