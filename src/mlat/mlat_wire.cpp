/*
 * Packs station data into MLAT payloads and reads the ADS-B version out of a frame. The
 * registration and the seen report are written straight into the packet, while FrameUpload gathers
 * entries in its own buffer and leaves room in front for the header that fill() writes. The first
 * frame after clear() sets the base second its entries count from.
 */
#include "mlat/mlat_wire.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zf::mlat {
namespace {

void putFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  writeLe32(p, bits);
}

// The text is cut at field - 1 to leave room for the terminator: a 40-character alias keeps 31
// characters in its 32-byte field.
void putText(uint8_t* p, const std::string& text, size_t field) {
  size_t n = text.size() < field - 1 ? text.size() : field - 1;
  std::memcpy(p, text.data(), n);
  p[n] = 0;
}

// Converting an out-of-range double to an integer is undefined, hence the clamping; 12.9 gives 12
// and NaN gives 0.
int32_t truncatedAltitude(double a) {
  if (!std::isfinite(a)) return 0;
  if (a >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (a <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(a);
}

constexpr uint8_t kDfExtendedSquitter = 17;
constexpr uint8_t kDfNonTransponder = 18;
constexpr uint8_t kTcOperationalStatus = 31;

}  // namespace

void buildRegistration(ServicePacket& packet, const Registration& r) {
  packet.build(PT_MLAT_REGISTER, kRegisterFlags, kRegisterLength);
  uint8_t* p = packet.payload();
  putFloat(p + 0, r.latitude);
  putFloat(p + 4, r.longitude);
  writeLe32(p + 8, uint32_t(truncatedAltitude(r.altitude)));
  putFloat(p + 12, 0.0f);
  putText(p + 16, r.alias, kAliasField);
  putText(p + 48, r.identity, kIdentityField);
  p[68] = r.withoutGps ? 1 : 0;
  p[69] = 1;
}

void buildSeenReport(ServicePacket& packet, const uint32_t* words, size_t count) {
  packet.build(PT_MLAT_DATA, 0, uint16_t(count * 4));
  for (size_t i = 0; i < count; ++i) packet.setPayloadU32(4 * i, words[i]);
}

bool FrameUpload::add(const ModeSFrame& frame) {
  size_t len = frame.messageLength();
  if (len != 14 && len != 7) return false;
  size_t entry = len == 14 ? kLongEntry : kShortEntry;
  // Checked before anything changes, so a refused frame leaves the batch as it was.
  if (size_ + entry > sizeof payload_) return false;
  if (count_ == 0) {
    size_ = kHeaderBytes;
    base_ = frame.gpsSecondsOfDay;
  }
  uint8_t* e = payload_ + size_;
  // Nanoseconds below one billion fit in 30 bits, which leaves the top bit free to mark a 14-byte
  // message.
  uint32_t word = (frame.gpsNanos & 0x3FFFFFFFu) | (len == 14 ? 0x80000000u : 0u);
  writeLe32(e, word);
  std::memcpy(e + 4, frame.message(), len);
  // Seconds since the base in one byte: base 100 and frame 103 give 3.
  e[4 + len] = uint8_t(frame.gpsSecondsOfDay - base_);
  // 4 + 14 + 1 bytes make 19, so one zero byte fills the long entry; 4 + 7 + 1 is already 12.
  if (len == 14) e[4 + len + 1] = 0;
  size_ += entry;
  ++count_;
  return true;
}

void FrameUpload::fill(ServicePacket& packet) const {
  size_t n = payloadSize();
  packet.build(PT_MLAT_STATS, 0, uint16_t(n));
  if (n == 0) return;
  std::memcpy(packet.payload(), payload_, n);
  packet.setPayloadU32(0, count_);
  packet.setPayloadU32(4, base_);
}

void FrameUpload::clear() {
  count_ = 0;
  base_ = 0;
  size_ = kHeaderBytes;
}

uint8_t adsbVersion(const ModeSFrame& frame) {
  if (frame.messageLength() != 14) return 0;
  const uint8_t* m = frame.message();
  uint8_t df = m[0] >> 3;
  if (df != kDfExtendedSquitter && df != kDfNonTransponder) return 0;
  if ((m[4] >> 3) != kTcOperationalStatus) return 0;
  // The ME field starts at byte 4, so its bit 41 is the top bit of byte 9; 0x40 there gives
  // version 2.
  return uint8_t((m[9] >> 5) & 0x07);  // ME bits 41-43
}

}  // namespace zf::mlat
