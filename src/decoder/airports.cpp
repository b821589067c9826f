#include "decoder/airports.h"

#include <cmath>
#include <cstring>

#include "decoder/cpr.h"

namespace zf {

bool makeAirport(Airport& a, const char* name, float lat, float lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0f ||
      std::fabs(lon) > 180.0f)
    return false;
  a = Airport{};
  a.latitude = lat;
  a.longitude = lon;
  if (name) std::strncpy(a.name, name, sizeof(a.name) - 1);
  return true;
}

bool AirportList::add(const char* name, float lat, float lon) {
  std::lock_guard<std::mutex> guard(lock_);
  if (finalised_.load(std::memory_order_relaxed)) return false;
  Airport a;
  if (!makeAirport(a, name, lat, lon)) return false;
  airports_.push_back(a);
  return true;
}

void AirportList::replace(std::vector<Airport> list) {
  std::lock_guard<std::mutex> guard(lock_);
  airports_ = std::move(list);
  finalised_.store(!airports_.empty(), std::memory_order_release);
}

bool AirportList::finalise() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finalised_.load(std::memory_order_relaxed)) return false;
  finalised_.store(true, std::memory_order_release);
  return true;
}

size_t AirportList::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return airports_.size();
}

std::optional<float> AirportList::nearestNm(float lat, float lon) const {
  // A later configuration may replace the list while the master reads it.
  std::lock_guard<std::mutex> guard(lock_);
  if (!finalised() || airports_.empty()) return std::nullopt;
  // No great circle is shorter than its latitude difference along a
  // meridian: airports that cannot beat the best so far are skipped without
  // the trigonometry (the result is the same).
  // (Shaded a little so that rounding never skips an airport that ties.)
  constexpr float kNmPerDegree = static_cast<float>(3443.8984 * M_PI / 180.0 * 0.9999);
  float best = INFINITY;
  for (const Airport& a : airports_) {
    if (std::fabs(a.latitude - lat) * kNmPerDegree >= best) continue;
    const float d = cpr::distanceNm(a.latitude, lat, a.longitude - lon);
    if (d < best) best = d;
    if (d < kNearNm) break;
  }
  return best;
}

}  // namespace zf
