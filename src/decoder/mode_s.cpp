/*
 * Turns one received frame into changes on one aircraft record. decodeFrame clears updateFlags,
 * checks the length against the downlink format and hands the frame to reply or extendedSquitter,
 * which write straight into the record and flag what they touched; it then merges the flags into
 * seenFlags and stamps the times. frameAddress yields the key of the record under the same length
 * rule and changes no state. Some fields outlive a frame and steer later ones: identByte,
 * nicSupplement, gnssBaroDelta, hadPosition and the callsign candidate.
 */
#include "decoder/mode_s.h"

#include <cmath>
#include <cstring>

#include "decoder/mode_s_bits.h"
#include "decoder/mode_s_tables.h"
#include "decoder/position.h"

namespace zf {

namespace {

constexpr uint8_t kIdentSurfaceVehicle = 0x10;   // TC 2, category 0
constexpr uint8_t kIdentSurfaceObstacle = 0x13;  // TC 2, category 3
// A published position older than this (seconds) is dropped at the next squitter.
constexpr uint32_t kPositionMaxAge = 29;
// A barometric altitude at least this old (seconds) yields to the GNSS height.
constexpr uint32_t kBaroAltitudeStale = 6;

inline uint32_t address24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Seconds from `then` to `now`, negative when `then` lies ahead.
inline int64_t secondsSince(uint32_t now, uint32_t then) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(then);
}

bool isReplyDf(int df) {
  switch (df) {
    case 0: case 4: case 5: case 11: case 16: case 20: case 21: return true;
    default: return false;
  }
}

// Surface movement code to whole knots.
int16_t movementSpeed(uint32_t m) {
  // The step grows with the speed: code 38 gives 2 + 25 / 2 = 14, code 39 gives 15, code 94 gives
  // 70 and code 109 gives 100. Codes from 125 up also read 0.
  if (m <= 4) return 0;
  if (m <= 12) return 2;
  if (m <= 38) return static_cast<int16_t>(2 + (m - 13) / 2);
  if (m <= 93) return static_cast<int16_t>(m - 24);
  if (m <= 108) return static_cast<int16_t>(2 * m - 118);
  if (m <= 123) return static_cast<int16_t>(5 * m - 445);
  if (m == 124) return 175;
  return 0;
}

uint8_t airborneNic(int tc, bool supplement) {
  switch (tc) {
    case 9: return 11;
    case 10: return 10;
    case 11: return supplement ? 9 : 8;
    case 12: return 7;
    case 13: return 6;
    case 14: return 5;
    case 15: return 4;
    case 16: return supplement ? 3 : 2;
    case 17: return 1;
    case 20: return 11;
    case 21: return 10;
    default: return 0;  // 18, 22
  }
}

uint8_t surfaceNic(int tc, bool supplement) {
  switch (tc) {
    case 5: return 11;
    case 6: return 10;
    case 7: return supplement ? 9 : 8;
    default: return 0;
  }
}

void airborneVelocity(const Field56& me, AircraftState& a) {
  const uint32_t subtype = me.bits(6, 8);
  if (subtype <= 2) {
    const uint32_t ewRaw = me.bits(15, 24);
    const uint32_t nsRaw = me.bits(26, 35);
    // A raw 0 means no information and a raw 1 means 0 knots, hence the minus 1 below. With either
    // component missing, the earlier track and speed stay in place.
    if (ewRaw != 0 && nsRaw != 0) {
      const bool west = me.bit(14);
      const bool south = me.bit(25);
      const int scale = subtype == 2 ? 4 : 1;
      const double ew = static_cast<double>((ewRaw - 1) * scale);
      const double ns = static_cast<double>((nsRaw - 1) * scale);
      double track;
      // Due east or west is taken apart because the division below would be by zero. Otherwise
      // atan gives an angle from the north-south axis and the sign bits place it: 100 west and 100
      // south give 45 + 180 = 225 degrees.
      if (ns == 0) {
        track = west ? 270.0 : 90.0;
      } else {
        const double deg = std::atan(ew / ns) * 180.0 / M_PI;
        if (south) track = west ? deg + 180.0 : 180.0 - deg;
        else track = west ? 360.0 - deg : deg;
      }
      a.track = static_cast<float>(track);
      a.groundSpeed = static_cast<int16_t>(std::sqrt(ew * ew + ns * ns));
      a.updateFlags |= FLAG_VELOCITY | FLAG_TRACK | FLAG_SPEED;
    }
  } else {
    if (me.bit(14)) {
      // Ten bits cover the circle, and 360/1024 equals 45/128: a field of 512 gives 180 degrees.
      a.magneticHeading = static_cast<int16_t>((me.bits(15, 24) * 45) >> 7);
      a.updateFlags |= FLAG_HEADING;
    }
    const uint32_t raw = me.bits(26, 35);
    if (raw != 0) {
      const uint32_t v = (raw - 1) * (subtype == 4 ? 4 : 1);
      if (me.bit(25)) {
        a.trueAirspeed = static_cast<int16_t>(v);
        a.updateFlags |= FLAG_TAS;
      } else {
        a.indicatedAirspeed = static_cast<uint16_t>(v);
        a.updateFlags |= FLAG_IAS;
      }
    }
  }
  const uint32_t vr = me.bits(38, 46);
  if (vr != 0) {
    const int rate = static_cast<int>(vr - 1) * 64;
    a.verticalRate = static_cast<int16_t>(me.bit(37) ? -rate : rate);
    a.verticalRateBaro = me.bit(36) ? 1 : 0;
    a.updateFlags |= FLAG_VRATE;
  }
  // Height difference: a value field of 0 is "no information", whatever the
  // sign bit says.
  const uint32_t diff = me.bits(50, 56);
  if (diff != 0) {
    const int d = static_cast<int>(diff - 1) * 25;
    a.gnssBaroDelta = static_cast<int16_t>(me.bit(49) ? -d : d);
    a.updateFlags |= FLAG_GNSS_DELTA;
  } else if (!(a.seenFlags & FLAG_GNSS_DELTA)) {
    // A record without a difference so far gets 0 once: decodeFrame merges the flag into
    // seenFlags, so later messages without a value keep the stored difference, which type codes 20
    // to 22 subtract.
    a.gnssBaroDelta = 0;
    a.updateFlags |= FLAG_GNSS_DELTA;
  }
}

void targetState(const Field56& me, AircraftState& a) {
  const uint32_t subtype = me.bits(6, 7);
  if (subtype == 0) {
    if (me.bit(8) || me.bit(9)) {
      a.selectedAltitude = static_cast<int32_t>(me.bits(16, 25)) * 100 - 1000;
      a.updateFlags |= FLAG_TARGET_ALT;
    }
    if (me.bits(26, 27) != 0) {
      const uint16_t v = static_cast<uint16_t>(me.bits(28, 36));
      if (me.bit(37)) a.targetHeading = v;
      else a.targetTrack = v;
      a.updateFlags |= FLAG_TARGET_HDG;
    }
  } else if (subtype == 1) {
    // Bit 9 tells MCP/FCU (0) from FMS (1); both are the selected altitude.
    const uint32_t alt = me.bits(10, 20);
    if (alt != 0) {
      a.selectedAltitude = static_cast<int32_t>(alt - 1) * 32;
      a.updateFlags |= FLAG_TARGET_ALT;
    }
    if (me.bit(30)) {
      a.targetHeading = static_cast<uint16_t>(me.bits(31, 39) * 180 / 256);
      a.updateFlags |= FLAG_TARGET_HDG;
    }
  }
}

// Returning false makes decodeFrame stop before it merges flags or moves lastSeen, but fields
// already written stay written. An unhandled type code returns true and brings no flags.
bool extendedSquitter(DecoderContext& ctx, const ModeSFrame& frame, AircraftState& a, int df) {
  const uint8_t* msg = frame.message();
  const Field56 me(msg + 4);
  const int tc = static_cast<int>(me.bits(1, 5));
  const int cf = msg[0] & 7;
  // DF 18 positions are tagged with the control field instead of the type code, so
  // positionTypeCode has meaning only together with positionDf.
  const uint8_t tag = static_cast<uint8_t>(df == 18 ? cf : tc);
  if (df == 18 && cf == 3) return false;

  // The first squitter only moves cprState from 0 to 1; the age is tested from the next one on.
  // Expiry leaves hadPosition set, so replies do not start supplying the altitude again.
  if (a.cprState == 0) {
    a.cprState = 1;
  } else if (a.positionTime != 0 &&
             secondsSince(frame.arrivalSeconds, a.positionTime) > kPositionMaxAge) {
    a.seenFlags &= ~FLAG_POSITION;
    a.positionTime = 0;
    a.positionTimeMicros = 0;
    a.latitude = 0;
    a.longitude = 0;
    a.cprState = 0;
    a.goodPositionCount = 0;
  }

  if (tc >= 1 && tc <= 4) {
    a.category = static_cast<char>('E' - tc);
    a.identByte = me.byte(0);
    a.updateFlags |= FLAG_CATEGORY;
    identification(ctx, msg + 4, a, true);
    return true;
  }
  if (tc >= 5 && tc <= 8) {
    a.altitude = 0;
    a.verticalRate = 0;
    a.onGround = 1;
    if (a.identByte == kIdentSurfaceVehicle || a.identByte == kIdentSurfaceObstacle) {
      a.seenFlags &= ~FLAG_POSITION;
      a.updateFlags |= FLAG_POSITION_MSG;
      return false;
    }
    if (me.bit(13)) {
      a.track = static_cast<float>((me.bits(14, 20) * 45) >> 4);
      a.updateFlags |= FLAG_TRACK;
    }
    a.groundSpeed = movementSpeed(me.bits(6, 12));
    if (surfacePositionPossible(ctx) && decodeSurfacePosition(ctx, a, msg + 4)) {
      a.positionTime = ctx.now;
      notePositionInMap(ctx, a);
      a.positionDf = static_cast<uint8_t>(df);
      a.positionTypeCode = tag;
    }
    a.nic = surfaceNic(tc, a.nicSupplement);
    a.updateFlags |= FLAG_POSITION_MSG | FLAG_VELOCITY | FLAG_GROUND | FLAG_SPEED;
    return true;
  }
  if (tc >= 9 && tc <= 18) {
    // The altitude is stored before the position is tried, so a frame without an accepted fix
    // still updates it; NIC and the position source wait for a fix.
    const int32_t alt = decodeAltitude(kAltitudeSquitter, me.byte(1), me.byte(2));
    if (alt != kNoAltitude) {
      a.altitude = alt;
      a.altitudeTime = frame.arrivalSeconds;
      a.updateFlags |= FLAG_ALTITUDE;
    }
    if (!decodeAirbornePosition(ctx, a, msg + 4, frame.arrivalSeconds)) return true;
    a.nic = airborneNic(tc, a.nicSupplement);
    a.positionDf = static_cast<uint8_t>(df);
    a.positionTypeCode = tag;
    a.updateFlags |= FLAG_POSITION_MSG;
    return true;
  }
  if (tc == 19) {
    airborneVelocity(me, a);
    return true;
  }
  if (tc >= 20 && tc <= 22) {
    const int32_t h = decodeAltitude(kAltitudeSquitter, me.byte(1), me.byte(2));
    a.gnssAltitude = h;
    a.updateFlags |= FLAG_GNSS_ALT | FLAG_POSITION_MSG;
    // The GNSS height stands in when no barometric altitude is held (0 counts as none) or the held
    // one is stale. A height of 10250 ft with a stored difference of 250 gives 10000 ft. Stamping
    // altitudeTime makes the derived value count as fresh in the next test.
    if (h != kNoAltitude &&
        (a.altitude == 0 ||
         secondsSince(frame.arrivalSeconds, a.altitudeTime) >= kBaroAltitudeStale)) {
      // gnssBaroDelta is GNSS height minus barometric altitude.
      a.altitude = h - a.gnssBaroDelta;
      a.altitudeTime = frame.arrivalSeconds;
      a.updateFlags |= FLAG_ALTITUDE;
    }
    if (!decodeAirbornePosition(ctx, a, msg + 4, frame.arrivalSeconds)) return true;
    a.nic = airborneNic(tc, false);
    a.positionDf = static_cast<uint8_t>(df);
    a.positionTypeCode = tag;
    return true;
  }
  if (tc == 29) {
    targetState(me, a);
    return true;
  }
  if (tc == 31) {
    a.nicSupplement = me.bit(44) ? 1 : 0;
    return true;
  }
  return true;
}

void reply(DecoderContext& ctx, const ModeSFrame& frame, AircraftState& a, int df) {
  const uint8_t* msg = frame.message();
  // Reply altitudes count only until the aircraft has had a published position; from then on its
  // squitters supply the altitude.
  if (!a.hadPosition && (df == 0 || df == 4 || df == 20)) {
    const int32_t alt = decodeAltitude(kAltitudeReply, msg[2], msg[3]);
    if (alt != kNoAltitude) {
      a.altitude = alt;
      a.altitudeTime = frame.arrivalSeconds;
      a.updateFlags |= FLAG_ALTITUDE;
    }
  }
  if (df == 20 || df == 21) decodeCommB(ctx, inferCommB(msg + 4), msg + 4, a, false);
  if (df == 5 || df == 21) {
    a.squawk = decodeIdentity(static_cast<uint16_t>(((msg[2] & 0x1F) << 8) | msg[3]));
    a.squawkTime = ctx.now;
    a.updateFlags |= FLAG_SQUAWK;
  }
  if (df == 11) {
    const int ca = msg[0] & 7;
    // Capability 4 means on the ground and 5 airborne; other values settle neither, so onGround
    // keeps its value.
    if (ca == 4 || ca == 5) {
      a.onGround = ca == 4 ? 1 : 0;
      a.updateFlags |= FLAG_GROUND;
    }
  }
}

}  // namespace

