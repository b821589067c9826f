// One tracked aircraft's decoded state, the table of them keyed by the
// address word, and the confirmation map of addresses heard in DF 11/17/18.
//
// Only the master thread touches the tables and the records; the outputs,
// the feed encoder and the MLAT client read the records the master hands
// them. Counts are atomics so that a status or signal thread can read them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "decoder/address_hash.h"

namespace zf {

// Field bits, the same values in seenFlags, updateFlags and reportedFlags.
inline constexpr uint32_t FLAG_ALTITUDE = 0x1;
inline constexpr uint32_t FLAG_POSITION = 0x2;
inline constexpr uint32_t FLAG_SPEED = 0x4;
inline constexpr uint32_t FLAG_TRACK = 0x8;
inline constexpr uint32_t FLAG_SQUAWK = 0x10;
inline constexpr uint32_t FLAG_CALLSIGN = 0x20;
inline constexpr uint32_t FLAG_VRATE = 0x80;
inline constexpr uint32_t FLAG_GROUND = 0x100;
inline constexpr uint32_t FLAG_IAS = 0x200;
inline constexpr uint32_t FLAG_VELOCITY = 0x400;
inline constexpr uint32_t FLAG_HEADING = 0x800;
inline constexpr uint32_t FLAG_GNSS_DELTA = 0x1000;
inline constexpr uint32_t FLAG_TAS = 0x2000;
inline constexpr uint32_t FLAG_MACH = 0x4000;
inline constexpr uint32_t FLAG_TARGET_ALT = 0x8000;
inline constexpr uint32_t FLAG_TARGET_HDG = 0x10000;
inline constexpr uint32_t FLAG_AUTOPILOT = 0x40000;
inline constexpr uint32_t FLAG_QNH = 0x80000;
inline constexpr uint32_t FLAG_WIND = 0x100000;
inline constexpr uint32_t FLAG_MCP_ALT = 0x200000;
inline constexpr uint32_t FLAG_FMS_ALT = 0x400000;
inline constexpr uint32_t FLAG_TRUE_TRACK = 0x800000;
inline constexpr uint32_t FLAG_POSITION_MSG = 0x1000000;
inline constexpr uint32_t FLAG_GNSS_ALT = 0x2000000;
inline constexpr uint32_t FLAG_OAT = 0x4000000;
inline constexpr uint32_t FLAG_CATEGORY = 0x8000000;

// The no-altitude value of the altitude decoder.
inline constexpr int32_t kNoAltitude = static_cast<int32_t>(0xAAAAAAAAu);

// Times are seconds of the corrected wall clock unless said otherwise.
struct AircraftState {
  uint32_t seenFlags;      // field bits ever set (OR of all updateFlags)
  uint32_t updateFlags;    // bits changed by the current frame; master clears
  uint32_t reportedFlags;  // seenFlags at the last BaseStation output; 0 = not announced
  uint32_t baseStationId;  // session aircraft number of the BaseStation output
  uint32_t address;        // key: 24-bit address plus flag bits 28, 29, 31
  uint32_t receiverClock;  // low 24 bits of the receiver clock of the last frame
  uint16_t squawk;         // four octal digits in hex nibbles (7700 -> 0x7700)
  char callsign[9];        // trailing blanks removed, zero-terminated
  int32_t altitude;        // barometric, ft (0 on the surface)
  int32_t selectedAltitude;  // TC 29 selected altitude, ft
  int16_t verticalRate;    // ft/min
  int16_t groundSpeed;     // kt
  uint16_t indicatedAirspeed;  // kt
  int16_t trueAirspeed;    // kt
  int16_t magneticHeading;  // degrees
  int16_t gnssBaroDelta;   // GNSS height minus barometric altitude, ft
  uint8_t nic;             // navigation integrity category of the last position
  uint8_t verticalRateBaro;  // 1: verticalRate is barometric, 0: geometric (GNSS)
  uint8_t nicSupplement;   // 0 or 1
  uint8_t positionDf;      // downlink format of the last decoded position
  uint8_t positionTypeCode;  // TC of that message (CF for DF 18)
  double latitude;         // degrees
  double longitude;        // degrees
  float track;             // ground track, degrees
  float mach;
  uint16_t windDirectionHalf;  // wind direction / 2, degrees
  uint16_t windSpeed;      // kt
  uint16_t targetAltitude;  // Comm-B 4,0 target altitude by source, ft
  uint16_t targetTrack;    // TC 29 target angle, degrees
  uint16_t targetHeading;  // TC 29 target angle, degrees
  uint32_t mcpAltitude;    // Comm-B 4,0 selected altitudes, ft
  uint32_t fmsAltitude;
  int32_t gnssAltitude;    // GNSS height from TC 20-22, ft (or kNoAltitude)
  uint16_t qnh;            // pressure setting, mb
  uint16_t trueTrack;      // Comm-B 5,0 true track, degrees
  int8_t outsideAirTemp;   // degrees C
  uint8_t autopilotFlags;  // bit 0 VNAV, 1 approach, 2 altitude hold, 3-4 target source
  uint8_t onGround;        // 1 on the surface
  uint8_t hadPosition;     // a position was decoded, or the address is in the lpmap
  int8_t cprState;         // 0 none, 1 waiting for a pair, 2 position established
  uint32_t cprLat;         // pending 17-bit CPR values
  uint32_t cprLon;
  int8_t cprOdd;           // pending format flag
  uint32_t cprTime;        // arrival second of the pending message
  uint32_t positionTime;   // last published position, seconds ...
  uint32_t positionTimeMicros;  // ... and microseconds
  uint32_t lastSeen;       // last frame that changed a field, seconds ...
  uint32_t lastSeenMicros;  // ... and microseconds
  uint32_t gpsSecondsOfDay;  // GPS time of day of the last frame
  uint32_t gpsMillis;
  uint32_t squawkTime;     // when squawk was last received
  uint32_t altitudeTime;   // when altitude was last set
  uint32_t machTime;       // when these were last set (Comm-B)
  uint32_t trueAirspeedTime;
  uint32_t headingTime;
  uint32_t goodPositionCount;  // consecutive consistent fixes
  char callsignCandidate[8];   // last identification read, awaiting repetition
  uint32_t callsignRepeats;    // how often in a row it was read
  char category;           // emitter category set: 'A' (TC 4) to 'D' (TC 1)
  uint8_t identByte;       // first ME byte of the last identification
};
static_assert(std::is_trivially_copyable_v<AircraftState>);

// The aircraft table: at most kCapacity records, visited in ascending address
// order by the sweep and the JSON writer. Lookups go through a hash index and
// the ordered walk through a sorted key array, so that a frame of a known
// aircraft costs one hash probe and allocates nothing; records never move
// while they exist.
class AircraftTable {
 public:
  static constexpr uint32_t kCapacity = 3072;

