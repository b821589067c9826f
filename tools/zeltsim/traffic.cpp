/*
 * Simulates aircraft around a station and hands out their Mode S frames one at a time in order of
 * time. The constructor draws the weather, the airports and the aircraft, and queues a first event
 * for each kind of message an aircraft sends. From then on next() takes an event from the queue,
 * moves that one aircraft up to the event's time, queues the successor and builds the message,
 * which may be lost on the way to the station. Every random choice comes from the one seeded
 * generator, so adding, removing or reordering a draw changes all the traffic that follows for a
 * given seed.
 */
#include "traffic.h"

#include <algorithm>
#include <cmath>

#include "modes_codec.h"

namespace zf::sim {

namespace {

constexpr double kDegToRad = M_PI / 180.0;
constexpr double kEarthRadiusNm = 3440.065;

// Transmission periods in seconds (before the rate factor).
constexpr double kPositionPeriod = 0.5;          // airborne, and surface when moving
constexpr double kSurfaceStillPeriod = 5.0;      // surface position when stationary
constexpr double kVelocityPeriod = 0.5;
constexpr double kIdentPeriod = 5.0;
constexpr double kIdentStillPeriod = 10.0;
constexpr double kOpStatusPeriod = 2.5;
constexpr double kAllCallPeriod = 1.0;           // acquisition squitter
constexpr double kReplyPeriod = 1.6;             // roll-call replies seen from all radars
constexpr double kGroundReplyPeriod = 5.0;
constexpr double kAirAirPeriod = 2.0;
constexpr double kTisBPositionPeriod = 1.0;
constexpr double kTisBVelocityPeriod = 2.0;
constexpr double kTisBIdentPeriod = 10.0;

constexpr double kSurfaceRadiusNm = 1.0;  // taxiing stays this close to the airport

const char* const kAirlines[] = {"KLM", "DLH", "BAW", "AFR", "EZY", "RYR", "UAL", "AAL", "DAL", "SWR",
                                 "AUA", "SAS", "IBE", "TAP", "THY", "UAE", "QTR", "EIN", "WZZ", "TRA",
                                 "CFG", "EWG", "BEL", "LOT", "FIN", "ICE", "ACA", "SIA", "CPA", "ETD"};
const char* const kRegPrefixes[] = {"PH", "D", "G", "OO", "F", "HB", "OE", "SE", "N"};

// ICAO address blocks of a few states, so that addresses look familiar.
struct Block {
  // A block covers base up to base + size - 1, for instance 0x480000 to 0x487FFF for the first
  // one.
  uint32_t base;
  uint32_t size;
};
constexpr Block kBlocks[] = {{0x480000, 0x8000},  {0x3C0000, 0x40000}, {0x400000, 0x40000},
                             {0x380000, 0x40000}, {0x440000, 0x8000},  {0x4B0000, 0x8000},
                             {0xA00000, 0xB0000}, {0x4A8000, 0x8000},  {0x340000, 0x10000}};

double wrap360(double d) {
  // fmod keeps the sign of its first argument: -30 stays -30 here and becomes 330 in the next
  // line.
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360.0 : d;
}
double angleDiff(double to, double from) {  // signed, -180..180
  // From 350 to 10 the raw difference is -340, which wraps to 20, a right turn. From 10 to 350 it
  // wraps to 340 and comes out as -20, a left turn. Exactly opposite directions give +180.
  double d = wrap360(to - from);
  return d > 180.0 ? d - 360.0 : d;
}

// Builds the code from four octal digits of three bits each, the first digit ending up highest,
// and draws all four again when the result is reserved.
unsigned randomSquawk(Rng& rng) {
  for (;;) {
    // One draw per digit, in statements of their own: the order of operands
    // within an expression differs between compilers.
    unsigned s = 0;
    for (int digit = 0; digit < 4; ++digit) s = s << 3 | static_cast<unsigned>(rng.below(8));
    // Keep clear of the emergency and special codes.
    if (s == 07500 || s == 07600 || s == 07700 || s == 07777 || s == 0) continue;
    return s;
  }
}

}  // namespace

// Haversine formula on a sphere, in nautical miles. The longitude difference needs no wrapping,
// because the squared sine gives the same value for 359.8 degrees as for 0.2.
double distanceNm(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
  const double dp = p2 - p1, dl = (lon2 - lon1) * kDegToRad;
  const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Rounding may lift the root slightly above 1 for opposite points, and asin would then return
  // NaN.
  return 2 * kEarthRadiusNm * std::asin(std::min(1.0, std::sqrt(h)));
}

// Initial great-circle bearing from the first point to the second, clockwise from north. It
// changes along the way, so callers work it out anew from the current position.
double bearingDeg(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad, dl = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return wrap360(std::atan2(y, x) / kDegToRad);
}

// Moves the point in place along a great circle that starts out in direction trackDeg. Both
// results are computed before lat and lon are overwritten, since each needs the old latitude.
void moveBy(double& lat, double& lon, double trackDeg, double nm) {
  const double d = nm / kEarthRadiusNm, t = trackDeg * kDegToRad;
  const double p1 = lat * kDegToRad, l1 = lon * kDegToRad;
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t));
  const double l2 = l1 + std::atan2(std::sin(t) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  lat = p2 / kDegToRad;
  lon = l2 / kDegToRad;
  // One correction is enough: atan2 adds at most 180 degrees to a longitude that starts within
  // -180 to 180.
  if (lon > 180.0) lon -= 360.0;
  if (lon < -180.0) lon += 360.0;
}

