// The byte ring between a receiver device and its frame parser.
//
// Bytes go in at the write position and come out at the read position; both
// wrap at the end of the area. When the ring is full the oldest byte is
// overwritten, so a parser that falls behind loses old input, never new.
// Everything here is inline: it runs once per received byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

  // Many bytes: at most two copies (up to the end of the area, then from its
  // start); what does not fit overwrites the oldest bytes as put(b) does.
  void put(const uint8_t* bytes, size_t n) {
    if (n == 0) return;  // (bytes may then be null)
    const bool overflows = n > room();
    if (n >= kCapacity) {
      // Only the newest kCapacity bytes survive, where the byte-wise puts
      // would have left them.
      write_ = uint32_t((write_ + n - kCapacity) & kMask);
      bytes += n - kCapacity;
      n = kCapacity;
    }
    const uint32_t first = uint32_t(n < kCapacity - write_ ? n : kCapacity - write_);
    std::memcpy(data_ + write_, bytes, first);
    std::memcpy(data_, bytes + first, n - first);
    write_ = uint32_t((write_ + n) & kMask);
    if (overflows) {
      count_ = kCapacity;
      read_ = write_;
    } else {
      count_ += uint32_t(n);
    }
  }

  // Takes one byte; false (and nothing changed) when the ring is empty.
  bool take(uint8_t& out) {
    if (count_ == 0) return false;
    out = data_[read_];
    read_ = (read_ + 1) & kMask;
    --count_;
    return true;
  }

  // The stored bytes that follow the read position without a wrap: a
  // pointer to the first and their number (parsers scan runs of bytes).
  const uint8_t* run(uint32_t& n) const {
    const uint32_t toEnd = kCapacity - read_;
    n = count_ < toEnd ? count_ : toEnd;
    return data_ + read_;
  }
  // Drops the first n stored bytes (n <= count()).
  void skip(uint32_t n) {
    read_ = (read_ + n) & kMask;
    count_ -= n;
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