size_t usableMessageLength(const ModeSFrame& frame) {
  size_t n = frame.messageLength();
  // The guard keeps the unsigned subtraction from wrapping on a packet shorter than its header. A
  // 7-byte reply with packetLength 18 gives min(7, 11) = 7; cut to 12 it gives 5, and the length
  // checks reject it.
  const size_t byPacket =
      frame.packetLength > ModeSFrame::kMessageOffset ? frame.packetLength - ModeSFrame::kMessageOffset : 0;
  if (byPacket < n) n = byPacket;
  return n;
}

uint32_t frameAddress(const ModeSFrame& frame) {
  const size_t len = usableMessageLength(frame);
  if (len == 0) return 0;
  const uint8_t* m = frame.message();
  const int df = m[0] >> 3;
  switch (frame.packetType()) {
    case ModeSFrame::kTypeLongReply:
    case ModeSFrame::kTypeShortReply: {
      const size_t need = messageLengthOfDf(df);
      if (len < need) return 0;
      switch (df) {
        // The address is in the last three bytes, at offset 4 of a 7-byte reply and 11 of a
        // 14-byte one; DF 11 has it right after the first byte.
        case 0: case 4: case 5: case 16: case 20: case 21: return address24(m + need - 3);
        case 11: return address24(m + 1);
        default: return 0;
      }
    }
    case ModeSFrame::kTypeExtendedSquitter: {
      if (len < 14) return 0;
      const uint32_t aa = address24(m + 1);
      if (df == 17) return aa;
      if (df == 18) {
        // IMF is the low bit of the first ME byte. The flag bits lie above the 24 address bits, so
        // a flagged key cannot equal a plain address.
        const bool imf = m[4] & 1;
        switch (m[0] & 7) {
          case 0: return aa;
          case 1: return aa | kAddressAnonymous;
          case 2: return imf ? (aa | kAddressTisbOther) : aa;
          case 5: return imf ? 0 : (aa | kAddressTisbRelay);
          default: return 0;
        }
      }
      if (df == 19) return (m[0] & 7) == 0 ? aa : 0;
      return 0;
    }
    default:
      return 0;
  }
}

