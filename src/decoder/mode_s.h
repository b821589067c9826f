// The Mode S message decoder: which aircraft a frame belongs to, and what it
// changes in that aircraft's record.
//
// Short and long replies (DF 0, 4, 5, 11, 16, 20, 21) bring altitude,
// identity, air/ground state and the Comm-B registers 2,0 / 4,0 / 5,0 / 6,0;
// extended squitters (DF 17, 18, 19) bring identification, surface and
// airborne position, velocity, target state and operational status.
// Parity is not checked here: readers deliver extended squitters with good
// parity and put the parity-derived address into the last three bytes of
// the other replies.
//
// Every read stays inside the message the frame declares: a frame too short
// for its downlink format, of an unknown packet type or of a format not
// listed above gives address 0 and a rejected decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/aircraft.h"
#include "decoder/mode_s_frame.h"

namespace zf {

class CprContext;

// The decoder's per-station state. `now` is the arrival second of the frame
// being decoded; the receiver position, ranges, airports and the local
// position map live in the CPR context (shared with the feed and GPS
// threads, which set the receiver position).
struct DecoderContext {
  explicit DecoderContext(CprContext* cprContext = nullptr) : cpr(cprContext) {}
  uint32_t now = 0;
  CprContext* cpr;  // not owned; nullptr: no position decoding
};

// Address-word flag bits of non-ICAO keys.
inline constexpr uint32_t kAddressAnonymous = 0x80000000u;   // DF 18 CF 1
inline constexpr uint32_t kAddressTisbOther = 0x10000000u;   // DF 18 CF 2, IMF 1
inline constexpr uint32_t kAddressTisbRelay = 0x20000000u;   // DF 18 CF 5, IMF 0

// Message bytes the frame really holds: its payload less the 4 timestamp
// bytes, bounded by its packet length and the packet image.
size_t usableMessageLength(const ModeSFrame& frame);
// Message length of a downlink format: 7 bytes below DF 16, else 14.
inline constexpr size_t messageLengthOfDf(int df) { return df < 16 ? 7 : 14; }

// The table key of the frame's aircraft, or 0 when it is not to be decoded.
// Pure; callable from any thread.
uint32_t frameAddress(const ModeSFrame& frame);

// Altitude codes. kind 13: the AC field of replies, given message bytes 2
// and 3; kind 12: the altitude field of extended squitters, given ME bytes 1
// and 2. Feet, or kNoAltitude.
inline constexpr int kAltitudeReply = 13;
inline constexpr int kAltitudeSquitter = 12;
int32_t decodeAltitude(int kind, uint8_t byte0, uint8_t byte1);

// Squawk of a 13-bit identity field (four octal digits in hex nibbles).
uint16_t decodeIdentity(uint16_t field13);

// Decodes the frame into the aircraft's record. False when the frame brought
// nothing usable or was rejected. On return updateFlags holds the fields this
// frame changed (the caller clears it after use). Allocates nothing.
bool decodeFrame(DecoderContext& context, const ModeSFrame& frame, AircraftState& aircraft);

// Comm-B registers the station decodes.
enum class CommBRegister : uint8_t { None, Ident20, Intent40, Track50, Heading60 };
// Infers the register of a 7-byte MB field.
CommBRegister inferCommB(const uint8_t* mb);
void decodeCommB(DecoderContext& context, CommBRegister reg, const uint8_t* mb,
                 AircraftState& aircraft, bool confirmed);

// Reads the eight characters of an identification field (ME/MB bits 9-56)
// and accepts them as the callsign after two identical extended squitters in
// a row (confirmed) or three identical Comm-B replies.
void identification(DecoderContext& context, const uint8_t* field, AircraftState& aircraft,
                    bool confirmed);

}  // namespace zf
