/*
 * Turns feed records into per-key report counts and thinned position tracks, then serialises them
 * into the binary upload document. collect() decodes the records with a fresh position and hands
 * them to the active Collection, where add() counts each report, packs its position and links the
 * previous one into the pool once the movement is large enough. take() swaps the collections under
 * the mutex that collect() also holds, so the closed one can be walked by buildDocument() without
 * a lock.
 */
#include "stats/collector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zf::stats {
namespace {

constexpr double kLatUnitsPerDegree = 65536.0 / 180.0;
constexpr double kLonUnitsPerDegree = 65536.0 / 360.0;
constexpr int kFeetPerAltUnit = 500;
constexpr uint16_t kFlagFullKey = 1u << 12;
constexpr uint16_t kFlagAlt25 = 1u << 15;
constexpr int kAltitudeOffsetFeet = 2000;
constexpr int kAlt25Feet = 25;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Clamps before the cast, because converting an out-of-range double to int16_t is undefined.
// Latitude 90 scales to 32768, one above the range, and becomes 32767.
int16_t units16(double v) {
  double r = std::round(v);
  if (!(r >= -32768.0)) return std::numeric_limits<int16_t>::min();  // also NaN
  if (r > 32767.0) return std::numeric_limits<int16_t>::max();
  return int16_t(r);
}

uint16_t saturatingIncrement(uint16_t v) { return v == UINT16_MAX ? v : uint16_t(v + 1); }

}  // namespace

void PackedPosition::write(uint8_t* out) const {
  put16(out, uint16_t(lat));
  put16(out + 2, uint16_t(lon));
  out[4] = alt;
}

PackedPosition PackedPosition::read(const uint8_t* in) {
  PackedPosition p;
  p.lat = int16_t(le16(in));
  p.lon = int16_t(le16(in + 2));
  p.alt = in[4];
  return p;
}

// Example: 52.5 degrees, 13.4 degrees and 37000 ft pack to 19115, 2439 and 74. Negative altitudes
// become 0, and everything from 127500 ft up shares the value 255.
PackedPosition packPosition(float latitude, float longitude, int altitudeFeet) {
  PackedPosition p;
  p.lat = units16(double(latitude) * kLatUnitsPerDegree);
  p.lon = units16(double(longitude) * kLonUnitsPerDegree);
  int alt = std::max(0, altitudeFeet) / kFeetPerAltUnit;
  p.alt = uint8_t(std::min(alt, 255));
  return p;
}

int movementUnits(const PackedPosition& a, const PackedPosition& b) {
  return std::abs(int(a.lat) - int(b.lat)) + std::abs(int(a.lon) - int(b.lon)) +
         std::abs(int(a.alt) - int(b.alt));
}

RecordView readRecord(const uint8_t* rec) {
  RecordView v;
  uint16_t flags = le16(rec + 14);
  uint32_t word = le32(rec);
  // Without the flag the key is the upper 24 bits of the word: 0xABCDEF12 gives 0xABCDEF.
  v.key = (flags & kFlagFullKey) ? word : (word >> 8);
  int field = le16(rec + 4);
  // With the flag the field counts 25 ft steps (1480 gives 37000 ft); without it, feet offset by
  // 2000 (5000 gives 3000 ft), cut off at 0.
  v.altitudeFeet = (flags & kFlagAlt25) ? field * kAlt25Feet : std::max(0, field - kAltitudeOffsetFeet);
  std::memcpy(&v.latitude, rec + 6, sizeof v.latitude);
  std::memcpy(&v.longitude, rec + 10, sizeof v.longitude);
  return v;
}

// ------------------------------------------------------------- Collection

// The pool is reserved at the first stored position and filled in order: a
// station whose feed never asks for statistics carries no pool, and a quiet
// site's pool costs only the pages its positions fill.
Collection::Collection() = default;

