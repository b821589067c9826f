// Bit access to a 56-bit ME or MB field, bits numbered from 1 at the most
// significant bit of its first byte.
#pragma once

#include <cstdint>

namespace zf {

class Field56 {
 public:
  explicit Field56(const uint8_t* p)
      : v_((uint64_t{p[0]} << 48) | (uint64_t{p[1]} << 40) | (uint64_t{p[2]} << 32) |
           (uint64_t{p[3]} << 24) | (uint64_t{p[4]} << 16) | (uint64_t{p[5]} << 8) | p[6]) {}

  // Bits first..last inclusive, as an unsigned number.
  constexpr uint32_t bits(int first, int last) const {
    return static_cast<uint32_t>((v_ >> (56 - last)) & ((uint64_t{1} << (last - first + 1)) - 1));
  }
  constexpr bool bit(int n) const { return (v_ >> (56 - n)) & 1; }
  constexpr uint8_t byte(int i) const { return static_cast<uint8_t>(v_ >> (48 - 8 * i)); }

 private:
  uint64_t v_;
};

}  // namespace zf
