// Arbitrary bytes through the SBS-1 packet parser (DLE stuffing, checksum,
// resynchronisation). The first byte picks resync and the chunk sizes.
#include <cstdint>
#include <cstdlib>

#include "../link_feed.h"
#include "receivers/sbs1.h"
#include "receivers/sbs1_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t setup = data[0];
  ++data;
  --size;
  zf::cSBS1 link;
  link.SetResync(setup & 1);
  // Without resync a framing error writes a ring dump: aimed at a directory
  // that does not exist, so the run leaves no files behind.
  link.SetRecordDirectory("/nonexistent/zeltfeed-fuzz");
  link.Start();
  size_t chunk = 1 + (setup >> 1) * 17;
  zf::fuzz::feedInChunks(
      link, data, size, chunk,
      [](const zf::ModeSFrame& f) {
        if (f.payloadLength > zf::kSbs1MaxPayload || f.packetLength != f.payloadLength + 7) abort();
        (void)zf::sbs1RecordCrcOk(f);
      },
      [&link] {
        if (!link.IsReady()) link.Start();
      });
  return 0;
}
