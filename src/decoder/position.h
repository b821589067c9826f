// The decoder's one seam to CPR position decoding and the local position
// map: every call from the decoder and the master into the CPR code goes
// through these few functions.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/aircraft.h"
#include "decoder/mode_s.h"

namespace zf {

// The station's CPR context (receiver position, ranges, airports, map).
CprContext* stationCprContext();
// Marks the map in use and loads it from path (a missing file: empty map).
void loadPositionMap(DecoderContext& context, const std::string& path);
// The local position map is loaded and in use.
bool lpmapInUse(const DecoderContext& context);
// The address is in the local position map (false when not in use).
bool lpmapHolds(const DecoderContext& context, uint32_t address);
// A surface position can be decoded at all: the receiver position is valid
// or the map is in use.
bool surfacePositionPossible(const DecoderContext& context);
// Surface CPR of the 7-byte ME field; true when a fix was accepted and
// published.
bool decodeSurfacePosition(DecoderContext& context, AircraftState& aircraft, const uint8_t* me);
// Airborne CPR of the 7-byte ME field; true when a fix was computed and
// accepted (published or not yet).
bool decodeAirbornePosition(DecoderContext& context, AircraftState& aircraft, const uint8_t* me,
                            uint32_t arrivalSecond);
// Records an accepted surface fix in the map when it is in use.
void notePositionInMap(DecoderContext& context, AircraftState& aircraft);

}  // namespace zf
