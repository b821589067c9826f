/*
 * Tests the pure functions under the NTP client, without sockets or a clock: timestamp conversion,
 * building a request, checking an answer, averaging samples, and splitting and formatting an
 * offset. A helper plays the server by echoing the request's transmit timestamp as originate, the
 * link by which an answer is matched to its request. Tables cover the edges of each rule, and two
 * wider sweeps feed the answer check header values and random datagrams.
 */
#include "timesync/ntp_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace zf::timesync {
namespace {

constexpr int64_t kT1 = 1700000000LL * 1000000 + 250000;  // 2023-11-14, .25 s

// A server answer to `request` whose clock reads `serverMicros` on receipt
// and on sending.
NtpPacket answer(const NtpPacket& request, int64_t serverMicros, uint8_t stratum = 2,
                 uint8_t header = 0x1C /* LI 0, v3, mode 4 */) {
  NtpPacket p{};
  p[0] = header;
  p[kNtpStratumAt] = stratum;
  // The client's transmit timestamp comes back as originate. The receive and transmit stamps below
  // are equal, so the server spends no time on the request.
  std::copy(request.begin() + kNtpTransmitAt, request.begin() + kNtpTransmitAt + 8,
            p.begin() + kNtpOriginateAt);
  writeTimestamp(p.data() + kNtpReceiveAt, toNtpTimestamp(serverMicros));
  writeTimestamp(p.data() + kNtpTransmitAt, toNtpTimestamp(serverMicros));
  return p;
}

TEST(NtpTimestamp, ConvertsBothWaysWithTheEraOffset) {
  NtpTimestamp ts = toNtpTimestamp(kT1);
  EXPECT_EQ(ts.seconds, uint32_t(1700000000LL + 2208988800LL));
  // 0.25 * (2^32 - 1), truncated.
  EXPECT_EQ(ts.fraction, uint32_t(0.25 * 4294967295.0));
  EXPECT_NEAR(ntpTimestampToUnix(ts), 1700000000.25, 1e-6);
  // The epoch itself is 0x83AA7E80 seconds into the NTP era.
  EXPECT_EQ(toNtpTimestamp(0).seconds, 0x83AA7E80u);
  // With a fraction of zero the conversion is exact, so equality can be tested without a
  // tolerance.
  EXPECT_EQ(ntpTimestampToUnix({0x83AA7E80u, 0}), 0.0);
}

// The seconds field has 32 bits and restarts at 0. A value of 5 therefore has to be read as five
// seconds into the next era and not as a time long before 1970.
TEST(NtpTimestamp, KeepsWorkingAfterTheSecondsFieldWraps) {
  // 2036-02-07 06:28:16 UTC is the first second of the next NTP era.
  const int64_t wrap = (4294967296LL - 2208988800LL) * 1000000;
  NtpTimestamp ts = toNtpTimestamp(wrap + 5000000);
  EXPECT_EQ(ts.seconds, 5u);
  EXPECT_NEAR(ntpTimestampToUnix(ts), double(wrap) / 1e6 + 5, 1e-6);
}

TEST(NtpRequest, IsAClientPacketCarryingT1) {
  NtpPacket p = buildNtpRequest(kT1);
  // 0x1B is leap 0, version 3, mode 3 (client).
  EXPECT_EQ(p[0], 0x1B);
  for (size_t i = 1; i < kNtpTransmitAt; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(readTimestamp(p.data() + kNtpTransmitAt), toNtpTimestamp(kT1));
}

TEST(NtpAnswer, OffsetFormulaGivesTheServerOffset) {
  // Server 2.5 s ahead, 40 ms round trip split evenly.
  NtpPacket req = buildNtpRequest(kT1);
  NtpTimestamp sent = readTimestamp(req.data() + kNtpTransmitAt);
  // The server reads 20 ms + 2.5 s after T1 and the answer arrives at T1 + 40 ms, so the offset is
  // (2.52 + 2.48) / 2 = 2.5 s.
  NtpPacket a = answer(req, kT1 + 20000 + 2500000);
  NtpCheck c = checkNtpAnswer(a.data(), a.size(), sent, kT1 + 40000);
  ASSERT_EQ(c.answer, NtpAnswer::kUsable);
  EXPECT_NEAR(c.offsetSeconds, 2.5, 2e-6);
}

TEST(NtpAnswer, BadAnswersAreRefused) {
  NtpPacket req = buildNtpRequest(kT1);
  NtpTimestamp sent = readTimestamp(req.data() + kNtpTransmitAt);
  NtpPacket good = answer(req, kT1 + 1000);

  struct Case {
    const char* name;
    NtpPacket packet;
    size_t length;
    NtpAnswer expected;
  };
  std::vector<Case> cases;
  cases.push_back({"usable", good, kNtpPacketSize, NtpAnswer::kUsable});
  // The buffer is a valid packet, so the length argument alone must lead to the refusal.
  cases.push_back({"empty", good, 0, NtpAnswer::kShort});
  cases.push_back({"47 bytes", good, 47, NtpAnswer::kShort});
  for (uint8_t mode : {0, 1, 2, 3, 5, 6, 7}) {
    NtpPacket p = good;
    // Changes just the low three bits, the mode, and leaves leap and version as they were.
    p[0] = uint8_t((p[0] & 0xF8) | mode);
    cases.push_back({"wrong mode", p, kNtpPacketSize, NtpAnswer::kWrongMode});
  }
  {
    NtpPacket p = good;
    // A difference in the lowest bit of the fraction is enough: the echo is compared exactly, with
    // no tolerance.
    p[kNtpOriginateAt + 7] ^= 1;  // a late answer to another request
    cases.push_back({"originate mismatch", p, kNtpPacketSize, NtpAnswer::kOriginateMismatch});
  }
  {
    NtpPacket p = good;
    std::fill(p.begin() + kNtpOriginateAt, p.begin() + kNtpOriginateAt + 8, 0);
    cases.push_back({"zero originate", p, kNtpPacketSize, NtpAnswer::kOriginateMismatch});
  }
  for (uint8_t stratum : {0, 16, 17, 255}) {
    NtpPacket p = good;
    // 0 is the kiss of death, and 16 is the first value above the valid range of 1 to 15.
    p[kNtpStratumAt] = stratum;
    cases.push_back({"bad stratum", p, kNtpPacketSize, NtpAnswer::kBadStratum});
  }
  for (uint8_t stratum : {1, 15}) {
    NtpPacket p = good;
    p[kNtpStratumAt] = stratum;
    cases.push_back({"edge stratum", p, kNtpPacketSize, NtpAnswer::kUsable});
  }
  {
    NtpPacket p = good;
    std::fill(p.begin() + kNtpTransmitAt, p.end(), 0);
    cases.push_back({"zero transmit", p, kNtpPacketSize, NtpAnswer::kZeroTimestamp});
  }
  {
    NtpPacket p = good;
    std::fill(p.begin() + kNtpReceiveAt, p.begin() + kNtpReceiveAt + 8, 0);
    cases.push_back({"zero receive", p, kNtpPacketSize, NtpAnswer::kZeroTimestamp});
  }
  {
    NtpPacket p = good;
    p[0] = 0xDC;  // leap alarm, version 3, mode 4: still a server answer
    cases.push_back({"leap bits", p, kNtpPacketSize, NtpAnswer::kUsable});
  }
  for (const Case& c : cases) {
    NtpCheck r = checkNtpAnswer(c.packet.data(), c.length, sent, kT1 + 2000);
    EXPECT_EQ(r.answer, c.expected) << c.name;
    // isAnswerTo() asks a narrower question than checkNtpAnswer(): does the packet belong to this
    // request? A bad stratum or a zero timestamp still does, so a caller can tell an answer that
    // is refused from a datagram that has nothing to do with the query.
    EXPECT_EQ(isAnswerTo(c.packet.data(), c.length, sent),
              c.expected != NtpAnswer::kShort && c.expected != NtpAnswer::kWrongMode &&
                  c.expected != NtpAnswer::kOriginateMismatch)
        << c.name;
  }
  // A null pointer is refused even though the length claims a full packet.
  EXPECT_EQ(checkNtpAnswer(nullptr, 48, sent, 0).answer, NtpAnswer::kShort);
}

TEST(NtpAnswer, EveryByteValueOfTheHeaderIsHandled) {
  // Walk all header/stratum byte values: nothing but mode 4 with stratum
  // 1..15 is usable, and nothing reads past the 48 bytes.
  NtpPacket req = buildNtpRequest(kT1);
  NtpTimestamp sent = readTimestamp(req.data() + kNtpTransmitAt);
  for (int h = 0; h < 256; ++h) {
    for (int s = 0; s < 256; ++s) {
      NtpPacket p = answer(req, kT1, uint8_t(s), uint8_t(h));
      // The leap and version bits are free: 32 header bytes have mode 4, and with 15 strata that
      // makes 480 usable pairs out of 65536.
      bool usable = (h & 7) == 4 && s >= 1 && s <= 15;
      EXPECT_EQ(checkNtpAnswer(p.data(), p.size(), sent, kT1).answer == NtpAnswer::kUsable, usable);
    }
  }
}

TEST(NtpAnswer, RandomDatagramsOfEveryLengthAreHandled) {
  // Arbitrary bytes of 0..68 bytes, read from a buffer of exactly that size
  // (the sanitizer build catches any read past it).
  NtpPacket req = buildNtpRequest(kT1);
  NtpTimestamp sent = readTimestamp(req.data() + kNtpTransmitAt);
  // The fixed seed gives the same datagrams in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    size_t n = rng() % (kNtpReceiveSize + 1);
    std::vector<uint8_t> d(n);
    for (uint8_t& b : d) b = uint8_t(rng());
    // Half of them echo our timestamp, so the later checks are reached.
    if (n >= kNtpPacketSize && (i & 1)) {
      writeTimestamp(d.data() + kNtpOriginateAt, sent);
      d[0] = uint8_t((d[0] & 0xF8) | kNtpModeServer);
    }
    NtpCheck c = checkNtpAnswer(d.data(), d.size(), sent, kT1);
    // Random input has no expected verdict, so the test checks what must hold whenever an answer
    // is accepted.
    if (c.answer == NtpAnswer::kUsable) {
      EXPECT_GE(n, kNtpPacketSize);
      EXPECT_GE(d[kNtpStratumAt], 1);
      EXPECT_LE(d[kNtpStratumAt], 15);
      EXPECT_TRUE(std::isfinite(c.offsetSeconds));
    }
  }
}

// The number dropped depends on the sample count and not on how far a value lies from the rest. In
// the five-sample case the values are unsorted: dropping the first and last by position would
// leave -3, 0.1 and 0.3, whereas dropping by size leaves 0.1, 0.3 and 0.5 with mean 0.3.
TEST(TrimmedMean, DropsTheExtremesByCount) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> mean;
  };
  const std::vector<Case> cases = {
      // 12 answers: two smallest and two largest dropped, mean of middle 8.
      {{9, -7, 1, 2, 3, 4, 5, 6, 7, 8, 100, -50}, 4.5},
      // 11 answers: also two each side.
      {{-100, -90, 1, 2, 3, 4, 5, 6, 7, 80, 90}, 4.0},
      // 10 answers: one each side.
      {{-100, 1, 2, 3, 4, 5, 6, 7, 8, 100}, 4.5},
      // 5 answers: smallest and largest dropped.
      {{0.5, -3, 0.1, 0.3, 9}, 0.3},
      // 4 answers: the least that counts.
      {{1, 2, 3, 100}, 2.5},
      // 3 answers and fewer: no result.
      {{1, 2, 3}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<double> s = c.samples;
    std::optional<double> m = trimmedMean(s);
    ASSERT_EQ(m.has_value(), c.mean.has_value()) << c.samples.size();
    if (m) {
      EXPECT_NEAR(*m, *c.mean, 1e-12) << c.samples.size();
    }
  }
}

