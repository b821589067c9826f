// Builds TSIP packets byte by byte for the GPS link tests: big-endian
// fields, DLE stuffing and the DLE ETX trailer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zf::test {

using Bytes = std::vector<uint8_t>;

// Shifting instead of copying memory gives the high byte first whatever the byte order of the
// host.
inline void putBe16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void putBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Copies the bit pattern into an integer, so the value goes out as an IEEE 754 single and is not
// converted to a whole number.
inline void putBeFloat(Bytes& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  putBe32(b, v);
}
inline void putBeDouble(Bytes& b, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  // The high half goes first, which keeps all eight bytes in big-endian order.
  putBe32(b, uint32_t(v >> 32));
  putBe32(b, uint32_t(v));
}

// The unframed packet (id first) framed for the wire.
inline Bytes frameTsip(const Bytes& body) {
  // Only DLE bytes of the body are doubled; the opening DLE and the trailer stay single, which is
  // how a receiver tells them apart. The body 47 10 becomes 10 47 10 10 10 03.
  Bytes out{0x10};
  for (uint8_t c : body) {
    out.push_back(c);
    if (c == 0x10) out.push_back(0x10);
  }
  out.push_back(0x10);
  out.push_back(0x03);
  return out;
}

// The fields are independent: changing the time of day does not move timeOfWeek.
struct TimingFields {
  uint32_t timeOfWeek = 345600;
  uint16_t week = 2290;
  int16_t utcOffset = 18;
  uint8_t flags = 0x03;  // UTC time, UTC PPS
  uint8_t seconds = 0, minutes = 0, hours = 12, day = 18, month = 12;
  uint16_t year = 2026;
};

// Makes 18 bytes: two of id, then 4 + 2 + 2 + 1 + 5 + 2.
inline Bytes primaryTiming(const TimingFields& f) {
  Bytes b{0x8F, 0xAB};
  putBe32(b, f.timeOfWeek);
  putBe16(b, f.week);
  // The cast keeps the two's complement bits of a negative offset.
  putBe16(b, uint16_t(f.utcOffset));
  b.push_back(f.flags);
  for (uint8_t v : {f.seconds, f.minutes, f.hours, f.day, f.month}) b.push_back(v);
  putBe16(b, f.year);
  return b;
}

struct SupplementalFields {
  uint8_t alarms1 = 0, alarms2 = 0, decodingStatus = 0;
  double latitudeDeg = 50.0, longitudeDeg = 8.5, altitude = 150.0;
};

// Offsets count from the id byte: alarms at 11 and 12, decoding status at 13, latitude at 37,
// longitude at 45, altitude at 53, 69 bytes in all. Angles go out in radians.
inline Bytes supplementalTiming(const SupplementalFields& f) {
  Bytes b{0x8F, 0xAC};
  while (b.size() < 11) b.push_back(0);  // receiver mode, disciplining, progress, holdover
  b.push_back(f.alarms1);
  b.push_back(f.alarms2);
  b.push_back(f.decodingStatus);
  while (b.size() < 17) b.push_back(0);
  for (int i = 0; i < 5; ++i) putBeFloat(b, float(i));
  putBeDouble(b, f.latitudeDeg * M_PI / 180.0);
  putBeDouble(b, f.longitudeDeg * M_PI / 180.0);
  putBeDouble(b, f.altitude);
  putBeFloat(b, 0.5f);
  while (b.size() < 69) b.push_back(0);
  return b;
}

inline Bytes ppsCharacteristics(uint8_t state) {
  Bytes b{0x8F, 0x4A, state};
  while (b.size() < 18) b.push_back(0);
  return b;
}

// Each satellite takes 5 bytes after the two-byte head, so two of them make 12. The count comes
// from the list; a test that needs a false one has to overwrite byte 1.
inline Bytes signalLevels(const std::vector<std::pair<uint8_t, float>>& sats) {
  Bytes b{0x47, uint8_t(sats.size())};
  for (auto& [sat, level] : sats) {
    b.push_back(sat);
    putBeFloat(b, level);
  }
  return b;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One second of a receiver with a fix and valid time (PPS valid).
inline Bytes goodGpsSecond(uint8_t flags = 0x03, const SupplementalFields& fix = {}) {
  TimingFields t;
  t.flags = flags;
  // PPS state counts only after a timing packet, so the second opens with one.
  Bytes b = frameTsip(primaryTiming(t));
  append(b, frameTsip(supplementalTiming(fix)));
  append(b, frameTsip(ppsCharacteristics(1)));
  append(b, frameTsip(primaryTiming(t)));
  return b;
}

// A fix, but timing flags that say the time is not usable.
inline Bytes unusableTimeSecond() { return goodGpsSecond(0x03 | 0x04); }

// Timing packets, but the antenna is open: no fix.
inline Bytes antennaOpenSecond() {
  SupplementalFields open;
  open.alarms2 = 0x02;
  Bytes b = frameTsip(primaryTiming({}));
  append(b, frameTsip(supplementalTiming(open)));
  return b;
}

}  // namespace zf::test