AirData airDataFor(const Aircraft& a, double windFromDeg, double windKt) {
  AirData d;
  // Wind grows with height; below 1,000 ft it is light.
  const double w = windKt * std::clamp(a.altFt / 30000.0, 0.1, 1.2);
  // Wind is given by where it comes from, while the vector sum needs the direction it blows to.
  const double windTo = (windFromDeg + 180.0) * kDegToRad;
  const double ge = a.gsKt * std::sin(a.trackDeg * kDegToRad), gn = a.gsKt * std::cos(a.trackDeg * kDegToRad);
  // Ground velocity is air velocity plus wind, so subtracting the wind leaves the motion through
  // the air. Its length is the true airspeed and its direction the heading.
  const double ae = ge - w * std::sin(windTo), an = gn - w * std::cos(windTo);
  d.tasKt = std::sqrt(ae * ae + an * an);
  d.headingDeg = wrap360(std::atan2(ae, an) / kDegToRad);
  // International standard atmosphere: temperature and speed of sound.
  const double tempK = std::max(216.65, 288.15 - 0.0019812 * a.altFt);
  // The speed of sound in knots is 38.967 times the root of the temperature. At the 216.65 K
  // floor, reached near 36,100 ft, that is about 574 kt, so 460 kt is Mach 0.80.
  d.mach = d.tasKt / (38.967 * std::sqrt(tempK));
  // Rule of thumb of 2 % per 1,000 ft: 460 kt at 36,000 ft is divided by 1.72 and gives 267 kt.
  d.iasKt = static_cast<int>(std::lround(d.tasKt / (1.0 + 0.02 * a.altFt / 1000.0)));
  const double omega = a.turnRate * kDegToRad;  // rad/s
  // Bank angle of a coordinated turn, from tan(roll) = speed * turn rate / gravity, with knots
  // converted to m/s. 250 kt at 3 degrees per second gives about 34.5 degrees.
  d.rollDeg = std::atan(d.tasKt * 0.514444 * omega / 9.80665) / kDegToRad;
  return d;
}

Traffic::Traffic(const TrafficConfig& cfg) : cfg_(cfg), rng_(cfg.seed) {
  windFromDeg_ = rng_.uniform(0, 360);
  windKt_ = rng_.uniform(10, 80);
  qnh_ = std::round(rng_.uniform(990, 1035));
  // Airports have to exist first, because makeAircraft() places ground traffic at them and puts
  // nobody on the ground when there are none.
  makeAirports();
  // A negative count would turn into a huge size_t, hence the lower limit of 0. The loop below
  // then makes no aircraft.
  aircraft_.reserve(static_cast<size_t>(std::max(0, cfg_.aircraft)));
  for (int i = 0; i < cfg_.aircraft; ++i) makeAircraft(static_cast<uint32_t>(i));
}