  explicit AircraftTable(uint32_t capacity = kCapacity);
  AircraftTable(const AircraftTable&) = delete;
  AircraftTable& operator=(const AircraftTable&) = delete;

  AircraftState* find(uint32_t address);
  const AircraftState* find(uint32_t address) const;
  // The existing record, or a new zero-filled one holding the address;
  // nullptr when the address is new and the table is full.
  AircraftState* findOrCreate(uint32_t address);
  bool full() const { return count() >= capacity_; }
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }
  uint32_t capacity() const { return capacity_; }
  void clear();

  // Sweep cursor, walking the records in ascending address order.
  void rewind() { cursor_ = 0; }
  AircraftState* current();
  // Moves to the next record; with erase the current one is removed first.
  void advance(bool erase);

  // Ordered read-only walk (JSON writer, status pages). f(const AircraftState&)
  // returning false stops the walk.
  template <typename F>
  void forEach(F&& f) const {
    for (const Entry& e : order_)
      if (!f(records_[e.slot])) return;
  }

 private:
  struct Entry {
    uint32_t address;
    uint32_t slot;
  };
  size_t lowerBound(uint32_t address) const;

  uint32_t capacity_;
  std::unique_ptr<AircraftState[]> records_;
  std::vector<uint32_t> freeSlots_;
  std::vector<Entry> order_;  // sorted by address
  AddressHash<uint32_t> index_;  // address -> slot
  size_t cursor_ = 0;
  std::atomic<uint32_t> count_{0};
};

// Addresses heard in DF 11/17/18: replies whose address is only derived from
// parity are accepted for confirmed addresses only.
struct AddressSeen {
  uint32_t time;   // arrival second of the last DF 11/17/18 message
  uint32_t count;  // number of such messages
};

class AddressMap {
 public:
  AddressSeen* find(uint32_t address) { return map_.find(address); }
  void insert(uint32_t address, AddressSeen seen) {
    map_.insertOrAssign(address, seen);
    syncCount();
  }
  // Erases every entry whose time is more than ageSeconds before now.
  void eraseOlderThan(uint32_t now, uint32_t ageSeconds);
  size_t count() const { return count_.load(std::memory_order_relaxed); }
  void clear();

 private:
  void syncCount() { count_.store(map_.size(), std::memory_order_relaxed); }

  AddressHash<AddressSeen> map_;
  std::atomic<size_t> count_{0};
};

// The process-wide tables of the master thread.
extern AircraftTable b_ac_map;
extern AddressMap b_addr_map;

}  // namespace zf
