// Arbitrary input as a short run of frames through frameAddress,
// decodeFrame and the master's per-frame path, on a state made fresh for
// every input: whatever one input builds up (CPR pairs, Comm-B candidates,
// confirmation counts, a full table) meets the later frames of the same
// input only, so every finding replays from its input alone.
//
// Each frame starts with a header byte h:
//   h & 1       a whole ModeSFrame image follows (every field, lengths
//               included, as the fuzzer chooses; cut short at the end)
//   otherwise   a packet type byte and a message of 2, 7 or 14 bytes
//               ((h >> 1) & 3: 0, 1, 2; 3 takes what is left, up to 14),
//               framed as a reader frames it, arriving (h >> 4) s after
//               the previous one
// The run ends with a removal sweep an hour later. Any read past the image,
// any undefined behaviour or crash ends the fuzzing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/cpr.h"
#include "decoder/master.h"
#include "decoder/mode_s.h"

namespace {

// Small enough that an input can fill it and meet the full table.
constexpr uint32_t kTableCapacity = 8;
constexpr size_t kMaxFrames = 64;
constexpr size_t kMessageLengths[] = {2, 7, 14};

struct State {
  zf::MessageRing ring{4};
  zf::AircraftTable table{kTableCapacity};
  zf::AddressMap addresses;
  zf::CprContext cpr;
  zf::DecoderContext ctx{&cpr};
  zf::Master master{ring, table, addresses, ctx, {}, {}};
  zf::AircraftState kept{};
  uint32_t clock = 1700000000;
  State() { cpr.setReceiverPosition(52.3f, 4.76f, 0); }
};

// One frame from the front of [data, data + size); the bytes it took.
size_t nextFrame(State& s, const uint8_t* data, size_t size, zf::ModeSFrame& frame) {
  frame.clear();
  const uint8_t h = data[0];
  if (h & 1) {
    const size_t n = size - 1 < sizeof frame ? size - 1 : sizeof frame;
    std::memcpy(&frame, data + 1, n);
    return 1 + n;
  }
  if (size < 2) return size;
  const size_t rest = size - 2 < 14 ? size - 2 : 14;
  const unsigned pick = (h >> 1) & 3;
  size_t n = pick < 3 ? kMessageLengths[pick] : rest;
  if (n > rest) n = rest;
  frame.packet[0] = 0x10;
  frame.packet[1] = 0x02;
  frame.packet[zf::ModeSFrame::kTypeOffset] = data[1];
  std::memcpy(frame.packet + zf::ModeSFrame::kMessageOffset, data + 2, n);
  frame.payloadLength = static_cast<uint32_t>(4 + n);
  frame.packetLength = static_cast<uint8_t>(11 + n);
  frame.packetChecksum = zf::ModeSFrame::kNoChecksum;
  s.clock += h >> 4;
  frame.arrivalSeconds = s.clock;
  return 2 + n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State s;
  zf::ModeSFrame frame;
  for (size_t frames = 0; size > 0 && frames < kMaxFrames; ++frames) {
    const size_t used = nextFrame(s, data, size, frame);
    data += used;
    size -= used;
    (void)zf::frameAddress(frame);
    zf::AircraftState fresh{};
    (void)zf::decodeFrame(s.ctx, frame, fresh);
    (void)zf::decodeFrame(s.ctx, frame, s.kept);
    s.master.process(frame, frame.arrivalSeconds);
  }
  s.master.sweep(s.clock + 3600);
  return 0;
}
