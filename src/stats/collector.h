// Reception statistics: for every aircraft the station reports to the
// service, a count of reports and a thinned track of coarse positions,
// collected from the 32-byte feed records and uploaded every interval as
// one compact binary document.
//
// Two collections take turns: the feed fills the active one while the
// other is built into a document and uploaded. Each has a fixed pool of
// track nodes; when it runs out, positions are no longer stored until the
// next interval (counts go on).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zf::stats {

inline constexpr size_t kFeedRecordBytes = 32;
inline constexpr size_t kPoolNodes = 100000;
inline constexpr size_t kMaxDocumentBytes = 130048;
inline constexpr uint32_t kDocumentMagic = 0x03030303;
inline constexpr size_t kDocumentHeaderBytes = 16;
inline constexpr size_t kEntryHeadBytes = 13;  // key, reports, stored, last position
inline constexpr size_t kPackedBytes = 5;
// A move of more than this many packed units (latitude + longitude +
// altitude) stores the previous position.
inline constexpr int kMinMovementUnits = 5;

// Latitude in 180/65536 degree, longitude in 360/65536 degree (both rounded),
// altitude in 500 ft (truncated); all zero means "none".
struct PackedPosition {
  int16_t lat = 0;
  int16_t lon = 0;
  uint8_t alt = 0;
  bool empty() const { return lat == 0 && lon == 0 && alt == 0; }
  bool operator==(const PackedPosition&) const = default;
  // Little-endian, 5 bytes.
  void write(uint8_t* out) const;
  static PackedPosition read(const uint8_t* in);
};

PackedPosition packPosition(float latitude, float longitude, int altitudeFeet);
int movementUnits(const PackedPosition& a, const PackedPosition& b);

// What collect() reads from one 32-byte feed record.
struct RecordView {
  uint32_t key = 0;
  int altitudeFeet = 0;
  float latitude = 0;
  float longitude = 0;
};
RecordView readRecord(const uint8_t* record);

// The record's state byte and its no-position bit (set when the aircraft
// has no position, or its position aged out).
inline constexpr size_t kRecordStateOffset = 29;
inline constexpr uint8_t kRecordNoPosition = 0x02;
bool hasFreshPosition(const uint8_t* record);

class Collection {
 public:
  struct Entry {
    uint16_t reports = 0;
    uint16_t stored = 0;
    PackedPosition last;
    int32_t head = -1;  // newest stored position in the pool, -1: none
  };

  Collection();
  void add(const RecordView& r);
  // Forgets every entry and empties the pool.
  void clear();

  const std::map<uint32_t, Entry>& entries() const { return entries_; }
  // Stored positions of an entry, newest first.
  std::vector<PackedPosition> track(const Entry& e) const;
  size_t nodesUsed() const { return pool_.size(); }

 private:
  struct Node {
    PackedPosition pos;
    int32_t next;
  };
  std::map<uint32_t, Entry> entries_;
  std::vector<Node> pool_;  // up to kPoolNodes, reserved once at the first use
};

// The upload document of a collection closed at `uploadTime`: entries in
// key order until the document is full; an entry that does not fit whole
// is cut after its last position that fits, and its stored-position count
// then says how many positions the document holds.
std::vector<uint8_t> buildDocument(const Collection& c, uint32_t uploadTime,
                                   size_t maxBytes = kMaxDocumentBytes);

// The two collections and their switch, shared by the feed (collect) and
// the statistics thread (take).
class Collector {
 public:
  // The 32-byte records of one feed batch, under one lock; only records
  // with a fresh position are counted and tracked.
  void collect(const uint8_t* records, size_t count);
  // Makes the other collection active (emptied first) and hands out the
  // one just closed; only the statistics thread calls it, and it is done
  // with the closed collection before it calls again.
  const Collection& take();
  const Collection& active() const { return collections_[active_]; }

 private:
  std::mutex mutex_;
  std::array<Collection, 2> collections_;
  int active_ = 0;
};

}  // namespace zf::stats