void Traffic::makeAirports() {
  for (int i = 0; i < cfg_.airports; ++i) {
    Airport ap;
    ap.name = "ZS0" + std::to_string(i + 1);
    ap.lat = cfg_.stationLat;
    ap.lon = cfg_.stationLon;
    // The first airport is next to the station, the others further out.
    const double dist = i == 0 ? rng_.uniform(2, 6) : rng_.uniform(8, 25);
    moveBy(ap.lat, ap.lon, rng_.uniform(0, 360), dist);
    airports_.push_back(ap);
  }
}

// Draws until the address is new; insert() reports whether it was. The set is shared by all kinds,
// so an address without ICAO assignment cannot equal an ICAO one either. This needs free addresses
// to remain.
uint32_t Traffic::uniqueAddress(AddressKind kind) {
  for (;;) {
    uint32_t a;
    if (kind == AddressKind::Icao) {
      // Each block is equally likely whatever its size, so addresses in small blocks turn up more
      // often.
      const Block& b = kBlocks[rng_.below(std::size(kBlocks))];
      a = b.base + static_cast<uint32_t>(rng_.below(b.size));
    } else {
      // The shift by one leaves out address 0 and makes 0xFFFFFF the highest.
      a = static_cast<uint32_t>(rng_.below(0xFFFFFF)) + 1;
    }
    if (usedAddresses_.insert(a).second) return a;
  }
}

