// The queue between the reader threads and the master thread: 1024 frames,
// allocated once. A live receiver waits a little for room (pushWithin): a
// burst after a stall is held back at the sender (TCP flow control, the
// serial driver's buffer) while the master catches up. When the master stays
// behind for longer, the oldest frame is overwritten, never the newest, and
// the loss is counted (dropped()). A reader replaying a recording waits for
// room as long as it takes (pushWait), so no recorded frame is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "decoder/mode_s_frame.h"

namespace zf {

class MessageRing {
 public:
  static constexpr uint32_t kCapacity = 1024;

  explicit MessageRing(uint32_t capacity = kCapacity);
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  // Copies the frame in; when full, the oldest frame is dropped (counted).
  // Wakes one waiting consumer. Never blocks beyond the mutex.
  void push(const ModeSFrame& frame);
  // A live source's frames, in order, under one lock: while the ring is
  // full it waits up to `patience` in all for the master to make room, then
  // drops the oldest frames (counted). After a wait that ran out, no push
  // waits again until the master has taken a frame, so a stalled master
  // costs a live reader one wait, not one per frame. Returns the number of
  // frames that overwrote an older one. With wake false the consumer is
  // only woken once the ring is half full (more of the same read follows
  // at once, with a push that wakes it).
  uint32_t pushWithin(const ModeSFrame* frames, uint32_t n, std::chrono::milliseconds patience,
                      bool wake = true);
  // Copies the frame in, waiting while the ring is full. Returns false (and
  // stores nothing) when the running flag is cleared before room appears.
  bool pushWait(const ModeSFrame& frame);
  // pushWait for n frames in order, taking the lock once while there is
  // room. Returns false when the station stops before all are stored.
  bool pushWaitMany(const ModeSFrame* frames, uint32_t n);
  // Copies the oldest frame out and removes it. On an empty ring waits once,
  // up to timeoutSeconds; false when still empty afterwards.
  bool pop(ModeSFrame& out, uint32_t timeoutSeconds);
  // The same with a finer time-out (tests, the master's shutdown path).
  bool popFor(ModeSFrame& out, std::chrono::milliseconds timeout);
  // Up to max of the oldest frames under one lock (waiting as pop does when
  // the ring is empty); returns how many were copied into out.
  uint32_t popMany(ModeSFrame* out, uint32_t max, std::chrono::milliseconds timeout);

  // Ends a consumer's wait at once, and keeps later pops from waiting until
  // resume() (the station's stop: the master's wait is not sliced to look
  // at the running flag).
  void interrupt();
  void resume();

  // Unlocked reads for polling and status.
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }
  uint32_t capacity() const { return capacity_; }
  bool full() const { return count() == capacity_; }
  // Frames lost to a full ring since construction.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Stores one frame; true when it overwrote the oldest one.
  bool storeLocked(const ModeSFrame& frame);

  const uint32_t capacity_;
  std::unique_ptr<ModeSFrame[]> slots_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  std::atomic<uint32_t> count_{0};
  uint32_t roomWaiters_ = 0;
  // A live push waited in vain; cleared when the master takes a frame.
  bool stalled_ = false;
  bool interrupted_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::mutex mutex_;
  // Both wait on the monotonic clock, so a step of the wall clock neither
  // shortens nor stretches a wait.
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

// The process-wide ring, built before main runs.
MessageRing& messageRing();

}  // namespace zf
