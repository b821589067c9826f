/*
 * Checks a received record's CRC against its stored checksum, and builds the start command as a
 * record that SendCommand can encode.
 */
#include "receivers/sbs1_protocol.h"

namespace zf {

bool sbs1RecordCrcOk(const ModeSFrame& record) {
  if (record.packetLength < 6 || record.payloadLength == 0) return false;
  // Checked before the CRC runs, which would otherwise read past the end of packet.
  if (record.payloadLength > ModeSFrame::kPacketSize - 3) return false;
  uint16_t crc = sbs1PacketCrc(record.packet[2], record.packet + 3, record.payloadLength);
  return crc == record.packetChecksum;
}

void makeSbs1StartCommand(ModeSFrame& record) {
  record.clear();
  record.packet[0] = kDle;
  record.packet[1] = kStx;
  record.packet[2] = kSbs1StartCommandType;
  for (size_t i = 0; i < sizeof(kSbs1StartCommandPayload); ++i) {
    record.packet[3 + i] = kSbs1StartCommandPayload[i];
  }
  record.payloadLength = sizeof(kSbs1StartCommandPayload);
  record.packetLength = uint8_t(3 + record.payloadLength);
}

}  // namespace zf
