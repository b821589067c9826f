// The Mode S parity: a CRC-24 with generator 0x1FFF409, no initial value and
// no final XOR. For squitters the parity of the first 88 bits equals the last
// 24 bits; for replies the last 24 bits are that parity XORed with the
// aircraft address (or interrogator code), which is how the address is found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zf {

// Parity of the first `bytes` message bytes (4 for short, 11 for long
// messages), as a 24-bit value. Table driven: runs once per frame.
uint32_t modeSParity(const uint8_t* message, size_t bytes);

// The same, one bit at a time, as the register description has it: kept for
// the tests that hold the table against it.
uint32_t modeSParityBitwise(const uint8_t* message, size_t bytes);

// The last three bytes of a message of `length` bytes as a 24-bit value.
inline uint32_t modeSParityField(const uint8_t* message, size_t length) {
  return (uint32_t(message[length - 3]) << 16) | (uint32_t(message[length - 2]) << 8) |
         message[length - 1];
}

}  // namespace zf
