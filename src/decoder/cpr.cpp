/*
 * Turns 17-bit position reports into latitude and longitude and decides which results an aircraft
 * record may keep. The pure maths comes first: a zone-count table feeds both decoders, the encoder
 * mirrors them, and a distance function serves the gates. The per-aircraft steps then unpack a
 * report, compute a fix, wrap and check it, and compare it with the last position, the receiver
 * range and, on the surface, the airport list. An airborne track needs an even and an odd report
 * first, after which single reports are decoded against its last fix. Receiver settings are held
 * in atomics, so other threads can change them during decoding.
 */
#include "decoder/cpr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "decoder/aircraft.h"

namespace zf {
namespace cpr {

namespace {

constexpr int kMaxZones = 59;
// 1 - cos(pi / 30): the zone-count formula's constant for 15 latitude zones
// per hemisphere quarter.
constexpr double kNlConstant = 0.00547810463172671;

// Slot k holds the highest latitude that still has k longitude zones; for k = 2 the formula gives
// about 87 degrees. Slot 1 is set by hand because cos(2 * pi) is 1 and the formula would divide by
// zero. Slot 0 only keeps the index equal to k.
struct NlTable {
  std::array<double, kMaxZones + 1> lat{};
  NlTable() {
    lat[0] = 90.0;
    lat[1] = 90.0;
    for (int k = 2; k <= kMaxZones; ++k)
      lat[k] = (180.0 / M_PI) * std::acos(std::sqrt(kNlConstant / (1.0 - std::cos(2.0 * M_PI / k))));
  }
};

const NlTable& nlTable() {
  // Built on the first call; the language makes that initialisation safe against concurrent
  // callers.
  static const NlTable table;
  return table;
}

double zoneSize(bool odd, bool surface) {
  if (surface) return odd ? kSurfaceDlat1 : kSurfaceDlat0;
  return odd ? kAirDlat1 : kAirDlat0;
}

}  // namespace

CprFields fieldsFromMe(const uint8_t* me) {
  CprFields f;
  // The 17 latitude bits are the low 2 of me[2], all 8 of me[3] and the top 7 of me[4]; the
  // longitude takes the last bit of me[4] and the two bytes after it. The caller must supply 7
  // readable bytes.
  f.odd = ((me[2] >> 2) & 1) != 0;
  f.lat17 = ((uint32_t{me[2]} & 0x3) << 15) | (uint32_t{me[3]} << 7) | (uint32_t{me[4]} >> 1);
  f.lon17 = ((uint32_t{me[4]} & 0x1) << 16) | (uint32_t{me[5]} << 8) | uint32_t{me[6]};
  return f;
}

// Floors instead of truncating as fmod does, so southern and western values land in the right
// zone: cprMod(-1, 6) is 5, not -1.
double cprMod(double x, double y) { return x - y * std::floor(x / y); }

double nlTransition(int k) {
  if (k < 1 || k > kMaxZones) return 0.0;
  return nlTable().lat[k];
}

int nl(double lat) {
  // The transition latitudes fall as k grows: the answer is the largest k
  // whose transition still lies at or above |lat|, found by halving.
  const NlTable& t = nlTable();
  const double a = std::fabs(lat);
  // Without this test the comparisons below would all fail for NaN and the search would end at 1.
  if (std::isnan(a)) return kMaxZones;
  int lo = 1, hi = kMaxZones;  // t.lat[lo] >= a holds unless lo stays 1
  while (lo < hi) {
    // Rounds up so that the range always shrinks: with lo = 1 and hi = 2, rounding down would give
    // mid = 1 and lo = mid would loop forever.
    const int mid = (lo + hi + 1) / 2;
    if (t.lat[mid] >= a) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

LatLon decodeLocal(double refLat, double refLon, uint32_t lat17, uint32_t lon17, bool odd,
                   bool surface) {
  const double yz = (lat17 & kCprMask) / kCprScale;
  const double xz = (lon17 & kCprMask) / kCprScale;
  const double dlat = zoneSize(odd, surface);
  // The first floor is the reference's zone; the second is -1, 0 or 1 and picks the neighbour that
  // puts the result within half a zone of the reference. With refLat 48.5, dlat 6 and yz 0.9 they
  // give 8 and -1, so the latitude is 6 * 7.9 = 47.4 rather than 53.4.
  const double j = std::floor(refLat / dlat) + std::floor(cprMod(refLat, dlat) / dlat + 0.5 - yz);
  LatLon out;
  out.lat = dlat * (j + yz);

  const double span = surface ? kSurfaceSpan : kAirSpan;
  // The zone count comes from the decoded latitude, not the reference, because the sender's
  // longitude zones follow its own latitude. Near the poles an odd report leaves n = 0, and the
  // whole span then serves as one zone.
  const int n = nl(out.lat) - (odd ? 1 : 0);
  const double dlon = n > 0 ? span / n : span;
  const double m = std::floor(refLon / dlon) + std::floor(cprMod(refLon, dlon) / dlon + 0.5 - xz);
  out.lon = dlon * (m + xz);
  return out;
}

std::optional<LatLon> decodeGlobalAirborne(uint32_t latEven, uint32_t lonEven, uint32_t latOdd,
                                           uint32_t lonOdd, bool newestOdd) {
  const double latE = latEven & kCprMask;
  const double lonE = lonEven & kCprMask;
  const double latO = latOdd & kCprMask;
  const double lonO = lonOdd & kCprMask;

  // Finds the zone index from how far the two fractions have drifted apart. At latitude 10 they
  // are 0.6667 (even) and 0.6389 (odd): 59 * 0.6667 - 60 * 0.6389 is 1, so the even latitude is 6
  // * 1.6667 = 10.
  const double j = std::floor((59.0 * latE - 60.0 * latO) / kCprScale + 0.5);
  double rlatE = kAirDlat0 * (cprMod(j, 60.0) + latE / kCprScale);
  double rlatO = kAirDlat1 * (cprMod(j, 59.0) + latO / kCprScale);
  // Southern latitudes come out as 270 to 360, so 350 becomes -10. Values between 90 and 270 are
  // left for the caller to reject.
  if (rlatE >= 270.0) rlatE -= 360.0;
  if (rlatO >= 270.0) rlatO -= 360.0;

  const int nlE = nl(rlatE);
  if (nlE != nl(rlatO)) return std::nullopt;  // the pair straddles a zone boundary

  LatLon out;
  out.lat = newestOdd ? rlatO : rlatE;
  // An odd report with a zone count of 1 would give 0 and a division by zero below.
  const int n = std::max(nlE - (newestOdd ? 1 : 0), 1);
  const double m = std::floor((lonE * (nlE - 1) - lonO * nlE) / kCprScale + 0.5);
  const double lon17 = newestOdd ? lonO : lonE;
  out.lon = (360.0 / n) * (cprMod(m, n) + lon17 / kCprScale);
  return out;
}

CprFields encode(double lat, double lon, bool odd, bool surface) {
  const double dlat = zoneSize(odd, surface);
  const double yz = std::floor(kCprScale * cprMod(lat, dlat) / dlat + 0.5);
  // This is the latitude a decoder will recover after rounding; taking the zone count from it
  // rather than from lat keeps both sides on the same longitude zones.
  const double rlat = dlat * (yz / kCprScale + std::floor(lat / dlat));
  const double span = surface ? kSurfaceSpan : kAirSpan;
  const int n = nl(rlat) - (odd ? 1 : 0);
  const double dlon = n > 0 ? span / n : span;
  const double xz = std::floor(kCprScale * cprMod(lon, dlon) / dlon + 0.5);
  CprFields f;
  // Rounding can reach 2^17, which the mask turns into 0: the start of the next zone.
  f.lat17 = static_cast<uint32_t>(static_cast<int64_t>(yz)) & kCprMask;
  f.lon17 = static_cast<uint32_t>(static_cast<int64_t>(xz)) & kCprMask;
  f.odd = odd;
  return f;
}

// Spherical law of cosines, with inputs in degrees. dLon needs no wrapping, since its cosine is
// the same for 359 and 1. A NaN input passes both clamps and comes back as NaN.
float distanceNm(float lat1, float lat2, float dLon) {
  // The formula is evaluated in double precision: in single precision the
  // cosine of distances of a few miles is within a few float steps of 1,
  // which would quantise the airport and surface-jump gates to ~0.35 NM.
  constexpr double kRad = M_PI / 180.0;
  constexpr double kEarthNm = 3443.8984;
  const double p1 = lat1 * kRad;
  const double p2 = lat2 * kRad;
  double c = std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dLon * kRad);
  // Rounding can take the cosine just past 1 for (nearly) equal points.
  if (c > 1.0) c = 1.0;
  if (c < -1.0) c = -1.0;
  return static_cast<float>(std::acos(c) * kEarthNm);
}

double wrapLongitude(double lon) {
  if (!std::isfinite(lon)) return lon;
  if (lon > 180.0 || lon <= -180.0) {
    // For example, 350 becomes 530 mod 360 - 180 = -10. The next line moves the one excluded end,
    // -180, to 180.
    lon = cprMod(lon + 180.0, 360.0) - 180.0;
    if (lon == -180.0) lon = 180.0;
  }
  return lon;
}

}  // namespace cpr

namespace {

constexpr uint32_t kPairWindowSeconds = 10;      // even/odd reports further apart do not pair
constexpr double kJumpGateDegrees = 1.0;         // largest step of a published track
constexpr double kConsistentStepDegrees = 0.4;   // step of a new track still counted as consistent
constexpr double kStillDegrees = 0.00005;        // below this the map is not touched
constexpr uint32_t kFixesBeforePublishing = 1;   // count at or below which fixes stay unpublished
// Published airborne fixes at or below this altitude are written to the local position map.
constexpr int32_t kLpmapAirborneCeilingFt = 3500;
constexpr int32_t kLpmapReferenceCeilingFt = 1000;
// 16 hours; an older map entry is not used as a surface reference.
constexpr uint32_t kLpmapReferenceAgeSeconds = 57600;
constexpr float kSurfaceJumpNm = 4.0f;
// Must stay above AirportList::kNearNm: the airport search stops at the first one under 2.0 NM,
// which may not be the nearest but is enough to pass a 2.5 NM limit.
constexpr float kAirportLimitNm = 2.5f;  // fixes this far from every airport are dropped

// decodeAirborne decodes locally only in kCprEstablished; in the other two states it needs a
// report of the opposite format. A surface fix sets kCprNone, so the next airborne fix starts from
// a pair.
enum : int8_t { kCprNone = 0, kCprWaiting = 1, kCprEstablished = 2 };

bool plausible(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 &&
         lon >= -180.0 && lon <= 180.0;
}

// Longitude difference the short way round, so a track crossing the date
// line is not taken for a jump.
double lonDelta(double a, double b) {
  double d = std::fabs(a - b);
  return d > 180.0 ? 360.0 - d : d;
}

uint64_t packPair(float lat, float lon) {
  return (uint64_t{std::bit_cast<uint32_t>(lat)} << 32) | std::bit_cast<uint32_t>(lon);
}

// Keeps the raw report as the half that a later one of the other format can pair with; its time
// starts the pairing window.
void storePending(AircraftState& ac, uint32_t lat17, uint32_t lon17, bool odd, uint32_t t) {
  ac.cprLat = lat17;
  ac.cprLon = lon17;
  ac.cprOdd = odd ? 1 : 0;
  ac.cprTime = t;
}

// A fix as published (or about to be): the latitude/longitude checks of
// every decoding path.
bool finishFix(cpr::LatLon& fix) {
  // Wrapping must come before the check: global decoding yields longitudes from 0 to 360, and 350
  // would otherwise be refused.
  fix.lon = cpr::wrapLongitude(fix.lon);
  return plausible(fix.lat, fix.lon);
}

}  // namespace

void CprContext::setReceiverPosition(float lat, float lon, float altitude) {
  // A position that cannot be on the earth would let every fix through (or
  // none); the previous one stays.
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90.0f || lat > 90.0f ||
      lon < -180.0f || lon > 180.0f)
    return;
  posPair_.store(packPair(lat, lon), std::memory_order_release);
  posAltitude_.store(std::bit_cast<uint32_t>(std::isfinite(altitude) ? altitude : 0.0f),
                     std::memory_order_release);
  // Stored last, with release order, so a reader that sees true also sees the position written
  // above.
  posValid_.store(true, std::memory_order_release);
}

void CprContext::clearReceiverPosition() { posValid_.store(false, std::memory_order_release); }

std::optional<ReceiverPosition> CprContext::receiverPosition() const {
  if (!posValid_.load(std::memory_order_acquire)) return std::nullopt;
  const uint64_t pair = posPair_.load(std::memory_order_acquire);
  ReceiverPosition p;
  p.latitude = std::bit_cast<float>(static_cast<uint32_t>(pair >> 32));
  p.longitude = std::bit_cast<float>(static_cast<uint32_t>(pair));
  p.altitude = std::bit_cast<float>(posAltitude_.load(std::memory_order_acquire));
  return p;
}

void CprContext::setRanges(float air, float ground) {
  // The two ranges are judged separately, so a bad one does not hold back the other. Zero is
  // accepted and refuses all fixes, as no distance is below it.
  if (std::isfinite(air) && air >= 0.0f) rangeAir_.store(air, std::memory_order_relaxed);
  if (std::isfinite(ground) && ground >= 0.0f) rangeGround_.store(ground, std::memory_order_relaxed);
}

CprContext& cprContext() {
  static CprContext context;
  return context;
}

bool decodeAirborne(CprContext& context, AircraftState& ac, uint32_t lat17, uint32_t lon17,
                    bool odd, uint32_t arrivalSecond) {
  lat17 &= cpr::kCprMask;
  lon17 &= cpr::kCprMask;

  // Unsigned on purpose: a clock stepped back also starts a new pair.
  if (arrivalSecond - ac.cprTime > kPairWindowSeconds) {
    storePending(ac, lat17, lon17, odd, arrivalSecond);
    // After a gap the track must show consistent fixes again before it is published, even if it
    // was established.
    ac.goodPositionCount = 0;
    ac.cprState = kCprWaiting;
    return false;
  }

  cpr::LatLon fix;
  if (ac.cprState == kCprEstablished) {
    fix = cpr::decodeLocal(ac.latitude, ac.longitude, lat17, lon17, odd, false);
  } else {
    // Two reports of the same format cannot be paired; the newer one replaces the one waiting.
    if ((ac.cprOdd != 0) == odd) {
      storePending(ac, lat17, lon17, odd, arrivalSecond);
      ac.cprState = kCprWaiting;
      return false;
    }
    const auto global =
        odd ? cpr::decodeGlobalAirborne(ac.cprLat & cpr::kCprMask, ac.cprLon & cpr::kCprMask,
                                        lat17, lon17, true)
            : cpr::decodeGlobalAirborne(lat17, lon17, ac.cprLat & cpr::kCprMask,
                                        ac.cprLon & cpr::kCprMask, false);
    if (!global) {
      storePending(ac, lat17, lon17, odd, arrivalSecond);
      ac.cprState = kCprWaiting;
      return false;
    }
    fix = *global;
    // Set before the gates below; a gate that refuses the fix sets the state back to waiting. The
    // refused report is not stored, so the earlier one and its time stay.
    ac.cprState = kCprEstablished;
  }

  if (!finishFix(fix)) {
    ac.cprState = kCprWaiting;
    return false;
  }
  if ((ac.seenFlags & FLAG_POSITION) &&
      (std::fabs(fix.lat - ac.latitude) >= kJumpGateDegrees ||
       lonDelta(fix.lon, ac.longitude) >= kJumpGateDegrees)) {
    ac.cprState = kCprWaiting;
    return false;
  }
  if (auto rx = context.receiverPosition()) {
    const float d = cpr::distanceNm(rx->latitude, static_cast<float>(fix.lat),
                                    rx->longitude - static_cast<float>(fix.lon));
    // Written as a negation so that a NaN distance is refused too.
    if (!(d < context.rangeAir())) {
      ac.cprState = kCprWaiting;
      return false;
    }
  }

  storePending(ac, lat17, lon17, odd, arrivalSecond);
  // Both steps must be measured before the stored position is overwritten.
  const double dLat = std::fabs(fix.lat - ac.latitude);
  const double dLon = lonDelta(fix.lon, ac.longitude);

  // The count is tested before it is raised. A first fix far from the stored position leaves it at
  // 0, the next two consistent ones make it 1 and 2, and the fourth is published. Until then the
  // position is stored and true returned, but no update flag is set; an inconsistent step returns
  // the count to 0.
  if (ac.goodPositionCount <= kFixesBeforePublishing) {
    const bool consistent = dLat < kConsistentStepDegrees && dLon < kConsistentStepDegrees;
    ac.goodPositionCount = consistent ? ac.goodPositionCount + 1 : 0;
    ac.latitude = fix.lat;
    ac.longitude = fix.lon;
    return true;
  }

  ac.latitude = fix.lat;
  ac.longitude = fix.lon;
  const bool moved = dLat >= kStillDegrees || dLon >= kStillDegrees;
  // Runs after the new position is stored, because lpmapUpdate copies it from the aircraft record.
  if (moved && context.lpmapInUse() && ac.altitude <= kLpmapAirborneCeilingFt)
    lpmapUpdate(context, ac);
  ac.updateFlags |= FLAG_POSITION | FLAG_GROUND;
  ac.onGround = 0;
  return true;
}

bool decodeAirborne(CprContext& context, AircraftState& aircraft, const uint8_t* me,
                    uint32_t arrivalSecond) {
  const cpr::CprFields f = cpr::fieldsFromMe(me);
  return decodeAirborne(context, aircraft, f.lat17, f.lon17, f.odd, arrivalSecond);
}

bool decodeSurface(CprContext& context, AircraftState& ac, uint32_t lat17, uint32_t lon17,
                   bool odd) {
  lat17 &= cpr::kCprMask;
  lon17 &= cpr::kCprMask;
  const auto rx = context.receiverPosition();

  double refLat, refLon;
  const LpmapEntry* known = nullptr;
  // Surface zones are only about 1.5 degrees of latitude high, so the reference must lie within
  // about 0.75 degrees (45 NM) of the aircraft to select the right one. The aircraft's own
  // position comes first, then a low and recent map entry, then the receiver.
  if (ac.seenFlags & FLAG_POSITION) {
    refLat = ac.latitude;
    refLon = ac.longitude;
  } else if (context.lpmapInUse() && (known = context.lpmapFind(ac.address)) != nullptr &&
             known->altitude <= kLpmapReferenceCeilingFt &&
             ac.positionTime - known->timeWord <= kLpmapReferenceAgeSeconds) {
    refLat = known->latitude;
    refLon = known->longitude;
  } else if (rx) {
    refLat = rx->latitude;
    refLon = rx->longitude;
  } else {
    return false;
  }
  if (!plausible(refLat, refLon)) return false;

  cpr::LatLon fix = cpr::decodeLocal(refLat, refLon, lat17, lon17, odd, true);
  if (!finishFix(fix)) {
    ac.cprState = kCprWaiting;
    return false;
  }
  const float fixLat = static_cast<float>(fix.lat);
  const float fixLon = static_cast<float>(fix.lon);
  if (ac.seenFlags & FLAG_POSITION) {
    const float d = cpr::distanceNm(static_cast<float>(ac.latitude), fixLat,
                                    static_cast<float>(ac.longitude) - fixLon);
    if (!(d < kSurfaceJumpNm)) {
      ac.cprState = kCprWaiting;
      return false;
    }
  }
  if (rx) {
    const float d = cpr::distanceNm(rx->latitude, fixLat, rx->longitude - fixLon);
    if (!(d < context.rangeGround())) {
      ac.cprState = kCprWaiting;
      return false;
    }
  }
  // A finalised list without airports yields no distance, so the fix is refused; replacing the
  // list with an empty one clears the flag and skips this gate.
  if (context.airportsFinalised()) {
    const auto nearest = context.nearestAirportNm(fixLat, fixLon);
    if (!nearest || !(*nearest < kAirportLimitNm)) {
      ac.cprState = kCprWaiting;
      return false;
    }
  }

  ac.latitude = fix.lat;
  ac.longitude = fix.lon;
  // Altitude and vertical rate are flagged as well because both are set to 0 here.
  ac.updateFlags |= FLAG_ALTITUDE | FLAG_POSITION | FLAG_VRATE | FLAG_GROUND;
  ac.goodPositionCount += 1;
  ac.onGround = 1;
  ac.verticalRate = 0;
  ac.altitude = 0;
  ac.cprState = kCprNone;
  return true;
}

bool decodeSurface(CprContext& context, AircraftState& aircraft, const uint8_t* me) {
  const cpr::CprFields f = cpr::fieldsFromMe(me);
  return decodeSurface(context, aircraft, f.lat17, f.lon17, f.odd);
}

void lpmapLoad(CprContext& context, const std::string& path) {
  context.positionMap().load(path);
}

bool lpmapSave(CprContext& context) { return context.positionMap().save(); }

void lpmapUpdate(CprContext& context, const AircraftState& ac) {
  context.positionMap().update(ac.address, ac.latitude, ac.longitude, ac.altitude,
                               ac.positionTime);
}

bool lpmapContains(const CprContext& context, uint32_t address) {
  return context.positionMap().contains(address);
}

// These free functions act on the station's shared context only; a separately made CprContext is
// unaffected.
void setReceiverPosition(float lat, float lon, float altitude) {
  cprContext().setReceiverPosition(lat, lon, altitude);
}
void clearReceiverPosition() { cprContext().clearReceiverPosition(); }
void setRanges(float air, float ground) { cprContext().setRanges(air, ground); }
bool addAirport(const char* name, float lat, float lon) {
  return cprContext().addAirport(name, lat, lon);
}
// From here on addAirport returns false and surface fixes must pass the airport gate.
bool finalise() { return cprContext().finalise(); }

}  // namespace zf