// Events refer to the aircraft by index, so index must equal the size of aircraft_ at the time of
// the call.
void Traffic::makeAircraft(uint32_t index) {
  Aircraft a;
  // A single draw decides between the groups. With fractions of 0.2 and 0.1, values below 0.2 are
  // on the ground, those up to 0.3 have no ICAO address and the rest are airborne ICAO aircraft.
  const double r = rng_.uniform();
  const bool ground = !airports_.empty() && r < cfg_.groundFraction;
  const bool nonIcao = !ground && r < cfg_.groundFraction + cfg_.nonIcaoFraction;
  a.kind = nonIcao ? (rng_.chance(0.5) ? AddressKind::NonIcao : AddressKind::TisB) : AddressKind::Icao;
  a.addr = uniqueAddress(a.kind);
  a.ground = ground;
  // The kind is tested before the draw, so other kinds use up no random number here. Swapping the
  // operands would change the traffic of every seed.
  a.gillham = a.kind == AddressKind::Icao && rng_.chance(0.05);
  a.commB = a.kind == AddressKind::Icao && rng_.chance(0.6);
  a.acas = a.kind == AddressKind::Icao && !ground && rng_.chance(0.5);
  a.squawk = rng_.chance(0.05) ? 07000 : randomSquawk(rng_);
  // Integer division cuts towards zero to a multiple of 25 ft: 437 becomes 425 and -290 becomes
  // -275.
  a.gnssDeltaFt = static_cast<int>(rng_.uniform(-300, 900)) / 25 * 25;
  a.positionTc = ground ? (rng_.chance(0.7) ? 6u : 7u) : (rng_.chance(0.7) ? 11u : (rng_.chance(0.6) ? 10u : 9u));

  const bool ga = !ground && a.kind == AddressKind::Icao && rng_.chance(0.15);
  if (a.kind == AddressKind::NonIcao) {
    a.callsign = "GLD" + std::to_string(10 + rng_.below(90));
    a.category = 1;
  } else if (a.kind == AddressKind::TisB) {
    // Radar targets relayed by TIS-B under a track number: no identification.
    a.callsign.clear();
    a.category = 1;
  } else if (ga) {
    const std::string p = kRegPrefixes[rng_.below(std::size(kRegPrefixes))];
    // The prefix is filled up with random letters to five characters, so "PH" gets three and "D"
    // gets four.
    std::string reg = p;
    while (reg.size() < 5) reg += static_cast<char>('A' + rng_.below(26));
    a.callsign = reg;
    a.category = 1;
  } else {
    a.callsign = kAirlines[rng_.below(std::size(kAirlines))];
    const uint64_t numbers = rng_.chance(0.5) ? 999 : 9999;
    a.callsign += std::to_string(1 + rng_.below(numbers));
    // The length check keeps the callsign to seven characters: "KLM999" may get a letter,
    // "KLM1234" may not.
    if (a.callsign.size() < 7 && rng_.chance(0.2)) a.callsign += static_cast<char>('A' + rng_.below(26));
    a.category = rng_.chance(0.2) ? 5u : 3u;
  }

  if (ground) {
    a.airport = static_cast<int>(rng_.below(airports_.size()));
    const Airport& ap = airports_[static_cast<size_t>(a.airport)];
    a.lat = ap.lat;
    a.lon = ap.lon;
    // Drawn in a statement of its own, because C++ does not fix the order in which arguments are
    // evaluated and the call below contains another draw.
    const double bearing = rng_.uniform(0, 360);
    moveBy(a.lat, a.lon, bearing, rng_.uniform(0, kSurfaceRadiusNm * 0.8));
    a.trackDeg = rng_.uniform(0, 360);
    a.gsKt = rng_.chance(0.4) ? 0.0 : rng_.uniform(4, 20);
    a.targetGs = a.gsKt;
    a.altFt = 0;
  } else {
    a.lat = cfg_.stationLat;
    a.lon = cfg_.stationLon;
    const double bearing = rng_.uniform(0, 360);
    // The square root spreads aircraft evenly over the area instead of crowding them in the
    // middle. The lower limit of 0.0004 keeps them at least 2 % of the range from the station.
    moveBy(a.lat, a.lon, bearing, cfg_.rangeNm * std::sqrt(rng_.uniform(0.0004, 1.0)));
    a.trackDeg = rng_.uniform(0, 360);
    const double phase = rng_.uniform();
    if (ga || a.kind != AddressKind::Icao) {
      a.altFt = std::round(rng_.uniform(1500, 9000) / 100) * 100;
      a.gsKt = rng_.uniform(80, 160);
      a.targetAlt = a.altFt;
    } else if (phase < 0.6) {  // cruise
      // The cast drops the fraction, which gives whole flight levels from 28,000 to 40,000 ft.
      a.altFt = 1000.0 * static_cast<int>(rng_.uniform(28, 41));
      a.gsKt = rng_.uniform(380, 520);
      a.targetAlt = a.altFt;
    } else if (phase < 0.8) {  // climbing
      a.altFt = std::round(rng_.uniform(2000, 25000));
      a.gsKt = 250 + a.altFt / 100;
      // Climbs start at 25,000 ft or lower and end at 30,000 ft or higher, so the target is above
      // the aircraft. advance() relies on the sign of vrFpm pointing to the target; otherwise it
      // would jump there at once. The descent below keeps the same rule.
      a.targetAlt = 1000.0 * static_cast<int>(rng_.uniform(30, 40));
      a.vrFpm = rng_.uniform(1200, 3000);
    } else {  // descending
      a.altFt = std::round(rng_.uniform(5000, 30000));
      a.gsKt = 220 + a.altFt / 120;
      a.targetAlt = 1000.0 * static_cast<int>(rng_.uniform(3, 5));
      a.vrFpm = -rng_.uniform(800, 2500);
    }
    a.targetGs = a.gsKt;
  }
  a.targetTrack = a.trackDeg;
  a.phaseEnd = rng_.uniform(5, 60);
  a.nextOdd = rng_.chance(0.5);
  aircraft_.push_back(a);

  // Stagger the first transmissions over one period of each kind.
  const Aircraft& s = aircraft_.back();
  auto first = [&](Tx tx) { schedule(index, tx, rng_.uniform(0, period(s, tx))); };
  // The kinds of message are settled here for the whole run, since next() only renews events that
  // already exist. Ground traffic gets no velocity, and TIS-B targets get neither identification
  // nor status.
  first(Tx::Position);
  if (!s.ground) first(Tx::Velocity);
  if (!s.callsign.empty()) first(Tx::Ident);
  if (s.kind != AddressKind::TisB) first(Tx::OpStatus);
  if (s.kind == AddressKind::Icao) {
    first(Tx::AllCall);
    first(Tx::Reply);
    if (s.acas) first(Tx::AirAir);
  }
}

