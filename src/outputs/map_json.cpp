/*
 * Joins the master's aircraft table with per-aircraft extras kept here and publishes two JSON
 * documents, the aircraft list and the receiver description. Decoded frames update extras_, while
 * onFrame and onRoundEnd both drive writeIfDue, which limits how often a write happens. A write
 * prunes extras_, renders into buffer_ and then publishes it to the directory, the web copies or
 * both. The table pointer arrives with the first onRoundEnd, so onFrame cannot write before that.
 * No lock guards this state, so the callbacks must not run concurrently.
 */
#include "outputs/map_json.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <optional>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json_text.h"
#include "common/coarse_position.h"
#include "common/web_files.h"
#include "decoder/cpr.h"
#include "decoder/mode_s.h"

namespace zf {
namespace {

constexpr mode_t kFileMode = 0644;  // the owner's web server reads them
constexpr uint32_t kNonIcaoBits = kAddressAnonymous | kAddressTisbOther | kAddressTisbRelay;
constexpr size_t kCallsignWidth = 8;  // the layout pads callsigns with blanks

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call can add at most 127 bytes; longer text is cut. vsnprintf returns the length it wanted,
// so the clamp keeps append from reading past buf. Text of open length goes through
// appendJsonString instead.
void appendf(std::string& out, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Clamped at zero, so a frame stamped slightly after now never shows a negative age.
double secondsBetween(int64_t laterMicros, int64_t earlierMicros) {
  int64_t d = laterMicros - earlierMicros;
  return d > 0 ? double(d) / 1e6 : 0.0;
}

bool has(const AircraftState& a, uint32_t flag) { return (a.seenFlags & flag) != 0; }

}  // namespace

// Null means the frame does not tell a type, and the caller then keeps the one it had. DF 18 is
// split by the low three bits of the first byte: 0x92 is DF 18 with 2 in those bits, giving
// tisb_icao unless the address carries the TIS-B other flag.
const char* mapSourceType(const ModeSFrame& frame, uint32_t address) {
  if (frame.packetType() != ModeSFrame::kTypeExtendedSquitter) return nullptr;
  const int df = frame.downlinkFormat();
  if (df == 17 || df == 19) return "adsb_icao";
  if (df != 18) return nullptr;
  switch (frame.message()[0] & 7) {
    case 0: return "adsb_icao_nt";
    case 1: return "adsb_other";
    case 2: return (address & kAddressTisbOther) ? "tisb_other" : "tisb_icao";
    case 5: return "tisb_other";
    case 6: return "adsr_icao";
    default: return nullptr;
  }
}

// Averages power (level squared), not decibels, relative to full scale: levels all at 255 give 0
// dB, all at 128 about -6.0. Zero entries are skipped, which also covers slots not filled yet.
// With no level at all it returns false and leaves rssi unset.
bool mapRssi(const MapAircraftExtra& extra, double& rssi) {
  double sum = 0;
  int n = 0;
  for (uint8_t level : extra.levels) {
    if (level == 0) continue;
    const double v = level / 255.0;
    sum += v * v;
    ++n;
  }
  if (n == 0) return false;
  rssi = 10 * std::log10(sum / n);
  return true;
}

void appendMapAircraft(std::string& out, const AircraftState& a, const MapAircraftExtra& extra,
                       int64_t nowMicros) {
  // Only the low 24 bits are printed below, so the tilde is what tells a non-ICAO address from an
  // ICAO one with the same digits.
  out += (a.address & kNonIcaoBits) ? "{\"hex\":\"~" : "{\"hex\":\"";
  appendf(out, "%06x\"", unsigned(a.address & 0xFFFFFF));
  out += ",\"type\":\"";
  out += extra.type != nullptr ? extra.type : "mode_s";
  out += '"';
  if (has(a, FLAG_CALLSIGN) && a.callsign[0] != '\0') {
    // strnlen bounds the read, since a callsign filling the whole array need not have a
    // terminator. Four characters such as "AB12" are then padded with four blanks.
    std::string flight(a.callsign, strnlen(a.callsign, sizeof a.callsign));
    if (flight.size() < kCallsignWidth) flight.resize(kCallsignWidth, ' ');
    out += ",\"flight\":";
    appendJsonString(out, flight);
  }
  // The ground state wins over an altitude still held from the air.
  if (a.onGround) {
    out += ",\"alt_baro\":\"ground\"";
  } else if (has(a, FLAG_ALTITUDE) && a.altitude != kNoAltitude) {
    appendf(out, ",\"alt_baro\":%d", int(a.altitude));
  }
  if (has(a, FLAG_GNSS_ALT) && a.gnssAltitude != kNoAltitude) appendf(out, ",\"alt_geom\":%d", int(a.gnssAltitude));
  if (has(a, FLAG_SPEED)) appendf(out, ",\"gs\":%.1f", double(a.groundSpeed));
  if (has(a, FLAG_TRACK)) appendf(out, ",\"track\":%.2f", double(a.track));
  if (has(a, FLAG_VRATE) && !a.onGround)
    appendf(out, a.verticalRateBaro ? ",\"baro_rate\":%d" : ",\"geom_rate\":%d", int(a.verticalRate));
  // Printed as hex because each digit sits in its own nibble: 0x7700 gives 7700, where decimal
  // would give 30464.
  if (has(a, FLAG_SQUAWK)) appendf(out, ",\"squawk\":\"%04x\"", unsigned(a.squawk));
  // The letter is followed by the low three bits of identByte: 'A' with 0x23 gives A3.
  if (has(a, FLAG_CATEGORY) && a.category >= 'A' && a.category <= 'D')
    appendf(out, ",\"category\":\"%c%u\"", a.category, unsigned(a.identByte & 7));
  const bool position = has(a, FLAG_POSITION) && a.positionTime != 0;
  if (position) {
    // Widened to 64 bits before multiplying, since seconds times a million overflows 32 bits.
    const int64_t at = int64_t(a.positionTime) * 1000000 + a.positionTimeMicros;
    appendf(out, ",\"lat\":%.6f,\"lon\":%.6f,\"nic\":%u,\"seen_pos\":%.1f", a.latitude, a.longitude,
            unsigned(a.nic), secondsBetween(nowMicros, at));
  }
  out += ",\"mlat\":[],\"tisb\":[";
  // A position of a TIS-B report came from the ground station's radar.
  if (position && a.positionDf == 18 && (a.positionTypeCode == 2 || a.positionTypeCode == 3 ||
                                         a.positionTypeCode == 5))
    out += "\"lat\",\"lon\"";
  out += ']';
  appendf(out, ",\"messages\":%" PRIu64 ",\"seen\":%.1f", extra.messages,
          secondsBetween(nowMicros, extra.lastFrameMicros));
  double rssi;
  if (mapRssi(extra, rssi)) appendf(out, ",\"rssi\":%.1f", rssi);
  out += '}';
}

MapJsonOutput::MapJsonOutput(MapJsonSettings settings) : settings_(std::move(settings)) {
  // publish appends file names directly, so the slash must be there. An empty directory stays
  // empty, because that is what turns file writing off.
  if (!settings_.directory.empty() && settings_.directory.back() != '/') settings_.directory += '/';
}

void MapJsonOutput::onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool, uint32_t) {
  // The first frame of an address creates its entry. The key keeps the address flag bits, so
  // lookups must use the unmasked address as well.
  MapAircraftExtra& e = extras_[aircraft.address];
  ++e.messages;
  e.lastFrameMicros = int64_t(frame.arrivalSeconds) * 1000000 + frame.arrivalMicros;
  if (const char* type = mapSourceType(frame, aircraft.address)) e.type = type;
  // levels is a ring: once kMapRssiFrames levels are stored, the next overwrites the oldest, so
  // the rssi follows recent frames only.
  e.levels[e.nextLevel] = frame.signalLevel;
  e.nextLevel = uint8_t((e.nextLevel + 1) % kMapRssiFrames);
}

void MapJsonOutput::onFrame(const ModeSFrame& frame) {
  const uint8_t type = frame.packetType();
  if (type == ModeSFrame::kTypeExtendedSquitter || type == ModeSFrame::kTypeLongReply ||
      type == ModeSFrame::kTypeShortReply)
    ++messages_;
  // With steady traffic a round lasts seconds: the list follows the clock.
  if (table_ != nullptr) writeIfDue(*table_);
}

void MapJsonOutput::onRemoved(AircraftState& aircraft) { extras_.erase(aircraft.address); }

void MapJsonOutput::onRoundEnd(const AircraftTable& table, uint32_t, int64_t) {
  table_ = &table;
  writeIfDue(table);
}

void MapJsonOutput::writeIfDue(const AircraftTable& table) {
  const int64_t mono = monoMicros();
  // The interval is measured on the monotonic clock, so a step of the wall clock neither stalls
  // nor hurries writes; UTC is only used for the ages and "now". The time is noted before writing,
  // so a failed write also waits a full interval.
  if (mono - lastWriteMono_ < kMapRefreshMicros) return;
  lastWriteMono_ = mono;
  write(table, utcMicros());
}

std::string MapJsonOutput::aircraftJson(const AircraftTable& table, int64_t nowMicros) {
  std::string out;
  // The previous document's capacity is a good guess for this one and saves regrowing the string.
  out.reserve(buffer_.capacity());
  appendf(out, "{ \"now\" : %.1f,\n  \"messages\" : %" PRIu64 ",\n  \"aircraft\" : [", double(nowMicros) / 1e6,
          messages_);
  bool first = true;
  table.forEach([&](const AircraftState& a) {
    auto it = extras_.find(a.address);
    // Aircraft without extras or silent for longer than kMapMaxAgeMicros are left out, though the
    // table still holds them.
    if (it == extras_.end() || nowMicros - it->second.lastFrameMicros > kMapMaxAgeMicros) return true;
    // The separator depends on what was written, not on what was visited, so skipped aircraft
    // leave no stray comma.
    out += first ? "\n    " : ",\n    ";
    first = false;
    appendMapAircraft(out, a, it->second, nowMicros);
    return true;
  });
  out += "\n  ]\n}\n";
  return out;
}

std::string MapJsonOutput::receiverJson() const {
  std::string out = "{ \"version\" : ";
  appendJsonString(out, settings_.version);
  appendf(out, ", \"refresh\" : %d, \"history\" : 0", int(kMapRefreshMicros / 1000));
  // Read afresh for each write, so a changed position shows up with the next one; while it is
  // unknown, lat and lon are left out.
  if (std::optional<ReceiverPosition> p = cprContext().receiverPosition()) {
    // Without a password only the coarse position, as every other answer.
    if (settings_.exactPosition) {
      appendf(out, ", \"lat\" : %.6f, \"lon\" : %.6f", double(p->latitude), double(p->longitude));
    } else {
      out += ", \"lat\" : " + coarseCoordinate(p->latitude) + ", \"lon\" : " + coarseCoordinate(p->longitude);
    }
  }
  out += " }\n";
  return out;
}

void MapJsonOutput::write(const AircraftTable& table, int64_t nowMicros) {
  // Aircraft the sweep has not removed yet but the table no longer holds.
  for (auto it = extras_.begin(); it != extras_.end();) {
    // erase returns the following iterator, which is why the loop header has no increment.
    it = table.find(it->first) == nullptr ? extras_.erase(it) : std::next(it);
  }
  buffer_ = aircraftJson(table, nowMicros);
  publish(receiverJson());
}

// Replaces the list with an empty one without touching extras_ or messages_.
void MapJsonOutput::writeEmpty(int64_t nowMicros) {
  buffer_.clear();
  appendf(buffer_, "{ \"now\" : %.1f,\n  \"messages\" : 0,\n  \"aircraft\" : [\n  ]\n}\n", double(nowMicros) / 1e6);
  publish(receiverJson());
}

// Expects buffer_ to hold the finished aircraft list. If that file fails, the receiver file is not
// tried, and the pair counts as one failure; web copies are published regardless.
void MapJsonOutput::publish(const std::string& receiver) {
  if (!settings_.directory.empty()) {
    // Write errors are counted, not reported: the next second tries again.
    const bool ok = replaceFileAtomically(settings_.directory + kMapAircraftFile, buffer_, kFileMode) &&
                    replaceFileAtomically(settings_.directory + kMapReceiverFile, receiver, kFileMode);
    ++(ok ? writes_ : failedWrites_);
  }
  if (settings_.webCopies) {
    publishWebFile(std::string(kMapWebFolder) + kMapAircraftFile, buffer_);
    publishWebFile(std::string(kMapWebFolder) + kMapReceiverFile, receiver);
  }
}

}  // namespace zf
