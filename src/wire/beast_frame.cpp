/*
 * Extracts the message from an escaped Beast frame, undoing the doubling and dropping timestamp
 * and signal.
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
  // Stops once header and message are complete, so bytes after them are ignored.
  for (uint32_t i = 2; i < length && n < kBeastHeaderBytes + messageLength; ++i) {
    data[n++] = bytes[i];
    // Skips the second of a doubled pair: 1A 1A yields one 1A.
    if (bytes[i] == kBeastEscape && i + 1 < length && bytes[i + 1] == kBeastEscape) ++i;
  }
  if (n != kBeastHeaderBytes + messageLength) return 0;
  std::memcpy(message, data + kBeastHeaderBytes, messageLength);
  return messageLength;
}

}  // namespace zf
