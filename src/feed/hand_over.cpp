/*
 * Gathers feed records by key in one map while a second map is sent, and trades their roles once
 * an interval has passed. handOver() swaps the maps and raises the pending flag, waitForBatch()
 * returns on that flag, and finishBatch() empties the sent map and lowers it, which permits the
 * next swap. The swap, the flag and the wake-up counter change under one mutex.
 */
#include "feed/hand_over.h"

#include <algorithm>
#include <cstdio>

#include "common/clock.h"
#include "common/runstate.h"
#include "decoder/aircraft.h"

namespace zf {
namespace {

// The longest a wait for a batch goes without looking at the run flag.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

// Room for a full aircraft table from the start: the untouched part costs no
// memory, and a busy minute does not grow the entries by copying them.
BatchMap::BatchMap() { entries_.reserve(AircraftTable::kCapacity); }

void BatchMap::put(uint32_t key, const FeedRecord& record) {
  if (uint32_t* at = index_.find(key)) {
    entries_[*at].record = record;
    return;
  }
  // The position is taken before push_back, so it is the slot the new entry is about to fill.
  index_.insertOrAssign(key, uint32_t(entries_.size()));
  entries_.push_back(Entry{key, record});
}

void BatchMap::sortByKey() {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // Sorting moves the entries, so the stored positions no longer fit and are dropped.
  index_.clear();
}

void BatchMap::eraseOlderThan(uint32_t seconds) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].record.timeSeconds >= seconds) entries_[kept++] = entries_[i];
  if (kept == entries_.size()) return;
  entries_.resize(kept);
  index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) index_.insertOrAssign(entries_[i].key, uint32_t(i));
}

void BatchMap::clear() {
  entries_.clear();
  index_.clear();
}

FeedHandOver::FeedHandOver() : lastBatchMono_(monoMicros()) {}

int FeedHandOver::handOver(FeedEventHandler handler, void* context) {
  const int64_t since = (monoMicros() - lastBatchMono_.load()) / 1000000;
  // The division drops fractions: with an interval of 5, 4.9 seconds count as 4 and nothing is
  // handed over yet.
  if (since < int64_t(interval_.load())) return 0;
  uint32_t records = 0;
  uint32_t mapSize = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) return 0;
    records = uint32_t(maps_[current_].size());
    mapSize = records;
    current_ = 1 - current_;
    pending_ = true;
  }
  cond_.notify_all();
  // The handler runs after the lock is released, so it may call pending() or wakeAll() without
  // deadlock.
  if (handler != nullptr) {
    handler(kFeedEventRecords, &records, context);
    handler(kFeedEventBatchSize, &mapSize, context);
  }
  return 1;
}

FeedHandOver::WaitResult FeedHandOver::waitForBatch(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mutex_);
  // Comparing with the count at entry ends this wait on a new wakeAll(), while earlier calls have
  // no effect on it.
  const uint64_t wakeups = wakeups_;
  for (;;) {
    if (pending_) return WaitResult::Pending;
    if (!running() || wakeups_ != wakeups) return WaitResult::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    cond_.wait_until(lock, std::min(deadline, now + kWaitSlice));
  }
}

bool FeedHandOver::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

void FeedHandOver::finishBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) return;
  // The map is emptied before the flag drops, so the next swap gives the master an empty map.
  maps_[1 - current_].clear();
  pending_ = false;
}

void FeedHandOver::wakeAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakeups_;
  }
  cond_.notify_all();
}

void FeedHandOver::setExtended(bool on) {
  extended_.store(on);
}

}  // namespace zf
