/*
 * Turns aircraft values into the bit fields of Mode S messages: parity, altitude, identity,
 * callsign, CPR position and surface speed, plus hex conversion. The functions keep no state and
 * share just a CRC table built at compile time. A caller fills in the message fields first and
 * calls setParity() last, because the parity covers all the bytes before it. codedAltitude() and
 * movementKnots() give the value that survives the rounding of the matching encoders.
 */
#include "modes_codec.h"

#include <array>
#include <cmath>

namespace zf::sim {

namespace {

constexpr uint32_t kCrcGenerator = 0xFFF409;

// Byte-at-a-time CRC-24 table over the generator polynomial.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  // Entry i is the remainder of byte i followed by 24 zero bits. For i = 1, seven shifts reach
  // 0x800000 and the eighth folds in the generator, giving 0xFFF409. Bits above 23 are ignored by
  // the test and masked off at the end.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ kCrcGenerator) : (c << 1);
    t[i] = c & 0xFFFFFF;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

uint32_t crc24(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = ((crc << 8) ^ kCrcTable[((crc >> 16) ^ p[i]) & 0xFF]) & 0xFFFFFF;
  return crc;
}

constexpr int kAlt25Min = -1000;
constexpr int kAlt25Max = -1000 + 2047 * 25;  // 50,175 ft
constexpr int kGillhamMin = -1200;
constexpr int kGillhamMax = 126700;

// Floored modulo, never negative for southern or western input: pmod(-1, 6) is 5, where fmod would
// give -1.
double pmod(double x, double y) { return x - y * std::floor(x / y); }

CprCoord cprEncode(double lat, double lon, bool odd, double span, double nb) {
  const double dlat = span / (odd ? 59.0 : 60.0);
  const double yz = std::floor(nb * pmod(lat, dlat) / dlat + 0.5);
  // The zone count comes from the rounded latitude, which is what a receiver recovers; the exact
  // one could fall across a zone boundary and give a different longitude width.
  const double rlat = dlat * (yz / nb + std::floor(lat / dlat));
  const int zones = cprNL(rlat) - (odd ? 1 : 0);
  const double dlon = zones > 0 ? span / zones : span;
  const double xz = std::floor(nb * pmod(lon, dlon) / dlon + 0.5);
  CprCoord c;
  // Rounding up at a zone's edge can yield yz == nb; for airborne positions the mask wraps that
  // 131072 to 0.
  c.lat = static_cast<uint32_t>(static_cast<int64_t>(yz)) & 0x1FFFF;
  c.lon = static_cast<uint32_t>(static_cast<int64_t>(xz)) & 0x1FFFF;
  return c;
}

}  // namespace

uint32_t modesParity(const uint8_t* msg, size_t len) { return len < 3 ? 0 : crc24(msg, len - 3); }

// Zero for a message whose parity has no overlay. With an overlay the result is nonzero but not
// the overlay itself, since the parity bytes pass through the CRC too.
uint32_t modesRemainder(const uint8_t* msg, size_t len) { return crc24(msg, len); }

void setParity(uint8_t* msg, size_t len, uint32_t overlay) {
  if (len < 4) return;
  const uint32_t p = (modesParity(msg, len) ^ overlay) & 0xFFFFFF;
  msg[len - 3] = static_cast<uint8_t>(p >> 16);
  msg[len - 2] = static_cast<uint8_t>(p >> 8);
  msg[len - 1] = static_cast<uint8_t>(p);
}

// Returns 0 out of range; an in-range height never gives 0 because its C bits are never all clear.
// For 10,000 ft, w = 113, count = 22 and digit = 3, so c = 0b010, g = 0b11101 and the result is
// 434. Count stops at 255, so D1 stays 0 and is not packed.
uint16_t gillham11(int alt) {
  if (alt < kGillhamMin || alt > kGillhamMax) return 0;
  const int w = (alt + 1300 + 50) / 100;  // 100-ft steps counted from -1,300 ft
  const int count = (w - 1) / 5;          // 500-ft steps
  int digit = w - 5 * count;              // 1..5
  // Odd 500-ft steps run the digit backwards, so neighbouring heights differ in a single bit.
  if (count & 1) digit = 6 - digit;
  static constexpr uint8_t kCBits[6] = {0, 0b001, 0b011, 0b010, 0b110, 0b100};  // C1 C2 C4
  const unsigned c = kCBits[digit];
  const unsigned g = static_cast<unsigned>(count ^ (count >> 1));  // D1 D2 D4 A1 A2 A4 B1 B2 B4
  auto bit = [](unsigned v, int n) { return (v >> n) & 1u; };
  const unsigned c1 = bit(c, 2), c2 = bit(c, 1), c4 = bit(c, 0);
  const unsigned d2 = bit(g, 7), d4 = bit(g, 6), a1 = bit(g, 5), a2 = bit(g, 4), a4 = bit(g, 3);
  const unsigned b1 = bit(g, 2), b2 = bit(g, 1), b4 = bit(g, 0);
  return static_cast<uint16_t>(c1 << 10 | a1 << 9 | c2 << 8 | a2 << 7 | c4 << 6 | a4 << 5 | b1 << 4 |
                               b2 << 3 | d2 << 2 | b4 << 1 | d4);
}

// Must choose its branch and round exactly as encodeAc13() and encodeAc12() do. In 25-ft steps
// 10,010 becomes 10,000 and 10,013 becomes 10,025.
int codedAltitude(int alt, bool gillham) {
  if (!gillham && alt >= kAlt25Min && alt <= kAlt25Max) {
    const int n = (alt + 1000 + 12) / 25;
    return n * 25 - 1000;
  }
  const int w = (alt + 1300 + 50) / 100;
  return w * 100 - 1300;
}

// Splits the 11-bit value around bit 6, left 0, and bit 4, which is 1 for 25-ft coding and 0 for
// Gillham. For 10,000 ft, n = 440 and the field is 0x6B8; encodeAc12() omits bit 6 and gives
// 0x378.
uint16_t encodeAc13(int alt, bool gillham) {
  if (!gillham && alt >= kAlt25Min && alt <= kAlt25Max) {
    const unsigned n = static_cast<unsigned>((alt + 1000 + 12) / 25) & 0x7FF;
    return static_cast<uint16_t>((n >> 5) << 7 | ((n >> 4) & 1) << 5 | 0x10 | (n & 0xF));
  }
  const unsigned g = gillham11(alt);
  if (g == 0) return 0;
  return static_cast<uint16_t>((g >> 5) << 7 | ((g >> 4) & 1) << 5 | (g & 0xF));
}

uint16_t encodeAc12(int alt, bool gillham) {
  if (!gillham && alt >= kAlt25Min && alt <= kAlt25Max) {
    const unsigned n = static_cast<unsigned>((alt + 1000 + 12) / 25) & 0x7FF;
    return static_cast<uint16_t>((n >> 4) << 5 | 0x10 | (n & 0xF));
  }
  const unsigned g = gillham11(alt);
  if (g == 0) return 0;
  return static_cast<uint16_t>((g >> 4) << 5 | (g & 0xF));
}

// Expects the four octal digits packed three bits each, so squawk 7700 is passed as octal 07700,
// not decimal; it encodes to 0xAAA.
uint16_t encodeId13(unsigned sq) {
  const unsigned a = (sq >> 9) & 7, b = (sq >> 6) & 7, c = (sq >> 3) & 7, d = sq & 7;
  auto bit = [](unsigned v, int n) { return (v >> n) & 1u; };
  // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4
  return static_cast<uint16_t>(bit(c, 0) << 12 | bit(a, 0) << 11 | bit(c, 1) << 10 | bit(a, 1) << 9 |
                               bit(c, 2) << 8 | bit(a, 2) << 7 | bit(b, 0) << 5 | bit(d, 0) << 4 |
                               bit(b, 1) << 3 | bit(d, 1) << 2 | bit(b, 2) << 1 | bit(d, 2));
}

// Digits keep their ASCII codes, 48 to 57, which fit six bits. Other characters, lowercase
// included, become a space.
uint8_t callsignCode(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 1);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c);
  return 32;
}

