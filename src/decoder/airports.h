// The airport reference list: surface fixes far from every known airport are
// dropped once the list is finalised.
//
// The feed thread fills it from the feed configuration and finalises it, or
// replaces it with a later answer's table; the master reads it under its
// lock.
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

// Fills `out` for an airport at lat/lon; false for a position that cannot
// be on the earth.
bool makeAirport(Airport& out, const char* name, float lat, float lon);

class AirportList {
 public:
  // A search ends at the first airport this close.
  static constexpr float kNearNm = 2.0f;

  // False once finalised, or for a position that cannot be on the earth.
  bool add(const char* name, float lat, float lon);
  // True only the first time.
  bool finalise();
  // Puts `list` in place of the airports held, at once: a non-empty list is
  // the new gate (finalised); an empty one means no airport gate at all.
  void replace(std::vector<Airport> list);
  bool finalised() const { return finalised_.load(std::memory_order_acquire); }
  // Distance (NM) to the nearest airport, stopping at the first closer than
  // 2.0 NM; none while not finalised or when empty.
  std::optional<float> nearestNm(float lat, float lon) const;
  size_t size() const;

 private:
  mutable std::mutex lock_;  // guards the list (replace() may swap it while the master reads)
  std::vector<Airport> airports_;
  std::atomic<bool> finalised_{false};
};

}  // namespace zf
