/*
 * Rebuilds a Mode S message in a local copy, restoring the last three bytes of short and long
 * replies, then encodes it as a Beast frame; extended squitters keep the bytes they hold.
 */
#include "receivers/beast_copy.h"

#include <cstring>

#include "receivers/mode_s_crc.h"
#include "wire/beast_frame.h"

namespace zf {

uint32_t recordAsBeastFrame(const ModeSFrame& record, uint8_t* out, uint32_t capacity) {
  const int df = record.downlinkFormat();
  const uint32_t length = df < 16 ? 7 : 14;
  // The message must lie inside what the record holds.
  if (record.messageLength() < length || record.packetLength < ModeSFrame::kMessageOffset + length) return 0;
  uint8_t message[14];
  std::memcpy(message, record.message(), length);
  const uint8_t type = record.packetType();
  if (type == ModeSFrame::kTypeShortReply || type == ModeSFrame::kTypeLongReply) {
    // Computed over the 4 or 11 bytes ahead of the last three, which must stay untouched until the
    // switch has read them.
    const uint32_t parity = modeSParity(message, length - 3);
    uint32_t field;
    switch (df) {
      case 0: case 4: case 5: case 16: case 20: case 21: case 24:
        field = parity ^ modeSParityField(message, length);  // the address back into the parity
        break;
      case 11:
        field = parity;
        break;
      default:
        return 0;
    }
    message[length - 3] = uint8_t(field >> 16);
    message[length - 2] = uint8_t(field >> 8);
    message[length - 1] = uint8_t(field);
  } else if (type != ModeSFrame::kTypeExtendedSquitter || length != 14) {
    // Also reached by an extended squitter whose format is below 16, as its length is then 7.
    return 0;
  }
  return encodeBeastFrame(nullptr, message, length, out, capacity);
}

}  // namespace zf
