// The batch hand-over between the master thread, which collects feed records
// into one of two batch maps, and the feed thread, which sends the other.
//
// The master fills the current map; at most once per feed interval it swaps
// the maps under the mutex and marks the full one pending. The feed thread
// reads the pending map without the lock (the master never touches a pending
// map) and clears the pending flag when it is done with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "decoder/address_hash.h"
#include "feed/feed_record.h"

namespace zf {

// Events of the feed (the connection's and the hand-over's), passed to an
// event handler with a pointer to the value (or null) and the handler's
// context.
enum FeedEvent : int {
  kFeedEventConnected = 4,
  kFeedEventDisconnected = 5,
  kFeedEventConnecting = 6,
  kFeedEventBatchSize = 8,
  kFeedEventBytesReceived = 9,
  kFeedEventBytesSent = 10,
  kFeedEventLoginMessage = 11,
  kFeedEventLinkQuality = 12,
  kFeedEventStalePercent = 14,
  kFeedEventRecords = 15,
};
using FeedEventHandler = void (*)(int event, const void* value, void* context);

// Aircraft key -> the latest copy of its record. Filling keeps the memory
// of earlier batches, so a steady load allocates nothing.
class BatchMap {
 public:
  struct Entry {
    uint32_t key;
    FeedRecord record;
  };

  BatchMap();

  // Adds the record or replaces the earlier copy for the same key.
  void put(uint32_t key, const FeedRecord& record);
  // Puts the entries in ascending key order (the sender's order); put() must
  // not follow until clear().
  void sortByKey();
  void clear();
  // Removes the entries whose record time is before `seconds` (keeps the
  // order of the rest).
  void eraseOlderThan(uint32_t seconds);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

 private:
  std::vector<Entry> entries_;
  AddressHash<uint32_t> index_{4096};  // key -> position in entries_
};

class FeedHandOver {
 public:
  // Feed interval before any configuration.
  static constexpr unsigned kDefaultIntervalSeconds = 5;

  FeedHandOver();
  FeedHandOver(const FeedHandOver&) = delete;
  FeedHandOver& operator=(const FeedHandOver&) = delete;

  // ---- master thread
  // The map being filled.
  BatchMap& current() { return maps_[current_]; }
  // Hands the current map over when the feed interval has passed since the
  // last batch and none is pending: 1 when it did (events 15 and 8 then go
  // to the handler), else 0.
  int handOver(FeedEventHandler handler, void* context);

  // ---- feed thread
  enum class WaitResult { Pending, TimedOut, Stopped };
  // Waits at most `wait` for a pending batch; ends early when the station
  // stops or wakeAll() is called.
  WaitResult waitForBatch(std::chrono::milliseconds wait);
  bool pending() const;
  // The pending map (valid while pending() holds).
  BatchMap& pendingMap() { return maps_[1 - current_]; }
  // Empties the pending map and clears the pending flag.
  void finishBatch();
  // Wakes every waiter (the stop request and self-kill).
  void wakeAll();

  // Monotonic time at the end of the last send, which paces handOver.
  void setLastBatchTime(int64_t monoMicros) { lastBatchMono_.store(monoMicros); }
  int64_t lastBatchTime() const { return lastBatchMono_.load(); }
  void setLastBatchCount(uint32_t n) { lastBatchCount_.store(n); }
  uint32_t lastBatchCount() const { return lastBatchCount_.load(); }

  // Feed interval in seconds (0 is taken as 1).
  void setInterval(unsigned seconds) { interval_.store(seconds == 0 ? 1 : seconds); }
  unsigned interval() const { return interval_.load(); }
  // Packets carry extension blocks (PT_AC_EXT). The configuration prints
  // the switch.
  void setExtended(bool on);
  bool extended() const { return extended_.load(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  BatchMap maps_[2];
  int current_ = 0;  // changes only under mutex_, on the master thread
  bool pending_ = false;
  uint64_t wakeups_ = 0;  // wakeAll() calls, under mutex_
  std::atomic<int64_t> lastBatchMono_;
  std::atomic<uint32_t> lastBatchCount_{0};
  std::atomic<unsigned> interval_{kDefaultIntervalSeconds};
  std::atomic<bool> extended_{false};
};

}  // namespace zf
