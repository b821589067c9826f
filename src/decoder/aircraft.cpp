/*
 * Keeps aircraft records in fixed slots, found by address through an index and walked in address
 * order through a sorted list. findOrCreate takes a free slot and enters it in both; advance with
 * erase removes it from both and frees the slot. A sweep alternates current and advance, and
 * creations in between do not disturb its position.
 */
#include "decoder/aircraft.h"

#include <algorithm>
#include <cstring>

namespace zf {

AircraftTable b_ac_map;
AddressMap b_addr_map;

AircraftTable::AircraftTable(uint32_t capacity)
    : capacity_(capacity),
      records_(new AircraftState[capacity]),
      index_(static_cast<size_t>(capacity) * 2) {
  // Allocated once: later creations and erasures only move slot numbers.
  freeSlots_.reserve(capacity);
  // Pushed in descending order, so slot 0 is handed out first.
  for (uint32_t s = capacity; s > 0; --s) freeSlots_.push_back(s - 1);
  order_.reserve(capacity);
}

size_t AircraftTable::lowerBound(uint32_t address) const {
  auto it = std::lower_bound(order_.begin(), order_.end(), address,
                             [](const Entry& e, uint32_t a) { return e.address < a; });
  return static_cast<size_t>(it - order_.begin());
}

AircraftState* AircraftTable::find(uint32_t address) {
  const uint32_t* slot = index_.find(address);
  return slot ? &records_[*slot] : nullptr;
}

const AircraftState* AircraftTable::find(uint32_t address) const {
  const uint32_t* slot = index_.find(address);
  return slot ? &records_[*slot] : nullptr;
}

AircraftState* AircraftTable::findOrCreate(uint32_t address) {
  if (AircraftState* a = find(address)) return a;
  // A full table yields null and evicts nothing.
  if (freeSlots_.empty()) return nullptr;
  uint32_t slot = freeSlots_.back();
  freeSlots_.pop_back();
  AircraftState& a = records_[slot];
  // A reused slot still holds its previous aircraft's data.
  std::memset(&a, 0, sizeof a);
  a.address = address;
  size_t at = lowerBound(address);
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), Entry{address, slot});
  // A record created in front of the sweep cursor (at its position or
  // before) keeps the cursor on the record it stood on.
  if (at <= cursor_) ++cursor_;
  index_.insertOrAssign(address, slot);
  count_.store(static_cast<uint32_t>(order_.size()), std::memory_order_relaxed);
  return &a;
}

AircraftState* AircraftTable::current() {
  if (cursor_ >= order_.size()) return nullptr;
  return &records_[order_[cursor_].slot];
}

void AircraftTable::advance(bool erase) {
  if (cursor_ >= order_.size()) return;
  if (!erase) {
    ++cursor_;
    return;
  }
  // Copied, because the erase below overwrites this entry. The cursor stays put, as the next
  // record moves into its place.
  const Entry e = order_[cursor_];
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(cursor_));
  index_.erase(e.address);
  freeSlots_.push_back(e.slot);
  count_.store(static_cast<uint32_t>(order_.size()), std::memory_order_relaxed);
}

void AircraftTable::clear() {
  order_.clear();
  index_.clear();
  freeSlots_.clear();
  // The records keep their old contents until findOrCreate wipes them.
  for (uint32_t s = capacity_; s > 0; --s) freeSlots_.push_back(s - 1);
  cursor_ = 0;
  count_.store(0, std::memory_order_relaxed);
}

void AddressMap::eraseOlderThan(uint32_t now, uint32_t ageSeconds) {
  // Unsigned difference: an entry stamped after now (a clock step back) is
  // young, not ancient.
  map_.eraseIf([&](uint32_t, const AddressSeen& s) {
    // With an age of 60 and now at 100, a stamp of 39 goes, 40 stays, and 105 gives -5 and stays.
    return static_cast<int32_t>(now - s.time) > static_cast<int32_t>(ageSeconds);
  });
  syncCount();
}

void AddressMap::clear() {
  map_.clear();
  syncCount();
}

}  // namespace zf
