// SBS-1 binary packets: DLE STX, type, payload with every DLE doubled,
// DLE ETX and a CRC-16/XMODEM over type and payload (high byte first, each
// byte doubled when it is DLE). The SBS-1 link builds its device commands
// with it and the SBS-1 emulation feed its packets to PC software.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zf {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR),
// continued from `crc`.
uint16_t crc16Xmodem(const uint8_t* data, size_t length, uint16_t crc = 0);
// The packet CRC: over the type byte, then the payload.
uint16_t sbs1PacketCrc(uint8_t type, const uint8_t* payload, size_t length);

// Builds a stuffed packet into `out` (capacity `cap`). Returns its length, or 0
// when it does not fit.
size_t buildSbs1Packet(uint8_t type, const uint8_t* payload, size_t length, uint8_t* out,
                       size_t cap);

}  // namespace zf
