/*
 * Converts between Unix time and the NTP wire format, judges server answers and turns samples into
 * an offset. A request carries T1 in its transmit field, and an answer is matched by the copy of
 * that value it returns before its own timestamps are used. The resulting offsets in seconds pass
 * through trimmedMean() and secondsToMicros(), and formatOffset() renders them as text. No state
 * is kept between calls.
 */
#include "timesync/ntp_packet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zf::timesync {
namespace {

constexpr uint32_t kEraPivot = 0x80000000u;
constexpr double kEraLength = 4294967296.0;

// NTP fields are big-endian, so the bytes are combined explicitly, whatever the host's byte order
// or the pointer's alignment.
uint32_t readU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool isZero(NtpTimestamp ts) { return ts.seconds == 0 && ts.fraction == 0; }

// Whether the datagram is the server's answer to our request: long enough,
// server mode, our transmit time echoed. kUsable when it is.
NtpAnswer matchAnswer(const uint8_t* data, size_t length, NtpTimestamp sent) {
  // The length test must come first, because the checks here and in checkNtpAnswer() read fixed
  // offsets within the 48 bytes.
  if (data == nullptr || length < kNtpPacketSize) return NtpAnswer::kShort;
  // The mode is the low three bits; leap indicator and version above it are ignored, so 0x1C and
  // 0x24 both pass.
  if ((data[0] & 0x07) != kNtpModeServer) return NtpAnswer::kWrongMode;
  if (readTimestamp(data + kNtpOriginateAt) != sent) return NtpAnswer::kOriginateMismatch;
  return NtpAnswer::kUsable;
}

}  // namespace

NtpTimestamp toNtpTimestamp(int64_t unixMicros) {
  // Floor division, so times before a whole second keep a positive fraction.
  int64_t secs = unixMicros / 1000000;
  int64_t us = unixMicros % 1000000;
  // For -1 microsecond the division gives 0 and -1, which becomes second -1 with 999999
  // microseconds.
  if (us < 0) {
    us += 1000000;
    secs -= 1;
  }
  NtpTimestamp ts;
  // Keeps the low 32 bits, so times past the 2036 wrap start again from zero, which
  // ntpTimestampToUnix() undoes.
  ts.seconds = uint32_t(uint64_t(secs + kNtpUnixDelta) & 0xFFFFFFFFu);
  ts.fraction = uint32_t(double(us) * 1e-6 * kNtpFractionScale);
  return ts;
}

double ntpTimestampToUnix(NtpTimestamp ts) {
  double secs = double(ts.seconds) - double(kNtpUnixDelta);
  // A seconds field of 0 becomes 4294967296 - 2208988800 = 2085978496, the Unix time at which the
  // second era starts.
  if (ts.seconds < kEraPivot) secs += kEraLength;
  return secs + double(ts.fraction) / kNtpFractionScale;
}

NtpTimestamp readTimestamp(const uint8_t* at) { return {readU32(at), readU32(at + 4)}; }

void writeTimestamp(uint8_t* at, NtpTimestamp ts) {
  writeU32(at, ts.seconds);
  writeU32(at + 4, ts.fraction);
}

NtpPacket buildNtpRequest(int64_t t1Micros) {
  NtpPacket p{};
  p[0] = kNtpClientHeader;
  writeTimestamp(p.data() + kNtpTransmitAt, toNtpTimestamp(t1Micros));
  return p;
}

bool isAnswerTo(const uint8_t* data, size_t length, NtpTimestamp sent) {
  return matchAnswer(data, length, sent) == NtpAnswer::kUsable;
}

NtpCheck checkNtpAnswer(const uint8_t* data, size_t length, NtpTimestamp sent,
                        int64_t t4Micros) {
  NtpCheck c;
  c.answer = matchAnswer(data, length, sent);
  if (c.answer != NtpAnswer::kUsable) return c;
  int stratum = data[kNtpStratumAt];
  if (stratum < kNtpMinStratum || stratum > kNtpMaxStratum) {
    c.answer = NtpAnswer::kBadStratum;
    return c;
  }
  NtpTimestamp rx = readTimestamp(data + kNtpReceiveAt);
  NtpTimestamp tx = readTimestamp(data + kNtpTransmitAt);
  if (isZero(rx) || isZero(tx)) {
    c.answer = NtpAnswer::kZeroTimestamp;
    return c;
  }
  double t1 = ntpTimestampToUnix(sent);
  double t2 = ntpTimestampToUnix(rx);
  double t3 = ntpTimestampToUnix(tx);
  double t4 = double(t4Micros) / 1e6;
  c.answer = NtpAnswer::kUsable;
  // Equal delays in both directions cancel out. With T1 = 10.0, T2 = 12.1, T3 = 12.2 and T4 = 10.3
  // the halves are 2.1 and 1.9, giving an offset of 2.0 seconds; a positive result means the
  // station is behind.
  c.offsetSeconds = ((t2 - t1) + (t3 - t4)) / 2.0;
  return c;
}

std::optional<double> trimmedMean(std::vector<double>& samples) {
  constexpr size_t kMinSamples = 4;
  constexpr size_t kWideTrimFrom = 11;
  const size_t n = samples.size();
  if (n < kMinSamples) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // Four samples leave two to average, ten leave eight and eleven leave seven, so the divisor
  // below is never zero.
  const size_t drop = n < kWideTrimFrom ? 1 : 2;
  double sum = 0;
  for (size_t i = drop; i < n - drop; ++i) sum += samples[i];
  return sum / double(n - 2 * drop);
}

SplitOffset splitMicros(int64_t micros) {
  // C++ division truncates towards zero: both parts keep the sign.
  return {micros / 1000000, micros % 1000000};
}

int64_t secondsToMicros(double seconds) {
  // Out-of-range values cannot come from a 32-bit NTP timestamp pair, but
  // a float conversion beyond int64 would be undefined.
  constexpr double kLimit = 9.0e18;
  double us = std::trunc(seconds * 1e6);
  // Written as a negated comparison so that NaN, which fails every comparison, also returns here
  // instead of reaching the cast.
  if (!(us > -kLimit)) return int64_t(-kLimit);
  if (!(us < kLimit)) return int64_t(kLimit);
  return int64_t(us);
}

std::string formatOffset(int64_t seconds, int64_t micros) {
  // The sign is taken from either part, because -0.5 seconds splits into 0 and -500000 and would
  // otherwise lose its minus.
  const char sign = (seconds < 0 || micros < 0) ? '-' : '+';
  // Magnitudes through unsigned negation, so no value can overflow.
  auto magnitude = [](int64_t v) { return v < 0 ? 0 - uint64_t(v) : uint64_t(v); };
  char buf[48];
  // Dividing the microseconds by 100 truncates to four digits: 1 and 234567 print as "+1.2345",
  // and the zero padding turns 5000 microseconds into ".0050".
  std::snprintf(buf, sizeof buf, "%c%llu.%04llu", sign,
                static_cast<unsigned long long>(magnitude(seconds)),
                static_cast<unsigned long long>(magnitude(micros) / 100));
  return buf;
}

}  // namespace zf::timesync