void Collection::add(const RecordView& r) {
  PackedPosition pos = packPosition(r.latitude, r.longitude, r.altitudeFeet);
  auto [it, inserted] = entries_.try_emplace(r.key);
  Entry& e = it->second;
  e.reports = inserted ? 1 : saturatingIncrement(e.reports);
  // Compares with the last accepted position, not the last report, so slow drift adds up until it
  // reaches 5 units. Smaller moves only raise the report count.
  if (movementUnits(e.last, pos) < kMinMovementUnits) return;
  if (!e.last.empty() && pool_.capacity() == 0) pool_.reserve(kPoolNodes);
  // A new entry has an empty last, so its first position takes no node. With the pool or the
  // 16-bit count full, the old position is skipped but last still moves on.
  if (!e.last.empty() && pool_.size() < kPoolNodes && e.stored < UINT16_MAX) {
    pool_.push_back(Node{e.last, e.head});
    // The new node points to the former head, which makes the chain run from newest to oldest.
    e.head = int32_t(pool_.size() - 1);
    ++e.stored;
  }
  e.last = pos;
}

void Collection::clear() {
  entries_.clear();
  pool_.clear();  // keeps the reservation
}

std::vector<PackedPosition> Collection::track(const Entry& e) const {
  std::vector<PackedPosition> out;
  for (int32_t i = e.head; i >= 0; i = pool_[size_t(i)].next) out.push_back(pool_[size_t(i)].pos);
  return out;
}

std::vector<uint8_t> buildDocument(const Collection& c, uint32_t uploadTime, size_t maxBytes) {
  maxBytes = std::min(maxBytes, kMaxDocumentBytes);
  std::vector<uint8_t> doc(kDocumentHeaderBytes, 0);
  if (maxBytes < kDocumentHeaderBytes) maxBytes = kDocumentHeaderBytes;
  put32(doc.data(), kDocumentMagic);
  put32(doc.data() + 4, uploadTime);
  uint32_t count = 0;
  for (const auto& [key, e] : c.entries()) {
    if (doc.size() + kEntryHeadBytes > maxBytes) break;
    size_t head = doc.size();
    // The entry is addressed by offset from here on, since a later resize may move the buffer.
    doc.resize(head + kEntryHeadBytes);
    put32(doc.data() + head, key);
    put16(doc.data() + head + 4, e.reports);
    e.last.write(doc.data() + head + 8);
    uint16_t written = 0;
    bool full = false;
    // The newest positions come first, so a cut loses the oldest. With a limit of 40 bytes, the
    // header (16) and entry head (13) leave room for two positions, ending at 39.
    for (const PackedPosition& p : c.track(e)) {
      if (doc.size() + kPackedBytes > maxBytes) {
        full = true;
        break;
      }
      size_t at = doc.size();
      doc.resize(at + kPackedBytes);
      p.write(doc.data() + at);
      ++written;
    }
    // Known only after the loop; it can be lower than e.stored when the document filled up.
    put16(doc.data() + head + 6, written);
    ++count;
    if (full) break;
  }
  put32(doc.data() + 12, count);
  return doc;
}

// -------------------------------------------------------------- Collector

bool hasFreshPosition(const uint8_t* record) { return (record[kRecordStateOffset] & kRecordNoPosition) == 0; }

void Collector::collect(const uint8_t* records, size_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  Collection& c = collections_[active_];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* r = records + i * kFeedRecordBytes;
    // A record without a position (never had one, or it aged out and the
    // record still holds the old one) is no track point.
    if (hasFreshPosition(r)) c.add(readRecord(r));
  }
}

const Collection& Collector::take() {
  std::lock_guard<std::mutex> g(mutex_);
  int closed = active_;
  active_ = 1 - active_;
  // Emptied before the lock is released, so the feed cannot add to leftovers of the earlier
  // interval.
  collections_[active_].clear();
  return collections_[closed];
}

}  // namespace zf::stats
