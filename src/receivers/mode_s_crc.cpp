#include "receivers/mode_s_crc.h"

#include <array>

namespace zf {
namespace {

constexpr uint32_t kGenerator = 0xFFF409;  // 0x1FFF409 without its top bit

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ kGenerator) : (c << 1);
    t[i] = c & 0xFFFFFF;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t modeSParity(const uint8_t* message, size_t bytes) {
  uint32_t crc = 0;
  for (size_t i = 0; i < bytes; ++i) {
    crc = ((crc << 8) ^ kTable[((crc >> 16) ^ message[i]) & 0xFF]) & 0xFFFFFF;
  }
  return crc;
}

uint32_t modeSParityBitwise(const uint8_t* message, size_t bytes) {
  // A 32-bit register starts with the first four bytes; every further message
  // bit, then 32 zero bits, is shifted in from the bottom. Whenever the top bit
  // is set the generator (shifted to the top) is XORed in before the shift.
  constexpr uint32_t kTopGenerator = 0xFFFA0480;
  uint32_t reg = 0;
  size_t first = bytes < 4 ? bytes : 4;
  for (size_t i = 0; i < 4; ++i) reg = (reg << 8) | (i < first ? message[i] : 0);
  size_t extraBits = bytes > 4 ? (bytes - 4) * 8 : 0;
  for (size_t bit = 0; bit < extraBits + 32; ++bit) {
    uint32_t in = 0;
    if (bit < extraBits) in = (message[4 + bit / 8] >> (7 - bit % 8)) & 1;
    if (reg & 0x80000000u) reg ^= kTopGenerator;
    reg = (reg << 1) | in;
  }
  return reg >> 8;
}

}  // namespace zf
