// The AVR text line of a Mode S message: "*", the message bytes as
// upper-case hex, ";" and a line feed. The Beast-family links forward
// library frames in it, and the raw feed sends it for AVR sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zf {

// The longest line: a 14-byte message.
inline constexpr size_t kAvrLineMax = 1 + 2 * 14 + 2;

// Writes the line into out; returns its length (0 when out is too small or
// message is null). Allocates nothing: called per frame.
size_t formatAvrLine(const uint8_t* message, size_t length, char* out, size_t capacity);

}  // namespace zf
