// One aircraft's record for the service feed: the 32-byte wire record that
// PT_AC carries, the 32-byte extension block of PT_AC_EXT, the record time
// and the position-valid flag. The encodings are pure functions over
// values, so that the tables of edge cases test them directly; the receiver
// side of each encoding is here too (the fake service, the web JSON text
// and the tests read records back with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zf {

inline constexpr size_t kFeedRecordSize = 32;
inline constexpr size_t kFeedExtensionSize = 32;

struct FeedRecord {
  uint8_t wire[kFeedRecordSize];
  uint32_t timeSeconds;  // the aircraft's last-seen time
  uint32_t timeMicros;
  uint8_t extension[kFeedExtensionSize];
  uint8_t positionValid;  // 1 once a position was stored, 0 when it aged out
};
static_assert(std::is_trivially_copyable_v<FeedRecord>);

// Offsets in the wire record.
namespace wire {
inline constexpr size_t kAddress = 0;
inline constexpr size_t kAltitude = 4;
inline constexpr size_t kLatitude = 6;
inline constexpr size_t kLongitude = 10;
inline constexpr size_t kFlags = 14;
inline constexpr size_t kSpeed = 16;
inline constexpr size_t kSquawk = 18;
inline constexpr size_t kVerticalRate = 20;
inline constexpr size_t kCallsign = 21;
inline constexpr size_t kCallsignLength = 8;
inline constexpr size_t kState = 29;
inline constexpr size_t kTimeOffset = 31;

// The flag word at kFlags.
inline constexpr uint16_t kTrackMask = 0x01FF;
inline constexpr uint16_t kFullKey = 0x1000;
inline constexpr unsigned kRateScaleShift = 13;
inline constexpr uint16_t kRateScaleMask = 0x6000;
inline constexpr uint16_t kAltitude25 = 0x8000;

// The state byte at kState.
inline constexpr uint8_t kOnGround = 0x01;
inline constexpr uint8_t kNoPosition = 0x02;
}  // namespace wire

// Offsets and presence bits of the extension block.
namespace ext {
inline constexpr size_t kSize = 0;  // holds the constant 32
inline constexpr size_t kIndicatedAirspeed = 2;
inline constexpr size_t kTrueAirspeed = 4;
inline constexpr size_t kMach = 6;
inline constexpr size_t kMcpAltitude = 8;
inline constexpr size_t kFmsAltitude = 10;
inline constexpr size_t kAutopilot = 12;
inline constexpr size_t kTemperature = 13;
inline constexpr size_t kAddressType = 14;
inline constexpr size_t kWindDirection = 20;
inline constexpr size_t kWindSpeed = 21;
inline constexpr size_t kNic = 22;
inline constexpr size_t kGnssHeight = 23;
inline constexpr size_t kPresence = 30;

inline constexpr uint16_t kHasIndicatedAirspeed = 0x0001;
inline constexpr uint16_t kHasTrueAirspeed = 0x0002;
inline constexpr uint16_t kHasMach = 0x0004;
inline constexpr uint16_t kHasMcpAltitude = 0x0008;
inline constexpr uint16_t kHasFmsAltitude = 0x0010;
inline constexpr uint16_t kHasAutopilot = 0x0020;
inline constexpr uint16_t kHasWind = 0x0800;
inline constexpr uint16_t kHasNic = 0x1000;
inline constexpr uint16_t kHasGnssHeight = 0x2000;
inline constexpr uint16_t kHasTemperature = 0x4000;
}  // namespace ext

// Altitude field: feet + 2000 below 63000 ft (2000 for 0 ft or less), feet
// / 25 with the 25-ft flag from 63000 ft, 0x1FFF from 204800 ft.
struct AltitudeCode {
  uint16_t value;
  bool units25;
};
AltitudeCode encodeAltitude(int32_t feet);
// Feet as a receiver reads the field back (never below 0).
int32_t decodeAltitude(uint16_t value, bool units25);

// Vertical rate: a signed byte and a two-bit scale; a receiver rebuilds
// (scale x 128 + |byte|) x 64 ft/min with the byte's sign.
struct VerticalRateCode {
  uint8_t byte;
  uint8_t scale;
};
VerticalRateCode encodeVerticalRate(int32_t feetPerMinute);
int32_t decodeVerticalRate(uint8_t byte, unsigned scale);

// The address field: the 24-bit form (byte 0 zero, bytes 1-3 the address)
// for keys that fit, else the full key and the flag word's full-key bit.
void writeRecordAddress(uint8_t* record, uint32_t key);
uint32_t recordAddress(const uint8_t* record);

// Address-type bits of the extension block from the last position's
// downlink format and its CF.
uint8_t addressTypeCode(uint8_t positionDf, uint8_t cf);

}  // namespace zf
