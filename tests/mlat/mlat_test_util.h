// Frames and aircraft for the MLAT tests.
#pragma once

#include <cstring>
#include <vector>

#include "decoder/aircraft.h"
#include "decoder/mode_s_frame.h"

namespace zf::test {

// A received Mode S frame with its GPS time of day.
inline ModeSFrame mlatFrame(const std::vector<uint8_t>& msg, uint32_t secondsOfDay, uint32_t nanos,
                            uint32_t arrival = 0) {
  ModeSFrame f;
  f.clear();
  f.packet[ModeSFrame::kTypeOffset] = msg.size() == 14 ? 1 : 7;
  std::memcpy(f.message(), msg.data(), msg.size());
  f.payloadLength = uint32_t(msg.size() + 4);
  f.gpsSecondsOfDay = secondsOfDay;
  f.gpsNanos = nanos;
  f.arrivalSeconds = arrival;
  return f;
}

// A DF 17 squitter of the address (the bytes after the address are fixed).
inline std::vector<uint8_t> squitterOf(uint32_t address) {
  return {0x8D, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0x20, 0x2C, 0xC3,
          0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
}

inline AircraftState aircraftOf(uint32_t address) {
  AircraftState a;
  std::memset(&a, 0, sizeof a);
  a.address = address;
  return a;
}

}  // namespace zf::test
