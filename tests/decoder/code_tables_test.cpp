// The identity and altitude code tables against encoders written here from
// the code definitions (pulse names and the Gray code), not from the tables.
#include <gtest/gtest.h>

#include <set>

#include "decoder/mode_s.h"
#include "decoder/mode_s_tables.h"

namespace zf {
namespace {

// Identity field bits in transmitted order, most significant first:
// C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4.
uint16_t encodeIdentity(int a, int b, int c, int d) {
  struct Pulse { int digit; int weight; };
  // Pulse of each field position, from the most significant one.
  const Pulse order[13] = {{2, 1}, {0, 1}, {2, 2}, {0, 2}, {2, 4}, {0, 4}, {-1, 0},
                           {1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 4}, {3, 4}};
  const int digits[4] = {a, b, c, d};
  uint16_t field = 0;
  for (int i = 0; i < 13; ++i) {
    const Pulse p = order[i];
    if (p.digit >= 0 && (digits[p.digit] & p.weight)) field |= static_cast<uint16_t>(1u << (12 - i));
  }
  return field;
}

TEST(IdentityTable, EveryOneOf4096SquawksRoundTrips) {
  std::set<uint16_t> fields;
  for (int code = 0; code < 4096; ++code) {
    const int a = code >> 9 & 7, b = code >> 6 & 7, c = code >> 3 & 7, d = code & 7;
    const uint16_t field = encodeIdentity(a, b, c, d);
    fields.insert(field);
    const uint16_t expect = static_cast<uint16_t>(a << 12 | b << 8 | c << 4 | d);
    ASSERT_EQ(kIdentityTable[field], expect) << "squawk " << a << b << c << d;
  }
  EXPECT_EQ(fields.size(), 4096u);
}

TEST(IdentityTable, CodesWithTheXBitReadZero) {
  int entered = 0;
  for (uint32_t i = 0; i < kIdentityTable.size(); ++i) {
    if (i & 0x40) EXPECT_EQ(kIdentityTable[i], 0) << i;
    else if (kIdentityTable[i] != 0) ++entered;
  }
  EXPECT_EQ(entered, 4095);  // every X = 0 code but 0000 itself
}

TEST(IdentityTable, SquawkOfAReplyIgnoresTheSpareXBit) {
  const uint16_t field = encodeIdentity(7, 7, 0, 0);
  EXPECT_EQ(decodeIdentity(field), 0x7700);
  EXPECT_EQ(decodeIdentity(field | 0x40), 0x7700);
}

// Mode C: the 500-ft count is the Gray code D1 D2 D4 A1 A2 A4 B1 B2 B4; the
// 100-ft step is the 5-state code C1 C2 C4 (1 = 001, 2 = 011, 3 = 010,
// 4 = 110, 5 = 100), run backwards in odd 500-ft bands. Encoder of an
// altitude into the eleven table bits C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4.
uint32_t encodeGillham(int feet) {
  const int n = (feet + 1300) / 100;  // 100-ft steps above -1300 ft
  const int band = (n - 1) / 5;
  int step = n - 5 * band;  // 1..5
  if (band & 1) step = 6 - step;
  const uint32_t gray = static_cast<uint32_t>(band ^ (band >> 1));
  // gray bits, most significant first: D1 D2 D4 A1 A2 A4 B1 B2 B4 (D1 = 0 here)
  auto g = [gray](int fromTop) { return (gray >> (8 - fromTop)) & 1u; };
  const uint32_t d2 = g(1), d4 = g(2), a1 = g(3), a2 = g(4), a4 = g(5), b1 = g(6), b2 = g(7), b4 = g(8);
  const uint32_t cBits[6] = {0, 0b001, 0b011, 0b010, 0b110, 0b100};
  const uint32_t c1 = cBits[step] >> 2 & 1, c2 = cBits[step] >> 1 & 1, c4 = cBits[step] & 1;
  return c1 << 10 | a1 << 9 | c2 << 8 | a2 << 7 | c4 << 6 | a4 << 5 | b1 << 4 | b2 << 3 | d2 << 2 |
         b4 << 1 | d4;
}

// Independent decoding of one code: Gray to binary bit by bit.
int decodeGillhamIndependently(uint32_t code, bool* valid) {
  auto bit = [code](int fromTop) { return static_cast<int>((code >> (10 - fromTop)) & 1u); };
  const int grayBits[8] = {bit(8), bit(10), bit(1), bit(3), bit(5), bit(6), bit(7), bit(9)};
  int band = 0, prev = 0;
  for (int gb : grayBits) {
    prev ^= gb;
    band = band << 1 | prev;
  }
  const int c = bit(0) << 2 | bit(2) << 1 | bit(4);
  int step;
  switch (c) {
    case 1: step = 1; break;
    case 3: step = 2; break;
    case 2: step = 3; break;
    case 6: step = 4; break;
    case 4: step = 5; break;
    default: *valid = false; return 0;
  }
  if (band % 2) step = 6 - step;
  *valid = true;
  return band * 500 + step * 100 - 1300;
}

TEST(GillhamTable, EnteredCodesMatchAnIndependentGrayDecoding) {
  int entered = 0;
  for (uint32_t code = 0; code < 2048; ++code) {
    bool valid = false;
    const int feet = decodeGillhamIndependently(code, &valid);
    const bool inRange = valid && feet >= 0 && feet <= 126700;
    if (inRange) {
      ++entered;
      EXPECT_EQ(kGillhamTable[code], feet) << "code " << code;
    } else {
      EXPECT_EQ(kGillhamTable[code], kNoAltitude) << "code " << code;
    }
  }
  EXPECT_EQ(entered, 1268);
}

TEST(GillhamTable, EveryHundredFeetFromZeroTo126700EncodesToItsEntry) {
  std::set<uint32_t> codes;
  for (int feet = 0; feet <= 126700; feet += 100) {
    const uint32_t code = encodeGillham(feet);
    codes.insert(code);
    ASSERT_EQ(kGillhamTable[code], feet) << "altitude " << feet;
  }
  EXPECT_EQ(codes.size(), 1268u);
}

TEST(GillhamTable, ZeroFeetIsC2B2B4AndNoCBitsIsNoAltitude) {
  // C2, B2, B4 set: 0 ft.
  const uint32_t c2 = 1u << 8, b2 = 1u << 3, b4 = 1u << 1;
  EXPECT_EQ(kGillhamTable[c2 | b2 | b4], 0);
  EXPECT_EQ(encodeGillham(0), c2 | b2 | b4);
  // C1 = C2 = C4 = 0 is never a valid 100-ft step.
  EXPECT_EQ(kGillhamTable[b2 | b4], kNoAltitude);
  // -1000 ft (below the table's range) is not entered.
  EXPECT_EQ(kGillhamTable[encodeGillham(-1000)], kNoAltitude);
}

}  // namespace
}  // namespace zf
