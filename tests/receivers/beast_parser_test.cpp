// The Beast binary and AVR text parsers and the frame conversion, fed
// through the link's input ring without a device.
#include <gtest/gtest.h>

#include <random>

#include "common/clock.h"
#include "link_test_util.h"
#include "receivers/beast.h"
#include "receivers/mode_s_crc.h"

namespace zf {
namespace {

using test::beastFrame;
using test::beastMessage;
using test::hex;
using test::hexOf;
using test::messageHex;

constexpr char kSquitter[] = "8D4840D6202CC371C32CE0576098";

// Gives each test a new link in Beast mode, whose input ring is filled directly. ReadFrame returns
// 0 when a frame was accepted, 1 when the bytes gave no record, and -1 when the ring ran dry with
// no device to refill it. A 0 can still come with packet type 0, so the type has to be looked at
// too.
struct BeastRing : ::testing::Test {
  BeastRing() { link.SetSourceMode(BeastSourceMode::Beast); }
  cSBS1Beast link{""};
  ModeSFrame f{};
};

// The same arrangement for text lines; the mode is set before any byte is parsed.
struct AvrRing : ::testing::Test {
  AvrRing() { link.SetSourceMode(BeastSourceMode::Avr); }
  cSBS1Beast link{""};
  ModeSFrame f{};
};

TEST_F(BeastRing, ExtendedSquitterBecomesPacketType1) {
  ManualClock clock(1700000000LL * 1000000 + 250000);
  ScopedClock scoped(&clock);
  // Timestamp: 01:00:00 (3600 s) and 123456789 ns in the Radarcape layout.
  uint64_t seconds = 3600, nanos = 123456789;
  // The low 30 bits hold nanoseconds, enough for 999999999, and the upper 18 of the 48 bits hold
  // the second of the day. The loop below sends the six bytes highest first.
  uint64_t ts = (seconds << 30) | nanos;
  std::vector<uint8_t> t;
  for (int i = 5; i >= 0; --i) t.push_back(uint8_t(ts >> (8 * i)));
  test::putBytes(link, beastMessage(kSquitter, t, 0x7B));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  // Start bytes, type 1 and four zero timestamp bytes; the message follows from packet[7].
  EXPECT_EQ(hexOf(f.packet, 7), "10020100000000");
  EXPECT_EQ(messageHex(f), kSquitter);
  // 3 header bytes, 18 of payload (4 timestamp and 14 message) and 4 of trailer make 25. A short
  // message gives 3 + 11 + 4 = 18.
  EXPECT_EQ(f.packetLength, 25);
  EXPECT_EQ(f.payloadLength, 18u);
  EXPECT_EQ(f.packetChecksum, 0xFFFF);
  EXPECT_EQ(f.signalLevel, 0x7B);
  EXPECT_EQ(f.gpsSecondsOfDay, 3600u);
  EXPECT_EQ(f.gpsNanos, 123456789u);
  EXPECT_EQ(f.arrivalSeconds, 1700000000u);
  EXPECT_EQ(f.arrivalMicros, 250000u);
  EXPECT_EQ(f.packet[21], 0) << "converted messages leave the trailer zero";
  EXPECT_EQ(link.MsgsOk(), 1u);
}

// In these formats the last three bytes are the parity XORed with the aircraft address, so
// removing the computed parity leaves the address. For 20000F1F the parity is 256A4F, and 684A6C
// XOR 256A4F is 4D2023. Short replies become type 7 and long ones type 5.
TEST_F(BeastRing, RepliesCarryTheAddressInPlaceOfTheParity) {
  struct Case {
    const char* message;
    uint8_t type;
    const char* expected;
  } cases[] = {
      {"20000f1f684a6c", 7, "20000f1f4d2023"},
      {"280010248c796b", 7, "280010244d2023"},
      {"02e60eba41a90a", 7, "02e60eba4d2023"},
      {"a0200eb02004d0f4cb18200ba365", 5, "a0200eb02004d0f4cb18204d2023"},
      {"a8201024fa8103000000004da3bc", 5, "a8201024fa8103000000004d2023"},
  };
  for (const Case& c : cases) {
    test::putBytes(link, beastMessage(c.message));
    ASSERT_EQ(link.ReadFrame(&f, 1), 0) << c.message;
    EXPECT_EQ(f.packetType(), c.type) << c.message;
    std::string want = c.expected;
    // The table is in lower case while messageHex returns upper-case digits.
    for (char& ch : want) ch = char(toupper(ch));
    EXPECT_EQ(messageHex(f), want);
    EXPECT_EQ(test::recordAddress(f), 0x4D2023u);
  }
}

TEST_F(BeastRing, Df11WithAnInterrogatorCodeDependsOnTheOwnCrcCheck) {
  // 5F4D20232DAF3C: DF 11 whose parity carries interrogator code 0x3C.
  test::putBytes(link, beastMessage("5F4D20232DAF3C"));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 7);
  // DF 11 carries its address in the clear, so the record keeps it there and blanks the parity
  // field instead of putting the address into it.
  EXPECT_EQ(hexOf(f.packet + 7, 7), "5F4D2023000000") << "address in bytes 8-10, 11-13 zero";
  EXPECT_EQ(f.payloadLength, 11u);
  EXPECT_EQ(f.packetLength, 18);

