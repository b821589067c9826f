#include "decoder/message_ring.h"

#include <chrono>

#include "common/runstate.h"

namespace zf {

namespace {
// How often a waiting replay reader looks at the running flag.
constexpr auto kRoomWaitSlice = std::chrono::milliseconds(50);
}  // namespace

MessageRing::MessageRing(uint32_t capacity)
    : capacity_(capacity ? capacity : 1), slots_(new ModeSFrame[capacity_]) {}

void MessageRing::storeLocked(const ModeSFrame& frame) {
  slots_[write_] = frame;
  write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
  uint32_t n = count_.load(std::memory_order_relaxed);
  if (n < capacity_) {
    count_.store(n + 1, std::memory_order_relaxed);
  } else {
    // Full: the write position stood on the oldest frame, now overwritten.
    read_ = write_;
  }
}

void MessageRing::push(const ModeSFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeLocked(frame);
  notEmpty_.notify_one();
}

bool MessageRing::pushWait(const ModeSFrame& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (count_.load(std::memory_order_relaxed) >= capacity_) {
    if (!running()) return false;
    ++roomWaiters_;
    notFull_.wait_for(lock, kRoomWaitSlice);
    --roomWaiters_;
  }
  storeLocked(frame);
  notEmpty_.notify_one();
  return true;
}

bool MessageRing::popFor(ModeSFrame& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_.load(std::memory_order_relaxed) == 0) {
    // One wait: a wake-up with nothing to take returns false like a time-out.
    notEmpty_.wait_until(lock, std::chrono::steady_clock::now() + timeout);
    if (count_.load(std::memory_order_relaxed) == 0) return false;
  }
  out = slots_[read_];
  read_ = read_ + 1 == capacity_ ? 0 : read_ + 1;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (roomWaiters_ != 0) notFull_.notify_one();
  return true;
}

bool MessageRing::pop(ModeSFrame& out, uint32_t timeoutSeconds) {
  return popFor(out, std::chrono::seconds(timeoutSeconds));
}

MessageRing& messageRing() {
  static MessageRing ring;
  return ring;
}

}  // namespace zf
