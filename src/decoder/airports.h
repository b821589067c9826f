// The airport reference list: surface fixes far from every known airport are
// dropped once the list is finalised.
//
// The feed thread fills it from the feed configuration and finalises it; the
// master reads it only after that, when it no longer changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace zf {

struct Airport {
  float latitude;
  float longitude;
  char name[6];  // up to 5 characters, zero-terminated
};

class AirportList {
 public:
  // A search ends at the first airport this close.
  static constexpr float kNearNm = 2.0f;

  // False once finalised, or for a position that cannot be on the earth.
  bool add(const char* name, float lat, float lon);
  // True only the first time.
  bool finalise();
  bool finalised() const { return finalised_.load(std::memory_order_acquire); }
  // Distance (NM) to the nearest airport, stopping at the first closer than
  // 2.0 NM; none while not finalised or when empty.
  std::optional<float> nearestNm(float lat, float lon) const;
  size_t size() const;

 private:
  mutable std::mutex lock_;  // guards filling; readers come after finalise
  std::vector<Airport> airports_;
  std::atomic<bool> finalised_{false};
};

}  // namespace zf