uint64_t encodeCallsign(std::string_view cs) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 6) | callsignCode(i < cs.size() ? cs[i] : ' ');
  return v;
}

int cprNL(double lat) {
  const double a = std::fabs(lat);
  if (a < 1e-9) return 59;
  if (a > 87.0) return 1;
  if (a == 87.0) return 2;
  constexpr double kNz = 15.0;
  const double c = std::cos(M_PI / 180.0 * a);
  double arg = 1.0 - (1.0 - std::cos(M_PI / (2.0 * kNz))) / (c * c);
  // At 87 degrees the argument reaches -1, and rounding past it would make acos return NaN. Near
  // the equator the quotient approaches 60, hence the cap at 59 below.
  if (arg < -1.0) arg = -1.0;
  if (arg > 1.0) arg = 1.0;
  int nl = static_cast<int>(std::floor(2.0 * M_PI / std::acos(arg)));
  if (nl > 59) nl = 59;
  if (nl < 1) nl = 1;
  return nl;
}

CprCoord cprEncodeAirborne(double lat, double lon, bool odd) { return cprEncode(lat, lon, odd, 360.0, 131072.0); }

// Surface positions use the airborne zones with two more bits of resolution;
// dropping the top two bits leaves the quarter-size surface zones.
CprCoord cprEncodeSurface(double lat, double lon, bool odd) { return cprEncode(lat, lon, odd, 360.0, 524288.0); }

// Steps widen with speed and round down: 20.7 kt gives 39 + 5 = 44, which movementKnots() turns
// back into 20. The band edges in both functions must change together.
uint8_t encodeMovement(double kt) {
  if (kt < 0.125) return 1;
  if (kt < 1.0) return static_cast<uint8_t>(2 + static_cast<int>((kt - 0.125) / 0.125));
  if (kt < 2.0) return static_cast<uint8_t>(9 + static_cast<int>((kt - 1.0) / 0.25));
  if (kt < 15.0) return static_cast<uint8_t>(13 + static_cast<int>((kt - 2.0) / 0.5));
  if (kt < 70.0) return static_cast<uint8_t>(39 + static_cast<int>(kt - 15.0));
  if (kt < 100.0) return static_cast<uint8_t>(94 + static_cast<int>((kt - 70.0) / 2.0));
  if (kt < 175.0) return static_cast<uint8_t>(109 + static_cast<int>((kt - 100.0) / 5.0));
  return 124;
}

double movementKnots(uint8_t m) {
  if (m <= 1) return 0.0;
  if (m <= 8) return 0.125 * (m - 1);
  if (m <= 12) return 1.0 + 0.25 * (m - 9);
  if (m <= 38) return 2.0 + 0.5 * (m - 13);
  if (m <= 93) return 15.0 + (m - 39);
  if (m <= 108) return 70.0 + 2.0 * (m - 94);
  if (m <= 123) return 100.0 + 5.0 * (m - 109);
  if (m == 124) return 175.0;
  return 0.0;
}

std::string toHex(const uint8_t* b, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

// Odd or oversized input is refused before any write, but a bad digit midway leaves the earlier
// bytes in out and *written untouched.
bool fromHex(std::string_view hex, uint8_t* out, size_t outLen, size_t* written) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > outLen) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (written) *written = hex.size() / 2;
  return true;
}

}  // namespace zf::sim