  // With the own check on, the remainder must be exactly zero, so a reply with a nonzero
  // interrogator code is dropped although its address is readable.
  link.SetOwnCrcCheck(true);
  test::putBytes(link, beastMessage("5F4D20232DAF3C"));
  EXPECT_EQ(link.ReadFrame(&f, 1), 1) << "dropped: the parity is not clean";
  test::putBytes(link, beastMessage("5D4D20237A55A6"));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0) << "interrogator code 0 passes";
  EXPECT_EQ(test::recordAddress(f), 0x4D2023u);
}

TEST_F(BeastRing, OwnCrcCheckDropsACorruptSquitter) {
  link.SetOwnCrcCheck(true);
  test::putBytes(link, beastMessage("8D4840D6202CC371C32CE0576099"));
  EXPECT_EQ(link.ReadFrame(&f, 1), 1);
  test::putBytes(link, beastMessage(kSquitter));
  EXPECT_EQ(link.ReadFrame(&f, 1), 0);
  link.SetOwnCrcCheck(false);
  test::putBytes(link, beastMessage("8D4840D6202CC371C32CE0576099"));
  EXPECT_EQ(link.ReadFrame(&f, 1), 1) << "the squitter's parity is checked without the option too";
  // One refusal with the own check and one without; the good squitter in between adds nothing.
  EXPECT_EQ(link.ParityRefused(), 2u);
}

