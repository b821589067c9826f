/*
 * Turns a GPS receiver's TSIP byte stream into packets and the packets into receiver state.
 * TsipFramer::feed() takes one byte at a time and returns true when a packet is complete;
 * TsipState::apply() decodes such a packet by its id, updates the fields and returns the requests
 * that have become due. Validity builds up over several packet types: position, PPS state and
 * timing flags arrive separately, and gpsTimeValid() combines them.
 */
#include "mlat/tsip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace zf::mlat {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// The bits are copied with memcpy because reading them through a cast pointer would break the
// aliasing rules; 0x3F800000 becomes 1.0.
float beFloat(const uint8_t* p) {
  uint32_t bits = be32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
double beDouble(const uint8_t* p) {
  uint64_t bits = (uint64_t(be32(p)) << 32) | be32(p + 4);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Clears the whole array first, so a shorter packet leaves no bytes of the previous one behind; a
// longer one is cut to N.
template <size_t N>
void keep(uint8_t (&dst)[N], const uint8_t* src, size_t size) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src, std::min(size, N));
}

// Timing flags.
constexpr uint8_t kFlagUtc = 0x01;
constexpr uint8_t kFlagsTimeNotUsable = 0x14;  // bits 2 and 4
constexpr uint8_t kFlagNoUtcInfo = 0x10;       // bit 4
// Minor alarm bits.
constexpr uint8_t kAlarm1Bit = 0x02;
constexpr uint8_t kAntennaOpen = 0x02;
constexpr uint8_t kAntennaShorted = 0x04;

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

}  // namespace

// ---- framer ----------------------------------------------------------------

void TsipFramer::reset() {
  state_ = State::Idle;
  size_ = 0;
  complete_ = false;
}

// Also brings the framer back to InPacket after a DLE pair or a restart, both of which arrive here
// in AfterDle.
void TsipFramer::store(uint8_t byte) {
  if (size_ >= kMaxPacket) {
    abandon();  // longer than any packet the station reads: not kept
    return;
  }
  buffer_[size_++] = byte;
  state_ = State::InPacket;
}

// Back in Idle, the rest of the dropped packet is skipped as noise up to the next DLE.
void TsipFramer::abandon() {
  ++abandoned_;
  size_ = 0;
  state_ = State::Idle;
}

bool TsipFramer::feed(uint8_t byte) {
  // The finished packet stays in the buffer until this point, so the caller must use it before
  // feeding another byte.
  if (complete_) {
    complete_ = false;
    size_ = 0;
  }
  switch (state_) {
    case State::Idle:
      if (byte == kTsipDle) {
        size_ = 0;
        state_ = State::InPacket;
      }
      return false;  // anything else between packets is noise
    case State::InPacket:
      if (byte == kTsipDle) {
        // What a DLE means depends on the next byte: ETX ends the packet, a second DLE is data,
        // anything else starts a new packet.
        state_ = State::AfterDle;
      } else {
        store(byte);
      }
      return false;
    case State::AfterDle:
      if (byte == kTsipEtx) {
        state_ = State::Idle;
        if (size_ == 0) return false;  // DLE DLE ETX: nothing to hand on
        complete_ = true;
        return true;
      }
      if (byte == kTsipDle) {
        // The sender doubles a DLE inside the data, so the pair is stored as one byte.
        store(kTsipDle);
        return false;
      }
      // A lone DLE: the packet is broken, and the byte is most likely the id
      // of the next one (its opening DLE was the lone one).
      if (size_ > 0) ++abandoned_;
      size_ = 0;
      store(byte);
      return false;
  }
  return false;
}

// ---- decoder ---------------------------------------------------------------

const char* decodingStatusText(uint8_t status) {
  switch (status) {
    case 0: return "doing fixes";
    case 1: return "don't have GPS time";
    case 3: return "PDOP is too high";
    case 8: return "no useable sats";
    case 9: return "only 1 useable sat";
    case 10: return "only 2 useable sat";
    case 11: return "only 3 useable sat";
    case 12: return "the chosen sat is unusable";
    default: return "unknown";
  }
}

