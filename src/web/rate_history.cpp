/*
 * Turns a running total into a ring of per-interval counts. The first sample only sets the
 * baseline; later ones change nothing until an interval has passed, then book the growth of the
 * total. Sampling and rendering take the same mutex, so they may run on different threads.
 */
#include "web/rate_history.h"

namespace zf::web {

void RateHistory::sample(uint64_t total, int64_t monoSeconds) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!started_) {
    started_ = true;
    lastTotal_ = total;
    intervalStart_ = monoSeconds;
    return;
  }
  if (monoSeconds < intervalStart_ + kIntervalSeconds) return;
  uint64_t delta = total >= lastTotal_ ? total - lastTotal_ : total;
  lastTotal_ = total;
  // Intervals missed entirely (a stalled sampler) count as empty; the
  // messages seen meanwhile go to the first of them.
  int64_t elapsed = (monoSeconds - intervalStart_) / kIntervalSeconds;
  for (int64_t k = 0; k < elapsed && k < kIntervals; ++k) {
    counts_[next_] = k == 0 ? uint32_t(delta > UINT32_MAX ? UINT32_MAX : delta) : 0;
    next_ = (next_ + 1) % kIntervals;
    if (filled_ < kIntervals) ++filled_;
  }
  // Moving on by whole intervals keeps the remainder: start 100 and now 125 give elapsed 2 and a
  // new start of 120.
  intervalStart_ += elapsed * kIntervalSeconds;
}

std::string RateHistory::json(int64_t utcNow) {
  std::lock_guard<std::mutex> g(mutex_);
  std::string out = "{\"interval\":" + std::to_string(kIntervalSeconds) +
                    ",\"end\":" + std::to_string(utcNow) + ",\"counts\":[";
  // The oldest slot. Adding kIntervals keeps the dividend from going negative: next_ 5 and filled_
  // 3 give 2.
  int first = (next_ - filled_ + kIntervals) % kIntervals;
  for (int i = 0; i < filled_; ++i) {
    if (i) out += ',';
    out += std::to_string(counts_[(first + i) % kIntervals]);
  }
  out += "]}";
  return out;
}

int RateHistory::size() {
  std::lock_guard<std::mutex> g(mutex_);
  return filled_;
}

}  // namespace zf::web