// Every extended squitter with one bit flipped anywhere, in either format,
// without the own check: all refused and counted; the clean ones pass.
TEST(ExtendedSquitterParity, IsCheckedOnEverySourceFormat) {
  const std::vector<std::string> clean = {
      kSquitter,                         // DF 17
      "8D40621D58C382D690C8AC2863A7",    // DF 17 position
      "9044CE7F58B986D3C2C2C1E6A0C1",    // DF 18 (CF 0)
      "9C4840D6202CC371C32CE01A7F2F",    // DF 19
  };
  for (BeastSourceMode mode : {BeastSourceMode::Beast, BeastSourceMode::Avr}) {
    cSBS1Beast link{""};
    link.SetSourceMode(mode);
    ModeSFrame f{};
    uint32_t refused = 0;
    for (const std::string& m : clean) {
      std::vector<uint8_t> bytes = hex(m);
      // The parity covers the first 11 bytes and is compared with the three-byte field at the end.
      // A sample that already matches is left alone.
      if (modeSParity(bytes.data(), 11) != modeSParityField(bytes.data(), 14)) {
        // Give the DF 18/19 samples their right parity.
        uint32_t p = modeSParity(bytes.data(), 11);
        bytes[11] = uint8_t(p >> 16);
        bytes[12] = uint8_t(p >> 8);
        bytes[13] = uint8_t(p);
      }
      auto put = [&](const std::vector<uint8_t>& msg) {
        if (mode == BeastSourceMode::Beast) {
          test::putBytes(link, beastMessage(hexOf(msg.data(), msg.size())));
        } else {
          std::string line = "*" + hexOf(msg.data(), msg.size()) + ";\n";
          test::putBytes(link, std::vector<uint8_t>(line.begin(), line.end()));
        }
      };
      put(bytes);
      ASSERT_EQ(link.ReadFrame(&f, 1), 0) << m;
      EXPECT_EQ(f.packetType(), 1) << m;
      // All 112 bits of the 14-byte message are flipped in turn, so both the data and the parity
      // field are covered.
      for (int bit = 0; bit < 112; ++bit) {
        std::vector<uint8_t> bad = bytes;
        // Bit 0 is the highest bit of byte 0; bit 9, for example, flips mask 0x40 in byte 1.
        bad[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        // The format is the top five bits, so a flip there can change it. DF 17 (10001) becomes 19
        // when bit 3 flips, which is still a squitter and must be refused, but 16 when bit 4
        // flips, which takes the other branch.
        uint8_t df = bad[0] >> 3;
        put(bad);
        int r = link.ReadFrame(&f, 1);
        if (df == 17 || df == 18 || df == 19) {
          EXPECT_EQ(r, 1) << m << " bit " << bit;
          ++refused;
        } else if (r == 0) {
          // The flip made it another format: never an extended squitter.
          EXPECT_NE(f.packetType(), 1) << m << " bit " << bit;
        }
        // Clears the type so that a record from this round cannot be mistaken for one in the next.
        f.clear();
      }
    }
    EXPECT_EQ(link.ParityRefused(), refused);
    // Each DF 17 or 18 sample gives 108 refusals and the DF 19 one 109, because two of its format
    // flips stay squitters: 433 in each mode. The bound shows that the loop really reached the
    // refusing branch.
    EXPECT_GT(refused, 400u);
  }
}

TEST_F(BeastRing, EscapedTimestampBytesAreAcceptedOnlyDoubled) {
  std::vector<uint8_t> ts{0x00, 0x1A, 0x00, 0x1A, 0x1A, 0x00};
  test::putBytes(link, beastMessage(kSquitter, ts));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(messageHex(f), kSquitter);
  uint64_t t = 0x001A001A1A00ULL;
  // Three timestamp bytes are 0x1A. Undoubled correctly, the value is 104 seconds and 1710592
  // nanoseconds; a byte lost or kept twice would shift everything after it.
  EXPECT_EQ(f.gpsSecondsOfDay, uint32_t(t >> 30));
  EXPECT_EQ(f.gpsNanos, uint32_t(t & 0x3FFFFFFF));
  EXPECT_EQ(link.SkippedBytes(), 0u);
}

TEST_F(BeastRing, ALoneEscapeAbandonsTheFrameAndSpendsTheFollower) {
  // A frame whose timestamp holds an undoubled 0x1A followed by the start
  // of the next frame: the '3' is taken as the follower, so both are lost.
  std::vector<uint8_t> broken{0x1A, '3', 0x00, 0x1A};
  auto next = beastMessage(kSquitter);
  std::vector<uint8_t> bytes = broken;
  bytes.insert(bytes.end(), next.begin() + 1, next.end());  // '3' and the body, its 0x1A eaten
  auto third = beastMessage("5D4D20237A55A6");
  bytes.insert(bytes.end(), third.begin(), third.end());
  test::putBytes(link, bytes);
  auto got = test::readRecords(link, 5, 50);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(test::recordAddress(got[0]), 0x4D2023u) << "only the third frame arrives";
  // 6 timestamp bytes, 1 of signal and 14 of message. The eaten 0x1A and '3' are not counted.
  EXPECT_EQ(link.SkippedBytes(), 21u) << "the missed frame's body was skipped while hunting";
}

TEST_F(BeastRing, BytesOutsideFramesAreCountedAsSkipped) {
  test::putBytes(link, hex("00 11 22 1A 39 33"));  // 0x1A '9' is no frame type
  test::putBytes(link, beastMessage(kSquitter));
  ASSERT_EQ(test::readRecords(link, 1).size(), 1u);
  // 00, 11, 22 and the final 33 count; the 0x1A and its follower 39 are spent as a pair, as with a
  // lone escape inside a frame.
  EXPECT_EQ(link.SkippedBytes(), 4u);
}

TEST_F(BeastRing, RadarcapeStatusFrameIsKeptButNeverARecordNorForwarded) {
  int forwarded = 0;
  link.SetCallbacks([&](const uint8_t*, uint32_t) { ++forwarded; }, nullptr);
  // The six bytes are 0x40000005: bit 30 is one second and the low bits are 5 ns. The seventh byte
  // is the signal.
  std::vector<uint8_t> body{0x00, 0x00, 0x40, 0x00, 0x00, 0x05, 0x00};  // 1 s, 5 ns
  auto status = hex("C3000000000000000000000000");
  status.push_back(0);
  body.insert(body.end(), status.begin(), status.end());
  test::putBytes(link, beastFrame('4', body));
  // 1 means no record, although the frame was complete and its status values can be read from the
  // link afterwards.
  EXPECT_EQ(link.ReadFrame(&f, 1), 1);
  EXPECT_EQ(link.StatusByte(), 0xC3);
  EXPECT_EQ(link.StatusSecondsOfDay(), 1u);
  EXPECT_EQ(link.StatusNanos(), 5u);
  EXPECT_EQ(forwarded, 0);
}

TEST_F(BeastRing, ModeACFrameIsForwardedWithAnEmptyRecord) {
  std::vector<uint8_t> got;
  link.SetCallbacks([&](const uint8_t* b, uint32_t n) { got.assign(b, b + n); }, nullptr);
  f.packet[2] = 9;  // whatever the caller had there
  test::putBytes(link, beastFrame('1', {1, 2, 3, 4, 5, 6, 0x55, 0x12, 0x34}));
  // 0 here does not promise a record: the caller has to check the packet type, which the link
  // reset from 9 to 0.
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 0);
  EXPECT_EQ(f.packetLength, 0);
  // Escape, type, six timestamp bytes, signal and two bytes of data.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], 0x1A);
  EXPECT_EQ(got[1], '1');
  EXPECT_EQ(hexOf(got.data() + 2, 3), "010203") << "the high timestamp bytes stay";
  EXPECT_EQ(hexOf(got.data() + 5, 3), "000000") << "the low ones are blurred";
  EXPECT_EQ(hexOf(got.data() + 9, 2), "1234");
}

