/*
 * Adds one to a total and to a per-format counter for each squitter or reply frame.
 */
#include "outputs/traffic_counter.h"

namespace zf {

void TrafficCounter::onFrame(const ModeSFrame& frame) {
  const uint8_t type = frame.packetType();
  if (type != ModeSFrame::kTypeExtendedSquitter && type != ModeSFrame::kTypeLongReply &&
      type != ModeSFrame::kTypeShortReply) {
    return;  // heartbeats and other packets are not messages
  }
  total_.fetch_add(1, std::memory_order_relaxed);
  // The mask keeps the index within the 32 counters: 17 stays 17, 33 would become 1.
  perFormat_[frame.downlinkFormat() & (kFormats - 1)].fetch_add(1, std::memory_order_relaxed);
}

TrafficCounter& trafficCounter() {
  static TrafficCounter counter;
  return counter;
}

}  // namespace zf
