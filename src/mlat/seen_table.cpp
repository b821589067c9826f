/*
 * Keeps one entry per address with two independent times: when the aircraft was last heard and
 * until when it is wanted. heard() and applyWanted() can each create the entry, so either may come
 * first; buildReport() lists the recent ones and drops the expired ones in the same pass. The
 * methods lock the mutex themselves, so they must not call one another.
 */
#include "mlat/seen_table.h"

#include "feed/service_packet.h"

namespace zf::mlat {

uint32_t seenWord(uint32_t address, const SeenEntry& e) {
  uint32_t w = address & 0xFFFFFF;
  // Address 0x4CA123 with a recent position and version 2 gives 0x824CA123, without a recent
  // position 0x004CA123.
  if (e.recentPosition) w |= 0x80000000u | (uint32_t(e.version & 0x0F) << 24);
  return w;
}

bool SeenTable::heard(uint32_t address, uint32_t time, bool recentPosition, uint8_t version) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // A full table refuses new addresses but goes on updating those it has.
    if (entries_.size() >= kMaxEntries) return false;
    it = entries_.emplace(address, SeenEntry{}).first;
  }
  SeenEntry& e = it->second;
  e.lastHeard = time;
  e.recentPosition = recentPosition;
  // adsbVersion() gives 0 for frames that carry no version; they must not erase one learned
  // earlier.
  if (version != 0) e.version = version & 0x0F;
  return time < e.wantedUntil;
}

size_t SeenTable::applyWanted(const uint8_t* payload, size_t length, uint32_t now) {
  size_t count = length / 4;
  if (count > kMaxWords) count = kMaxWords;
  std::lock_guard<std::mutex> g(mutex_);
  for (size_t i = 0; i < count; ++i) {
    uint32_t address = readLe32(payload + 4 * i) & 0xFFFFFF;
    auto it = entries_.find(address);
    if (it == entries_.end()) {
      // Goes on instead of stopping, as later addresses in the list may already have an entry.
      if (entries_.size() >= kMaxEntries) continue;
      it = entries_.emplace(address, SeenEntry{}).first;
    }
    it->second.wantedUntil = now + kWantedForS;
  }
  return count;
}

size_t SeenTable::buildReport(uint32_t now, uint32_t* words) {
  size_t n = 0;
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const SeenEntry& e = it->second;
    // A time in the future (a clock step) counts as just heard.
    uint32_t age = now > e.lastHeard ? now - e.lastHeard : 0;
    if (e.lastHeard != 0 && age <= kReportWithinS) {
      if (n < kMaxWords) words[n++] = seenWord(it->first, e);
      ++it;
    } else if ((e.lastHeard == 0 || age > kForgetAfterS) && e.wantedUntil <= now) {
      // erase() returns the next entry, so the iterator is not advanced again. An entry made by a
      // wanted list at 1000 and never heard stays until 1045.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return n;
}

size_t SeenTable::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

std::optional<SeenEntry> SeenTable::find(uint32_t address) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SeenTable::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.clear();
}

}  // namespace zf::mlat
