/*
 * Forwards position and map requests to the CPR code through the context pointer held in
 * DecoderContext. Each function that takes a DecoderContext tests that pointer first, so without a
 * CPR context the queries and decodes return false, and loading or recording does nothing.
 */
#include "decoder/position.h"

#include "decoder/cpr.h"

namespace zf {

CprContext* stationCprContext() { return &cprContext(); }

void loadPositionMap(DecoderContext& context, const std::string& path) {
  if (context.cpr) lpmapLoad(*context.cpr, path);
}

bool lpmapInUse(const DecoderContext& context) {
  return context.cpr && context.cpr->lpmapInUse();
}

bool lpmapHolds(const DecoderContext& context, uint32_t address) {
  // The test on the left also rules out a null cpr before the right side dereferences it.
  return lpmapInUse(context) && lpmapContains(*context.cpr, address);
}

bool surfacePositionPossible(const DecoderContext& context) {
  return context.cpr && (context.cpr->receiverPositionValid() || context.cpr->lpmapInUse());
}

bool decodeSurfacePosition(DecoderContext& context, AircraftState& aircraft, const uint8_t* me) {
  return context.cpr && decodeSurface(*context.cpr, aircraft, me);
}

bool decodeAirbornePosition(DecoderContext& context, AircraftState& aircraft, const uint8_t* me,
                            uint32_t arrivalSecond) {
  return context.cpr && decodeAirborne(*context.cpr, aircraft, me, arrivalSecond);
}

void notePositionInMap(DecoderContext& context, AircraftState& aircraft) {
  if (lpmapInUse(context)) lpmapUpdate(*context.cpr, aircraft);
}

}  // namespace zf
