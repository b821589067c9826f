// Arbitrary bytes through the Beast binary parser and the frame conversion.
// The first byte picks the link settings and the chunk sizes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../link_feed.h"
#include "receivers/beast.h"

namespace {

void check(const zf::ModeSFrame& f) {
  if (f.packetType() == 0) return;
  if (f.packetLength != 18 && f.packetLength != 25) abort();
  if (f.payloadLength != f.packetLength - 7u) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Drift notices would only slow the run down.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t setup = data[0];
  ++data;
  --size;
  zf::cSBS1Beast link("");
  link.SetSourceMode(zf::BeastSourceMode::Beast);
  link.SetOwnCrcCheck(setup & 1);
  if (setup & 2) link.SetUtcOffset(19);
  if (setup & 4) {
    link.SetCallbacks([](const uint8_t* b, uint32_t n) {
      if (n < 2 || n > zf::cSBS1Beast::kRawCopySize || b[0] != 0x1A) abort();
    }, nullptr);
  }
  size_t chunk = 1 + (setup >> 3) * 67;  // 1 .. 2078 bytes per fill
  zf::fuzz::feedInChunks(link, data, size, chunk, check);
  return 0;
}
