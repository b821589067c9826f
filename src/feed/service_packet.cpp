/*
 * Packs a time of day and a record count into one 32-bit word and splits such a word again.
 */
#include "feed/service_packet.h"

namespace zf {

uint32_t packTimeWord(uint32_t secondsOfDay, uint32_t milliseconds, uint32_t count) {
  // Both time inputs wrap: 86401 seconds become 1.
  const uint32_t s = secondsOfDay % 86400;
  const uint32_t ms = milliseconds % 1000;
  return ((s & 0x1FFFFu) << 14) | (((ms >> 1) & 0x1FFu) << 6) | (count & 63u);
}

UnpackedTimeWord unpackTimeWord(uint32_t word) {
  UnpackedTimeWord u;
  u.secondsOfDay = (word >> 14) % 86400;
  u.milliseconds = ((word >> 6) & 0x1FFu) * 2;
  u.count = word & 63u;
  u.hasTime = u.secondsOfDay != 0 || u.milliseconds != 0;
  return u;
}

}  // namespace zf
