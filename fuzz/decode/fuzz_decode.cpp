// Arbitrary input as frames: either a whole ModeSFrame image (every field,
// lengths included, as the fuzzer chooses) or a message with a packet type,
// framed as a reader would. Each goes through frameAddress and decodeFrame
// on a fresh and on a long-lived record, and through the master's per-frame
// path, so that state built by earlier inputs (CPR pairs, Comm-B candidates,
// confirmation counts) meets new ones. Any read past the image, any
// undefined behaviour or crash ends the run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/cpr.h"
#include "decoder/master.h"
#include "decoder/mode_s.h"

namespace {

struct State {
  zf::MessageRing ring{4};
  zf::AircraftTable table;
  zf::AddressMap addresses;
  zf::CprContext cpr;
  zf::DecoderContext ctx{&cpr};
  zf::Master master{ring, table, addresses, ctx, {}, {}};
  zf::AircraftState kept{};
  uint32_t clock = 1700000000;
  uint64_t inputs = 0;
  State() { cpr.setReceiverPosition(52.3f, 4.76f, 0); }
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State& s = state();
  zf::ModeSFrame frame;
  frame.clear();
  if (data[0] & 1) {
    // A whole image.
    const size_t n = size - 1 < sizeof frame ? size - 1 : sizeof frame;
    std::memcpy(&frame, data + 1, n);
  } else {
    // A message of the given packet type, framed as a reader frames it.
    if (size < 2) return 0;
    const size_t n = size - 2 < 14 ? size - 2 : 14;
    frame.packet[0] = 0x10;
    frame.packet[1] = 0x02;
    frame.packet[zf::ModeSFrame::kTypeOffset] = data[1];
    std::memcpy(frame.packet + zf::ModeSFrame::kMessageOffset, data + 2, n);
    frame.payloadLength = static_cast<uint32_t>(4 + n);
    frame.packetLength = static_cast<uint8_t>(11 + n);
    frame.packetChecksum = zf::ModeSFrame::kNoChecksum;
    s.clock += data[0] >> 4;  // 0..15 s later than the previous input
    frame.arrivalSeconds = s.clock;
  }

  (void)zf::frameAddress(frame);
  zf::AircraftState fresh{};
  (void)zf::decodeFrame(s.ctx, frame, fresh);
  (void)zf::decodeFrame(s.ctx, frame, s.kept);
  s.master.process(frame, frame.arrivalSeconds);
  if (++s.inputs % 4096 == 0) s.master.sweep(s.clock + 3600);
  return 0;
}
