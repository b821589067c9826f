// Builders of whole Mode S messages: extended squitters (DF 17/18), the
// surveillance and Comm-B replies (DF 0/4/5/20/21) with the address/parity
// overlay, and DF 11 all-call replies. Every builder sets the parity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zf::sim {

struct ModesMessage {
  uint8_t bytes[14] = {};
  uint8_t len = 0;  // 7 or 14
  int df() const { return bytes[0] >> 3; }
};

// Writes value's low n bits at a bit position (0 = most significant bit of
// byte 0) of a message buffer.
void putBits(uint8_t* buf, unsigned bitPos, unsigned n, uint64_t value);
// Reads n bits from a bit position (same numbering).
uint64_t getBits(const uint8_t* buf, unsigned bitPos, unsigned n);

// An extended squitter from its 56-bit ME field. For DF 17 the 3-bit field
// after DF is the capability, for DF 18 the control field.
ModesMessage extendedSquitter(int df, unsigned caOrCf, uint32_t addr, uint64_t me);

// --- ME fields (56 bits, low end of the result) ---
uint64_t meIdentification(unsigned tc, unsigned category, std::string_view callsign);
// TC 9-18 (barometric altitude); alt12 from encodeAc12. bit8 is the NIC
// supplement B for ADS-B and the IMF bit for TIS-B.
uint64_t meAirbornePosition(unsigned tc, unsigned surveillanceStatus, bool bit8, uint16_t alt12, bool utcSync,
                            bool odd, uint32_t lat17, uint32_t lon17);
// TC 5-8; track in degrees, negative for no valid track.
uint64_t meSurfacePosition(unsigned tc, uint8_t movement, double trackDeg, bool utcSync, bool odd,
                           uint32_t lat17, uint32_t lon17);
// TC 19, ground speed subtypes 1 (or 2 when a component exceeds 1,021 kt).
// eastKt / northKt are signed components; vrFpm the vertical rate (64 ft/min
// steps); gnssMinusBaroFt the geometric minus barometric height (25-ft steps,
// 0 gives "no information" only when noGnssDelta is set).
struct VelocityFields {
  double eastKt = 0;
  double northKt = 0;
  int vrFpm = 0;
  bool vrFromBaro = true;
  int gnssMinusBaroFt = 0;
  bool noGnssDelta = false;
  bool ifr = false;  // IFR capability bit
  bool imf = false;  // TIS-B: the address is not an ICAO address (ME bit 9)
  unsigned nacv = 1;
};
uint64_t meVelocity(const VelocityFields& v);
// TC 31 operational status (version 2). surface selects subtype 1.
struct OpStatusFields {
  bool surface = false;
  unsigned nicA = 0;
  unsigned nacp = 9;
  unsigned sil = 3;
  bool nicBaro = true;
  unsigned lengthWidth = 0;  // surface: aircraft length/width code
};
uint64_t meOperationalStatus(const OpStatusFields& f);

// --- Comm-B MB fields (56 bits) ---
uint64_t mbIdentification(std::string_view callsign);                     // 2,0
uint64_t mbSelectedVertical(int mcpAltFt, int fmsAltFt, double qnhHpa);   // 4,0
uint64_t mbTrackAndTurn(double rollDeg, double trueTrackDeg, double gsKt, double trackRateDegS,
                        double tasKt);                                     // 5,0
uint64_t mbHeadingAndSpeed(double magHeadingDeg, int iasKt, double mach, int inertialVrFpm);  // 6,0

// --- Replies with address/parity ---
ModesMessage shortAirAir(bool onGround, uint16_t ac13, uint32_t addr);               // DF 0
ModesMessage altitudeReply(unsigned fs, uint16_t ac13, uint32_t addr);               // DF 4
ModesMessage identityReply(unsigned fs, uint16_t id13, uint32_t addr);               // DF 5
ModesMessage commBAltitudeReply(unsigned fs, uint16_t ac13, uint64_t mb, uint32_t addr);  // DF 20
ModesMessage commBIdentityReply(unsigned fs, uint16_t id13, uint64_t mb, uint32_t addr);  // DF 21
// DF 11: parity XOR interrogator code (0 for an acquisition squitter).
ModesMessage allCallReply(unsigned ca, uint32_t addr, uint32_t interrogatorCode);

}  // namespace zf::sim
