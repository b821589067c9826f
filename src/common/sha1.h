// SHA-1 of a byte string: the feed's login digest and the statistics
// upload's checksum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zf {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(const void* data, size_t size);
// The same digest as 40 lowercase hexadecimal digits.
std::string sha1Hex(const void* data, size_t size);

}  // namespace zf
