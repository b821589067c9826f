/*
 * Packs altitude, vertical rate, address and address type into the compact fields of a feed
 * record, and reads the first three back. The altitude and rate pairs share their units and
 * offsets, so an encoder and its decoder have to change together. Nothing here keeps state; only
 * writeRecordAddress changes memory, in the record it is given.
 */
#include "feed/feed_record.h"

#include <cstdlib>

#include "feed/service_packet.h"

namespace zf {
namespace {

constexpr int32_t kAltitudeOffset = 2000;
constexpr int32_t kAltitude25From = 63000;
constexpr int32_t kAltitudeUnit = 25;
constexpr uint16_t kAltitudeMax25 = 0x1FFF;  // from 204800 ft
constexpr int32_t kRateLimit = 31000;        // ft/min beyond which the top code is sent
constexpr uint8_t kRateTopByte = 100;
constexpr uint8_t kRateTopScale = 3;
constexpr int32_t kRateUnit = 64;  // ft/min per step
constexpr uint32_t k24BitMask = 0xFFFFFF;

}  // namespace

AltitudeCode encodeAltitude(int32_t feet) {
  if (feet >= kAltitude25From) {
    int32_t units = feet / kAltitudeUnit;
    return {units > kAltitudeMax25 ? kAltitudeMax25 : uint16_t(units), true};
  }
  if (feet <= 0) return {uint16_t(kAltitudeOffset), false};
  // The largest value here is 62999 + 2000 = 64999, which fits 16 bits; raising kAltitude25From by
  // more than 536 ft would make it wrap.
  return {uint16_t(feet + kAltitudeOffset), false};
}

int32_t decodeAltitude(uint16_t value, bool units25) {
  if (units25) return int32_t(value) * kAltitudeUnit;
  int32_t feet = int32_t(value) - kAltitudeOffset;
  return feet < 0 ? 0 : feet;
}

VerticalRateCode encodeVerticalRate(int32_t v) {
  if (v > kRateLimit) return {kRateTopByte, kRateTopScale};
  if (v < -kRateLimit) return {uint8_t(-int(kRateTopByte)), kRateTopScale};
  const int32_t q = v / kRateUnit;  // truncated towards zero
  if (q >= -128 && q < 128) return {uint8_t(int8_t(q)), 0};
  const int32_t m = std::abs(q);
  // At 31000 ft/min q is 484, which gives scale 3 and low bits 100, the same pair as the top code;
  // it reads back as (384 + 100) * 64 = 30976.
  const uint8_t scale = uint8_t((m >> 7) & 3);
  const int32_t low = m & 127;
  if (q > 0) return {uint8_t(low), scale};
  // A negative rate whose low seven bits are 0 cannot carry its sign in a
  // zero byte; it goes out as -1.
  return {low == 0 ? uint8_t(255) : uint8_t(int8_t(-low)), scale};
}

int32_t decodeVerticalRate(uint8_t byte, unsigned scale) {
  const int32_t b = int8_t(byte);
  const int32_t magnitude = (int32_t(scale & 3) * 128 + std::abs(b)) * kRateUnit;
  return b < 0 ? -magnitude : magnitude;
}

void writeRecordAddress(uint8_t* record, uint32_t key) {
  // The same word holds the track, rate scale and 25-ft bits, so only the full-key bit may change
  // here.
  uint16_t flags = readLe16(record + wire::kFlags);
  if (key > k24BitMask) {
    writeLe32(record + wire::kAddress, key);
    flags |= wire::kFullKey;
  } else {
    writeLe32(record + wire::kAddress, key << 8);
    flags &= uint16_t(~wire::kFullKey);
  }
  writeLe16(record + wire::kFlags, flags);
}

uint32_t recordAddress(const uint8_t* record) {
  const uint32_t v = readLe32(record + wire::kAddress);
  return (readLe16(record + wire::kFlags) & wire::kFullKey) ? v : v >> 8;
}

uint8_t addressTypeCode(uint8_t positionDf, uint8_t cf) {
  if (positionDf != 18) return 0;
  if (cf == 0 || cf == 1) return 2;
  if (cf == 2 || cf == 5) return 3;
  return 4;
}

}  // namespace zf
