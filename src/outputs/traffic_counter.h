// Counts the Mode S messages the master thread handles (every frame with an
// address that passed duplicate suppression), in total and per downlink
// format, for the message-rate graph and /metrics. Never reset.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder/master_output.h"

namespace zf {

class TrafficCounter : public MasterOutput {
 public:
  static constexpr int kFormats = 32;

  void onFrame(const ModeSFrame& frame) override;
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  uint64_t format(int df) const {
    return df >= 0 && df < kFormats ? perFormat_[df].load(std::memory_order_relaxed) : 0;
  }

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> perFormat_[kFormats] = {};
};

// The station's counter (registered with the master by the process frame).
TrafficCounter& trafficCounter();

}  // namespace zf
