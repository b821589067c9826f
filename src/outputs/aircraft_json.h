// The aircraft JSON list: a JSONP document "zelt_callback({...});" with one
// member per aircraft heard in the last 60 s, rebuilt by the master thread
// about every 5 s. It goes to the json-file (replaced atomically, so a
// reader never sees half a document) and, while the feed producer is not
// publishing its own copies, to the web interface's flights.js and
// flights.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/aircraft.h"
#include "decoder/master_output.h"

namespace zf {

inline constexpr size_t kJsonBufferBytes = 131072;
// Members stop once no more than this much room is left.
inline constexpr size_t kJsonReserveBytes = 1024;
inline constexpr uint32_t kJsonMaxAgeSeconds = 60;
inline constexpr int64_t kJsonIntervalSeconds = 4;  // monotonic, "more than"
// Surface flag (position 14): a position, at most this speed and altitude.
inline constexpr int kJsonSurfaceMaxSpeedKt = 100;
inline constexpr int kJsonSurfaceMaxAltitudeFt = 2125;

// One member, "\"x%06x\":[...]" (no separator).
void appendAircraftMember(std::string& out, const AircraftState& a);
// The whole document into out (cleared first; its capacity is reused).
// Publishes the status key last_json_utc with now. Returns the length.
size_t buildJson(std::string& out, const AircraftTable& table, uint32_t now,
                 size_t capacity = kJsonBufferBytes);

struct AircraftJsonSettings {
  std::string path;         // json-file; "" writes no file
  bool webCopies = false;   // the web interface runs
};

class AircraftJsonOutput : public MasterOutput {
 public:
  explicit AircraftJsonOutput(AircraftJsonSettings settings);
  void onRoundEnd(const AircraftTable& table, uint32_t now, int64_t monoSeconds) override;
  // Builds and writes now (tests; the first round does it too).
  void write(const AircraftTable& table, uint32_t now);
  uint64_t writes() const { return writes_; }
  uint64_t failedWrites() const { return failedWrites_; }

 private:
  AircraftJsonSettings settings_;
  std::string buffer_;
  bool written_ = false;
  int64_t lastWriteMono_ = 0;
  uint64_t writes_ = 0;
  uint64_t failedWrites_ = 0;
};

// Writes the empty document to path (start-up); false when it cannot.
bool startJsonFile(const std::string& path);

}  // namespace zf
