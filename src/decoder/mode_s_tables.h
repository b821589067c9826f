// The constant code tables of the decoder, built at compile time (so they
// exist before any thread runs and need no initialisation order).
#pragma once

#include <array>
#include <cstdint>

#include "decoder/aircraft.h"  // kNoAltitude

namespace zf {

namespace detail {

constexpr uint32_t grayToBinary(uint32_t g) {
  uint32_t b = 0;
  for (; g; g >>= 1) b ^= g;
  return b;
}

// Index bits, most significant first: C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4
// (D1 taken as 0).
constexpr int32_t gillhamEntry(uint32_t code) {
  auto bit = [code](int fromTop) { return (code >> (10 - fromTop)) & 1u; };
  const uint32_t c1 = bit(0), a1 = bit(1), c2 = bit(2), a2 = bit(3), c4 = bit(4), a4 = bit(5);
  const uint32_t b1 = bit(6), b2 = bit(7), d2 = bit(8), b4 = bit(9), d4 = bit(10);
  // 500-ft count: Gray code D1 D2 D4 A1 A2 A4 B1 B2 B4.
  const uint32_t gray = (d2 << 7) | (d4 << 6) | (a1 << 5) | (a2 << 4) | (a4 << 3) | (b1 << 2) |
                        (b2 << 1) | b4;
  const uint32_t count = grayToBinary(gray);
  // 100-ft digit from C1 C2 C4.
  int digit = 0;
  switch ((c1 << 2) | (c2 << 1) | c4) {
    case 0b001: digit = 1; break;
    case 0b011: digit = 2; break;
    case 0b010: digit = 3; break;
    case 0b110: digit = 4; break;
    case 0b100: digit = 5; break;
    default: return kNoAltitude;
  }
  if (count & 1) digit = 6 - digit;
  const int32_t feet = 500 * static_cast<int32_t>(count) + 100 * digit - 1300;
  if (feet < 0 || feet > 126700) return kNoAltitude;
  return feet;
}

constexpr std::array<int32_t, 2048> makeGillhamTable() {
  std::array<int32_t, 2048> t{};
  for (uint32_t i = 0; i < t.size(); ++i) t[i] = gillhamEntry(i);
  return t;
}

// Index bits, most significant first: C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4.
constexpr uint16_t identityEntry(uint32_t id) {
  auto bit = [id](int fromTop) { return (id >> (12 - fromTop)) & 1u; };
  if (bit(6)) return 0;  // X set
  const uint32_t a = (bit(5) << 2) | (bit(3) << 1) | bit(1);   // A4 A2 A1
  const uint32_t b = (bit(11) << 2) | (bit(9) << 1) | bit(7);  // B4 B2 B1
  const uint32_t c = (bit(4) << 2) | (bit(2) << 1) | bit(0);   // C4 C2 C1
  const uint32_t d = (bit(12) << 2) | (bit(10) << 1) | bit(8);  // D4 D2 D1
  return static_cast<uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
}

constexpr std::array<uint16_t, 8192> makeIdentityTable() {
  std::array<uint16_t, 8192> t{};
  for (uint32_t i = 0; i < t.size(); ++i) t[i] = identityEntry(i);
  return t;
}

}  // namespace detail

// Gillham (Mode C) altitudes by the eleven code bits; kNoAltitude for
// codes outside 0..126,700 ft and invalid 100-ft patterns.
inline constexpr std::array<int32_t, 2048> kGillhamTable = detail::makeGillhamTable();
// Squawk (four octal digits in hex nibbles) by the 13-bit identity field;
// codes with the X bit set read 0.
inline constexpr std::array<uint16_t, 8192> kIdentityTable = detail::makeIdentityTable();

}  // namespace zf
