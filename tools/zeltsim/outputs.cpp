/*
 * Renders one frame as Beast binary, AVR text or an SBS-1 record, writes ground truth as JSON, and
 * buffers output on its way to a file. Damage is decided once per frame by Corruptor::apply: bit
 * errors go into the message itself, so all formats carry them, while the other kinds are only a
 * label and a seed. encodeBeast and encodeAvr act on that label, each with its own generator
 * started from the seed, so a frame is damaged the same way each time; encodeRecord ignores it.
 */
#include "outputs.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "modes_codec.h"

namespace zf::sim {

namespace {

constexpr uint8_t kEscape = 0x1A;
constexpr size_t kOutBuffer = 1 << 20;

// A data byte equal to the escape is doubled, so a reader can tell it from the start of a frame.
void putEscaped(uint8_t*& p, uint8_t b) {
  *p++ = b;
  if (b == kEscape) *p++ = kEscape;
}

uint64_t beastTimestamp(const WireFrame& w, BeastClock clock) {
  if (clock == BeastClock::Counter12MHz) return w.ticks & 0xFFFFFFFFFFFFULL;
  // Seconds of the UTC day in the top 18 bits, nanoseconds in the low 30.
  const double day = std::floor(w.utc / 86400.0) * 86400.0;
  const double sod = w.utc - day;
  uint64_t secs = static_cast<uint64_t>(sod);
  uint64_t nanos = static_cast<uint64_t>(std::llround((sod - static_cast<double>(secs)) * 1e9));
  // Rounding can give a full 1,000,000,000, which must carry into the seconds; the modulo below
  // then turns second 86,400 into 0.
  if (nanos >= 1000000000ULL) {
    nanos -= 1000000000ULL;
    ++secs;
  }
  return (secs % 86400) << 30 | nanos;
}

}  // namespace

// Does no bounds check. Taking below(n) as less than n, the longest result is 68 bytes: 2 for the
// start, 42 for a 21-byte body in which each byte is doubled, and 24 of garbage.
size_t encodeBeast(const WireFrame& w, BeastClock clock, uint8_t* out) {
  const ModesMessage& m = w.frame->msg;
  uint8_t* p = out;
  uint8_t body[21];
  const uint64_t ts = beastTimestamp(w, clock);
  for (int i = 0; i < 6; ++i) body[i] = static_cast<uint8_t>(ts >> (40 - 8 * i));
  body[6] = w.frame->signal;
  for (size_t i = 0; i < m.len; ++i) body[7 + i] = m.bytes[i];
  const size_t bodyLen = 7u + m.len;

  Rng detail(w.damageSeed);
  size_t stop = bodyLen;
  if (w.damage == Damage::Truncated) stop = 1 + detail.below(bodyLen - 1);
  // For other kinds of damage the position lies past the end of the body, so the loop never meets
  // it.
  const size_t loneAt = w.damage == Damage::LoneEscape ? 1 + detail.below(bodyLen - 1) : bodyLen + 1;

  *p++ = kEscape;
  *p++ = m.len == 7 ? '2' : '3';
  for (size_t i = 0; i < stop; ++i) {
    if (i == loneAt) {
      // A single escape inside a frame followed by a byte that is no type.
      *p++ = kEscape;
      *p++ = static_cast<uint8_t>('a' + detail.below(20));
    }
    putEscaped(p, body[i]);
  }
  if (w.damage == Damage::Garbage) {
    const size_t n = 1 + detail.below(24);
    for (size_t i = 0; i < n; ++i) *p++ = static_cast<uint8_t>(detail.below(256));
  }
  return static_cast<size_t>(p - out);
}

std::string encodeAvr(const WireFrame& w, bool withCounter) {
  const ModesMessage& m = w.frame->msg;
  std::string s;
  s.reserve(48);
  if (withCounter) {
    uint8_t ts[6];
    for (int i = 0; i < 6; ++i) ts[i] = static_cast<uint8_t>((w.ticks & 0xFFFFFFFFFFFFULL) >> (40 - 8 * i));
    s += '@';
    s += toHex(ts, 6);
  } else {
    s += '*';
  }
  std::string hex = toHex(m.bytes, m.len);
  Rng detail(w.damageSeed);
  switch (w.damage) {
    // Cuts hex digits, not bytes, so an odd number may remain; the closing semicolon is still
    // written.
    case Damage::Truncated: hex.resize(1 + detail.below(hex.size() - 1)); break;
    case Damage::LoneEscape: {
      const size_t at = detail.below(hex.size());
      hex[at] = "gzG*#@ "[detail.below(7)];
      break;
    }
    default: break;
  }
  s += hex;
  s += ";\n";
  if (w.damage == Damage::Garbage) {
    const size_t n = 1 + detail.below(30);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(0x21 + detail.below(0x5E));
    s += "\n";
  }
  return s;
}

// CRC-16 with polynomial 0x1021, start value 0, highest bit first. The single byte 0x01 gives
// 0x1021.
uint16_t sbs1Checksum(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

void recordFileMarker(uint8_t out[4]) {
  const uint32_t one = 1;
  std::memcpy(out, &one, 4);
}

size_t encodeRecord(const WireFrame& w, uint8_t* out) {
  const ModesMessage& m = w.frame->msg;
  const int df = m.df();
  uint8_t type;
  if (df == 17 || df == 18 || df == 19)
    type = 1;
  else if (df == 16 || df == 20 || df == 21 || df == 24)
    type = 5;
  else
    type = 7;
  const size_t n = type == 7 ? 7 : 14;
  uint8_t img[32] = {};
  img[0] = 0x10;
  img[1] = 0x02;
  img[2] = type;
  // Receiver timestamp, least significant byte first.
  const uint32_t ts = static_cast<uint32_t>(w.ticks);
  for (int i = 0; i < 4; ++i) img[3 + i] = static_cast<uint8_t>(ts >> (8 * i));
  for (size_t i = 0; i < m.len && i < n; ++i) img[7 + i] = m.bytes[i];
  if (df == 11) {
    img[11] = img[12] = img[13] = 0;
  } else if (df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21) {
    // The receiver puts the address recovered from the parity in the last
    // three message bytes.
    const uint32_t addr = modesParity(m.bytes, m.len) ^ (uint32_t{m.bytes[m.len - 3]} << 16 |
                                                         uint32_t{m.bytes[m.len - 2]} << 8 | m.bytes[m.len - 1]);
    // XORing the computed parity with the sent one undoes the overlay from setParity and leaves
    // the address. After bit errors it is a different address.
    img[7 + n - 3] = static_cast<uint8_t>(addr >> 16);
    img[7 + n - 2] = static_cast<uint8_t>(addr >> 8);
    img[7 + n - 1] = static_cast<uint8_t>(addr);
  }
  const size_t payload = 4 + n;
  img[3 + payload] = 0x10;
  img[4 + payload] = 0x03;
  // Covers the type, timestamp and message, but neither the 0x10 0x02 start nor the 0x10 0x03 end.
  const uint16_t crc = sbs1Checksum(img + 2, 1 + payload);
  img[5 + payload] = static_cast<uint8_t>(crc >> 8);
  img[6 + payload] = static_cast<uint8_t>(crc);
  const size_t len = 7 + payload;  // 25 or 18

  const uint32_t secs = static_cast<uint32_t>(std::floor(w.utc));
  std::memcpy(out, &secs, 4);  // host order, like the marker
  out[4] = type;
  out[5] = static_cast<uint8_t>(len);
  std::memcpy(out + 6, img, len);
  return 6 + len;
}

// The detail seed is drawn for every frame, damaged or not. Only bit errors change msg; for the
// other kinds the caller must hand the returned label and seed to the encoders.
Damage Corruptor::apply(ModesMessage& msg, uint32_t* detailSeed) {
  *detailSeed = static_cast<uint32_t>(rng_.next());
  if (fraction_ <= 0 || !rng_.chance(fraction_)) return Damage::None;
  const uint64_t kind = rng_.below(4);
  if (kind == 0) {
    // One to three distinct bits: always caught by the parity.
    const unsigned flips = 1 + static_cast<unsigned>(rng_.below(3));
    unsigned done[3] = {~0u, ~0u, ~0u};
    for (unsigned i = 0; i < flips;) {
      const unsigned bit = static_cast<unsigned>(rng_.below(msg.len * 8u));
      // Flipping the same bit twice would restore it. Checking two slots is enough, since the
      // third is filled last.
      if (bit == done[0] || bit == done[1]) continue;
      done[i++] = bit;
      msg.bytes[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    return Damage::BitErrors;
  }
  return kind == 1 ? Damage::Truncated : kind == 2 ? Damage::Garbage : Damage::LoneEscape;
}

OutFile::~OutFile() { close(); }

// Closes a file that is still open and then clears the failure flag, so the result of the earlier
// close() must be checked before reopening.
bool OutFile::open(const std::string& path) {
  close();
  failed_ = false;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    own_ = false;
  } else {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    own_ = true;
    if (fd_ < 0) return false;
  }
  buf_.reserve(kOutBuffer);
  return true;
}

void OutFile::write(const void* p, size_t n) {
  if (fd_ < 0) return;
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
  if (buf_.size() >= kOutBuffer) flush();
}

// Loops because write may take only part of the data. After a failure the buffer is still emptied
// and later data is dropped, so memory stays bounded and the error shows up in close().
void OutFile::flush() {
  size_t off = 0;
  while (off < buf_.size() && !failed_) {
    const ssize_t r = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    off += static_cast<size_t>(r);
  }
  buf_.clear();
}

// May be called again: without an open descriptor it repeats the earlier result. Standard output
// is flushed but left open.
bool OutFile::close() {
  if (fd_ < 0) return !failed_;
  flush();
  if (own_ && ::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

// The callsign goes between the quotes unescaped, so it must not contain a quote or backslash. An
// empty one becomes null, and so does the squawk of an aircraft without an ICAO address.
std::string truthLine(const TruthState& s, double startUtc) {
  const Aircraft& a = *s.ac;
  char addr[8];
  std::snprintf(addr, sizeof addr, "%06X", a.addr & 0xFFFFFF);
  std::string callsign = a.callsign.empty() ? "null" : "\"" + a.callsign + "\"";
  char squawk[16] = "null";
  if (a.kind == AddressKind::Icao) std::snprintf(squawk, sizeof squawk, "\"%04o\"", a.squawk & 07777);
  const int df = a.kind == AddressKind::Icao ? 17 : 18;
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"t\":%.6f,\"frame\":%llu,\"addr\":\"%s\",\"df\":%d,\"callsign\":%s,\"squawk\":%s,\"alt\":%d,"
                "\"lat\":%.6f,\"lon\":%.6f,\"gs\":%.1f,\"track\":%.1f,\"vr\":%d,\"ground\":%s}\n",
                startUtc + s.t, static_cast<unsigned long long>(s.frame), addr, df, callsign.c_str(), squawk,
                s.altFt, s.lat, s.lon, s.gsKt, s.trackDeg, s.vrFpm, a.ground ? "true" : "false");
  return line;
}

}  // namespace zf::sim
