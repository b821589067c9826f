// The MLAT payloads of the service packet protocol (all little-endian):
// the station registration, the seen report and the frame upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/mode_s_frame.h"
#include "feed/service_packet.h"

namespace zf::mlat {

inline constexpr uint8_t kRegisterFlags = 8;
inline constexpr uint16_t kRegisterLength = 72;
// Field sizes of the registration, terminator included.
inline constexpr size_t kAliasField = 32;
inline constexpr size_t kIdentityField = 20;

struct Registration {
  float latitude = 0;
  float longitude = 0;
  double altitude = 0;
  std::string alias;
  std::string identity;
  bool withoutGps = false;
};

// Type 67, flags 8, 72 bytes. Texts are cut to fit their fields with the
// terminator.
void buildRegistration(ServicePacket& packet, const Registration& r);

// Type 64 from the station: count words (at most 350).
void buildSeenReport(ServicePacket& packet, const uint32_t* words, size_t count);

// The frame upload being filled by the master thread: type 71, an entry
// count, the base time, then 20-byte (14-byte message) or 12-byte (7-byte
// message) entries. Fills a fixed buffer; allocates nothing.
class FrameUpload {
 public:
  static constexpr size_t kHeaderBytes = 8;
  // The packet goes out once its payload is longer than this.
  static constexpr size_t kFlushAbove = 1379;
  static constexpr size_t kLongEntry = 20;
  static constexpr size_t kShortEntry = 12;

  // Appends the frame (7- or 14-byte messages only; false otherwise, or
  // when it does not fit).
  bool add(const ModeSFrame& frame);
  uint32_t count() const { return count_; }
  size_t payloadSize() const { return count_ == 0 ? 0 : size_; }
  bool full() const { return payloadSize() > kFlushAbove; }
  uint32_t baseTime() const { return base_; }
  // The packet of what was added.
  void fill(ServicePacket& packet) const;
  void clear();

 private:
  uint8_t payload_[ServicePacket::kMaxPayload] = {};
  size_t size_ = kHeaderBytes;
  uint32_t count_ = 0;
  uint32_t base_ = 0;
};

// The ADS-B version (0-7) an operational status message carries; 0 for
// every other frame.
uint8_t adsbVersion(const ModeSFrame& frame);

}  // namespace zf::mlat
