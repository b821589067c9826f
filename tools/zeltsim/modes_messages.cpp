/*
 * Packs traffic values into whole Mode S messages, one bit field at a time. The ME and MB builders
 * return 56 bits in the low end of a uint64_t; the message builders put such a field, or a 13-bit
 * altitude or identity, behind the header with putBits. setParity has to come last, because it
 * covers the bits written before it. Nothing is kept between calls. Some inputs are clamped to
 * their field and others masked, so a value out of range either saturates or loses its high bits.
 */
#include "modes_messages.h"

#include <algorithm>
#include <cmath>

#include "modes_codec.h"

namespace zf::sim {

// Writes the highest of the n bits first, and clears as well as sets, so a field can overwrite an
// earlier value. With pos 5, n 3 and v 5 (binary 101), byte 0 gets 0x04 and 0x01 set and 0x02
// cleared. Nothing checks bounds: pos + n must stay inside the buffer.
void putBits(uint8_t* buf, unsigned pos, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; ++i) {
    const unsigned bitIndex = pos + i;
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bitIndex & 7));
    if ((v >> (n - 1 - i)) & 1u)
      buf[bitIndex >> 3] |= mask;
    else
      buf[bitIndex >> 3] &= static_cast<uint8_t>(~mask);
  }
}

uint64_t getBits(const uint8_t* buf, unsigned pos, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned b = pos + i;
    v = (v << 1) | ((buf[b >> 3] >> (7 - (b & 7))) & 1u);
  }
  return v;
}

namespace {

constexpr uint64_t kMe56 = (uint64_t{1} << 56) - 1;

// Angle in [0, 360) into an n-bit fraction of a circle.
unsigned angleBits(double deg, unsigned n) {
  double a = std::fmod(deg, 360.0);
  if (a < 0) a += 360.0;
  const double steps = static_cast<double>(1u << n);
  unsigned v = static_cast<unsigned>(std::lround(a / 360.0 * steps));
  // Rounding can reach the full circle: 359 degrees in 7 bits gives 127.6, which rounds to 128,
  // and the modulo turns that into 0, north again.
  return v % (1u << n);
}

ModesMessage reply56(int df, unsigned fs, uint16_t field13, uint32_t addr) {
  ModesMessage m;
  m.len = 7;
  putBits(m.bytes, 0, 5, static_cast<unsigned>(df));
  putBits(m.bytes, 5, 3, fs);
  // DR and UM stay 0.
  putBits(m.bytes, 19, 13, field13);
  // The address is not written as a field of its own; it travels only as the overlay on the
  // parity.
  setParity(m.bytes, m.len, addr);
  return m;
}

ModesMessage reply112(int df, unsigned fs, uint16_t field13, uint64_t mb, uint32_t addr) {
  ModesMessage m;
  m.len = 14;
  putBits(m.bytes, 0, 5, static_cast<unsigned>(df));
  putBits(m.bytes, 5, 3, fs);
  putBits(m.bytes, 19, 13, field13);
  putBits(m.bytes, 32, 56, mb & kMe56);
  setParity(m.bytes, m.len, addr);
  return m;
}

}  // namespace

ModesMessage extendedSquitter(int df, unsigned caOrCf, uint32_t addr, uint64_t me) {
  ModesMessage m;
  m.len = 14;
  putBits(m.bytes, 0, 5, static_cast<unsigned>(df));
  putBits(m.bytes, 5, 3, caOrCf);
  putBits(m.bytes, 8, 24, addr);
  putBits(m.bytes, 32, 56, me & kMe56);
  // The address already stands in clear at bits 8 to 31, so the overlay is 0 and modesRemainder of
  // the result is 0.
  setParity(m.bytes, m.len, 0);
  return m;
}

uint64_t meIdentification(unsigned tc, unsigned category, std::string_view callsign) {
  return uint64_t{tc & 31} << 51 | uint64_t{category & 7} << 48 | encodeCallsign(callsign);
}