// A request is noted as made at the moment it is returned, so the caller has to send it or wait
// out another interval. A PPS request is due only when more than its interval has passed, a signal
// level request as soon as the interval is reached.
TsipRequests TsipState::dueRequests(int64_t now, bool signalToo) {
  TsipRequests r;
  int64_t ppsEvery = timeValid ? kPpsRequestValidS : kPpsRequestInvalidS;
  if (now - lastPpsRequest > ppsEvery) {
    r.pps = true;
    lastPpsRequest = now;
  }
  if (signalToo && now - lastSignalRequest >= kSignalRequestS) {
    r.signalLevels = true;
    lastSignalRequest = now;
  }
  return r;
}

TsipRequests TsipState::apply(const uint8_t* p, size_t size, int64_t now, bool& timingPacket) {
  timingPacket = false;
  if (size == 0) return {};
  const uint8_t id = p[0];
  if (id == kTsipSuper) {
    if (size < 2) return {};
    const uint8_t sub = p[1];
    if (sub == kTsipPrimaryTiming) {
      // Lengths are checked before any field is written, so a short packet cannot leave the state
      // half updated.
      if (size < kPrimaryTimingMin) return {};
      timeOfWeek = be32(p + 2);
      week = be16(p + 6);
      // The offset is signed: the cast turns 0xFFFF into -1.
      utcOffsetField = int16_t(be16(p + 8));
      timingFlags = p[10];
      seconds = p[11];
      minutes = p[12];
      hours = p[13];
      day = p[14];
      month = p[15];
      year = be16(p + 16);
      keep(primary, p, size);
      noTiming = false;
      timingPacket = true;
      // Signal levels are requested only after supplemental packets; PPS requests can follow
      // either kind and share one timer.
      return dueRequests(now, false);
    }
    if (sub == kTsipPpsCharacteristics) {
      if (size < kPpsCharacteristicsMin) return {};
      keep(pps, p, size);
      noPps = false;
      ppsState = p[2];
      // Worked out only here, from the timing flags known by now. If the first PPS packet comes
      // before any primary timing packet, the time stays invalid until the next PPS packet.
      timeValid = ppsState == 1 && !noTiming && (timingFlags & kFlagNoUtcInfo) == 0;
      return {};
    }
    if (sub == kTsipSupplementalTiming) {
      if (size < kSupplementalTimingMin) return {};
      keep(supplemental, p, size);
      noSupplemental = false;
      minorAlarms1 = p[11];
      minorAlarms2 = p[12];
      decodingStatus = p[13];
      for (int i = 0; i < 5; ++i) supplementalFloats[i] = beFloat(p + 17 + 4 * i);
      double lat = beDouble(p + 37);
      double lon = beDouble(p + 45);
      double alt = beDouble(p + 53);
      supplementalLast = beFloat(p + 61);
      bool antennaAlarm = (minorAlarms2 & (kAntennaOpen | kAntennaShorted)) != 0;
      bool otherAlarm = decodingStatus != 0 || (minorAlarms1 & kAlarm1Bit) != 0;
      if (antennaAlarm || otherAlarm) {
        // An antenna alarm drops the position at once. Under other alarms the last good one is
        // held; positionTime is not renewed here, so the hold runs out after kPositionHoldS.
        bool recent = positionValid && now - positionTime < kPositionHoldS;
        if (antennaAlarm || !recent) positionValid = false;
      } else if (std::isfinite(lat) && std::isfinite(lon) && std::isfinite(alt)) {
        // The receiver sends radians: 0.5 becomes about 28.65 degrees.
        latitude = lat * kDegreesPerRadian;
        longitude = lon * kDegreesPerRadian;
        altitude = alt;
        positionValid = true;
        positionTime = now;
      } else {
        positionValid = false;  // a fix that is no number is no fix
      }
      statusText = decodingStatusText(decodingStatus);
      antennaPresent = (minorAlarms2 & kAntennaOpen) == 0;
      antennaShorted = (minorAlarms2 & kAntennaShorted) != 0;
      // Reached with or without an alarm, so the receiver is still asked for signal levels when it
      // has no fix.
      return dueRequests(now, true);
    }
    return {};
  }
  switch (id) {
    case kTsipSatelliteSelection:
      keep(selection, p, size);
      noSelection = false;
      return {};
    case kTsipHealth:
      keep(health, p, size);
      noHealth = false;
      return {};
    case kTsipSignalLevels: {
      if (size < kSignalLevelsHeader) return {};
      size_t count = p[1];
      // The count comes from the packet itself; if the entries it announces are not all there,
      // none is read.
      if (size < kSignalLevelsHeader + kSignalLevelEntry * count) return {};
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = p + kSignalLevelsHeader + kSignalLevelEntry * i;
        float level = beFloat(e + 1);
        // The mask keeps the index within 0-63, so 0x45 lands in 5. A level that is no number
        // becomes 0, which text() leaves out. Satellites not in this packet keep their earlier
        // level.
        signalLevel[e[0] & 0x3F] = std::isfinite(level) ? level : 0.0f;
      }
      return {};
    }
    default:
      return {};
  }
}

