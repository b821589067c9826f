/*
 * Checks the bytes and text the writers produce, the damage model and the command-line parser.
 * Beast output is read back by a small strict reader, so the tests look at what a receiver would
 * recover and not only at raw bytes; AVR lines and record images are compared directly. The
 * corruption tests then mix damaged and clean frames in one stream to show that a reader finds its
 * way back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modes_codec.h"
#include "options.h"
#include "outputs.h"

namespace zf::sim {
namespace {

// One frame with its escapes undone; the body is 14 bytes for type '2' and 21 for type '3'.
struct ParsedBeast {
  char type;
  std::vector<uint8_t> body;  // timestamp, signal, message
};

// A strict unescaping Beast reader for checking what the writer produced.
std::vector<ParsedBeast> parseBeast(const std::vector<uint8_t>& s, size_t* skipped = nullptr) {
  std::vector<ParsedBeast> out;
  size_t i = 0, skip = 0;
  while (i < s.size()) {
    // Bytes outside a frame are passed over one at a time and counted, as is an escape that ends
    // the stream with no type after it.
    if (s[i] != 0x1A || i + 1 >= s.size()) {
      ++skip;
      ++i;
      continue;
    }
    const char type = static_cast<char>(s[i + 1]);
    // Six timestamp bytes and one signal byte, plus a message of 7 or 14 bytes.
    const size_t need = type == '2' ? 14 : type == '3' ? 21 : 0;
    // An escape pair that is not a known type is stepped over whole, without being added to the
    // skip count.
    if (need == 0) {
      i += 2;
      continue;
    }
    ParsedBeast f{type, {}};
    size_t j = i + 2;
    bool broken = false;
    while (f.body.size() < need && j < s.size()) {
      // Inside a body a real 0x1A comes doubled. A single one means that the next frame has begun
      // and this one was cut short.
      if (s[j] == 0x1A) {
        if (j + 1 < s.size() && s[j + 1] == 0x1A) {
          f.body.push_back(0x1A);
          j += 2;
        } else {
          broken = true;
          break;
        }
      } else {
        f.body.push_back(s[j++]);
      }
    }
    if (!broken && f.body.size() == need) out.push_back(f);
    // After a broken body j still points at the escape that ended it, so the next turn can read
    // that byte as the start of a new frame.
    i = j;
  }
  if (skipped) *skipped = skip;
  return out;
}

// Fills in only the message and signal; the other fields keep their defaults, so a test sets what
// else it needs on the WireFrame.
Frame frameOf(const std::string& hex, uint8_t signal) {
  Frame f;
  size_t n = 0;
  fromHex(hex, f.msg.bytes, sizeof f.msg.bytes, &n);
  f.msg.len = static_cast<uint8_t>(n);
  f.signal = signal;
  return f;
}

TEST(ZeltsimBeast, EscapesEveryEscapeByte) {
  Frame f = frameOf("8D4840D6202CC371C32CE0576098", 0x1A);
  WireFrame w;
  w.frame = &f;
  // Three of the six timestamp bytes are 0x1A and so is the signal, while the message holds none.
  // That makes four doublings on top of the 2 + 21 bytes, 27 in all; the leading escape itself is
  // not doubled.
  w.ticks = 0x1A1A00001A00ULL;
  uint8_t buf[kMaxBeastBytes];
  const size_t n = encodeBeast(w, BeastClock::Counter12MHz, buf);
  EXPECT_EQ(n, 2u + 21u + 4u);  // three timestamp escapes and the signal byte
  const auto parsed = parseBeast(std::vector<uint8_t>(buf, buf + n));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].type, '3');
  const uint8_t expectTs[] = {0x1A, 0x1A, 0x00, 0x00, 0x1A, 0x00};
  EXPECT_EQ(std::memcmp(parsed[0].body.data(), expectTs, 6), 0);
  EXPECT_EQ(parsed[0].body[6], 0x1A);
  EXPECT_EQ(toHex(parsed[0].body.data() + 7, 14), "8D4840D6202CC371C32CE0576098");
}

// In GPS mode the timestamp comes from utc, not from ticks. Seconds of the day sit above the low
// 30 bits, which hold nanoseconds: 01:02:03.25 is 3723 and 250,000,000.
TEST(ZeltsimBeast, ShortFramesAndGpsTimestamps) {
  Frame f = frameOf("5D4840D6000000", 200);
  WireFrame w;
  w.frame = &f;
  w.utc = 1797552000.0 + 3723.25;  // 2026-12-18 01:02:03.25 UTC
  uint8_t buf[kMaxBeastBytes];
  const size_t n = encodeBeast(w, BeastClock::GpsSecondsOfDay, buf);
  const auto parsed = parseBeast(std::vector<uint8_t>(buf, buf + n));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].type, '2');
  uint64_t ts = 0;
  for (int i = 0; i < 6; ++i) ts = ts << 8 | parsed[0].body[i];
  EXPECT_EQ(ts >> 30, 3723u);
  EXPECT_EQ(ts & 0x3FFFFFFF, 250000000u);
}

// The counter form starts with '@' in place of '*' and puts the 48-bit counter in front as 12 hex
// digits. The signal level does not show in either.
TEST(ZeltsimAvr, PlainAndCounterLines) {
  Frame f = frameOf("8D4840D6202CC371C32CE0576098", 10);
  WireFrame w;
  w.frame = &f;
  w.ticks = 0x0123456789ABULL;
  EXPECT_EQ(encodeAvr(w, false), "*8D4840D6202CC371C32CE0576098;\n");
  EXPECT_EQ(encodeAvr(w, true), "@0123456789AB8D4840D6202CC371C32CE0576098;\n");
}

TEST(ZeltsimRecords, MarkerAndPacketImage) {
  uint8_t marker[4];
  recordFileMarker(marker);
  uint32_t v;
  std::memcpy(&v, marker, 4);
  EXPECT_EQ(v, 1u);

  // A DF 4 reply: the parity is replaced by the address.
  Frame f = frameOf("2000171806A983", 50);
  WireFrame w;
  w.frame = &f;
  w.utc = 1797613200.75;
  w.ticks = 0x11223344;
  uint8_t rec[64];
  const size_t n = encodeRecord(w, rec);
  // Six header bytes (seconds, type, length) come before the packet image. Its 18 bytes are a
  // two-byte opening, the type, 4 counter bytes, 7 message bytes, a two-byte close and a two-byte
  // checksum.
  ASSERT_EQ(n, 6u + 18u);
  uint32_t secs;
  std::memcpy(&secs, rec, 4);
  // The header keeps whole seconds only; the .75 is dropped, not rounded up.
  EXPECT_EQ(secs, 1797613200u);
  EXPECT_EQ(rec[4], 7);
  EXPECT_EQ(rec[5], 18);
  const uint8_t* img = rec + 6;
  EXPECT_EQ(img[0], 0x10);
  EXPECT_EQ(img[1], 0x02);
  EXPECT_EQ(img[2], 7);
  EXPECT_EQ(img[3], 0x44);  // counter, least significant byte first
  EXPECT_EQ(img[6], 0x11);
  // The message starts at img[7], so its last three bytes, where the parity was, are img[11] to
  // img[13].
  const uint32_t addr = uint32_t{img[11]} << 16 | uint32_t{img[12]} << 8 | img[13];
  uint8_t msg[7];
  std::memcpy(msg, f.msg.bytes, 7);
  EXPECT_EQ(addr, modesParity(msg, 7) ^ 0x06A983u);
  EXPECT_EQ(img[14], 0x10);
  EXPECT_EQ(img[15], 0x03);
  // The checksum covers the type byte and the 11 data bytes but not the opening or closing marks,
  // and is stored high byte first, unlike the counter.
  const uint16_t crc = sbs1Checksum(img + 2, 1 + 11);
  EXPECT_EQ(img[16], crc >> 8);
  EXPECT_EQ(img[17], crc & 0xFF);

  Frame es = frameOf("8D4840D6202CC371C32CE0576098", 50);
  w.frame = &es;
  // Seven more message bytes make 25. An extended squitter keeps its own last three bytes, as the
  // parity there carries no address.
  ASSERT_EQ(encodeRecord(w, rec), 6u + 25u);
  EXPECT_EQ(rec[4], 1);
  EXPECT_EQ(rec[5], 25);
  EXPECT_EQ(toHex(rec + 6 + 7, 14), "8D4840D6202CC371C32CE0576098");
}

TEST(ZeltsimRecords, XmodemChecksum) {
  // These nine digits are the customary check input for CRC routines; 0x31C3 is the known XMODEM
  // result.
  const char* text = "123456789";
  EXPECT_EQ(sbs1Checksum(reinterpret_cast<const uint8_t*>(text), 9), 0x31C3);
}

// Each turn starts from a new frame, and none goes first, so its clean check can't be upset by
// what all does to the same message. With fixed seeds the count of bit errors is the same on each
// run, and 150 is a loose lower bound.
TEST(ZeltsimCorrupt, NoneAtZeroAllAtOne) {
  Corruptor none(0.0, 1), all(1.0, 1);
  int bitErrors = 0;
  for (int i = 0; i < 1000; ++i) {
    Frame f = frameOf("8D4840D6202CC371C32CE0576098", 10);
    uint32_t seed;
    EXPECT_EQ(none.apply(f.msg, &seed), Damage::None);
    EXPECT_EQ(modesRemainder(f.msg.bytes, f.msg.len), 0u);
    const Damage d = all.apply(f.msg, &seed);
    EXPECT_NE(d, Damage::None);
    if (d == Damage::BitErrors) {
      ++bitErrors;
      EXPECT_NE(modesRemainder(f.msg.bytes, f.msg.len), 0u);
    }
  }
  EXPECT_GT(bitErrors, 150);
}

TEST(ZeltsimCorrupt, DamagedStreamsStillHoldWholeFrames) {
  // Every kind of damage, then a clean frame: the clean one must survive a
  // strict reader, and no output is longer than the buffer.
  std::vector<uint8_t> stream;
  Frame bad = frameOf("8D4840D6202CC371C32CE0576098", 0x1A);
  Frame good = frameOf("8D40621D58C382D690C8AC2863A7", 99);
  uint8_t buf[kMaxBeastBytes];
  // BitErrors is left out because that damage is done to the message by Corruptor, before any
  // encoding.
  for (Damage d : {Damage::Truncated, Damage::Garbage, Damage::LoneEscape}) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
      WireFrame w;
      w.frame = &bad;
      // With the timestamp all escape bytes and a signal of 0x1A, seven bytes are doubled, which
      // puts more strain on the buffer limit.
      w.ticks = 0x1A1A1A1A1A1AULL;
      w.damage = d;
      w.damageSeed = seed;
      const size_t n = encodeBeast(w, BeastClock::Counter12MHz, buf);
      ASSERT_LE(n, kMaxBeastBytes);
      stream.insert(stream.end(), buf, buf + n);
      const std::string avr = encodeAvr(w, false);
      EXPECT_EQ(avr.back(), '\n');
    }
  }
  WireFrame g;
  g.frame = &good;
  g.ticks = 5;
  const size_t n = encodeBeast(g, BeastClock::Counter12MHz, buf);
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), buf, buf + n);
  const auto parsed = parseBeast(stream);
  int goodSeen = 0;
  // The type test has to come first: only a type '3' body is sure to hold 14 bytes from offset 7.
  for (const auto& p : parsed)
    if (p.type == '3' && toHex(p.body.data() + 7, 14) == "8D40621D58C382D690C8AC2863A7") ++goodSeen;
  EXPECT_GE(goodSeen, 2);  // a truncated frame right before may swallow the first
}

TEST(ZeltsimOptions, GoodCommandLines) {
  Options o;
  std::string err;
  // Mixes the "--name value" and "--name=value" forms, and has a value that starts with a minus
  // sign, which must not be taken for another option.
  ASSERT_EQ(parseOptions({"--aircraft", "3000", "--frames", "1000000", "--beast-out", "x.bin", "--seed=42", "--lat",
                          "-33.9", "--lon=151.2", "--start-time", "2026-12-18T17:00:00Z", "--beast-timestamps", "gps",
                          "--corrupt", "0.01", "--truth-every", "1"},
                         o, err),
            ParseResult::Ok)
      << err;
  EXPECT_EQ(o.traffic.aircraft, 3000);
  EXPECT_EQ(*o.frames, 1000000u);
  EXPECT_EQ(o.traffic.seed, 42u);
  EXPECT_DOUBLE_EQ(o.traffic.stationLat, -33.9);
  EXPECT_DOUBLE_EQ(*o.startUtc, 1797613200.0);
  EXPECT_EQ(o.beastClock, BeastClock::GpsSecondsOfDay);
  EXPECT_FALSE(o.live());
  // Listening makes a run live even when the port is given as 0, while the file output above does
  // not.
  Options l;
  ASSERT_EQ(parseOptions({"--beast-listen", "0", "--aircraft", "150"}, l, err), ParseResult::Ok);
  EXPECT_TRUE(l.live());
  EXPECT_EQ(parseOptions({"--help"}, l, err), ParseResult::Help);
  EXPECT_EQ(parseOptions({"--version"}, l, err), ParseResult::Version);
}

TEST(ZeltsimOptions, BadCommandLinesSayWhy) {
  // Most cases also name an output, so that the bad value, and not a lack of outputs, is what gets
  // them refused. Several sit just past a limit, such as 100001 aircraft or port 65536. The last
  // one sends two streams to standard output.
  const std::vector<std::vector<std::string>> bad = {
      {"--beast-out"},
      {"--aircraft", "0", "--beast-out", "x"},
      {"--aircraft", "100001", "--beast-out", "x"},
      {"--aircraft", "12x", "--beast-out", "x"},
      {"--aircraft", "-5", "--beast-out", "x"},
      {"--lat", "91", "--beast-out", "x"},
      {"--lon", "nan", "--beast-out", "x"},
      {"--duration", "0", "--beast-out", "x"},
      {"--frames", "", "--beast-out", "x"},
      {"--corrupt", "1.5", "--beast-out", "x"},
      {"--beast-listen", "70000"},
      {"--beast-connect", "nohost"},
      {"--beast-connect", "localhost:30004"},
      {"--beast-connect", "127.0.0.1:0"},
      {"--beast-connect", "127.0.0.1:65536"},
      {"--beast-connect", "127.0.0.1:"},
      {"--beast-timestamps", "utc", "--beast-out", "x"},
      {"--start-time", "yesterday", "--beast-out", "x"},
      {"--start-time", "2026-13-01T00:00:00Z", "--beast-out", "x"},
      {"--bogus"},
      {"stray"},
      {"--aircraft", "5"},  // no output at all
      {"--beast-out", "-", "--avr-out", "-"},
  };
  for (const auto& args : bad) {
    // Options and message are new for each case, so an error text left from the case before can't
    // satisfy the check.
    Options o;
    std::string err;
    EXPECT_EQ(parseOptions(args, o, err), ParseResult::Error) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

// Accepts plain Unix seconds or a date and time, with 'T' or a space between them, an optional
// fraction and an optional 'Z'. An offset such as +01:00, a negative number and empty text give no
// value.
TEST(ZeltsimOptions, UtcTimes) {
  EXPECT_DOUBLE_EQ(*parseUtc("1797613200"), 1797613200.0);
  EXPECT_DOUBLE_EQ(*parseUtc("2026-12-18T17:00:00.5Z"), 1797613200.5);
  EXPECT_DOUBLE_EQ(*parseUtc("2026-12-18 17:00:00"), 1797613200.0);
  EXPECT_FALSE(parseUtc("2026-12-18T17:00:00+01:00"));
  EXPECT_FALSE(parseUtc("-5"));
  EXPECT_FALSE(parseUtc(""));
}

}  // namespace
}  // namespace zf::sim
