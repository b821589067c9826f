/*
 * Turns decoded aircraft state into the feed's wire records. onDecoded() passes relevant changes
 * to feedAircraft(), which filters them, updates the aircraft's lasting record in records_ through
 * encode() and puts it into the current hand-over batch. From time to time the same path runs
 * pruneRecords(), which drops aircraft no longer heard and, while the web interface runs, rebuilds
 * the flights JSON. The filters are atomics and the finished JSON sits behind a mutex, so both can
 * be used from other threads; records_ and the scratch buffers have no lock and belong to the
 * decoding thread.
 */
#include "feed/feed_producer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/status.h"
#include "common/timekeeper.h"
#include "common/web_files.h"
#include "feed/service_packet.h"

namespace zf {
namespace {

constexpr uint32_t k24BitMask = 0xFFFFFF;
constexpr uint16_t kExtensionSize = 32;
constexpr uint8_t kIdentOffset = 15;  // identification bytes above this are sent, less this
constexpr unsigned kIdentShift = 3;
constexpr int32_t kGnssUnit = 25;
constexpr int32_t kMachScale = 1000;
constexpr const char* kJsonStart = "zelt_callback({";
constexpr const char* kJsonEnd = "});";
constexpr const char* kJsonEntry =
    "\"x%06x\":[\"%06X\", %.4f,%.4f,%d,%u,%u,\"%04x\",0,\"\",\"\",%u,\"\",\"\",\"\",%c,%d,\"%s\"]";
// The JSON's on-the-surface guess: a valid position below this altitude
// and speed.
constexpr int32_t kSurfaceAltitudeBelow = 126;
constexpr uint32_t kSurfaceSpeedBelow = 101;
constexpr const char* kStatusTracked = "feed_num_ac_tracked";

// memcpy reinterprets the bits without breaking the aliasing rules, and readLe32 makes the result
// independent of the host's byte order.
float readFloat(const uint8_t* p) {
  const uint32_t bits = readLe32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Counterpart of readFloat: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
void writeFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  writeLe32(p, bits);
}

// Gives 0 when the clock has stepped back. Plain unsigned subtraction would wrap to a huge age and
// make fresh data look expired.
uint32_t secondsBetween(uint32_t later, uint32_t earlier) { return later >= earlier ? later - earlier : 0; }

}  // namespace

FeedProducer::FeedProducer(FeedHandOver& handOver, FeedEventHandler handler, void* context)
    : handOver_(handOver), handler_(handler), context_(context) {}

void FeedProducer::onDecoded(const ModeSFrame&, AircraftState& aircraft, bool decoded, uint32_t) {
  // A frame that did not decode leaves the aircraft's seen flags untouched;
  // only decoded changes reach the service.
  if (decoded && (aircraft.updateFlags & kFeedHandOffFlags) != 0) feedAircraft(aircraft);
}

// Each filter is stored on its own, so a frame handled during the call may see some new and some
// old values. That is harmless as long as no filter depends on another.
void FeedProducer::setFilters(const FeedFilters& f) {
  ground_.store(f.ground);
  nonAdsb_.store(f.nonAdsb);
  timestamps_.store(f.timestampsRequired);
  xAddr_.store(f.extendedAddresses);
}

FeedFilters FeedProducer::filters() const {
  FeedFilters f;
  f.ground = ground_.load();
  f.nonAdsb = nonAdsb_.load();
  f.timestampsRequired = timestamps_.load();
  f.extendedAddresses = xAddr_.load();
  return f;
}

// Per changed aircraft on the master thread: one hash probe, no allocation
// once the maps have grown to the traffic.
void FeedProducer::feedAircraft(AircraftState& a) {
  // An aircraft counts as on the ground only once its ground state has been seen; with the state
  // unknown it passes the filter.
  const bool knownOnGround = (a.seenFlags & FLAG_GROUND) != 0 && a.onGround != 0;
  if (!ground_.load(std::memory_order_relaxed) && knownOnGround) return;
  const bool hasPosition = (a.seenFlags & FLAG_POSITION) != 0;
  if (!nonAdsb_.load(std::memory_order_relaxed) && !hasPosition) return;
  if (a.address > k24BitMask && !xAddr_.load(std::memory_order_relaxed)) return;

  // r points into records_, so the pruning below, which erases entries, must come after its last
  // use.
  FeedRecord* r = records_.find(a.address);
  if (r == nullptr) {
    FeedRecord blank;
    // The zeroed address field is what tells encode() that the address has yet to be written.
    std::memset(&blank, 0, sizeof blank);
    r = &records_.insertOrAssign(a.address, blank);
  }

  if (hasPosition && (a.updateFlags & FLAG_POSITION) == 0) {
    // Only frames that bring a position are sent for an aircraft that has
    // one; a position gone stale is dropped from the record instead.
    if (secondsBetween(a.lastSeen, a.positionTime) <= kPositionMaxAgeSeconds) return;
    // Clearing the flag in the shared aircraft state makes later frames take the path without a
    // position. Unless the nonAdsb filter lets them through, nothing more is fed for this aircraft
    // until a new position arrives.
    r->positionValid = 0;
    a.seenFlags &= ~FLAG_POSITION;
    r->wire[wire::kState] |= wire::kNoPosition;
    return;
  }
  if (!hasPosition) r->wire[wire::kState] |= wire::kNoPosition;

  encode(*r, a);

  TimeKeeper* keeper = timeKeeper();
  // When timestamps are required, a missing time keeper counts as no valid time. The record was
  // encoded either way, so the web JSON stays current while nothing is handed over.
  if (!timestamps_.load(std::memory_order_relaxed) || (keeper != nullptr && keeper->isTimeValid())) {
    handOver_.current().put(a.address, *r);
    handOver_.handOver(handler_, context_);
  }

  const uint32_t now = a.lastSeen;
  // Zero means not started: the first aircraft to get here only sets the reference time for
  // pruning.
  if (lastPrune_ == 0) {
    lastPrune_ = now;
    return;
  }
  const bool web = webRunning_.load(std::memory_order_relaxed);
  if (secondsBetween(now, lastPrune_) >= (web ? kPruneIntervalWebSeconds : kPruneIntervalSeconds)) {
    lastPrune_ = now;
    pruneRecords(now, kRecordTimeoutSeconds, web);
  }
}

// Updates the record in place. Wire fields whose flag isn't set keep the value of an earlier call,
// so the record gathers what separate frames reported.
void FeedProducer::encode(FeedRecord& r, AircraftState& a) {
  uint8_t* w = r.wire;
  if (readLe32(w + wire::kAddress) == 0) writeRecordAddress(w, a.address);
  if (a.seenFlags & FLAG_CALLSIGN) std::memcpy(w + wire::kCallsign, a.callsign, wire::kCallsignLength);
  if (a.onGround)
    w[wire::kState] |= wire::kOnGround;
  else
    w[wire::kState] &= uint8_t(~wire::kOnGround);

  // Track, vertical rate scale and altitude unit share this word, so it is read once, changed
  // through masks and written back after all three.
  uint16_t flags = readLe16(w + wire::kFlags);
  if (a.seenFlags & FLAG_TRACK) {
    // The fraction is cut off, so 359.7 becomes 359.
    const int track = int(a.track);
    flags = uint16_t((flags & ~wire::kTrackMask) | (uint16_t(track) & wire::kTrackMask));
  }
  if (a.seenFlags & (FLAG_SPEED | FLAG_VELOCITY)) writeLe16(w + wire::kSpeed, uint16_t(a.groundSpeed));
  if (a.seenFlags & FLAG_SQUAWK) writeLe16(w + wire::kSquawk, a.squawk);
  if (a.seenFlags & FLAG_VRATE) {
    // The rate is split between its own byte and scale bits in the flags word; appendJson() needs
    // both to decode it, so they must be updated together.
    const VerticalRateCode v = encodeVerticalRate(a.verticalRate);
    w[wire::kVerticalRate] = v.byte;
    flags = uint16_t((flags & ~wire::kRateScaleMask) | (uint16_t(v.scale) << wire::kRateScaleShift));
  }
  if (a.seenFlags & FLAG_ALTITUDE) {
    const AltitudeCode alt = encodeAltitude(a.altitude);
    writeLe16(w + wire::kAltitude, alt.value);
    // The unit bit has to be cleared as well as set, or an altitude in the other unit would be
    // decoded with the bit of the previous one.
    flags = alt.units25 ? uint16_t(flags | wire::kAltitude25) : uint16_t(flags & ~wire::kAltitude25);
  }
  writeLe16(w + wire::kFlags, flags);

  // Tests updateFlags, not seenFlags: coordinates are written only when this frame brought them.
  // Single precision is still fine enough, with steps of about 0.000015 degrees near 180, under
  // two metres on the ground.
  if (a.updateFlags & FLAG_POSITION) {
    writeFloat(w + wire::kLatitude, float(a.latitude));
    writeFloat(w + wire::kLongitude, float(a.longitude));
    r.positionValid = 1;
    w[wire::kState] &= uint8_t(~wire::kNoPosition);
  }

  uint8_t* e = r.extension;
  // Built anew on each call. Extension bytes of an absent field may still hold an old value, and
  // the missing presence bit marks them as not valid.
  uint16_t presence = 0;
  writeLe16(e + ext::kSize, kExtensionSize);
  const uint32_t seen = a.seenFlags;
  if (seen & FLAG_IAS) {
    writeLe16(e + ext::kIndicatedAirspeed, a.indicatedAirspeed);
    presence |= ext::kHasIndicatedAirspeed;
  }
  if (seen & FLAG_TAS) {
    writeLe16(e + ext::kTrueAirspeed, uint16_t(a.trueAirspeed));
    presence |= ext::kHasTrueAirspeed;
  }
  if (seen & FLAG_MACH) {
    // Mach 0.5 is sent as 500; digits beyond the thousandths are cut off.
    writeLe16(e + ext::kMach, uint16_t(int32_t(a.mach * kMachScale)));
    presence |= ext::kHasMach;
  }
  if (seen & FLAG_MCP_ALT) {
    writeLe16(e + ext::kMcpAltitude, uint16_t(a.mcpAltitude));
    presence |= ext::kHasMcpAltitude;
  }
  if (seen & FLAG_FMS_ALT) {
    writeLe16(e + ext::kFmsAltitude, uint16_t(a.fmsAltitude));
    presence |= ext::kHasFmsAltitude;
  }
  if (seen & FLAG_AUTOPILOT) {
    e[ext::kAutopilot] = a.autopilotFlags;
    presence |= ext::kHasAutopilot;
  }
  if (seen & FLAG_OAT) {
    // A negative temperature is kept as two's complement, so -50 becomes 206.
    e[ext::kTemperature] = uint8_t(a.outsideAirTemp);
    presence |= ext::kHasTemperature;
  }
  uint8_t typeByte = addressTypeCode(a.positionDf, a.positionTypeCode);
  // An identByte of 18 adds (18 - 15) << 3 = 24, above the low three bits. Values up to 15 add
  // nothing.
  if (a.identByte > kIdentOffset) typeByte |= uint8_t((a.identByte - kIdentOffset) << kIdentShift);
  e[ext::kAddressType] = typeByte;
  if (seen & FLAG_WIND) {
    // Halving the stored value brings numbers up to 511 into one byte.
    e[ext::kWindDirection] = uint8_t(a.windDirectionHalf >> 1);
    e[ext::kWindSpeed] = uint8_t(a.windSpeed);
    presence |= ext::kHasWind;
  }
  if (seen & FLAG_POSITION_MSG) {
    e[ext::kNic] = a.nic;
    presence |= ext::kHasNic;
  }
  if (seen & FLAG_GNSS_ALT) {
    // Counts whole units of 25, so 640 becomes 25 and the remainder is lost.
    e[ext::kGnssHeight] = uint8_t(a.gnssAltitude / kGnssUnit);
    presence |= ext::kHasGnssHeight;
  }
  writeLe16(e + ext::kPresence, presence);

  // This time decides when pruneRecords() drops the record, and FeedConnection uses it for the
  // stale check and the packet's time offsets.
  r.timeSeconds = a.lastSeen;
  r.timeMicros = a.lastSeenMicros;
}

void FeedProducer::pruneRecords(uint32_t now, uint32_t timeout, bool json) {
  // The keys are collected first so that nothing is erased from records_ while forEach walks it.
  // Sorting them gives the JSON a stable order by address.
  keys_.clear();
  records_.forEach([&](uint32_t key, const FeedRecord&) { keys_.push_back(key); });
  std::sort(keys_.begin(), keys_.end());
  long removed = 0;
  if (json) jsonScratch_.assign(kJsonStart);
  bool first = true;
  for (uint32_t key : keys_) {
    const FeedRecord* r = records_.find(key);
    // The first comparison protects the unsigned subtraction: a record stamped later than now is
    // kept instead of seeming extremely old.
    if (now > r->timeSeconds && now - r->timeSeconds > timeout) {
      records_.erase(key);
      ++removed;
      continue;
    }
    if (!json) continue;
    if (!first) jsonScratch_.push_back(',');
    first = false;
    appendJson(jsonScratch_, *r);
  }
  if (json) {
    // The text is built without the lock, and the swap keeps the locked section short for readers.
    // Publishing comes before the swap, since afterwards jsonScratch_ holds the previous text,
    // whose buffer the next run reuses.
    jsonScratch_.append(kJsonEnd);
    // The web interface's flights.js / flights.json are these copies.
    publishWebJson(jsonScratch_);
    std::lock_guard<std::mutex> lock(jsonMutex_);
    json_.swap(jsonScratch_);
  }
  // While no connection takes the pending batch, the one being collected
  // keeps a copy of every aircraft heard; copies too old to be sent go.
  if (now > timeout) handOver_.current().eraseOlderThan(now - timeout);
  const long remaining = long(records_.size());
  status().set(kStatusTracked, remaining);
  // The second number is the total before pruning: 5 removed with 20 left prints 5 and 25.
  if (removed > 0) std::printf(kRemovedText, removed, remaining + removed);
}

// Decodes the wire bytes instead of reading the aircraft state, so the web interface shows the
// values as rounded for the feed.
void FeedProducer::appendJson(std::string& out, const FeedRecord& r) {
  const uint8_t* w = r.wire;
  const uint32_t address = recordAddress(w);
  const uint16_t flags = readLe16(w + wire::kFlags);
  const int32_t altitude = decodeAltitude(readLe16(w + wire::kAltitude), (flags & wire::kAltitude25) != 0);
  const uint32_t speed = readLe16(w + wire::kSpeed);
  const int rate = decodeVerticalRate(w[wire::kVerticalRate], (flags & wire::kRateScaleMask) >> wire::kRateScaleShift);
  const bool surface = r.positionValid && altitude < kSurfaceAltitudeBelow && speed < kSurfaceSpeedBelow;
  // The callsign as the JSON may carry it: printable characters only, no
  // quote or backslash, at most 8.
  char callsign[wire::kCallsignLength + 1];
  size_t n = 0;
  for (size_t i = 0; i < wire::kCallsignLength; ++i) {
    const char c = char(w[wire::kCallsign + i]);
    if (c == '\0') break;
    if (c >= ' ' && c <= '~' && c != '"' && c != '\\') callsign[n++] = c;
  }
  callsign[n] = '\0';
  char entry[256];
  // The mask 0x7777 keeps each hex digit of the squawk between 0 and 7, so %04x prints it as its
  // usual four digits.
  const int len = std::snprintf(entry, sizeof entry, kJsonEntry, address, address,
                                double(readFloat(w + wire::kLatitude)), double(readFloat(w + wire::kLongitude)),
                                int(flags & wire::kTrackMask), unsigned(altitude), speed,
                                unsigned(readLe16(w + wire::kSquawk) & 0x7777), r.timeSeconds,
                                surface ? '1' : '0', rate, callsign);
  // snprintf returns the length the full text would have had, so the minimum keeps append() within
  // what the buffer really holds. A negative result adds nothing.
  if (len > 0) out.append(entry, std::min(size_t(len), sizeof entry - 1));
}

// Returns a copy made under the lock, so the caller can use it while a later prune replaces json_.
// The text is as old as the last prune that built JSON.
std::string FeedProducer::flightsJson() const {
  std::lock_guard<std::mutex> lock(jsonMutex_);
  return json_;
}

}  // namespace zf
