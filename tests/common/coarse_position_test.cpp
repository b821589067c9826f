/*
 * Checks that positions are reduced to two decimals in two ways: a number is formatted with
 * rounding, while coordinates already standing in a text are cut in place, which keeps the text's
 * length.
 */
#include "common/coarse_position.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zf {
namespace {

TEST(CoarsePosition, CoordinatesHaveTwoDecimals) {
  EXPECT_EQ(coarseCoordinate(52.312345), "52.31");
  EXPECT_EQ(coarseCoordinate(4.765432), "4.77");
  EXPECT_EQ(coarseCoordinate(-122.999), "-123.00");
  // A value that rounds to zero loses its minus sign, and a value that is not a number gives the
  // same text.
  EXPECT_EQ(coarseCoordinate(-0.001), "0.00");
  EXPECT_EQ(coarseCoordinate(NAN), "0.00");
}

TEST(CoarsePosition, LabelledCoordinatesAreCutInPlace) {
  // Surplus digits turn into blanks, so 4.7654 becomes 4.76 and two blanks, not 4.77; a number
  // with one decimal or none stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"[feed][c]Latitude: 52.3123\n[feed][c]Longitude: 4.7654\n",
       "[feed][c]Latitude: 52.31  \n[feed][c]Longitude: 4.76  \n"},
      {"Latitude: 52.3123;Longitude: -4.7654;Altitude: 12m", "Latitude: 52.31  ;Longitude: -4.76  ;Altitude: 12m"},
      {"{\"gps-status\":\"LATITUDE=52.312345\"}", "{\"gps-status\":\"LATITUDE=52.31    \"}"},
      {"latitude : \"+52.1\"", "latitude : \"+52.1\""},
      {"Latitude: 52", "Latitude: 52"},
      {"Latitude: n/a, Longitude", "Latitude: n/a, Longitude"},
      {"Altitude: 12.345", "Altitude: 12.345"},
      {"Longitude: 4.765432", "Longitude: 4.76    "},
      {"[master][w]Invalid receiver position latitude=52.312345, longitude=x ignored",
       "[master][w]Invalid receiver position latitude=52.31    , longitude=x ignored"},
  };
  for (const auto& [in, want] : cases) {
    std::string t = in;
    blurLabelledCoordinates(t);
    EXPECT_EQ(t, want) << in;
    EXPECT_EQ(t.size(), std::string(in).size());
  }
}

}  // namespace
}  // namespace zf