int32_t decodeAltitude(int kind, uint8_t byte0, uint8_t byte1) {
  if (kind == kAltitudeSquitter) {
    // ME bits 9-20: C1 A1 C2 A2 C4 A4 B1 Q B2 D2 B4 D4.
    const uint32_t f = (uint32_t{byte0} << 4) | (byte1 >> 4);
    // Cutting out Q leaves eleven bits that serve as the 25-ft count or, with Q clear, as the
    // table index. Bytes 0x37 0x80 give f = 0x378 and n = 440, so 440 * 25 - 1000 = 10000 ft.
    const uint32_t n = ((f >> 5) << 4) | (f & 0xF);
    if (f & 0x10) return static_cast<int32_t>(n) * 25 - 1000;
    return kGillhamTable[n];
  }
  if (kind == kAltitudeReply) {
    // Message bits 20-32: C1 A1 C2 A2 C4 A4 M B1 Q B2 D2 B4 D4.
    const uint32_t f = ((uint32_t{byte0} & 0x1F) << 8) | byte1;
    const bool m = f & 0x40;
    const bool q = f & 0x10;
    if (m && !q) return kNoAltitude;  // metric altitude: not decoded
    // Both M and Q are cut out, which leaves the bit order of the squitter branch: bytes 0x06 0xB8
    // give 416 + 16 + 8 = 440, again 10000 ft.
    const uint32_t n = ((f >> 7) << 5) | (((f >> 5) & 1) << 4) | (f & 0xF);
    if (q) return static_cast<int32_t>(n) * 25 - 1000;
    return kGillhamTable[n];
  }
  return kNoAltitude;
}

