// Arbitrary bytes through the AVR text parser ('*', '@' and '#' lines) and
// the frame conversion. The first byte picks the settings and chunk sizes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../link_feed.h"
#include "receivers/beast.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Drift notices of '@' lines would only slow the run down.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t setup = data[0];
  ++data;
  --size;
  zf::cSBS1Beast link("");
  link.SetSourceMode(zf::BeastSourceMode::Avr);
  link.SetOwnCrcCheck(setup & 1);
  if (setup & 2) {
    link.SetCallbacks([](const uint8_t* b, uint32_t n) {
      if (n < 2 || n > zf::cSBS1Beast::kRawCopySize || b[0] != 0x1A) abort();
    }, nullptr);
  }
  size_t chunk = 1 + (setup >> 2) * 33;
  zf::fuzz::feedInChunks(link, data, size, chunk, [](const zf::ModeSFrame& f) {
    if (f.packetType() != 0 && f.packetLength != 18 && f.packetLength != 25) abort();
  });
  return 0;
}
