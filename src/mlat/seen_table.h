// The MLAT seen table: which aircraft the station heard lately and which the
// server wants timing data for. The master thread records every frame of a
// known aircraft; the MLAT thread builds the seen reports from it and applies
// the server's wanted lists. Every change happens under the table's one
// mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace zf::mlat {

struct SeenEntry {
  uint32_t lastHeard = 0;    // corrected UTC seconds; 0 = never (created by a wanted list)
  uint32_t wantedUntil = 0;  // seconds
  bool recentPosition = false;
  uint8_t version = 0;       // low 4 bits used
};

class SeenTable {
 public:
  // Words of one seen report and addresses used from one wanted list.
  static constexpr size_t kMaxWords = 350;
  // Heard within this long: reported.
  static constexpr uint32_t kReportWithinS = 45;
  // Heard longer ago than this and no longer wanted: forgotten.
  static constexpr uint32_t kForgetAfterS = 120;
  // A wanted address stays wanted this long.
  static constexpr uint32_t kWantedForS = 45;
  // Bound on the table: a server cannot make the station keep more.
  static constexpr size_t kMaxEntries = 8192;

  SeenTable() { entries_.reserve(kMaxEntries / 4); }

  // The master thread: an aircraft was heard at time. Returns whether it
  // is wanted at that time. version 0 leaves the stored version.
  bool heard(uint32_t address, uint32_t time, bool recentPosition, uint8_t version);
  // The MLAT thread: a wanted list payload (32-bit little-endian
  // addresses; at most the first kMaxWords are used). Returns the number used.
  size_t applyWanted(const uint8_t* payload, size_t length, uint32_t now);
  // The MLAT thread: the seen report's words (room for kMaxWords) and
  // the expiry of old entries. Returns the word count.
  size_t buildReport(uint32_t now, uint32_t* words);

  size_t size() const;
  std::optional<SeenEntry> find(uint32_t address) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, SeenEntry> entries_;
};

// The word of one aircraft in a seen report.
uint32_t seenWord(uint32_t address, const SeenEntry& entry);

}  // namespace zf::mlat