double Traffic::period(const Aircraft& a, Tx tx) const {
  const bool still = a.ground && a.gsKt < 0.5;
  double p = 1.0;
  switch (tx) {
    case Tx::Position:
      p = a.kind == AddressKind::TisB ? kTisBPositionPeriod : (still ? kSurfaceStillPeriod : kPositionPeriod);
      break;
    case Tx::Velocity: p = a.kind == AddressKind::TisB ? kTisBVelocityPeriod : kVelocityPeriod; break;
    case Tx::Ident:
      p = a.kind == AddressKind::TisB ? kTisBIdentPeriod : (still ? kIdentStillPeriod : kIdentPeriod);
      break;
    case Tx::OpStatus: p = still ? 2 * kOpStatusPeriod : kOpStatusPeriod; break;
    case Tx::AllCall: p = kAllCallPeriod; break;
    case Tx::Reply: p = a.ground ? kGroundReplyPeriod : kReplyPeriod; break;
    case Tx::AirAir: p = kAirAirPeriod; break;
  }
  // A rate factor of 2 turns 0.5 s into 0.25 s. The factor must be greater than zero.
  return p / cfg_.rateFactor;
}

// seq_ numbers the events in the order of scheduling, which tells apart two that fall on the same
// time.
void Traffic::schedule(uint32_t ac, Tx tx, double at) { events_.push(Event{at, seq_++, ac, tx}); }

double Traffic::distanceNm(double lat, double lon) const {
  // The qualified name is needed because the member function hides the free function of the same
  // name.
  return zf::sim::distanceNm(cfg_.stationLat, cfg_.stationLon, lat, lon);
}

// Picks what the aircraft does next; advance() calls it once phaseEnd is reached. Every path has
// to set a later phaseEnd, or a new manoeuvre would be drawn at each step.
void Traffic::chooseManoeuvre(Aircraft& a) {
  const double now = a.updated;
  if (a.ground) {
    const Airport& ap = airports_[static_cast<size_t>(a.airport)];
    const double d = zf::sim::distanceNm(ap.lat, ap.lon, a.lat, a.lon);
    if (a.gsKt < 0.5 && rng_.chance(0.6)) {  // parked: stay, or start taxiing
      a.targetGs = rng_.chance(0.5) ? 0.0 : rng_.uniform(5, 20);
      a.phaseEnd = now + rng_.uniform(20, 120);
      return;
    }
    double target = wrap360(a.trackDeg + rng_.uniform(-120, 120));
    // Beyond 0.7 nm the random turn is replaced by a course back to the airport, give or take 30
    // degrees, which keeps taxiing aircraft near it.
    if (d > kSurfaceRadiusNm * 0.7) target = wrap360(bearingDeg(a.lat, a.lon, ap.lat, ap.lon) + rng_.uniform(-30, 30));
    a.targetTrack = target;
    // The turn rate takes the sign of the shorter way round. advance() treats a rate pointing the
    // other way as a finished turn and sets the target track at once.
    a.turnRate = (angleDiff(target, a.trackDeg) >= 0 ? 1 : -1) * rng_.uniform(5, 15);
    a.targetGs = rng_.chance(0.15) ? 0.0 : rng_.uniform(5, 25);
    a.phaseEnd = now + rng_.uniform(10, 60);
    return;
  }
  const double d = distanceNm(a.lat, a.lon);
  const double home = bearingDeg(a.lat, a.lon, cfg_.stationLat, cfg_.stationLon);
  // Near the edge only aircraft more than 60 degrees off the way home are turned round; those
  // already inbound carry on with the normal choices.
  if (d > cfg_.rangeNm * 0.9 && std::fabs(angleDiff(home, a.trackDeg)) > 60) {
    a.targetTrack = wrap360(home + rng_.uniform(-40, 40));
    a.turnRate = (angleDiff(a.targetTrack, a.trackDeg) >= 0 ? 1 : -1) * rng_.uniform(1.5, 3.0);
    a.phaseEnd = now + rng_.uniform(60, 120);
    return;
  }
  const double r = rng_.uniform();
  if (r < 0.45) {  // straight and level or keep climbing/descending
    // Ends a turn still in progress but leaves the vertical rate alone.
    a.turnRate = 0;
    a.phaseEnd = now + rng_.uniform(30, 180);
  } else if (r < 0.8) {  // turn
    // Staying below 180 degrees makes the chosen side also the shorter way, as advance() expects.
    const double size = rng_.uniform(15, 120);
    const double by = rng_.chance(0.5) ? size : -size;
    a.targetTrack = wrap360(a.trackDeg + by);
    a.turnRate = (by >= 0 ? 1 : -1) * rng_.uniform(1.0, 3.0);
    a.phaseEnd = now + rng_.uniform(40, 150);
  } else if (a.vrFpm == 0) {  // new level
    const bool high = a.altFt > 20000;
    a.targetAlt = high ? std::clamp(a.altFt + 1000.0 * (rng_.chance(0.5) ? 2 : -2), 24000.0, 41000.0)
                       : std::round(rng_.uniform(1500, 12000) / 500) * 500;
    // Clamping can leave nothing to do: at 41,000 ft a step up of 2,000 ft ends at 41,000 ft
    // again, and the aircraft stays level.
    if (std::fabs(a.targetAlt - a.altFt) >= 100) {
      a.vrFpm = (a.targetAlt > a.altFt ? 1 : -1) * rng_.uniform(700, 2500);
      // Speed rises by 10 kt for a climb of 2,000 ft and falls by as much for a descent.
      a.targetGs = std::clamp(a.gsKt + (a.targetAlt - a.altFt) / 200.0, 90.0, 540.0);
    }
    a.phaseEnd = now + rng_.uniform(60, 200);
  } else {
    a.phaseEnd = now + rng_.uniform(20, 60);
  }
}

