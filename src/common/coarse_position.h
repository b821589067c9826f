// The station's position as it is shown to callers who gave no password:
// two decimals (about a kilometre), never more.
#pragma once

#include <string>

namespace zf {

inline constexpr int kCoarseDecimals = 2;

// The coordinate rounded to two decimals ("52.31"); "0.00" for a value
// that is not finite.
std::string coarseCoordinate(double degrees);

// Cuts every labelled coordinate in a text ("Latitude: 52.312345",
// "longitude=4.7654", the label in any case) to two decimals. The digits
// beyond become blanks, so the text keeps its length (a log file is sent
// with its length first).
void blurLabelledCoordinates(std::string& text);

}  // namespace zf
