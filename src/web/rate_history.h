// The station's message rate over the last hour, kept in memory for the
// status page's graph: a ring of per-interval message counts, filled from a
// running total sampled about once a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zf::web {

class RateHistory {
 public:
  static constexpr int kIntervalSeconds = 10;
  static constexpr int kIntervals = 360;  // one hour

  // total: messages since start (a smaller value than before counts as a
  // restart of the counter); monoSeconds: the monotonic clock.
  void sample(uint64_t total, int64_t monoSeconds);
  // {"interval":10,"end":<utcNow>,"counts":[oldest..newest]}: messages in
  // each finished interval, at most kIntervals of them.
  std::string json(int64_t utcNow);
  int size();

 private:
  std::mutex mutex_;
  bool started_ = false;
  uint64_t lastTotal_ = 0;
  int64_t intervalStart_ = 0;
  uint32_t counts_[kIntervals] = {};
  int next_ = 0;
  int filled_ = 0;
};

}  // namespace zf::web