// The mask clears X because the table holds 0 wherever X is set, and it keeps the index below 8192
// whatever the caller passes.
uint16_t decodeIdentity(uint16_t field13) {
  // The X bit is spare in Mode S replies; a transponder that sets it still
  // sends its identity in the other twelve bits.
  return kIdentityTable[field13 & 0x1FBF];
}

bool decodeFrame(DecoderContext& ctx, const ModeSFrame& frame, AircraftState& a) {
  // These writes come before the checks, so a rejected frame also moves ctx.now and clears
  // updateFlags. The handlers take the squawk and surface position times from ctx.now.
  ctx.now = frame.arrivalSeconds;
  a.updateFlags = 0;
  a.receiverClock = (uint32_t{frame.packet[6]} << 16) | (uint32_t{frame.packet[5]} << 8) |
                    frame.packet[4];

  const size_t len = usableMessageLength(frame);
  if (len == 0) return false;
  const int df = frame.downlinkFormat();
  switch (frame.packetType()) {
    case ModeSFrame::kTypeLongReply:
    case ModeSFrame::kTypeShortReply:
      if (!isReplyDf(df) || len < messageLengthOfDf(df)) return false;
      reply(ctx, frame, a, df);
      break;
    case ModeSFrame::kTypeExtendedSquitter:
      if ((df != 17 && df != 18 && df != 19) || len < 14) return false;
      if (!extendedSquitter(ctx, frame, a, df)) return false;
      break;
    default:
      return false;
  }

  if (a.updateFlags != 0) {
    a.seenFlags |= a.updateFlags;
    a.lastSeen = frame.arrivalSeconds;
    a.lastSeenMicros = frame.arrivalMicros;
    if (a.updateFlags & FLAG_POSITION) {
      a.positionTime = frame.arrivalSeconds;
      a.positionTimeMicros = frame.arrivalMicros;
      a.hadPosition = 1;
    }
  }
  return true;
}