TEST_F(BeastRing, ForwardedCopyKeepsEscapedPairsAndNeverCarriesALoneEscape) {
  std::vector<std::vector<uint8_t>> got;
  link.SetCallbacks([&](const uint8_t* b, uint32_t n) { got.emplace_back(b, b + n); }, nullptr);
  std::vector<uint8_t> ts{0x11, 0x22, 0x33, 0x1A, 0x55, 0x66};
  // The signal byte in the copy is not predictable here, so many rounds are run to show that it
  // never takes the value 0x1A, which a client would read as the start of a frame.
  for (int i = 0; i < 300; ++i) {
    test::putBytes(link, beastMessage(kSquitter, ts, 0x40));
    ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  }
  ASSERT_EQ(got.size(), 300u);
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 2u + 6 + 1 + 1 + 14);  // one doubled timestamp byte
    EXPECT_EQ(hexOf(g.data(), 5), "1A33112233");
    // The fourth timestamp byte belongs to the blurred part, yet its pair is kept whole; zeroing
    // one half would leave a lone escape in the copy. The remaining two bytes become zero.
    EXPECT_EQ(hexOf(g.data() + 5, 4), "1A1A0000") << "the escaped pair stays";
    EXPECT_NE(g[9], 0x1A) << "the blurred signal byte is never an escape";
    EXPECT_EQ(hexOf(g.data() + 10, 14), kSquitter);
  }
}

TEST_F(BeastRing, ShortFrameWithALongFormatIsNoRecord) {
  // A '2' frame whose message says DF 17: the length does not fit.
  test::putBytes(link, beastMessage("8D4840D6202CC3"));
  EXPECT_EQ(link.ReadFrame(&f, 1), 1);
  EXPECT_EQ(f.packetType(), 0);
  // 0xC8 shifted right by three is 25, a format that does not fit seven bytes either.
  test::putBytes(link, beastMessage("C8000000000000"));  // DF 25
  EXPECT_EQ(link.ReadFrame(&f, 1), 1);
}

TEST_F(BeastRing, UtcOffsetIsTakenOffTheSecondsOfDay) {
  struct Case {
    uint32_t seconds, offset, expected;
  } cases[] = {{100, 19, 81}, {10, 19, 86391}, {0, 0, 0}, {86399, 1, 86398}};
  for (const Case& c : cases) {
    // The offset stays on the link, so each case sets its own. A result below zero wraps to the
    // day before: 10 - 19 + 86400 = 86391.
    link.SetUtcOffset(c.offset);
    uint64_t ts = uint64_t(c.seconds) << 30;
    std::vector<uint8_t> t;
    for (int i = 5; i >= 0; --i) t.push_back(uint8_t(ts >> (8 * i)));
    test::putBytes(link, beastMessage(kSquitter, t));
    ASSERT_EQ(link.ReadFrame(&f, 1), 0);
    EXPECT_EQ(f.gpsSecondsOfDay, c.expected) << c.seconds << " - " << c.offset;
  }
}