uint64_t meAirbornePosition(unsigned tc, unsigned ss, bool bit8, uint16_t alt12, bool utcSync, bool odd,
                            uint32_t lat17, uint32_t lon17) {
  return uint64_t{tc & 31} << 51 | uint64_t{ss & 3} << 49 | uint64_t{bit8} << 48 | uint64_t{alt12 & 0xFFFu} << 36 |
         uint64_t{utcSync} << 35 | uint64_t{odd} << 34 | uint64_t{lat17 & 0x1FFFF} << 17 | (lon17 & 0x1FFFF);
}

uint64_t meSurfacePosition(unsigned tc, uint8_t movement, double trackDeg, bool utcSync, bool odd,
                           uint32_t lat17, uint32_t lon17) {
  // A negative track clears the status bit and sends 0, which keeps it apart from a valid track of
  // 0 degrees. One step is 360/128 degrees, so 90 codes as 32.
  const bool trackValid = trackDeg >= 0;
  const unsigned trk = trackValid ? angleBits(trackDeg, 7) : 0;
  return uint64_t{tc & 31} << 51 | uint64_t{movement & 0x7Fu} << 44 | uint64_t{trackValid} << 43 |
         uint64_t{trk} << 36 | uint64_t{utcSync} << 35 | uint64_t{odd} << 34 | uint64_t{lat17 & 0x1FFFF} << 17 |
         (lon17 & 0x1FFFF);
}

uint64_t meVelocity(const VelocityFields& v) {
  // Both components share one scale: if either exceeds 1,021 kt, both go to 4-kt steps and the
  // message becomes subtype 2.
  const bool supersonic = std::fabs(v.eastKt) > 1021.0 || std::fabs(v.northKt) > 1021.0;
  const double scale = supersonic ? 4.0 : 1.0;
  auto component = [&](double kt, unsigned* dir) -> unsigned {
    *dir = kt < 0 ? 1u : 0u;
    // The code is the number of steps plus one, because 0 is kept for "no information": 0 kt gives
    // 1, 250 kt gives 251, and 1,100 kt in 4-kt steps gives 276.
    long raw = std::lround(std::fabs(kt) / scale) + 1;
    if (raw > 1023) raw = 1023;
    return static_cast<unsigned>(raw);
  };
  unsigned dew = 0, dns = 0;
  const unsigned vew = component(v.eastKt, &dew);  // 1 = west
  const unsigned vns = component(v.northKt, &dns);  // 1 = south
  const unsigned svr = v.vrFpm < 0 ? 1u : 0u;
  long vr = std::lround(std::abs(v.vrFpm) / 64.0) + 1;
  if (vr > 511) vr = 511;
  unsigned sdif = 0, dalt = 0;
  // Without a known difference the field stays 0, whereas a true difference of 0 ft codes as 1 and
  // -250 ft as 11 with sdif set.
  if (!v.noGnssDelta) {
    sdif = v.gnssMinusBaroFt < 0 ? 1u : 0u;
    long d = std::lround(std::abs(v.gnssMinusBaroFt) / 25.0) + 1;
    if (d > 127) d = 127;
    dalt = static_cast<unsigned>(d);
  }
  uint64_t me = 0;
  me |= uint64_t{19} << 51;
  me |= uint64_t{supersonic ? 2u : 1u} << 48;
  me |= uint64_t{v.imf} << 47;  // intent change (ADS-B) or IMF (TIS-B)
  me |= uint64_t{v.ifr} << 46;
  me |= uint64_t{v.nacv & 7} << 43;
  me |= uint64_t{dew} << 42;
  me |= uint64_t{vew} << 32;
  me |= uint64_t{dns} << 31;
  me |= uint64_t{vns} << 21;
  me |= uint64_t{v.vrFromBaro ? 1u : 0u} << 20;
  me |= uint64_t{svr} << 19;
  me |= uint64_t{static_cast<unsigned>(vr)} << 10;
  me |= uint64_t{sdif} << 7;
  me |= dalt;
  return me;
}

