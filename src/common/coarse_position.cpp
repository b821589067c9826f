/*
 * Rounds a single coordinate for output, and cuts labelled ones inside a text in place, in one
 * left-to-right scan.
 */
#include "common/coarse_position.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace zf {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool labelAt(const std::string& text, size_t pos, std::string_view label) {
  if (pos + label.size() > text.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = text[pos + i];
    // Only the text is lowered, so label must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != label[i]) return false;
  }
  return true;
}

}  // namespace

std::string coarseCoordinate(double degrees) {
  if (!std::isfinite(degrees)) degrees = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", kCoarseDecimals, degrees);
  // "-0.00" says nothing a "0.00" does not.
  std::string out = buf;
  if (out == "-0.00") out = "0.00";
  return out;
}

void blurLabelledCoordinates(std::string& text) {
  static constexpr std::string_view kLabels[] = {"latitude", "longitude"};
  for (size_t pos = 0; pos < text.size(); ++pos) {
    size_t end = 0;
    for (std::string_view label : kLabels) {
      if (labelAt(text, pos, label)) end = pos + label.size();
    }
    if (end == 0) continue;
    size_t i = end;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '"')) ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    // A whole number has no decimals to cut; the scan goes on just after pos.
    if (i >= text.size() || text[i] != '.') continue;
    ++i;
    // kept counts digits after the point: "latitude=52.3193" keeps 3 and 1 and blanks 9 and 3,
    // giving 52.31, cut where coarseCoordinate() would round to 52.32.
    for (int kept = 0; i < text.size() && isDigit(text[i]); ++i, ++kept) {
      if (kept >= kCoarseDecimals) text[i] = ' ';
    }
    // The loop's ++pos then lands on i, the first character after the number.
    pos = i - 1;
  }
}

}  // namespace zf