TEST_F(BeastRing, AFrameCutAcrossReadsIsCompleted) {
  auto frame = beastMessage(kSquitter);
  // The cut falls right after the first message byte: escape, type, six timestamp bytes, signal
  // and 0x8D make ten.
  std::vector<uint8_t> a(frame.begin(), frame.begin() + 10), b(frame.begin() + 10, frame.end());
  test::putBytes(link, a);
  // Running dry must not discard the partial frame, which the link keeps until the next call.
  EXPECT_EQ(link.ReadFrame(&f, 1), -1) << "no device behind the ring";
  test::putBytes(link, b);
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(messageHex(f), kSquitter);
}

TEST_F(BeastRing, OneCallTakesAtMost128Bytes) {
  test::putBytes(link, std::vector<uint8_t>(300, 0x00));
  // A call can return 1 with input still waiting, so a caller has to keep calling; here 172 bytes
  // remain.
  EXPECT_EQ(link.ReadFrame(&f, 1), 1);
  EXPECT_EQ(link.Input().count(), 300u - 128u);
}

TEST_F(AvrRing, StarLineYieldsPacketType1) {
  test::putText(link, "*8D4840D6202CC371C32CE0576098;\n");
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 1);
  EXPECT_EQ(messageHex(f), kSquitter);
  EXPECT_EQ(f.packetLength, 25);
  EXPECT_EQ(f.gpsSecondsOfDay, 0u) << "a '*' line has no timestamp";
  EXPECT_EQ(f.gpsNanos, 0u);
  EXPECT_EQ(f.signalLevel, 0);
}

TEST_F(AvrRing, LowerCaseAndLineEndings) {
  // The first line has no semicolon: the line ending alone completes a message too.
  test::putText(link, "*8d4840d6202cc371c32ce0576098\r\n*5d4d20237a55a6;\r\n");
  auto got = test::readRecords(link, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageHex(got[0]), kSquitter);
  EXPECT_EQ(test::recordAddress(got[1]), 0x4D2023u);
}

TEST_F(AvrRing, HashLineCarriesBeastTimestampAndSignal) {
  // After '#' come 12 digits of timestamp, two of signal and then the message.
  test::putText(link, "#000000000E10" "9C" "8D4840D6202CC371C32CE0576098;\n");
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.signalLevel, 0x9C);
  EXPECT_EQ(f.gpsSecondsOfDay, 0u);
  // The value is read in the Beast layout, so 0x0E10 means 3600 nanoseconds, not seconds.
  EXPECT_EQ(f.gpsNanos, 0x0E10u);
  EXPECT_EQ(messageHex(f), kSquitter);
}

TEST_F(AvrRing, TruncatedLinesNeverBorrowThePreviousFrame) {
  const char* bad[] = {
      "*8D4840D6202CC371C32CE05760;\n",    // 13 bytes
      "*8D4840D6202CC371C32CE057609;\n",   // odd digit count
      "*8D4840D6;\n",                      // 4 bytes
      "*8D4840D6202CC371C32CE0576098AB;\n",// 15 bytes: abandoned at the 15th
      "*5D4D2023;\n",
      "@0000000018FA;\n",                  // a timestamp and no message
      "*8D4840D6202CC3G1C32CE0576098;\n",  // not a hex digit
      "*;\n",
  };
  for (const char* line : bad) {
    // A good line goes first so that the link's buffers hold a full message; a parser that ignored
    // the length of the bad line would deliver those old bytes again.
    test::putText(link, "*8D4840D6202CC371C32CE0576098;\n");
    ASSERT_EQ(link.ReadFrame(&f, 1), 0);
    // Without this the type check below would see the good record.
    f.clear();
    test::putText(link, line);
    int r = 0;
    while ((r = link.ReadFrame(&f, 1)) == 0) ADD_FAILURE() << "a record from " << line;
    EXPECT_EQ(f.packetType(), 0) << line;
  }
}