// Both parts carry the sign. For -0.25 s the seconds are 0, so the sign survives in the
// microseconds alone. -3.0000009 s is -3000000.9 microseconds, cut to -3000000, and splits into -3
// and 0.
TEST(SplitOffset, TruncatesTowardsZero) {
  struct Case {
    double seconds;
    int64_t s, us;
  };
  for (const Case& c : {Case{-0.25, 0, -250000}, Case{-1.5, -1, -500000}, Case{2.75, 2, 750000},
                        Case{0.0000004, 0, 0}, Case{-3.0000009, -3, 0}}) {
    SplitOffset s = splitMicros(secondsToMicros(c.seconds));
    EXPECT_EQ(s.seconds, c.s) << c.seconds;
    EXPECT_EQ(s.micros, c.us) << c.seconds;
  }
  // Converting a double beyond the range of int64_t is undefined in C++, so huge values have to be
  // limited first and keep their sign. NaN gets the same result as a huge negative value.
  EXPECT_GT(secondsToMicros(1e300), 0);
  EXPECT_LT(secondsToMicros(-1e300), 0);
  EXPECT_EQ(secondsToMicros(std::nan("")), secondsToMicros(-1e300));
}

// The sign must come from both parts, since -250000 microseconds arrive with 0 seconds. Digits are
// cut and not rounded: 345678 gives .3456, and -99 gives 0.0000 but keeps its minus. 12500
// microseconds are 125 tenths of a millisecond, padded to 0125.
TEST(FormatOffset, GivesSignSecondsAndTenthsOfMilliseconds) {
  struct Case {
    int64_t s, us;
    const char* text;
  };
  for (const Case& c : {Case{-1, -500000, "-1.5000"}, Case{0, 12500, "+0.0125"},
                        Case{0, 0, "+0.0000"}, Case{0, -250000, "-0.2500"},
                        Case{0, -99, "-0.0000"}, Case{12, 345678, "+12.3456"},
                        Case{-7200, 0, "-7200.0000"}}) {
    EXPECT_EQ(formatOffset(c.s, c.us), c.text);
  }
  EXPECT_EQ(formatOffsetMicros(-1500000), "-1.5000");
  EXPECT_EQ(formatOffsetMicros(12500), "+0.0125");
  // No overflow at the extremes.
  EXPECT_EQ(formatOffset(INT64_MIN, 0).substr(0, 2), "-9");
}

}  // namespace
}  // namespace zf::timesync