bool TsipState::gpsTimeValid() const {
  // timeValid dates from the last PPS packet, so bit 4 is tested again here, with bit 2, on the
  // newest timing flags.
  return positionValid && timeValid && !noTiming && (timingFlags & kFlagsTimeNotUsable) == 0;
}

// With the UTC flag set the receiver's time is already UTC, and no offset is left to apply.
int TsipState::utcOffset() const { return (timingFlags & kFlagUtc) ? 0 : utcOffsetField; }

std::tm TsipState::calendarTime() const {
  std::tm t{};
  t.tm_sec = seconds;
  t.tm_min = minutes;
  t.tm_hour = hours;
  t.tm_mday = day;
  // std::tm counts months from 0 and years from 1900: March 2024 becomes 2 and 124. The weekday
  // and day of the year stay 0.
  t.tm_mon = int(month) - 1;
  t.tm_year = int(year) - 1900;
  return t;
}

std::string TsipState::timeText() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(hours), int(minutes), int(seconds));
  return buf;
}

std::string TsipState::text(const char* sep) const {
  char buf[64];
  std::string s;
  std::snprintf(buf, sizeof buf, "Latitude: %.4f", latitude);
  s += buf;
  s += sep;
  std::snprintf(buf, sizeof buf, "Longitude: %.4f", longitude);
  s += buf;
  s += sep;
  // A receiver's altitude is metres of a few thousand; a wild value is not
  // converted (that would be undefined).
  int altM = std::isfinite(altitude) && std::fabs(altitude) < 1e9 ? int(altitude) : 0;
  std::snprintf(buf, sizeof buf, "Altitude: %dm", altM);
  s += buf;
  s += sep;
  s += "Decoding status: ";
  s += statusText;
  s += sep;
  s += "Antenna present: ";
  s += antennaPresent ? "YES" : "NO";
  s += sep;
  s += "Antenna port shorted: ";
  s += antennaShorted ? "YES" : "NO";
  s += sep;
  s += "Signal levels:";
  // Only non-zero levels are listed, with the index in hexadecimal: index 18 at 40.5 appears as
  // 12=40.5.
  for (int i = 0; i < kSatellites; ++i) {
    if (signalLevel[i] != 0.0f) {
      std::snprintf(buf, sizeof buf, " %02X=%.1f", i, double(signalLevel[i]));
      s += buf;
    }
  }
  return s;
}

}  // namespace zf::mlat
