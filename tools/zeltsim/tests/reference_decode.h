// Test-only reference decoding of what the generator encodes, written from
// the published formats: CPR local/global decoding, Gillham decoding and the
// Comm-B register inference a station applies. Kept apart from the encoder so
// that a shared mistake is unlikely.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace zf::sim::testing {

inline int refNL(double lat) {
  // Transition latitudes, counted down from 59 zones.
  const double a = std::fabs(lat);
  for (int nl = 59; nl > 1; --nl) {
    const double t = 180.0 / M_PI *
                     std::acos(std::sqrt((1.0 - std::cos(M_PI / 30.0)) / (1.0 - std::cos(2.0 * M_PI / nl))));
    if (a < t) return nl;
  }
  return 1;
}

inline double refMod(double x, double y) { return x - y * std::floor(x / y); }

// Local decoding against a reference; span 360 airborne, 90 surface.
inline std::pair<double, double> refLocal(double rlat, double rlon, uint32_t lat17, uint32_t lon17, bool odd,
                                          double span) {
  const double d = span / (odd ? 59.0 : 60.0);
  const double j = std::floor(rlat / d) + std::floor(refMod(rlat, d) / d + 0.5 - lat17 / 131072.0);
  const double lat = d * (j + lat17 / 131072.0);
  const int n = refNL(lat) - (odd ? 1 : 0);
  const double dl = n > 0 ? span / n : span;
  const double m = std::floor(rlon / dl) + std::floor(refMod(rlon, dl) / dl + 0.5 - lon17 / 131072.0);
  return {lat, dl * (m + lon17 / 131072.0)};
}

// Global airborne decoding of an even/odd pair; the later one decides.
inline std::optional<std::pair<double, double>> refGlobal(uint32_t latE, uint32_t lonE, uint32_t latO, uint32_t lonO,
                                                          bool oddLatest) {
  const double j = std::floor((59.0 * latE - 60.0 * latO) / 131072.0 + 0.5);
  double rlatE = 6.0 * (refMod(j, 60) + latE / 131072.0);
  double rlatO = 360.0 / 59.0 * (refMod(j, 59) + latO / 131072.0);
  if (rlatE >= 270) rlatE -= 360;
  if (rlatO >= 270) rlatO -= 360;
  if (refNL(rlatE) != refNL(rlatO)) return std::nullopt;
  const double lat = oddLatest ? rlatO : rlatE;
  const int nl = refNL(lat);
  const int n = std::max(nl - (oddLatest ? 1 : 0), 1);
  const double m = std::floor((lonE * (nl - 1.0) - lonO * nl) / 131072.0 + 0.5);
  double lon = 360.0 / n * (refMod(m, n) + (oddLatest ? lonO : lonE) / 131072.0);
  if (lon > 180) lon -= 360;
  return std::make_pair(lat, lon);
}

// Gillham decoding of the 11 bits C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4.
inline std::optional<int> refGillham(unsigned g) {
  auto bit = [&](int n) { return (g >> n) & 1u; };
  const unsigned c1 = bit(10), a1 = bit(9), c2 = bit(8), a2 = bit(7), c4 = bit(6), a4 = bit(5);
  const unsigned b1 = bit(4), b2 = bit(3), d2 = bit(2), b4 = bit(1), d4 = bit(0);
  const unsigned gray = 0u << 8 | d2 << 7 | d4 << 6 | a1 << 5 | a2 << 4 | a4 << 3 | b1 << 2 | b2 << 1 | b4;
  unsigned count = 0;
  for (unsigned v = gray; v; v >>= 1) count ^= v;  // Gray to binary
  int digit;
  switch (c1 << 2 | c2 << 1 | c4) {
    case 0b001: digit = 1; break;
    case 0b011: digit = 2; break;
    case 0b010: digit = 3; break;
    case 0b110: digit = 4; break;
    case 0b100: digit = 5; break;
    default: return std::nullopt;
  }
  if (count & 1) digit = 6 - digit;
  return 500 * static_cast<int>(count) + 100 * digit - 1300;
}

// The Comm-B register a station infers from an MB field: 20, 40, 50, 60 or 0.
inline int refInferRegister(const uint8_t* mb) {
  auto bit = [&](int n) { return (mb[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1; };
  auto zero = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      if (bit(i)) return false;
    return true;
  };
  if (mb[0] == 0x20) return 20;
  if (!bit(1)) return 0;
  if (bit(27) && !bit(40) && zero(41, 47) && zero(52, 53)) return 40;
  if (bit(12)) {
    if (!bit(24)) return 0;
    if (bit(35) && bit(46)) return 50;
    return bit(13) ? 60 : 0;
  }
  return bit(13) && bit(24) ? 60 : 0;
}

}  // namespace zf::sim::testing