// Brings one aircraft forward to time t; nothing happens if it is already there. Manoeuvres may
// change several times on the way.
void Traffic::advance(Aircraft& a, double t) {
  // Integrate in steps of at most one second so that turns stay round even
  // for rarely transmitting targets.
  while (a.updated < t) {
    const double dt = std::min(1.0, t - a.updated);
    if (a.turnRate != 0) {
      const double left = angleDiff(a.targetTrack, a.trackDeg);
      const double step = a.turnRate * dt;
      // Stops at the target instead of overshooting: with 2 degrees left and a step of 3 the track
      // is set to the target and the turn ends.
      if (std::fabs(step) >= std::fabs(left) || (left > 0) != (step > 0)) {
        a.trackDeg = a.targetTrack;
        a.turnRate = 0;
      } else {
        a.trackDeg = wrap360(a.trackDeg + step);
      }
    }
    if (a.vrFpm != 0) {
      // Rates are in feet per minute and steps in seconds, so 2,400 ft/min adds 40 ft in one
      // second.
      const double nalt = a.altFt + a.vrFpm * dt / 60.0;
      if ((a.vrFpm > 0 && nalt >= a.targetAlt) || (a.vrFpm < 0 && nalt <= a.targetAlt)) {
        a.altFt = a.targetAlt;
        a.vrFpm = 0;
      } else {
        a.altFt = nalt;
      }
    }
    if (a.gsKt != a.targetGs) {
      const double rate = a.ground ? 2.0 : 1.0;  // kt per second
      const double diff = a.targetGs - a.gsKt;
      a.gsKt = std::fabs(diff) <= rate * dt ? a.targetGs : a.gsKt + (diff > 0 ? rate : -rate) * dt;
    }
    if (a.gsKt > 0) moveBy(a.lat, a.lon, a.trackDeg, a.gsKt * dt / 3600.0);
    // The clock moves before the check because chooseManoeuvre() takes a.updated as the current
    // time. A phase ends at the first step that reaches phaseEnd, up to a second late.
    a.updated += dt;
    if (a.updated >= a.phaseEnd) chooseManoeuvre(a);
  }
}

uint8_t Traffic::signalFor(const Aircraft& a) {
  const double d = std::max(0.5, distanceNm(a.lat, a.lon));
  // Level falls by 18 dB for every tenfold distance: about -4 dB at 3 nm and -22 dB at 30 nm,
  // before up to 2.5 dB of noise.
  double db = -4.0 - 18.0 * std::log10(d / 3.0) + rng_.uniform(-2.5, 2.5);
  db = std::clamp(db, -40.0, -1.0);
  // The division by 20 makes this an amplitude, so -22 dB gives 20. With the limits above, values
  // run from 3 to 227.
  const long v = std::lround(255.0 * std::pow(10.0, db / 20.0));
  return static_cast<uint8_t>(std::clamp(v, 1L, 255L));
}