TEST_F(AvrRing, AtLineUsesThe12MHzCounterAndAnchorsItToTheClock) {
  ManualClock clock(1700000000LL * 1000000);
  ScopedClock scoped(&clock);
  // Counter of 5.25 s: 63000000 ticks = 0x3C14DC0.
  test::putText(link, "@000003C14DC0" "8D4840D6202CC371C32CE0576098;\n");
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  // The anchor is the clock less the counter's whole seconds less one: 1699999994. Adding the
  // counter's 5 gives the record's time, 1699999999, which is second 79999 of the day.
  EXPECT_EQ(link.CounterStartOffset(), 1700000000u - 5 - 1);
  EXPECT_EQ(f.gpsSecondsOfDay, (1700000000u - 1) % 86400);
  EXPECT_EQ(f.gpsNanos, 250000000u);
  EXPECT_EQ(f.signalLevel, 0) << "the counter is no signal level";
  EXPECT_EQ(messageHex(f), kSquitter);

  // Ten seconds of drift are tolerated (the anchor sits one second early).
  clock.advance(std::chrono::seconds(9));
  test::putText(link, "@000003C14DC0" "8D4840D6202CC371C32CE0576098;\n");
  // The notice is printed to standard output, so the capture has to start before the call that may
  // print it.
  testing::internal::CaptureStdout();
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(link.CounterStartOffset(), 1700000000u - 6);

  // Eleven are not: the offset is anchored again.
  clock.advance(std::chrono::seconds(2));
  test::putText(link, "@000003C14DC0" "8D4840D6202CC371C32CE0576098;\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ERROR: time drift is 1700000006 seconds, resetting dump1090 start time\n");
  EXPECT_EQ(link.CounterStartOffset(), 1700000011u - 5 - 1);
}

TEST_F(AvrRing, AtLineCutAcrossReadsKeepsItsCounterTimestamp) {
  ManualClock clock(1700000000LL * 1000000);
  ScopedClock scoped(&clock);
  test::putText(link, "@000003C14DC08D4840D6");
  EXPECT_EQ(link.ReadFrame(&f, 1), -1);
  // The rest has no '@' of its own, so the link must remember the kind of line and the counter
  // digits between calls.
  test::putText(link, "202CC371C32CE0576098;\n");
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.gpsNanos, 250000000u);
  EXPECT_EQ(messageHex(f), kSquitter);
}

TEST_F(AvrRing, ForwardsARebuiltBeastFrame) {
  std::vector<uint8_t> got;
  link.SetCallbacks([&](const uint8_t* b, uint32_t n) { got.assign(b, b + n); }, nullptr);
  test::putText(link, "*5D4D20237A55A6;\n");
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  // Escape and type, then six timestamp bytes and the signal, then the short message. The AVR line
  // supplied none of the first nine; the link builds them.
  ASSERT_EQ(got.size(), 2u + 7 + 7);
  EXPECT_EQ(got[0], 0x1A);
  EXPECT_EQ(got[1], '2');
  // The record of this DF 11 reply has its parity field blanked, so comparing with the full
  // message shows that the copy was made from the received bytes.
  EXPECT_EQ(hexOf(got.data() + 9, 7), "5D4D20237A55A6") << "the original message, not the record";
}

TEST(BeastParsers, RandomBytesNeverCrashNorOverrun) {
  std::mt19937 rng(3);
  for (BeastSourceMode mode : {BeastSourceMode::Beast, BeastSourceMode::Avr}) {
    cSBS1Beast link("");
    link.SetSourceMode(mode);
    uint64_t forwardedBytes = 0;
    link.SetCallbacks([&](const uint8_t*, uint32_t n) {
      EXPECT_LE(n, cSBS1Beast::kRawCopySize);
      forwardedBytes += n;
    }, nullptr);
    ModeSFrame f{};
    // The literal is split after \x1a because the following digits would otherwise be read as part
    // of the escape. Mixing in these characters makes frame starts and line marks far more
    // frequent than pure noise would.
    const char alphabet[] = "*@#;\r\n0123456789ABCDEFabcdef\x1a" "1234";
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> chunk(rng() % 1500);
      for (auto& b : chunk) {
        // A third of the bytes are fully random and the rest come from the alphabet; sizeof less
        // one leaves out the closing NUL.
        b = (rng() % 3 == 0) ? uint8_t(rng()) : uint8_t(alphabet[rng() % (sizeof(alphabet) - 1)]);
      }
      test::putBytes(link, chunk);
      // Reads until -1, when the ring is empty. A frame cut at the end of a chunk stays in the
      // link, so random chunks also join up across rounds.
      while (link.ReadFrame(&f, 1) >= 0) {
        if (f.packetType() != 0) {
          // Only the short and the long record length exist; any other would mean a length was
          // taken from the input unchecked.
          ASSERT_TRUE(f.packetLength == 18 || f.packetLength == 25);
        }
        f.clear();
      }
    }
  }
}

}  // namespace
}  // namespace zf
