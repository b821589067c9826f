// SBS-1 binary packets: DLE STX, type, payload with every DLE doubled,
// DLE ETX and a CRC-16/XMODEM over type and payload (high byte first, each
// byte doubled when it is DLE).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/mode_s_frame.h"

namespace zf {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// The largest payload a packet may carry.
constexpr size_t kSbs1MaxPayload = 200;
// The command builder's output buffer.
constexpr size_t kSbs1CommandBufferSize = 1024;

// The start command sent after Start and again before Close.
constexpr uint8_t kSbs1StartCommandType = 0x37;
constexpr uint8_t kSbs1StartCommandPayload[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR),
// continued from `crc`.
uint16_t crc16Xmodem(const uint8_t* data, size_t length, uint16_t crc = 0);
// The packet CRC: over the type byte, then the payload.
uint16_t sbs1PacketCrc(uint8_t type, const uint8_t* payload, size_t length);

// Builds a stuffed packet into `out` (capacity `cap`). Returns its length, or 0
// when it does not fit.
size_t buildSbs1Packet(uint8_t type, const uint8_t* payload, size_t length, uint8_t* out,
                       size_t cap);

// The reader's CRC filter: a record passes when it is long enough, has a
// payload, and the CRC of type and payload equals the received checksum.
bool sbs1RecordCrcOk(const ModeSFrame& record);

// Fills `record` with the start command (type 0x37, payload 01 00 .. 00).
void makeSbs1StartCommand(ModeSFrame& record);

}  // namespace zf
