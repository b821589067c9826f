// The service's packet: a 12-byte little-endian header and up to 1400
// payload bytes, carried over TCP, UDP or batched into an HTTP POST.
//
//   0  magic 0x0A 0x0B      8  type
//   2  reserved (0)         9  flags
//   4  session             10  payload length (0..1400)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zf {

enum PacketType : uint8_t {
  PT_STATUS = 0,
  PT_HELLO = 1,
  PT_LOGIN = 2,
  PT_SESSION = 5,
  PT_UDP_SWITCH = 6,
  PT_LOGIN_EXT = 7,
  PT_LOGIN_UDP = 10,
  PT_LOGIN_WAIT = 11,
  PT_TIME = 12,
  PT_AC = 32,
  PT_SYNC_REPLY = 33,
  PT_SYNC = 35,
  PT_LEGACY = 36,
  PT_AC_EXT = 38,
  PT_ADMIN_FIRST = 48,
  PT_ADMIN_LAST = 57,
  PT_MLAT_DATA = 64,
  PT_MLAT_REGISTER = 67,
  PT_MLAT_STATS = 71,
  PT_MLAT_TIME_ERROR = 72,
  PT_LAST = 73,  // the highest type either side may send
};

inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void writeLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void writeLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct ServicePacket {
  static constexpr size_t kHeaderSize = 12;
  static constexpr size_t kMaxPayload = 1400;
  static constexpr size_t kMaxWireSize = kHeaderSize + kMaxPayload;  // 1412
  static constexpr size_t kBufferSize = 1424;
  static constexpr uint8_t kMagic1 = 0x0A;
  static constexpr uint8_t kMagic2 = 0x0B;
  static constexpr uint16_t kMagic = 0x0B0A;

  uint8_t bytes[kBufferSize] = {};

  // Zeroes the whole buffer and sets type, flags and length.
  void build(uint8_t type, uint8_t flags, uint16_t length) {
    std::memset(bytes, 0, sizeof bytes);
    bytes[8] = type;
    bytes[9] = flags;
    writeLe16(bytes + 10, length);
  }

  uint16_t magic() const { return readLe16(bytes); }
  uint32_t session() const { return readLe32(bytes + 4); }
  uint8_t type() const { return bytes[8]; }
  uint8_t flags() const { return bytes[9]; }
  uint16_t length() const { return readLe16(bytes + 10); }
  size_t wireSize() const { return kHeaderSize + length(); }

  uint8_t* payload() { return bytes + kHeaderSize; }
  const uint8_t* payload() const { return bytes + kHeaderSize; }
  // Little-endian word at a payload offset; the caller checks the length.
  uint32_t payloadU32(size_t offset) const { return readLe32(payload() + offset); }
  void setPayloadU32(size_t offset, uint32_t v) { writeLe32(payload() + offset, v); }
};

// The time word that opens every aircraft packet. Seconds of day sit in
// bits 14-30, half-milliseconds in bits 6-14 (the two share bit 14 and are
// OR-ed as they stand) and the record count in bits 0-5.
uint32_t packTimeWord(uint32_t secondsOfDay, uint32_t milliseconds, uint32_t count);

struct UnpackedTimeWord {
  uint32_t secondsOfDay = 0;
  uint32_t milliseconds = 0;
  uint32_t count = 0;
  bool hasTime = false;  // a time of day of 0 s and 0 ms counts as none
};
UnpackedTimeWord unpackTimeWord(uint32_t word);

}  // namespace zf
