// Comm-B registers of DF 20/21 replies: inference of the register from the
// MB field alone, and the decoding of 2,0 (identification), 4,0 (selected
// vertical intention), 5,0 (track and turn) and 6,0 (heading and speed).
#include <cmath>
#include <cstdlib>

#include "decoder/mode_s.h"
#include "decoder/mode_s_bits.h"
#include "decoder/position.h"

namespace zf {

namespace {

constexpr double kAngleLsb = 0.17578125;  // 90 / 512 degrees
// A 5,0 register is believed only when its ground speed agrees with the
// squitter's within this many knots.
constexpr int kMaxGroundSpeedDisagreement = 9;
// Mach, TAS and heading older than this (seconds) are not combined.
constexpr int64_t kCombineMaxAge = 30;

// Both times are widened to signed 64 bits before the subtraction, so a stored time ahead of now
// gives a small negative age, which passes as recent, instead of wrapping to a huge one: now 100
// and then 105 gives -5.
inline int64_t secondsSince(uint32_t now, uint32_t then) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(then);
}

// An angle of a sign bit and a 10-bit value, one two's-complement number of
// 90/512-degree steps: with the sign set it lies 180 degrees on from the
// value alone. Truncated to whole degrees.
uint16_t signedAngle(bool sign, uint32_t value) {
  // Value 512 with the sign set is 90 + 180 = 270 degrees; the largest input, 1023 with the sign
  // set, is 359.8 and truncates to 359, so the result stays below 360.
  const double deg = value * kAngleLsb + (sign ? 180.0 : 0.0);
  return static_cast<uint16_t>(deg);
}

bool recent(const AircraftState& a, uint32_t flag, uint32_t time, uint32_t now) {
  return (a.seenFlags & flag) && secondsSince(now, time) < kCombineMaxAge;
}

// Outside air temperature from TAS and Mach: TAS / Mach is the speed of sound
// in knots, 38.96 * sqrt(T kelvin).
void temperature(AircraftState& a, double tas, double mach) {
  if (tas <= 0 || mach <= 0) return;
  const double t = tas / 38.96 / mach;
  // Adding 0.5 before floor rounds to the nearest degree below zero as well: 450 kt at Mach 0.78
  // gives t = 14.81, t * t = 219.3 K, or -53.9, stored as -54.
  const double celsius = std::floor(t * t - 273.15 + 0.5);
  // A result outside -70 to 39 degrees is dropped and the previous temperature stays; the bounds
  // also keep the cast within int8_t.
  if (celsius >= -70 && celsius < 40) {
    a.outsideAirTemp = static_cast<int8_t>(celsius);
    a.updateFlags |= FLAG_OAT;
  }
}

// Wind is the ground vector minus the air vector, with compass angles turned into x east and y
// north. Without all four inputs, or with a heading 30 s old or more, the previous wind stays.
void wind(DecoderContext& ctx, AircraftState& a) {
  constexpr uint32_t kNeeded = FLAG_TRUE_TRACK | FLAG_TAS | FLAG_HEADING | FLAG_VELOCITY;
  if ((a.seenFlags & kNeeded) != kNeeded) return;
  if (secondsSince(ctx.now, a.headingTime) >= kCombineMaxAge) return;
  constexpr float kRad = static_cast<float>(M_PI / 180.0);
  const float a1 = (90.0f - static_cast<float>(a.trueTrack)) * kRad;
  const float a2 = (90.0f - static_cast<float>(a.magneticHeading)) * kRad;
  const float gs = a.groundSpeed;
  const float tas = a.trueAirspeed;
  const float wx = gs * std::cos(a1) - tas * std::cos(a2);
  const float wy = gs * std::sin(a1) - tas * std::sin(a2);
  const float angle = wx == 0.0f ? static_cast<float>(M_PI / 2) : std::atan(wy / wx);
  const long speed = std::lround(std::sqrt(wx * wx + wy * wy));
  // atan covers half the circle only, so the sign of wx picks the half. The result is where the
  // wind comes from: air moving due east has angle 0 and wx > 0, giving 90 - 0 + 180 = 270.
  const long direction =
      std::lround(90.0f - angle * 180.0f / static_cast<float>(M_PI) + (wx > 0 ? 180.0f : 0.0f));
  if (speed > 0 && speed < 200) {
    long dir = direction % 360;
    if (dir < 0) dir += 360;
    a.windSpeed = static_cast<uint16_t>(speed);
    a.windDirectionHalf = static_cast<uint16_t>(dir * 0.5);
    a.updateFlags |= FLAG_WIND;
  }
}

// A clear bit 1 rejects the whole register. Each later field has its own status bit and keeps its
// old value when that bit is clear.
void register40(const Field56& mb, AircraftState& a) {
  if (!mb.bit(1)) return;
  // The field counts 16 ft steps: a raw 2000 is 32000 ft.
  a.mcpAltitude = mb.bits(2, 13) * 16;
  a.updateFlags |= FLAG_MCP_ALT;
  if (mb.bit(14)) {
    a.fmsAltitude = mb.bits(15, 26) * 16;
    a.updateFlags |= FLAG_FMS_ALT;
  }
  if (mb.bit(27)) {
    // The cast drops the tenths: a raw 2132 is 1013.2 mb, stored as 1013.
    a.qnh = static_cast<uint16_t>(800.0 + 0.1 * mb.bits(28, 39));
    a.updateFlags |= FLAG_QNH;
  }
  if (mb.bit(48)) {
    // Only the three mode bits are rebuilt; bits 3-4 hold the target source and must survive. The
    // stored order differs from the message order for bits 50 and 51.
    uint8_t f = a.autopilotFlags & ~0x07;
    if (mb.bit(49)) f |= 0x01;  // VNAV
    if (mb.bit(50)) f |= 0x04;  // altitude hold
    if (mb.bit(51)) f |= 0x02;  // approach
    a.autopilotFlags = f;
    a.updateFlags |= FLAG_AUTOPILOT;
  }
  if (mb.bit(54)) {
    const uint32_t source = mb.bits(55, 56);
    // This runs after the MCP and FMS fields above, so sources 2 and 3 copy the values this frame
    // has just delivered.
    switch (source) {
      case 0: a.targetAltitude = 0; break;
      case 1: a.targetAltitude = static_cast<uint16_t>(a.altitude); break;
      case 2: a.targetAltitude = static_cast<uint16_t>(a.mcpAltitude); break;
      default: a.targetAltitude = static_cast<uint16_t>(a.fmsAltitude); break;
    }
    a.autopilotFlags = static_cast<uint8_t>((a.autopilotFlags & ~0x18) | (source << 3));
    a.updateFlags |= FLAG_TARGET_ALT;
  }
}

void register50(DecoderContext& ctx, const Field56& mb, AircraftState& a) {
  if (!mb.bit(24)) return;
  const int gs = static_cast<int>(mb.bits(25, 34)) * 2;
  // The gate stands before the first write, so a misread register changes nothing. A raw 225 is
  // 450 kt: it passes against a squitter speed of 459 and fails against 460.
  if (std::abs(gs - a.groundSpeed) > kMaxGroundSpeedDisagreement) return;
  if (mb.bit(12)) {
    a.trueTrack = signedAngle(mb.bit(13), mb.bits(14, 23));
    a.updateFlags |= FLAG_TRUE_TRACK;
  }
  if (mb.bit(46)) {
    a.trueAirspeed = static_cast<int16_t>(mb.bits(47, 56) * 2);
    a.trueAirspeedTime = ctx.now;
    a.updateFlags |= FLAG_TAS;
    // TAS and Mach come in different registers, so whichever arrives second computes the
    // temperature; register60 holds the mirror of this call.
    if (recent(a, FLAG_MACH, a.machTime, ctx.now)) temperature(a, a.trueAirspeed, a.mach);
  }
  wind(ctx, a);
}

void register60(DecoderContext& ctx, const Field56& mb, AircraftState& a) {
  if (mb.bit(1)) {
    a.magneticHeading = static_cast<int16_t>(signedAngle(mb.bit(2), mb.bits(3, 12)));
    a.headingTime = ctx.now;
    a.updateFlags |= FLAG_HEADING;
  }
  if (mb.bit(13)) {
    a.indicatedAirspeed = static_cast<uint16_t>(mb.bits(14, 23));
    a.updateFlags |= FLAG_IAS;
  }
  if (mb.bit(24)) {
    a.mach = static_cast<float>(mb.bits(25, 34) * 0.004);
    a.machTime = ctx.now;
    a.updateFlags |= FLAG_MACH;
    if (recent(a, FLAG_TAS, a.trueAirspeedTime, ctx.now)) temperature(a, a.trueAirspeed, a.mach);
  }
}

}  // namespace

