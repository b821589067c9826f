// Compact Position Reporting: extended squitter positions into latitude and
// longitude.
//
// Airborne positions come from a global decoding of an even/odd pair and then
// from local decoding against the aircraft's own last fix; surface positions
// are decoded locally against the aircraft's last fix, the local position map
// or the receiver position. Every fix passes plausibility gates (jump size,
// range from the receiver, nearness to a known airport) before it is stored.
//
// The pure maths lives in namespace zf::cpr and takes values and returns
// values. The per-aircraft steps take a CprContext: the receiver position,
// ranges and the airport list (written by the feed and GPS threads, read by
// the master) and the local position map (master thread only).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "decoder/airports.h"
#include "decoder/lpmap.h"

namespace zf {

struct AircraftState;

namespace cpr {

inline constexpr double kCprScale = 131072.0;  // 2^17
inline constexpr double kAirDlat0 = 360.0 / 60.0;
inline constexpr double kAirDlat1 = 360.0 / 59.0;
inline constexpr double kSurfaceDlat0 = 90.0 / 60.0;
inline constexpr double kSurfaceDlat1 = 90.0 / 59.0;
inline constexpr double kAirSpan = 360.0;
inline constexpr double kSurfaceSpan = 90.0;
inline constexpr uint32_t kCprMask = 0x1FFFF;

// The raw CPR fields of an airborne or surface position ME field.
struct CprFields {
  uint32_t lat17;
  uint32_t lon17;
  bool odd;
};
// ME bit 22 (format), bits 23-39 (latitude), bits 40-56 (longitude) of the
// 7-byte ME field.
CprFields fieldsFromMe(const uint8_t* me);

struct LatLon {
  double lat;
  double lon;
};

// mod(x, y) = x - y * floor(x / y), always in [0, y) for y > 0.
double cprMod(double x, double y);

// Transition latitude of zone count k (1..59); k outside gives 0.
double nlTransition(int k);
// Number of longitude zones at a latitude: the largest k <= 59 whose
// transition latitude is at least |lat|; 1 at the poles and beyond, 59 for
// NaN (no comparison holds). Never outside 1..59.
int nl(double lat);

// Local decoding against a reference: airborne (surface = false) or surface
// zone sizes. The result is not range-checked.
LatLon decodeLocal(double refLat, double refLon, uint32_t lat17, uint32_t lon17, bool odd,
                   bool surface);

// Global airborne decoding of an even and an odd report; the position is that
// of the newer one (newestOdd tells which). None when the two lie in different
// longitude-zone counts. Longitude in [0, 360), latitude in [-90, 270) before
// the caller's range check.
std::optional<LatLon> decodeGlobalAirborne(uint32_t latEven, uint32_t lonEven, uint32_t latOdd,
                                           uint32_t lonOdd, bool newestOdd);

// The CPR encoding of a position (rounded to nearest), for tests and tools.
CprFields encode(double lat, double lon, bool odd, bool surface);

// Great circle distance in nautical miles of single-precision positions
// (evaluated in double precision); the cosine is clamped so that two equal
// points give 0 rather than NaN.
float distanceNm(float lat1, float lat2, float dLon);

// Longitude wrapped into (-180, 180] (any finite input); NaN stays NaN.
double wrapLongitude(double lon);

}  // namespace cpr

struct ReceiverPosition {
  float latitude;
  float longitude;
  float altitude;  // ft
};

// The state CPR decoding works on. The station has one (cprContext()); tests
// make their own. Setters of the receiver position, ranges and airports may
// be called from any thread; decoding, the map and the airport reads run on
// the master thread.
class CprContext {
 public:
  static constexpr float kDefaultRangeAir = 350.0f;    // NM
  static constexpr float kDefaultRangeGround = 60.0f;  // NM

  CprContext() = default;
  CprContext(const CprContext&) = delete;
  CprContext& operator=(const CprContext&) = delete;

  // Receiver position: a latitude/longitude pair is published as one 64-bit
  // word, so a reader never sees half of an update. A position that cannot
  // be on the earth is ignored (the previous one stays).
  void setReceiverPosition(float lat, float lon, float altitude);
  void clearReceiverPosition();
  std::optional<ReceiverPosition> receiverPosition() const;
  bool receiverPositionValid() const { return posValid_.load(std::memory_order_acquire); }