double Traffic::receptionChance(const Aircraft& a) const {
  // Nearly everything close in is heard; far out, replies get lost.
  const double d = distanceNm(a.lat, a.lon);
  if (d < 120) return 1.0;
  // Falls linearly with distance: 0.6 at 200 nm, and the floor of 0.3 from 260 nm on.
  return std::max(0.3, 1.0 - (d - 120) / 200.0);
}

ModesMessage Traffic::positionMessage(Aircraft& a, Frame& out) {
  const int df = a.kind == AddressKind::Icao ? 17 : 18;
  const unsigned cf = a.kind == AddressKind::NonIcao ? 1 : 2;
  const bool odd = a.nextOdd;
  // Flips with every message built, so an aircraft's positions alternate between the even and odd
  // CPR formats that global decoding needs.
  a.nextOdd = !a.nextOdd;
  const bool imf = a.kind == AddressKind::TisB;
  ModesMessage m;
  TruthState& ts = out.truth;
  if (a.ground) {
    const CprCoord c = cprEncodeSurface(a.lat, a.lon, odd);
    const uint8_t mov = encodeMovement(a.gsKt);
    // The same three bits hold the capability in DF 17, 4 on the ground and 5 airborne, but the
    // control field in DF 18.
    m = extendedSquitter(df, df == 17 ? 4 : cf, a.addr,
                         meSurfacePosition(a.positionTc, mov, a.trackDeg, false, odd, c.lat, c.lon));
    ts.altFt = 0;
  } else {
    const int coded = codedAltitude(static_cast<int>(std::lround(a.altFt)), a.gillham);
    const CprCoord c = cprEncodeAirborne(a.lat, a.lon, odd);
    m = extendedSquitter(df, df == 17 ? 5 : cf, a.addr,
                         meAirbornePosition(a.positionTc, 0, imf, encodeAc12(coded, a.gillham), false, odd, c.lat, c.lon));
    // Truth holds the altitude as coded, the value also passed to encodeAc12(), not the exact
    // simulated one.
    ts.altFt = coded;
  }
  out.hasTruth = true;
  // Points at the live aircraft, which later calls of next() move on. The values copied below stay
  // as they were when the message was encoded.
  ts.ac = &a;
  ts.lat = a.lat;
  ts.lon = a.lon;
  ts.gsKt = a.gsKt;
  ts.trackDeg = a.trackDeg;
  ts.vrFpm = static_cast<int>(std::lround(a.vrFpm));
  return m;
}

uint64_t Traffic::commBRegister(Aircraft& a) {
  const AirData d = airDataFor(a, windFromDeg_, windKt_);
  // Identification now and then; the track and speed registers most often.
  const unsigned turn = a.commBTurn++ % 8;
  switch (turn) {
    case 0: return mbIdentification(a.callsign);
    case 1:
    case 5: {
      // Cuts down to whole hundreds of feet, so 10,560 becomes 10,500. Without a target above zero
      // the current altitude stands in.
      const int sel = static_cast<int>(std::lround(a.targetAlt > 0 ? a.targetAlt : a.altFt) / 100) * 100;
      return mbSelectedVertical(sel, sel, qnh_);
    }
    case 2:
    case 4:
    case 6: return mbTrackAndTurn(d.rollDeg, a.trackDeg, a.gsKt, a.turnRate, d.tasKt);
    default: return mbHeadingAndSpeed(d.headingDeg, d.iasKt, d.mach, static_cast<int>(std::lround(a.vrFpm)));
  }
}

