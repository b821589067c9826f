// What the receiver-link fuzzers share: the input is put into the link's
// input ring in chunks of a chosen size, and every record ReadFrame makes
// of it goes to a check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/mode_s_frame.h"
#include "receivers/sbs1.h"

namespace zf::fuzz {

// onRecord(frame) for every complete record; afterChunk() once a chunk is
// parsed as far as it goes.
template <typename OnRecord, typename AfterChunk>
void feedInChunks(cSBS1& link, const uint8_t* data, size_t size, size_t chunk, OnRecord onRecord,
                  AfterChunk afterChunk) {
  ModeSFrame f;
  f.clear();
  size_t off = 0;
  while (off < size) {
    size_t n = size - off;
    if (n > chunk) n = chunk;
    if (n > link.Input().room()) n = link.Input().room();
    link.Input().put(data + off, n);
    off += n;
    int r;
    while ((r = link.ReadFrame(&f, 1)) >= 0) {
      if (r == 0) onRecord(f);
      f.clear();
    }
    afterChunk();
  }
}

template <typename OnRecord>
void feedInChunks(cSBS1& link, const uint8_t* data, size_t size, size_t chunk, OnRecord onRecord) {
  feedInChunks(link, data, size, chunk, onRecord, [] {});
}

}  // namespace zf::fuzz
