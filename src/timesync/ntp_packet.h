// SNTP packet maths: request building, answer checking, the offset formula,
// the trimmed mean over a measurement's samples and the offset text.
//
// Everything here is pure: values in, values out, no clock and no socket, so
// the rules can be checked with tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zf::timesync {

inline constexpr size_t kNtpPacketSize = 48;
// Bytes read per answer: the header plus room for a key id and digest we
// never look at.
inline constexpr size_t kNtpReceiveSize = 68;
// Seconds between the NTP era origin (1900) and the Unix epoch (1970).
inline constexpr int64_t kNtpUnixDelta = 2208988800LL;
// Fractions are scaled by 2^32 - 1 in both directions, as the station always
// has done; the difference to 2^32 is below a nanosecond.
inline constexpr double kNtpFractionScale = 4294967295.0;
// Leap indicator 0, version 3, mode 3 (client).
inline constexpr uint8_t kNtpClientHeader = 0x1B;
inline constexpr uint8_t kNtpModeServer = 4;
inline constexpr int kNtpMinStratum = 1;
inline constexpr int kNtpMaxStratum = 15;

// Byte offsets of the fields used.
inline constexpr size_t kNtpStratumAt = 1;
inline constexpr size_t kNtpOriginateAt = 24;
inline constexpr size_t kNtpReceiveAt = 32;
inline constexpr size_t kNtpTransmitAt = 40;

struct NtpTimestamp {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  bool operator==(const NtpTimestamp&) const = default;
};

// Unix microseconds to an NTP timestamp (seconds + 1900 offset, fraction
// truncated).
NtpTimestamp toNtpTimestamp(int64_t unixMicros);
// An NTP timestamp to Unix seconds. Seconds fields below 2^31 are taken to
// belong to the era that starts in 2036, so the conversion keeps working
// after the 32-bit seconds field wraps.
double ntpTimestampToUnix(NtpTimestamp ts);

NtpTimestamp readTimestamp(const uint8_t* at);
void writeTimestamp(uint8_t* at, NtpTimestamp ts);

using NtpPacket = std::array<uint8_t, kNtpPacketSize>;

// A client request whose transmit timestamp is `t1Micros`.
NtpPacket buildNtpRequest(int64_t t1Micros);

enum class NtpAnswer {
  kUsable,
  kShort,             // fewer than 48 bytes
  kWrongMode,         // not a server answer (mode 4)
  kOriginateMismatch, // not the answer to the request we sent (late or forged)
  kBadStratum,        // stratum 0 (kiss-of-death) or 16 and above
  kZeroTimestamp,     // receive or transmit timestamp missing
};

// Whether an answer is ours at all: long enough, in server mode and echoing
// our transmit timestamp. Anything else is somebody else's datagram.
bool isAnswerTo(const uint8_t* data, size_t length, NtpTimestamp sent);

struct NtpCheck {
  NtpAnswer answer = NtpAnswer::kShort;
  double offsetSeconds = 0;  // valid when usable
};

// Checks an answer against the request's transmit timestamp `sent` and, when
// usable, computes ((T2 - T1) + (T3 - T4)) / 2 with T1 the timestamp as sent
// and T4 the arrival time.
NtpCheck checkNtpAnswer(const uint8_t* data, size_t length, NtpTimestamp sent,
                        int64_t t4Micros);

// The mean of a measurement's samples with the extremes dropped: below 4
// samples none; below 11 without the smallest and the largest; from 11 on
// without the two smallest and the two largest. The vector is sorted.
std::optional<double> trimmedMean(std::vector<double>& samples);

// A signed offset split into whole seconds and microseconds, both truncated
// towards zero (so both carry the sign).
struct SplitOffset {
  int64_t seconds = 0;
  int64_t micros = 0;
};
SplitOffset splitMicros(int64_t micros);
// Seconds (double) to microseconds, truncated towards zero.
int64_t secondsToMicros(double seconds);

// "+1.2345" style text: sign, whole seconds, four digits of tenths of
// milliseconds.
std::string formatOffset(int64_t seconds, int64_t micros);
inline std::string formatOffsetMicros(int64_t micros) {
  SplitOffset s = splitMicros(micros);
  return formatOffset(s.seconds, s.micros);
}

}  // namespace zf::timesync
