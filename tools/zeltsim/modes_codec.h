// Field coding of Mode S and ADS-B messages: parity, altitude, identity,
// callsign characters and Compact Position Reporting.
//
// Pure functions of their arguments, written from the published message
// formats, so that the traffic generator checks the station's decoder
// independently instead of sharing its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zf::sim {

// Mode S parity (CRC-24, generator 0xFFF409) of the first len - 3 bytes of
// a message of len bytes (7 or 14).
uint32_t modesParity(const uint8_t* msg, size_t len);
// CRC-24 remainder over all len bytes, parity field included: 0 for a good
// DF 11 acquisition squitter or extended squitter.
uint32_t modesRemainder(const uint8_t* msg, size_t len);
// Writes parity XOR overlay into the last three bytes. The overlay is the
// aircraft address for address/parity replies, the interrogator code for
// DF 11 replies, 0 for squitters.
void setParity(uint8_t* msg, size_t len, uint32_t overlay);

// 13-bit AC field of surveillance replies (DF 0, 4, 16, 20). 25-ft steps
// (Q = 1) up to 50,175 ft, 100-ft Gillham code above or when gillham is set.
// Returns 0 (no altitude) when the altitude cannot be coded.
uint16_t encodeAc13(int altitudeFt, bool gillham = false);
// 12-bit altitude field of airborne position squitters, same rules.
uint16_t encodeAc12(int altitudeFt, bool gillham = false);
// The altitude the field actually carries (the coded step), for ground truth.
int codedAltitude(int altitudeFt, bool gillham = false);
// 100-ft Gillham (Mode C) code in transmitted bit order
// C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4 (11 bits, D1 = 0); 0 when out of range
// (below -1,200 ft or above 126,700 ft).
uint16_t gillham11(int altitudeFt);

// 13-bit identity field C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 from a squawk
// given as four octal digits in a number (07700 means squawk 7700).
uint16_t encodeId13(unsigned squawkOctal);

// 6-bit character code of the aircraft identification alphabet; characters
// outside it (and lower case) code as space (32).
uint8_t callsignCode(char c);
// Packs up to eight characters (padded with spaces) into 48 bits at the low
// end of the result.
uint64_t encodeCallsign(std::string_view callsign);

// Number of longitude zones at a latitude (NZ = 15).
int cprNL(double latDeg);

struct CprCoord {
  uint32_t lat = 0;  // 17 bits
  uint32_t lon = 0;  // 17 bits
};
// Airborne CPR (Nb = 17).
CprCoord cprEncodeAirborne(double latDeg, double lonDeg, bool odd);
// Surface CPR: 19-bit encoding over the airborne zones, the low 17 bits are
// transmitted.
CprCoord cprEncodeSurface(double latDeg, double lonDeg, bool odd);

// Surface movement code (7 bits) from ground speed in knots.
uint8_t encodeMovement(double knots);
// Ground speed in knots a movement code stands for (lower edge of its step).
double movementKnots(uint8_t code);

// Hex text of bytes, upper case.
std::string toHex(const uint8_t* bytes, size_t len);
// Parses hex text (even length) into bytes; false on a bad character.
bool fromHex(std::string_view hex, uint8_t* out, size_t outLen, size_t* written);

}  // namespace zf::sim
