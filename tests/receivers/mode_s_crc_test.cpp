/*
 * Checks the Mode S parity functions on fixed messages with known results, then compares the table
 * version with the bitwise one on random bytes.
 */
#include "receivers/mode_s_crc.h"

#include <gtest/gtest.h>

#include <random>

#include "link_test_util.h"

namespace zf {
namespace {

using test::hex;

TEST(ModeSParity, ASquitterCarriesItsOwnParity) {
  auto m = hex("8D4840D6202CC371C32CE0576098");
  EXPECT_EQ(modeSParity(m.data(), 11), 0x576098u);
  EXPECT_EQ(modeSParityField(m.data(), 14), 0x576098u);
}

TEST(ModeSParity, RepliesYieldTheirAddress) {
  struct Case {
    const char* message;
    uint32_t address;
  } cases[] = {
      {"20000f1f684a6c", 0x4D2023},                // DF 4
      {"280010248c796b", 0x4D2023},                // DF 5
      {"02e60eba41a90a", 0x4D2023},                // DF 0
      {"a0200eb02004d0f4cb18200ba365", 0x4D2023},  // DF 20
      {"a8201024fa8103000000004da3bc", 0x4D2023},  // DF 21
  };
  for (const Case& c : cases) {
    auto m = hex(c.message);
    size_t n = m.size();
    // The parity covers all but the last three bytes, and XOR with those three leaves the address.
    // A 7-byte reply is computed over 4 bytes, a 14-byte one over 11.
    EXPECT_EQ(modeSParity(m.data(), n - 3) ^ modeSParityField(m.data(), n), c.address) << c.message;
  }
}

TEST(ModeSParity, TableAgreesWithTheBitwiseRegister) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint8_t m[14];
    for (uint8_t& b : m) b = uint8_t(rng());
    // Lengths 4 and 11 are the two message sizes, 7 and 14, without their three parity bytes.
    ASSERT_EQ(modeSParity(m, 4), modeSParityBitwise(m, 4));
    ASSERT_EQ(modeSParity(m, 11), modeSParityBitwise(m, 11));
  }
}

}  // namespace
}  // namespace zf