uint64_t meOperationalStatus(const OpStatusFields& f) {
  uint64_t me = uint64_t{31} << 51 | uint64_t{f.surface ? 1u : 0u} << 48;
  // Capability class: airborne "TCAS operational" and 1090ES in; surface
  // "1090ES in" and the length/width code in its last four bits.
  const unsigned cc = f.surface ? (0x1000u | 0x0000u | (f.lengthWidth & 0xF)) : 0x2000u | 0x1000u;
  me |= uint64_t{cc} << 32;
  me |= uint64_t{0} << 16;                 // operational mode
  me |= uint64_t{2} << 13;                 // version 2
  me |= uint64_t{f.nicA & 1} << 12;        // NIC supplement A
  me |= uint64_t{f.nacp & 15} << 8;
  me |= uint64_t{2} << 6;                  // GVA (airborne) / reserved
  me |= uint64_t{f.sil & 3} << 4;
  me |= uint64_t{f.nicBaro ? 1u : 0u} << 3;  // NIC baro (airborne) / track angle (surface)
  me |= uint64_t{0} << 2;                  // heading reference true north
  me |= uint64_t{0} << 1;                  // SIL per hour
  return me;
}

uint64_t mbIdentification(std::string_view callsign) { return uint64_t{0x20} << 48 | encodeCallsign(callsign); }

uint64_t mbSelectedVertical(int mcp, int fms, double qnh) {
  uint8_t b[7] = {};
  putBits(b, 0, 1, 1);
  // Steps of 16 ft, rounded down: 35,000 gives 2187, which reads back as 34,992. A negative input
  // becomes 0, but the status bit before it stays 1, so it reads as a selected 0 ft.
  putBits(b, 1, 12, static_cast<unsigned>(std::max(0, mcp) / 16) & 0xFFF);
  putBits(b, 13, 1, 1);
  putBits(b, 14, 12, static_cast<unsigned>(std::max(0, fms) / 16) & 0xFFF);
  putBits(b, 26, 1, 1);
  // Tenths of a hectopascal above 800: 1013.2 gives 2132. The clamp holds the range to 800 through
  // 1209.5.
  long q = std::lround((qnh - 800.0) * 10.0);
  if (q < 0) q = 0;
  if (q > 4095) q = 4095;
  putBits(b, 27, 12, static_cast<unsigned>(q));
  // Bits 40-47 reserved; MCP/FCU mode bits present with altitude hold.
  putBits(b, 47, 1, 1);
  putBits(b, 48, 1, 0);
  putBits(b, 49, 1, 1);
  putBits(b, 50, 1, 0);
  // Target altitude source present: 2 = MCP/FCU selected altitude.
  putBits(b, 53, 1, 1);
  putBits(b, 54, 2, 2);
  return getBits(b, 0, 56);
}

uint64_t mbTrackAndTurn(double roll, double track, double gs, double trackRate, double tas) {
  uint8_t b[7] = {};
  putBits(b, 0, 1, 1);
  // Steps of 45/256 degree: -10 gives -57, sent as 967 in ten bits. The value is masked, not
  // clamped, so the roll must lie between -90 and 89.9 degrees to keep its sign.
  long r = std::lround(roll / (45.0 / 256.0));
  putBits(b, 1, 10, static_cast<uint64_t>(r) & 0x3FF);  // two's complement, sign first
  double t = std::fmod(track, 360.0);
  if (t < 0) t += 360.0;
  // The field is signed, so 270 becomes -90, which is -512 steps, sent as 0x600. Just below 180
  // the rounding may give 1024 steps; masked to 11 bits that reads as -180, the same direction, so
  // no clamp is needed.
  if (t >= 180.0) t -= 360.0;
  long tv = std::lround(t / (90.0 / 512.0));
  putBits(b, 11, 1, 1);
  putBits(b, 12, 11, static_cast<uint64_t>(tv) & 0x7FF);
  putBits(b, 23, 1, 1);
  long g = std::lround(gs / 2.0);
  putBits(b, 24, 10, static_cast<unsigned>(std::clamp(g, 0L, 1023L)));
  putBits(b, 34, 1, 1);
  long tr = std::lround(trackRate / (8.0 / 256.0));
  tr = std::clamp(tr, -255L, 255L);
  putBits(b, 35, 10, static_cast<uint64_t>(tr) & 0x3FF);
  putBits(b, 45, 1, 1);
  long a = std::lround(tas / 2.0);
  putBits(b, 46, 10, static_cast<unsigned>(std::clamp(a, 0L, 1023L)));
  return getBits(b, 0, 56);
}

