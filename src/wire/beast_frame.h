// The Mode-S Beast binary frame: 0x1A, a type byte, a 6-byte 12 MHz
// timestamp, a signal byte and the message, with every 0x1A inside the frame
// doubled. Shared by the Beast link that parses it, the reader that hands
// frames to the raw feed, and the tools that write it.
#pragma once

#include <cstdint>

namespace zf {

inline constexpr uint8_t kBeastEscape = 0x1A;
inline constexpr uint8_t kBeastTypeModeAC = '1';   // 2-byte Mode A/C reply
inline constexpr uint8_t kBeastTypeShort = '2';    // 7-byte Mode S message
inline constexpr uint8_t kBeastTypeLong = '3';     // 14-byte Mode S message
inline constexpr uint8_t kBeastTypeStatus = '4';   // Radarcape status
inline constexpr uint32_t kBeastHeaderBytes = 7;   // timestamp and signal

// The message length of a frame type ('1' 2, '2' 7, '3' 14), 0 for others.
constexpr uint32_t beastMessageLength(uint8_t type) {
  return type == kBeastTypeModeAC ? 2 : type == kBeastTypeShort ? 7 : type == kBeastTypeLong ? 14 : 0;
}

// The message of one escaped frame as a link forwards it (0x1A, type, the
// escaped body). Its length, or 0 when the bytes are not a whole frame or
// the message does not fit `capacity`.
uint32_t beastFrameMessage(const uint8_t* bytes, uint32_t length, uint8_t* message, uint32_t capacity);

// The longest escaped frame: 0x1A, the type and 21 bytes, each doubled.
inline constexpr uint32_t kBeastFrameMax = 2 + 2 * (kBeastHeaderBytes + 14);

// Writes one escaped frame: 0x1A, the type for the message length (2, 7 or
// 14 bytes), the 6 timestamp bytes and the signal byte of header (zeros
// when header is null) and the message, every 0x1A doubled. Returns its
// length, 0 for another message length or when out holds fewer than
// kBeastFrameMax bytes. Allocates nothing: called per frame.
uint32_t encodeBeastFrame(const uint8_t* header, const uint8_t* message, uint32_t messageLength,
                          uint8_t* out, uint32_t capacity);

}  // namespace zf
