// Frames for the decoder tests, built the way the readers build them: the
// SBS-1 packet image, the packet type by downlink format, and for replies
// with an address/parity field the parity-derived address in its place.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "decoder/mode_s_frame.h"

namespace zf::testing {

inline std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

inline uint8_t packetTypeOfDf(int df) {
  if (df == 17 || df == 18 || df == 19) return ModeSFrame::kTypeExtendedSquitter;
  if (df >= 16) return ModeSFrame::kTypeLongReply;
  return ModeSFrame::kTypeShortReply;
}

inline bool hasParityAddress(int df) {
  return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21;
}

// A frame of the message bytes; `ap` (when not 0xFFFFFFFF) replaces the last
// three bytes, as a reader does with the address recovered from the parity.
inline ModeSFrame makeFrame(const std::vector<uint8_t>& msg, uint32_t seconds = 1700000000,
                            uint32_t micros = 0, uint32_t ap = 0xFFFFFFFFu) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  const int df = msg.empty() ? 0 : msg[0] >> 3;
  f.packet[ModeSFrame::kTypeOffset] = packetTypeOfDf(df);
  const size_t n = msg.size() < 14 ? msg.size() : 14;
  std::memcpy(f.packet + ModeSFrame::kMessageOffset, msg.data(), n);
  if (ap != 0xFFFFFFFFu && n >= 3) {
    uint8_t* last = f.packet + ModeSFrame::kMessageOffset + n - 3;
    last[0] = static_cast<uint8_t>(ap >> 16);
    last[1] = static_cast<uint8_t>(ap >> 8);
    last[2] = static_cast<uint8_t>(ap);
  }
  f.payloadLength = static_cast<uint32_t>(4 + n);
  f.packetLength = static_cast<uint8_t>(11 + n);
  f.packetChecksum = ModeSFrame::kNoChecksum;
  f.arrivalSeconds = seconds;
  f.arrivalMicros = micros;
  return f;
}

inline ModeSFrame makeFrame(const std::string& hex, uint32_t seconds = 1700000000,
                            uint32_t micros = 0, uint32_t ap = 0xFFFFFFFFu) {
  return makeFrame(hexBytes(hex), seconds, micros, ap);
}

}  // namespace zf::testing
