// The simulated sky: aircraft flying plausible tracks around a station,
// some taxiing at airports near it, each transmitting at the rates real
// transponders and ADS-B units use. next() yields received frames in time
// order, together with the true state behind each position report.
#pragma once

#include <cstdint>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

#include "modes_messages.h"
#include "rng.h"

namespace zf::sim {

struct TrafficConfig {
  double stationLat = 52.3;
  double stationLon = 4.76;
  int aircraft = 20;
  uint64_t seed = 1;
  double rangeNm = 150.0;        // airborne traffic stays within about this
  double rateFactor = 1.0;       // multiplies every transmission rate
  double groundFraction = 0.08;  // share of aircraft on the surface
  double nonIcaoFraction = 0.03; // share sending DF 18 with non-ICAO addresses
  int airports = 3;
};

enum class AddressKind { Icao, NonIcao, TisB };

struct Airport {
  std::string name;
  double lat = 0;
  double lon = 0;
};

struct Aircraft {
  uint32_t addr = 0;
  AddressKind kind = AddressKind::Icao;
  std::string callsign;      // empty: sends no identification
  unsigned squawk = 0;       // octal digits in a number (0o7000)
  unsigned identTc = 4;      // identification type code (4: set A)
  unsigned category = 3;
  unsigned positionTc = 11;  // 9-18 airborne, 5-8 surface
  bool gillham = false;      // altitude source codes in 100-ft steps
  bool commB = false;        // answers Comm-B interrogations
  bool acas = false;         // sends DF 0 air-air replies
  int gnssDeltaFt = 0;

  // Kinematic state at time `updated` (seconds since the start).
  double lat = 0, lon = 0;
  double altFt = 0;
  double gsKt = 0;
  double trackDeg = 0;
  double vrFpm = 0;
  bool ground = false;
  double updated = 0;

  // Current manoeuvre.
  double turnRate = 0;   // degrees per second, signed
  double targetTrack = 0;
  double targetAlt = 0;
  double targetGs = 0;
  double phaseEnd = 0;
  int airport = -1;      // surface traffic: the airport it moves at

  bool nextOdd = false;  // CPR format of the next position
  unsigned commBTurn = 0;
};

// One true state behind a position report.
struct TruthState {
  double t = 0;       // seconds since the start
  uint64_t frame = 0; // index of the frame in the output stream
  const Aircraft* ac = nullptr;
  int altFt = 0;      // as coded in the message
  double lat = 0, lon = 0;
  double gsKt = 0, trackDeg = 0;
  int vrFpm = 0;
};

struct Frame {
  double t = 0;          // seconds since the start
  uint8_t signal = 0;    // Beast signal byte
  ModesMessage msg;
  bool hasTruth = false;
  TruthState truth;
};

class Traffic {
 public:
  explicit Traffic(const TrafficConfig& cfg);
  // The next received frame, later than or at the time of the previous one.
  void next(Frame& out);

  const std::vector<Airport>& airports() const { return airports_; }
  const std::vector<Aircraft>& aircraft() const { return aircraft_; }
  uint64_t framesMade() const { return frames_; }

 private:
  enum class Tx : uint8_t { Position, Velocity, Ident, OpStatus, AllCall, Reply, AirAir };
  struct Event {
    double t;
    uint64_t seq;
    uint32_t ac;
    Tx tx;
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };

  void makeAirports();
  void makeAircraft(uint32_t index);
  uint32_t uniqueAddress(AddressKind kind);
  void schedule(uint32_t ac, Tx tx, double after);
  double period(const Aircraft& a, Tx tx) const;
  void advance(Aircraft& a, double t);
  void chooseManoeuvre(Aircraft& a);
  bool transmit(Aircraft& a, Tx tx, Frame& out);
  ModesMessage positionMessage(Aircraft& a, Frame& out);
  ModesMessage replyMessage(Aircraft& a);
  uint64_t commBRegister(Aircraft& a);
  uint8_t signalFor(const Aircraft& a);
  double distanceNm(double lat, double lon) const;
  double receptionChance(const Aircraft& a) const;

  TrafficConfig cfg_;
  Rng rng_;
  std::vector<Airport> airports_;
  std::vector<Aircraft> aircraft_;
  std::unordered_set<uint32_t> usedAddresses_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  uint64_t seq_ = 0;
  uint64_t frames_ = 0;
  double windFromDeg_ = 270;
  double windKt_ = 40;
  double qnh_ = 1013.2;
};

// Wind-corrected air data of an airborne aircraft, shared by the Comm-B
// registers and the ground truth checks.
struct AirData {
  double headingDeg = 0;
  double tasKt = 0;
  int iasKt = 0;
  double mach = 0;
  double rollDeg = 0;
};
AirData airDataFor(const Aircraft& a, double windFromDeg, double windKt);

// Great-circle helpers (spherical earth, nautical miles and degrees).
double distanceNm(double lat1, double lon1, double lat2, double lon2);
double bearingDeg(double lat1, double lon1, double lat2, double lon2);
void moveBy(double& lat, double& lon, double trackDeg, double nm);

}  // namespace zf::sim
