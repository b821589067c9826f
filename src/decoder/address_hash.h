// A flat open-addressing hash from a 32-bit address word to a small value.
//
// Per-frame lookups of known aircraft probe one or two cache lines and never
// allocate; memory is taken only when the table grows (at half load, or at
// the load a table of large values asks for).
// Deletion shifts the following cluster back, so no tombstones build up over
// years of traffic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace zf {

template <typename V>
class AddressHash {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  explicit AddressHash(size_t initialSlots = 64, unsigned maxLoadPercent = 50)
      : maxLoadPercent_(maxLoadPercent < 25 ? 25 : maxLoadPercent > 90 ? 90 : maxLoadPercent) {
    rehash(roundUp(initialSlots));
  }

  size_t size() const { return size_; }

  V* find(uint32_t key) {
    size_t i = home(key);
    while (used_[i]) {
      if (slots_[i].key == key) return &slots_[i].value;
      i = (i + 1) & mask_;
    }
    return nullptr;
  }
  const V* find(uint32_t key) const { return const_cast<AddressHash*>(this)->find(key); }

  V& insertOrAssign(uint32_t key, const V& value) {
    if ((size_ + 1) * 100 > used_.size() * maxLoadPercent_) rehash(used_.size() * 2);
    size_t i = home(key);
    while (used_[i]) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return slots_[i].value;
      }
      i = (i + 1) & mask_;
    }
    used_[i] = 1;
    slots_[i] = Slot{key, value};
    ++size_;
    return slots_[i].value;
  }

  bool erase(uint32_t key) {
    size_t i = home(key);
    while (used_[i]) {
      if (slots_[i].key == key) {
        eraseAt(i);
        return true;
      }
      i = (i + 1) & mask_;
    }
    return false;
  }

  // Erases every entry for which pred(key, value) holds.
  template <typename P>
  void eraseIf(P&& pred) {
    // A backward shift may move a not-yet-visited entry into an earlier
    // slot; collect first, then erase.
    std::vector<uint32_t> doomed;
    for (size_t i = 0; i < used_.size(); ++i)
      if (used_[i] && pred(slots_[i].key, slots_[i].value)) doomed.push_back(slots_[i].key);
    for (uint32_t k : doomed) erase(k);
  }

  // Visits every entry in slot order: f(key, const V&).
  template <typename F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) f(slots_[i].key, slots_[i].value);
  }

  void clear() {
    std::fill(used_.begin(), used_.end(), 0);
    size_ = 0;
  }

 private:
  struct Slot {
    uint32_t key;
    V value;
  };

  static size_t roundUp(size_t n) {
    size_t s = 16;
    while (s < n) s *= 2;
    return s;
  }
  size_t home(uint32_t key) const {
    // Fibonacci hashing spreads the clustered ICAO blocks of one country.
    return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
  }

  void eraseAt(size_t hole) {
    size_t j = hole;
    for (;;) {
      j = (j + 1) & mask_;
      if (!used_[j]) break;
      size_t h = home(slots_[j].key);
      // Move j into the hole when its home does not lie cyclically in (hole, j].
      bool between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    used_[hole] = 0;
    --size_;
  }

  void rehash(size_t n) {
    std::vector<Slot> oldSlots;
    std::vector<uint8_t> oldUsed;
    oldSlots.swap(slots_);
    oldUsed.swap(used_);
    slots_.assign(n, Slot{});
    used_.assign(n, 0);
    mask_ = n - 1;
    size_ = 0;
    for (size_t i = 0; i < oldUsed.size(); ++i)
      if (oldUsed[i]) insertOrAssign(oldSlots[i].key, oldSlots[i].value);
  }

  std::vector<Slot> slots_;
  std::vector<uint8_t> used_;
  size_t maxLoadPercent_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace zf
