// One received frame, in the shape of an SBS-1 binary packet.
//
// The packet image is a wire format: it is read from recorded frame files and
// forwarded to SBS-1 emulation clients unchanged, so its offsets are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zf {

struct ModeSFrame {
  static constexpr size_t kPacketSize = 212;
  // Offsets inside packet.
  static constexpr size_t kTypeOffset = 2;
  static constexpr size_t kTimestampOffset = 3;  // 4 bytes
  static constexpr size_t kMessageOffset = 7;    // 7 or 14 bytes

  // Packet types.
  static constexpr uint8_t kTypeExtendedSquitter = 1;  // DF 17, 18, 19
  static constexpr uint8_t kTypeHeartbeat = 2;
  static constexpr uint8_t kTypeLongReply = 5;   // DF 16, 20, 21, 24
  static constexpr uint8_t kTypeShortReply = 7;  // DF 0, 4, 5, 11
  static constexpr uint16_t kNoChecksum = 0xFFFF;

  uint8_t packet[kPacketSize];
  uint8_t packetLength;     // valid bytes of packet (25 for 14-byte, 18 for 7-byte)
  uint8_t signalLevel;      // 0 when the receiver gives none
  uint32_t payloadLength;   // bytes from packet[3]: 4 timestamp bytes + message
  uint16_t packetChecksum;  // closing SBS-1 checksum, kNoChecksum otherwise
  uint32_t arrivalSeconds;  // corrected UTC
  uint32_t arrivalMicros;
  uint32_t gpsNanos;         // within the second, 0 when none
  uint32_t gpsSecondsOfDay;  // since UTC midnight, 0 when none

  void clear() { std::memset(this, 0, sizeof(*this)); }
  uint8_t packetType() const { return packet[kTypeOffset]; }
  const uint8_t* message() const { return packet + kMessageOffset; }
  uint8_t* message() { return packet + kMessageOffset; }
  // Message bytes after the 4 timestamp bytes (7 or 14 for Mode S frames).
  // Guarded: a payloadLength below 4 or past the image yields 0.
  size_t messageLength() const {
    if (payloadLength < 4 || payloadLength > kPacketSize - kTimestampOffset) return 0;
    return payloadLength - 4;
  }
  // Downlink format: the top five bits of the first message byte.
  uint8_t downlinkFormat() const { return packet[kMessageOffset] >> 3; }
};

// The record is copied by value through the ring; the packet image leads it.
static_assert(std::is_trivially_copyable_v<ModeSFrame>);
static_assert(std::is_standard_layout_v<ModeSFrame>);
static_assert(offsetof(ModeSFrame, packet) == 0);
static_assert(sizeof(ModeSFrame::packet) == ModeSFrame::kPacketSize);
static_assert(ModeSFrame::kMessageOffset + 14 <= ModeSFrame::kPacketSize);

}  // namespace zf
