// TSIP, the binary protocol of a Trimble timing GPS receiver: the byte
// framer and the decoder of the packets the station uses.
//
// Framing: DLE (0x10), packet id, data with every 0x10 doubled, DLE ETX
// (0x10 0x03). Multi-byte numbers, floats and doubles are big-endian.
//
// Nothing here does I/O or takes a lock: the GPS link (gps_link.h) feeds the
// bytes it receives and reads the decoded state under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace zf::mlat {

inline constexpr uint8_t kTsipDle = 0x10;
inline constexpr uint8_t kTsipEtx = 0x03;

// Packet ids and the sub-ids of the 0x8F superpacket.
inline constexpr uint8_t kTsipSuper = 0x8F;
inline constexpr uint8_t kTsipPrimaryTiming = 0xAB;
inline constexpr uint8_t kTsipSupplementalTiming = 0xAC;
inline constexpr uint8_t kTsipPpsCharacteristics = 0x4A;
inline constexpr uint8_t kTsipSatelliteSelection = 0x6D;
inline constexpr uint8_t kTsipSignalLevels = 0x47;
inline constexpr uint8_t kTsipHealth = 0x46;

// Shortest packet of each kind that carries every field read (id byte
// included): nothing shorter is decoded.
inline constexpr size_t kPrimaryTimingMin = 18;
inline constexpr size_t kSupplementalTimingMin = 65;
inline constexpr size_t kPpsCharacteristicsMin = 3;
inline constexpr size_t kSignalLevelsHeader = 2;  // then 5 bytes per satellite
inline constexpr size_t kSignalLevelEntry = 5;

// The two requests the link sends.
inline constexpr uint8_t kPpsRequest[] = {0x10, 0x8E, 0x4A, 0x10, 0x03};
inline constexpr uint8_t kSignalLevelRequest[] = {0x10, 0x27, 0x10, 0x03};

// The bounded framer. feed() takes one byte and says when a packet is
// complete; the packet then stays readable until the next feed().
//
// A DLE followed inside a packet by a byte that is neither DLE nor ETX
// abandons the packet and opens a new one with that byte as its id, so one
// damaged packet (or a stray DLE) costs that packet only and the framer is
// back in step with the next one.
class TsipFramer {
 public:
  static constexpr size_t kMaxPacket = 256;

  bool feed(uint8_t byte);
  const uint8_t* packet() const { return buffer_; }
  size_t size() const { return size_; }
  // Packets abandoned (broken escapes, overlong packets).
  uint32_t abandoned() const { return abandoned_; }
  void reset();

 private:
  enum class State : uint8_t {
    Idle,      // between packets: only a DLE means something
    InPacket,  // storing bytes
    AfterDle,  // a DLE inside a packet: ETX ends it, DLE is a data 0x10
  };
  void store(uint8_t byte);
  void abandon();

  State state_ = State::Idle;
  uint8_t buffer_[kMaxPacket] = {};
  size_t size_ = 0;
  bool complete_ = false;
  uint32_t abandoned_ = 0;
};

// Decoding-status texts (supplemental timing byte 13).
const char* decodingStatusText(uint8_t status);

// What a packet asks the link to send back.
struct TsipRequests {
  bool pps = false;
  bool signalLevels = false;
};

// The receiver's decoded state (all of it guarded by the link's mutex).
struct TsipState {
  static constexpr int kSatellites = 64;
  static constexpr size_t kPrimarySize = 18;
  static constexpr size_t kSupplementalSize = 69;
  static constexpr size_t kPpsSize = 18;
  static constexpr size_t kSelectionSize = 32;
  static constexpr size_t kHealthSize = 2;
  // A valid position is kept this long against a bad decoding status (only
  // the antenna alarms invalidate it sooner).
  static constexpr int64_t kPositionHoldS = 6;
  // PPS-characteristics request interval with and without valid time, and
  // the signal-level request interval.
  static constexpr int64_t kPpsRequestValidS = 120;
  static constexpr int64_t kPpsRequestInvalidS = 15;
  static constexpr int64_t kSignalRequestS = 30;

  // Markers: 1 until the first packet of the kind.
  bool noTiming = true, noSupplemental = true, noPps = true, noSelection = true, noHealth = true;
  bool positionValid = false;
  bool timeValid = false;
  bool antennaShorted = false;
  bool antennaPresent = false;
  double latitude = 0, longitude = 0, altitude = 0;
  int64_t positionTime = 0;  // Unix seconds of the last valid position
  int64_t lastPpsRequest = 0;
  int64_t lastSignalRequest = 0;

  // Primary timing fields.
  uint32_t timeOfWeek = 0;
  uint16_t week = 0;
  int16_t utcOffsetField = 0;
  uint8_t timingFlags = 0;
  uint8_t seconds = 0, minutes = 0, hours = 0, day = 0, month = 0;
  uint16_t year = 0;
  // Supplemental fields.
  uint8_t minorAlarms1 = 0, minorAlarms2 = 0, decodingStatus = 0;
  float supplementalFloats[5] = {};
  float supplementalLast = 0;
  uint8_t ppsState = 0;

  uint8_t primary[kPrimarySize] = {};
  uint8_t supplemental[kSupplementalSize] = {};
  uint8_t pps[kPpsSize] = {};
  uint8_t selection[kSelectionSize] = {};
  uint8_t health[kHealthSize] = {};
  float signalLevel[kSatellites] = {};
  const char* statusText = "unknown";

  // Decodes one complete packet (id byte first) received at nowSeconds.
  // Returns what to send; sets timingPacket when it was a primary timing
  // packet (the time callback is due). Packets shorter than their kind
  // needs, and unknown packets, change nothing.
  TsipRequests apply(const uint8_t* packet, size_t size, int64_t nowSeconds, bool& timingPacket);

  // Position and time valid, a primary timing packet seen, and the time
  // usable (timing flags bits 2 and 4 clear).
  bool gpsTimeValid() const;
  // 0 when the times are UTC (timing flags bit 0), else the packet's offset.
  int utcOffset() const;
  // The last timing packet's calendar time (month 0-11, year - 1900).
  std::tm calendarTime() const;
  // "%02d:%02d:%02d" of the last timing packet.
  std::string timeText() const;
  // The status text published as gps-status.
  std::string text(const char* separator) const;
  // The receiver reports GPS time (not UTC) as its time base.
  bool gpsTimeBase() const { return (timingFlags & 0x01) == 0; }

 private:
  TsipRequests dueRequests(int64_t now, bool signalToo);
};

}  // namespace zf::mlat
