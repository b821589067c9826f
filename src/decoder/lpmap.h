// The local position map: where low traffic was last seen, kept across
// restarts in a small file, so that surface positions of an aircraft that has
// no fix yet can be decoded against it.
//
// File: 20-byte records in ascending address order, native byte order,
// no header: address, latitude (float), longitude (float), altitude (signed,
// ft), time word. Used on the master thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zf {

inline constexpr const char* kLpmapFile = "/tmp/lpmap.bin";

struct LpmapEntry {
  float latitude;
  float longitude;
  int32_t altitude;   // ft
  uint32_t timeWord;  // 0 for entries made here; file entries keep theirs
};

class LocalPositionMap {
 public:
  static constexpr uint32_t kMaxAddress = 0xFFFFFF;
  static constexpr size_t kRecordSize = 20;
  static constexpr int64_t kSaveIntervalSeconds = 120;

  explicit LocalPositionMap(std::string path = kLpmapFile) : path_(std::move(path)) {}

  // Marks the map in use and reads the file at path (a missing, unreadable or
  // non-regular file, or a symbolic link, leaves the map as it is). Reading
  // ends at a short record or an address above 24 bits; records with an
  // impossible position are skipped. Later saves go to the same path.
  void load(const std::string& path);
  bool inUse() const { return inUse_; }
  const std::string& path() const { return path_; }
  void setPath(const std::string& path) { path_ = path; }

  const LpmapEntry* find(uint32_t address) const;
  bool contains(uint32_t address) const { return inUse_ && find(address) != nullptr; }
  const std::map<uint32_t, LpmapEntry>& entries() const { return entries_; }

  // Stores a position (no-op when not in use or impossible); rewrites the
  // file when positionTime is at least 120 s past the last save.
  void update(uint32_t address, double lat, double lon, int32_t altitude, uint32_t positionTime);
  // Writes the whole map now: a fresh temporary file renamed over the map.
  bool save();
  int64_t lastSave() const { return lastSave_; }

 private:
  bool inUse_ = false;
  std::string path_;
  std::map<uint32_t, LpmapEntry> entries_;
  int64_t lastSave_ = 0;  // corrected seconds
};

}  // namespace zf
