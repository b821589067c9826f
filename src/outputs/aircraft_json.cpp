#include "outputs/aircraft_json.h"

#include <cinttypes>
#include <cstdio>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/status.h"
#include "common/web_files.h"

namespace zf {
namespace {

constexpr const char* kOpen = "zelt_callback({";
constexpr const char* kClose = "});";
constexpr const char* kLastJsonKey = "last_json_utc";
constexpr mode_t kJsonFileMode = 0644;  // web servers on the device read it

}  // namespace

void appendAircraftMember(std::string& out, const AircraftState& a) {
  const bool position = (a.seenFlags & FLAG_POSITION) != 0;
  const bool altitudeKnown = (a.seenFlags & FLAG_ALTITUDE) != 0 && a.altitude != kNoAltitude;
  const int altitude = altitudeKnown ? a.altitude : 0;
  const int speed = a.groundSpeed > 0 ? a.groundSpeed : 0;
  const unsigned surface =
      position && speed <= kJsonSurfaceMaxSpeedKt && altitude <= kJsonSurfaceMaxAltitudeFt ? 1 : 0;
  const int vrate = int16_t(uint16_t(a.verticalRate) & 0xFFFE);
  char buf[256];
  int n = std::snprintf(buf, sizeof buf,
                        "\"x%06x\":[\"%06X\", %.4f,%.4f,%d,%d,%u,\"%04x\",0,\"\",\"\",%llu,\"\",\"\",\"\",%u,%d,",
                        unsigned(a.address), unsigned(a.address), position ? a.latitude : 0.0,
                        position ? a.longitude : 0.0, int(a.track), altitude, unsigned(speed),
                        unsigned(a.squawk & 0x7777), static_cast<unsigned long long>(a.lastSeen), surface,
                        vrate);
  if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  size_t len = 0;
  while (len < sizeof a.callsign && a.callsign[len] != '\0') ++len;
  appendJsonString(out, std::string_view(a.callsign, len));
  out += ']';
}

size_t buildJson(std::string& out, const AircraftTable& table, uint32_t now, size_t capacity) {
  out.clear();
  if (out.capacity() < capacity) out.reserve(capacity);
  out += kOpen;
  bool first = true;
  table.forEach([&](const AircraftState& a) {
    if (out.size() + kJsonReserveBytes >= capacity) return false;
    // Adding to lastSeen avoids unsigned wrap when it is later than now. With now 1000, 940 stays
    // and 939 is skipped.
    if (a.lastSeen + kJsonMaxAgeSeconds < now) return true;
    if (!first) out += ',';
    first = false;
    appendAircraftMember(out, a);
    return true;
  });
  out += kClose;
  status().set(kLastJsonKey, now);
  return out.size();
}

bool startJsonFile(const std::string& path) {
  return replaceFileAtomically(path, kWebFlightsJsEmpty, kJsonFileMode);
}

AircraftJsonOutput::AircraftJsonOutput(AircraftJsonSettings settings) : settings_(std::move(settings)) {
  buffer_.reserve(kJsonBufferBytes);
}

void AircraftJsonOutput::onRoundEnd(const AircraftTable& table, uint32_t now, int64_t monoSeconds) {
  // The first round writes at once; after a write at 100, 104 is still too early and 105 writes.
  if (written_ && monoSeconds - lastWriteMono_ <= kJsonIntervalSeconds) return;
  written_ = true;
  lastWriteMono_ = monoSeconds;
  write(table, now);
}

void AircraftJsonOutput::write(const AircraftTable& table, uint32_t now) {
  buildJson(buffer_, table, now);
  if (!settings_.path.empty()) {
    // Write errors are not reported: the next round tries again.
    if (replaceFileAtomically(settings_.path, buffer_, kJsonFileMode)) {
      ++writes_;
    } else {
      ++failedWrites_;
    }
  }
  if (settings_.webCopies) publishMasterWebJson(buffer_);
}

}  // namespace zf