CommBRegister inferCommB(const uint8_t* mbBytes) {
  const Field56 mb(mbBytes);
  // This test must come first: 0x20 has its top bit clear, so the check of bit 1 below would
  // discard every identification.
  if (mb.byte(0) == 0x20) return CommBRegister::Ident20;
  if (!mb.bit(1)) return CommBRegister::None;
  // A 4,0 register is recognised by its pressure status bit together with the reserved bits 40-47
  // and 52-53, which must be zero.
  if (mb.bit(27) && !mb.bit(40) && mb.bits(41, 47) == 0 && mb.bits(52, 53) == 0)
    return CommBRegister::Intent40;
  // Bit 12 is the track status in 5,0 but the lowest heading bit in 6,0, so it cannot decide
  // alone. With all the 5,0 status bits set, 5,0 wins, and the ground speed gate in register50
  // still has to agree.
  if (mb.bit(12)) {
    if (!mb.bit(24)) return CommBRegister::None;
    if (mb.bit(35) && mb.bit(46)) return CommBRegister::Track50;
    if (mb.bit(13)) return CommBRegister::Heading60;
    return CommBRegister::None;
  }
  if (mb.bit(13) && mb.bit(24)) return CommBRegister::Heading60;
  return CommBRegister::None;
}

void decodeCommB(DecoderContext& ctx, CommBRegister reg, const uint8_t* mbBytes,
                 AircraftState& a, bool confirmed) {
  const Field56 mb(mbBytes);
  switch (reg) {
    case CommBRegister::Ident20:
      if (!confirmed && lpmapInUse(ctx) && a.hadPosition) return;
      identification(ctx, mbBytes, a, confirmed);
      break;
    case CommBRegister::Intent40: register40(mb, a); break;
    case CommBRegister::Track50: register50(ctx, mb, a); break;
    case CommBRegister::Heading60: register60(ctx, mb, a); break;
    case CommBRegister::None: break;
  }
}

}  // namespace zf
