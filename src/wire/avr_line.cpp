/*
 * Writes a message as an AVR text line into the caller's buffer, checking the full length before
 * the first byte.
 */
#include "wire/avr_line.h"

namespace zf {

size_t formatAvrLine(const uint8_t* message, size_t length, char* out, size_t capacity) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Seven bytes need 1 + 14 + 2 = 17 characters; no terminating zero is added.
  const size_t need = 1 + 2 * length + 2;
  if (message == nullptr || need > capacity) return 0;
  size_t n = 0;
  out[n++] = '*';
  for (size_t i = 0; i < length; ++i) {
    out[n++] = kHex[message[i] >> 4];
    out[n++] = kHex[message[i] & 0x0f];
  }
  out[n++] = ';';
  out[n++] = '\n';
  return n;
}

}  // namespace zf