  // Negative or non-finite ranges are ignored.
  void setRanges(float air, float ground);
  float rangeAir() const { return rangeAir_.load(std::memory_order_relaxed); }
  float rangeGround() const { return rangeGround_.load(std::memory_order_relaxed); }

  // Airport list: filled while not finalised; finalise() returns true only
  // the first time.
  bool addAirport(const char* name, float lat, float lon) { return airports_.add(name, lat, lon); }
  bool finalise() { return airports_.finalise(); }
  void replaceAirports(std::vector<Airport> list) { airports_.replace(std::move(list)); }
  bool airportsFinalised() const { return airports_.finalised(); }
  std::optional<float> nearestAirportNm(float lat, float lon) const {
    return airports_.nearestNm(lat, lon);
  }
  size_t airportCount() const { return airports_.size(); }
  const AirportList& airports() const { return airports_; }

  // Local position map (master thread).
  LocalPositionMap& positionMap() { return lpmap_; }
  const LocalPositionMap& positionMap() const { return lpmap_; }
  bool lpmapInUse() const { return lpmap_.inUse(); }
  const std::string& lpmapPath() const { return lpmap_.path(); }
  // Where saves go, without loading (a load sets it too).
  void setLpmapPath(const std::string& path) { lpmap_.setPath(path); }
  const std::map<uint32_t, LpmapEntry>& lpmap() const { return lpmap_.entries(); }
  const LpmapEntry* lpmapFind(uint32_t address) const { return lpmap_.find(address); }
  int64_t lpmapLastSave() const { return lpmap_.lastSave(); }

 private:
  std::atomic<uint64_t> posPair_{0};  // latitude bits high, longitude bits low
  std::atomic<uint32_t> posAltitude_{0};
  std::atomic<bool> posValid_{false};
  std::atomic<float> rangeAir_{kDefaultRangeAir};
  std::atomic<float> rangeGround_{kDefaultRangeGround};
  AirportList airports_;
  LocalPositionMap lpmap_;
};

// The station's context (master thread decodes with it; the feed and GPS
// threads set the receiver position, ranges and airports on it).
CprContext& cprContext();

// Airborne position (TC 9-18, 20-22): true when a fix was computed and
// accepted, whether or not it was published yet (a new track publishes at its
// fourth consistent fix; publishing sets FLAG_POSITION in updateFlags).
bool decodeAirborne(CprContext& context, AircraftState& aircraft, uint32_t lat17, uint32_t lon17,
                    bool odd, uint32_t arrivalSecond);
// The same from the 7-byte ME field.
bool decodeAirborne(CprContext& context, AircraftState& aircraft, const uint8_t* me,
                    uint32_t arrivalSecond);

// Surface position (TC 5-8): true when a fix was accepted and published.
// Call only when the receiver position is valid or the map is in use; on
// success the caller sets positionTime and then calls lpmapUpdate when the
// map is in use.
bool decodeSurface(CprContext& context, AircraftState& aircraft, uint32_t lat17, uint32_t lon17,
                   bool odd);
bool decodeSurface(CprContext& context, AircraftState& aircraft, const uint8_t* me);

// Local position map: marks the map in use and loads it from path (a missing
// or unreadable file leaves it empty); later saves go to the same path.
void lpmapLoad(CprContext& context, const std::string& path = kLpmapFile);
// Stores the aircraft's position and altitude; rewrites the file at most once
// per 120 s. No-op when the map is not in use.
void lpmapUpdate(CprContext& context, const AircraftState& aircraft);
bool lpmapContains(const CprContext& context, uint32_t address);
// Writes the whole map now (temporary file, then rename); false on failure.
bool lpmapSave(CprContext& context);

// Settings on the station's context, for the feed and GPS threads.
void setReceiverPosition(float lat, float lon, float altitude);
void clearReceiverPosition();
void setRanges(float air, float ground);
bool addAirport(const char* name, float lat, float lon);
bool finalise();

}  // namespace zf
