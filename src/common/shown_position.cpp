/*
 * Rounds a coordinate to kOpenPositionDecimals places unless exact or non-finite; 52.23456 becomes
 * 52.23.
 */
#include "common/shown_position.h"

#include <cmath>

namespace zf {

double shownCoordinate(double degrees, bool exact) {
  if (exact || !std::isfinite(degrees)) return degrees;
  const double scale = std::pow(10.0, kOpenPositionDecimals);
  return std::round(degrees * scale) / scale;
}

}  // namespace zf
