// The byte ring between a receiver device and its frame parser.
//
// Bytes go in at the write position and come out at the read position; both
// wrap at the end of the area. When the ring is full the oldest byte is
// overwritten, so a parser that falls behind loses old input, never new.
// Everything here is inline: it runs once per received byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zf {

class InputRing {
 public:
  static constexpr uint32_t kCapacity = 2048;

  uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  uint32_t room() const { return kCapacity - count_; }

  void reset() {
    count_ = 0;
    read_ = 0;
    write_ = 0;
  }

  void put(uint8_t b) {
    data_[write_] = b;
    write_ = (write_ + 1) & kMask;
    if (count_ < kCapacity) {
      ++count_;
    } else {
      // Full: the write position met the read position; the oldest byte is gone.
      read_ = write_;
    }
  }

  void put(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) put(bytes[i]);
  }

  // Takes one byte; false (and nothing changed) when the ring is empty.
  bool take(uint8_t& out) {
    if (count_ == 0) return false;
    out = data_[read_];
    read_ = (read_ + 1) & kMask;
    --count_;
    return true;
  }

  // The byte `offset` places after the read position (offset < count()).
  uint8_t peek(uint32_t offset) const { return data_[(read_ + offset) & kMask]; }

  uint32_t readPosition() const { return read_; }
  uint32_t writePosition() const { return write_; }

 private:
  static constexpr uint32_t kMask = kCapacity - 1;
  static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

  uint8_t data_[kCapacity] = {};
  uint32_t count_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
};

}  // namespace zf
