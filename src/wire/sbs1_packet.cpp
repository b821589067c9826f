/*
 * Builds SBS-1 packets and their checksum, using a CRC table computed at compile time.
 */
#include "wire/sbs1_packet.h"

#include <array>

namespace zf {
namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    // Eight shifts, one per bit: for i = 1 the set bit falls out at the last one, giving 0x1021.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t crc16Xmodem(const uint8_t* data, size_t length, uint16_t crc) {
  for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t sbs1PacketCrc(uint8_t type, const uint8_t* payload, size_t length) {
  // The CRC of the type byte is the starting value for the payload.
  return crc16Xmodem(payload, length, crc16Xmodem(&type, 1));
}

size_t buildSbs1Packet(uint8_t type, const uint8_t* payload, size_t length, uint8_t* out,
                       size_t cap) {
  size_t n = 0;
  // Counts on past cap without writing, so n ends as the length needed. After a 0 return, out may
  // hold part of a packet.
  auto put = [&](uint8_t b) {
    if (n < cap) out[n] = b;
    ++n;
  };
  auto putStuffed = [&](uint8_t b) {
    put(b);
    if (b == kDle) put(b);
  };
  put(kDle);
  put(kStx);
  put(type);
  for (size_t i = 0; i < length; ++i) putStuffed(payload[i]);
  put(kDle);
  put(kEtx);
  uint16_t crc = sbs1PacketCrc(type, payload, length);
  // The CRC is stuffed too: a high byte of 0x10 goes out as 10 10.
  putStuffed(uint8_t(crc >> 8));
  putStuffed(uint8_t(crc & 0xFF));
  return n <= cap ? n : 0;
}

}  // namespace zf
