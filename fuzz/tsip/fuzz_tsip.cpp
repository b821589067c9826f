/*
 * Pushes the input byte by byte through the framer and applies each completed packet to one state,
 * so later packets meet what earlier ones left.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mlat/tsip.h"

using zf::mlat::TsipFramer;
using zf::mlat::TsipState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TsipFramer framer;
  TsipState state;
  int64_t now = 1700000000;
  for (size_t i = 0; i < size; ++i) {
    if (!framer.feed(data[i])) continue;
    if (framer.size() == 0 || framer.size() > TsipFramer::kMaxPacket) std::abort();
    bool timing = false;
    // The time moves on per completed packet, not per byte.
    state.apply(framer.packet(), framer.size(), now++, timing);
    if (timing) {
      (void)state.calendarTime();
      (void)state.timeText();
    }
  }
  (void)state.text(";");
  (void)state.gpsTimeValid();
  (void)state.utcOffset();
  return 0;
}
