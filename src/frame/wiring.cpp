#include "frame/wiring.h"

#include "decoder/master_output.h"
#include "decoder/message_ring.h"
#include "frame/workers.h"

namespace zf {

// Each piece is wired here as it joins the station; a slot left empty is
// skipped by start-up and shutdown.
void wireStation() {
  StationHooks& h = stationHooks();
  h.outputMode = [] { return zf::outputMode(); };
  h.setOutputMode = [](uint32_t m) { zf::setOutputMode(m); };
  h.ringStatus = [](uint32_t& length, bool& full) {
    length = messageRing().count();
    full = messageRing().full();
  };
  h.takeDfCounters = [](uint32_t out[32]) { zf::takeDfCounters(out); };
}

}  // namespace zf
