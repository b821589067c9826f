#include "decoder/message_ring.h"

#include <algorithm>
#include <chrono>

#include "common/runstate.h"

namespace zf {

namespace {
// How often a waiting replay reader looks at the running flag.
constexpr auto kRoomWaitSlice = std::chrono::milliseconds(50);
}  // namespace

MessageRing::MessageRing(uint32_t capacity)
    : capacity_(capacity ? capacity : 1), slots_(new ModeSFrame[capacity_]) {}

bool MessageRing::storeLocked(const ModeSFrame& frame) {
  slots_[write_] = frame;
  write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
  uint32_t n = count_.load(std::memory_order_relaxed);
  if (n < capacity_) {
    count_.store(n + 1, std::memory_order_relaxed);
    return false;
  }
  // Full: the write position stood on the oldest frame, now overwritten.
  read_ = write_;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MessageRing::push(const ModeSFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeLocked(frame);
  notEmpty_.notify_one();
}

uint32_t MessageRing::pushWithin(const ModeSFrame* frames, uint32_t n,
                                 std::chrono::milliseconds patience, bool wake) {
  if (n == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  uint32_t overwritten = 0;
  for (uint32_t i = 0; i < n; ++i) {
    while (!stalled_ && count_.load(std::memory_order_relaxed) >= capacity_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || !running()) {
        stalled_ = true;
        break;
      }
      notEmpty_.notify_one();  // what is stored so far is ready
      ++roomWaiters_;
      notFull_.wait_until(lock, std::min(deadline, now + kRoomWaitSlice));
      --roomWaiters_;
    }
    if (storeLocked(frames[i])) ++overwritten;
  }
  const bool notify = wake || count_.load(std::memory_order_relaxed) >= capacity_ / 2;
  lock.unlock();
  // Outside the lock: the woken master does not wait for it.
  if (notify) notEmpty_.notify_one();
  return overwritten;
}

bool MessageRing::pushWait(const ModeSFrame& frame) { return pushWaitMany(&frame, 1); }

bool MessageRing::pushWaitMany(const ModeSFrame* frames, uint32_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < n; ++i) {
    while (count_.load(std::memory_order_relaxed) >= capacity_) {
      if (!running()) return false;
      notEmpty_.notify_one();  // what is stored so far is ready
      ++roomWaiters_;
      notFull_.wait_for(lock, kRoomWaitSlice);
      --roomWaiters_;
    }
    storeLocked(frames[i]);
  }
  notEmpty_.notify_one();
  return true;
}

bool MessageRing::popFor(ModeSFrame& out, std::chrono::milliseconds timeout) {
  return popMany(&out, 1, timeout) == 1;
}

uint32_t MessageRing::popMany(ModeSFrame* out, uint32_t max, std::chrono::milliseconds timeout) {
  if (max == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_.load(std::memory_order_relaxed) == 0) {
    // One wait: a wake-up with nothing to take returns empty like a time-out.
    // A stopping station ends it through interrupt(), so an idle master
    // sleeps the whole time-out.
    if (timeout.count() > 0 && running() && !interrupted_) {
      notEmpty_.wait_for(lock, timeout);
    }
    if (count_.load(std::memory_order_relaxed) == 0) return 0;
  }
  uint32_t available = count_.load(std::memory_order_relaxed);
  uint32_t n = available < max ? available : max;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = slots_[read_];
    read_ = read_ + 1 == capacity_ ? 0 : read_ + 1;
  }
  uint32_t left = available - n;
  count_.store(left, std::memory_order_relaxed);
  stalled_ = false;
  // A waiting replay reader is woken once half the ring is free, not for
  // every frame taken: it then refills in one go instead of trading one
  // frame at a time through the kernel with the master. (Its wait slice
  // still lets it take room that appears sooner.)
  if (roomWaiters_ != 0 && left <= capacity_ / 2) notFull_.notify_one();
  return n;
}

void MessageRing::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
  }
  notEmpty_.notify_all();
}

void MessageRing::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = false;
}

bool MessageRing::pop(ModeSFrame& out, uint32_t timeoutSeconds) {
  return popFor(out, std::chrono::seconds(timeoutSeconds));
}

MessageRing& messageRing() {
  static MessageRing ring;
  return ring;
}

}  // namespace zf
