// How precisely an answer may show the station's own position. The antenna
// usually stands at the owner's home: without a web password anyone who
// reaches the station could read it, so open answers round it to 2
// decimals (about 1 km); behind the password it is shown as configured.
#pragma once

namespace zf {

inline constexpr int kOpenPositionDecimals = 2;

// The coordinate (degrees) as an answer may show it: exact, or rounded to
// kOpenPositionDecimals decimals.
double shownCoordinate(double degrees, bool exact);

}  // namespace zf
