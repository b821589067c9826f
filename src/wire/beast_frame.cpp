/*
 * Converts between a bare message and its Beast frame: an escape byte, a type byte, the header and
 * the message, with each escape byte in the last two written twice. Decoding finds the message
 * length from the type, encoding the type from the length, and both return 0 on failure.
 */
#include "wire/beast_frame.h"

#include <cstring>

namespace zf {

uint32_t beastFrameMessage(const uint8_t* bytes, uint32_t length, uint8_t* message, uint32_t capacity) {
  if (length < 2 || bytes[0] != kBeastEscape) return 0;
  const uint32_t messageLength = beastMessageLength(bytes[1]);
  if (messageLength == 0 || messageLength > capacity) return 0;
  uint8_t data[kBeastHeaderBytes + 14];
  uint32_t n = 0;
  // Here i counts raw bytes and n unescaped ones, so a doubled escape moves i by two and n by one.
  for (uint32_t i = 2; i < length && n < kBeastHeaderBytes + messageLength; ++i) {
    data[n++] = bytes[i];
    if (bytes[i] == kBeastEscape && i + 1 < length && bytes[i + 1] == kBeastEscape) ++i;
  }
  if (n != kBeastHeaderBytes + messageLength) return 0;
  std::memcpy(message, data + kBeastHeaderBytes, messageLength);
  return messageLength;
}

uint32_t encodeBeastFrame(const uint8_t* header, const uint8_t* message, uint32_t messageLength,
                          uint8_t* out, uint32_t capacity) {
  uint8_t type;
  switch (messageLength) {
    case 2: type = kBeastTypeModeAC; break;
    case 7: type = kBeastTypeShort; break;
    case 14: type = kBeastTypeLong; break;
    default: return 0;
  }
  // Room for the longest frame is required even for a short message, so put needs no bounds check.
  if (message == nullptr || out == nullptr || capacity < kBeastFrameMax) return 0;
  uint32_t n = 0;
  out[n++] = kBeastEscape;
  out[n++] = type;
  auto put = [&](uint8_t b) {
    out[n++] = b;
    if (b == kBeastEscape) out[n++] = kBeastEscape;
  };
  for (uint32_t i = 0; i < kBeastHeaderBytes; ++i) put(header != nullptr ? header[i] : 0);
  for (uint32_t i = 0; i < messageLength; ++i) put(message[i]);
  return n;
}

}  // namespace zf