void identification(DecoderContext& ctx, const uint8_t* field, AircraftState& a, bool confirmed) {
  (void)ctx;
  const Field56 f(field);
  char text[8];
  for (int i = 0; i < 8; ++i) {
    const uint32_t code = f.bits(9 + 6 * i, 14 + 6 * i);
    // A first character that is neither a letter nor a code from 48 up drops the whole field and
    // leaves the candidate untouched.
    if (i == 0 && !((code >= 1 && code <= 26) || code >= 48)) return;
    if (code >= 1 && code <= 26) text[i] = static_cast<char>('A' + code - 1);
    else if (code >= 48) text[i] = static_cast<char>('0' + (code & 15));
    else text[i] = ' ';
  }
  for (int i = 7; i >= 0 && static_cast<unsigned char>(text[i]) <= 0x20; --i) text[i] = 0;

  // A different text replaces the candidate and restarts the count at 1, while the published
  // callsign stays. A squitter is accepted as soon as it matches the candidate, whichever source
  // set that; a Comm-B reply must bring the count to 3.
  if (std::memcmp(text, a.callsignCandidate, sizeof text) != 0) {
    if (text[0] != 0) {
      std::memcpy(a.callsignCandidate, text, sizeof text);
      a.callsignRepeats = 1;
    }
    return;
  }
  if (!confirmed) {
    if (++a.callsignRepeats < 3) return;
  }
  std::memcpy(a.callsign, a.callsignCandidate, 8);
  a.callsign[8] = 0;
  a.updateFlags |= FLAG_CALLSIGN;
}

}  // namespace zf