uint64_t mbHeadingAndSpeed(double hdg, int ias, double mach, int ivr) {
  uint8_t b[7] = {};
  double h = std::fmod(hdg, 360.0);
  if (h < 0) h += 360.0;
  if (h >= 180.0) h -= 360.0;
  long hv = std::lround(h / (90.0 / 512.0));
  putBits(b, 0, 1, 1);
  putBits(b, 1, 11, static_cast<uint64_t>(hv) & 0x7FF);
  putBits(b, 12, 1, 1);
  putBits(b, 13, 10, static_cast<unsigned>(std::clamp(ias, 0, 1023)));
  putBits(b, 23, 1, 1);
  long m = std::lround(mach / 0.004);
  putBits(b, 24, 10, static_cast<unsigned>(std::clamp(m, 0L, 1023L)));
  // Barometric altitude rate not available (status 0): only the inertial
  // vertical velocity is reported.
  putBits(b, 34, 1, 0);
  putBits(b, 45, 1, 1);
  long v = std::lround(ivr / 32.0);
  // Clamped before masking, because a larger rate would otherwise wrap and change sign. -1,500
  // ft/min gives -47 steps, sent as 977.
  v = std::clamp(v, -511L, 511L);
  putBits(b, 46, 10, static_cast<uint64_t>(v) & 0x3FF);
  return getBits(b, 0, 56);
}

// Built apart from reply56 because DF 0 splits the bits after the format number differently; only
// the altitude at bit 19 and the address overlay are the same.
ModesMessage shortAirAir(bool onGround, uint16_t ac13, uint32_t addr) {
  ModesMessage m;
  m.len = 7;
  putBits(m.bytes, 0, 5, 0);
  putBits(m.bytes, 5, 1, onGround ? 1u : 0u);  // VS
  putBits(m.bytes, 6, 1, 1);                   // CC: cross-link capable
  putBits(m.bytes, 8, 3, 7);                   // SL: TCAS sensitivity level
  putBits(m.bytes, 13, 4, 3);                  // RI: ACAS with vertical resolution
  putBits(m.bytes, 19, 13, ac13);
  setParity(m.bytes, m.len, addr);
  return m;
}

ModesMessage altitudeReply(unsigned fs, uint16_t ac13, uint32_t addr) { return reply56(4, fs, ac13, addr); }
ModesMessage identityReply(unsigned fs, uint16_t id13, uint32_t addr) { return reply56(5, fs, id13, addr); }
ModesMessage commBAltitudeReply(unsigned fs, uint16_t ac13, uint64_t mb, uint32_t addr) {
  return reply112(20, fs, ac13, mb, addr);
}
ModesMessage commBIdentityReply(unsigned fs, uint16_t id13, uint64_t mb, uint32_t addr) {
  return reply112(21, fs, id13, mb, addr);
}

ModesMessage allCallReply(unsigned ca, uint32_t addr, uint32_t ic) {
  ModesMessage m;
  m.len = 7;
  putBits(m.bytes, 0, 5, 11);
  putBits(m.bytes, 5, 3, ca);
  putBits(m.bytes, 8, 24, addr);
  // With ic 0 the remainder over the message is 0, as for an extended squitter; otherwise the
  // remainder is ic itself.
  setParity(m.bytes, m.len, ic);
  return m;
}

}  // namespace zf::sim