ModesMessage Traffic::replyMessage(Aircraft& a) {
  const int alt = static_cast<int>(std::lround(a.altFt));
  const uint16_t ac13 = a.ground ? encodeAc13(0, a.gillham) : encodeAc13(alt, a.gillham);
  const uint16_t id13 = encodeId13(a.squawk);
  const unsigned fs = a.ground ? 1 : 0;
  // One draw picks the reply: below 0.1 an all-call, from there to 0.55 an altitude and above that
  // an identity, 45 % each.
  const double r = rng_.uniform();
  if (r < 0.1) {
    // All-call reply to one of a few radars.
    static constexpr uint32_t kInterrogators[] = {1, 2, 5, 9, 14};
    // The codes are non-zero, which sets these replies apart from the acquisition squitter that
    // transmit() sends with code 0.
    return allCallReply(a.ground ? 4 : 5, a.addr, kInterrogators[rng_.below(std::size(kInterrogators))]);
  }
  // Radars ask for altitude and identity about equally often; Comm-B
  // capable aircraft answer half of them with a register attached.
  const bool altitude = r < 0.55;
  if (a.commB && !a.ground && rng_.chance(0.5)) {
    const uint64_t mb = commBRegister(a);
    return altitude ? commBAltitudeReply(fs, ac13, mb, a.addr) : commBIdentityReply(fs, id13, mb, a.addr);
  }
  return altitude ? altitudeReply(fs, ac13, a.addr) : identityReply(fs, id13, a.addr);
}

bool Traffic::transmit(Aircraft& a, Tx tx, Frame& out) {
  const int df = a.kind == AddressKind::Icao ? 17 : 18;
  const unsigned esCa = df == 17 ? (a.ground ? 4u : 5u) : (a.kind == AddressKind::NonIcao ? 1u : 2u);
  switch (tx) {
    case Tx::Position: out.msg = positionMessage(a, out); return true;
    case Tx::Velocity: {
      VelocityFields v;
      // Track runs clockwise from north, so the sine gives the east component and the cosine the
      // north one.
      v.eastKt = a.gsKt * std::sin(a.trackDeg * kDegToRad);
      v.northKt = a.gsKt * std::cos(a.trackDeg * kDegToRad);
      v.vrFpm = static_cast<int>(std::lround(a.vrFpm));
      v.vrFromBaro = true;
      v.gnssMinusBaroFt = a.gnssDeltaFt;
      v.ifr = a.kind == AddressKind::Icao;
      v.imf = a.kind == AddressKind::TisB;
      out.msg = extendedSquitter(df, esCa, a.addr, meVelocity(v));
      return true;
    }
    case Tx::Ident:
      out.msg = extendedSquitter(df, esCa, a.addr, meIdentification(a.identTc, a.category, a.callsign));
      return true;
    case Tx::OpStatus: {
      OpStatusFields f;
      f.surface = a.ground;
      f.nacp = a.positionTc == 9 ? 10 : 9;
      f.lengthWidth = a.ground ? 9 : 0;
      out.msg = extendedSquitter(df, esCa, a.addr, meOperationalStatus(f));
      return true;
    }
    case Tx::AllCall: out.msg = allCallReply(a.ground ? 4 : 5, a.addr, 0); return true;
    case Tx::Reply: out.msg = replyMessage(a); return true;
    case Tx::AirAir:
      out.msg = shortAirAir(false, encodeAc13(static_cast<int>(std::lround(a.altFt)), a.gillham), a.addr);
      return true;
  }
  return false;
}

void Traffic::next(Frame& out) {
  for (;;) {
    if (events_.empty()) {  // no aircraft: an empty sky still moves on
      out = Frame{};
      return;
    }
    const Event e = events_.top();
    events_.pop();
    Aircraft& a = aircraft_[e.ac];
    // Must come before period() and transmit(), which both read the state at the event's time.
    // Aircraft without a due event are not moved, so their stored positions lag behind slightly.
    advance(a, e.t);
    // Jitter each period by +-10 % like real transmitters do.
    const double p = period(a, e.tx);
    // Queued before the message is built or lost, because either case may leave this pass early
    // and the aircraft would then stop sending this kind. A 0.5 s period becomes 0.45 to 0.55 s.
    schedule(e.ac, e.tx, e.t + p * rng_.uniform(0.9, 1.1));
    Frame f;
    f.t = e.t;
    if (!transmit(a, e.tx, f)) continue;
    // Lost frames still advance the transmitter, e.g. the CPR parity.
    if (!rng_.chance(receptionChance(a))) continue;
    f.signal = signalFor(a);
    f.truth.t = e.t;
    // Counts delivered frames only, so the numbers run without gaps even when frames are lost.
    f.truth.frame = frames_;
    ++frames_;
    out = f;
    return;
  }
}

}  // namespace zf::sim
