/*
 * Encodes Mode S frames into SBS-1 style packets and sends them through a feed server to loopback
 * clients. A packet is 0x10 0x02, the type and payload, 0x10 0x03, then a two-byte checksum, with
 * 0x10 doubled in the payload and checksum. The encoder's bytes are compared with hand-built
 * packets or taken apart again by an independent decoder. The output tests then check delivery to
 * clients and the heartbeat that an idle master produces, which needs a connected client before it
 * is wanted.
 */
#include "outputs/sbs1_emulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/runstate.h"
#include "decoder/master.h"
#include "feed_test_util.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;

// Builds a frame as the encoder expects it: start bytes and type in packet[0..2], payload from
// packet[3]. An 18-byte payload gives a packetLength of 21. The payload must fit behind those
// three bytes, as nothing here checks it.
ModeSFrame frameOf(uint8_t type, std::vector<uint8_t> payload) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[2] = type;
  std::memcpy(f.packet + 3, payload.data(), payload.size());
  f.payloadLength = static_cast<uint32_t>(payload.size());
  f.packetLength = static_cast<uint8_t>(3 + payload.size());
  return f;
}

std::vector<uint8_t> encode(const ModeSFrame& f) {
  std::vector<uint8_t> out(kSbs1PacketMax);
  // The encoder returns the number of bytes written, so a refusal (0) becomes an empty vector.
  out.resize(encodeSbs1(f, out.data(), out.size()));
  return out;
}

// Undoes the stuffing of one packet: type, payload and checksum as sent.
struct Unstuffed {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  uint16_t checksum = 0;
  bool ok = false;
};
// Decodes without using the encoder, so both would have to share a mistake for it to go unnoticed.
// ok stays false on any framing error. The checksum is only extracted; callers compare it
// themselves.
Unstuffed unstuff(const std::vector<uint8_t>& p) {
  Unstuffed u;
  // Eight bytes is the smallest packet with one payload byte: two to start, type, payload, two to
  // end and two of checksum.
  if (p.size() < 8 || p[0] != 0x10 || p[1] != 0x02) return u;
  std::vector<uint8_t> body;
  size_t i = 2;
  for (; i < p.size(); ++i) {
    if (p[i] == 0x10) {
      if (i + 1 < p.size() && p[i + 1] == 0x10) {
        body.push_back(0x10);
        ++i;
        continue;
      }
      if (i + 1 < p.size() && p[i + 1] == 0x03) break;
      return u;  // a lone DLE
    }
    body.push_back(p[i]);
  }
  // If the end marker never came, i now lies past the end, the next loop does not run and the
  // empty checksum makes the result not ok.
  i += 2;  // DLE ETX
  std::vector<uint8_t> crc;
  for (; i < p.size(); ++i) {
    crc.push_back(p[i]);
    if (p[i] == 0x10) {
      // The doubling rule also holds after the end marker, so a single 0x10 in the checksum is an
      // error.
      if (i + 1 >= p.size() || p[i + 1] != 0x10) return u;
      ++i;
    }
  }
  // Demanding exactly two checksum bytes also catches anything trailing behind the packet.
  if (body.empty() || crc.size() != 2) return u;
  u.type = body[0];
  u.payload.assign(body.begin() + 1, body.end());
  u.checksum = static_cast<uint16_t>(crc[0] << 8 | crc[1]);
  u.ok = true;
  return u;
}

TEST(Sbs1Checksum, IsCrc16WithPolynomial1021AndZeroStart) {
  const char* check = "123456789";
  EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
  EXPECT_EQ(crc16Xmodem(nullptr, 0), 0);
  const uint8_t one = 0x01;
  // The single set bit is shifted out on the eighth step, which leaves the polynomial itself.
  EXPECT_EQ(crc16Xmodem(&one, 1), 0x1021);
}

TEST(Sbs1Encode, HeartbeatPacketBytes) {
  ModeSFrame hb = Master::heartbeatFrame(0);
  const uint8_t body[] = {0x02, 0x01};
  // The checksum covers type and payload only, without the framing bytes.
  const uint16_t crc = crc16Xmodem(body, 2);
  std::vector<uint8_t> expected = {0x10, 0x02, 0x02, 0x01, 0x10, 0x03,
                                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  // The expected packet is written without doubling, which is only right while neither checksum
  // byte is 0x10.
  ASSERT_NE(crc >> 8, 0x10);
  ASSERT_NE(crc & 0xff, 0x10);
  EXPECT_EQ(encode(hb), expected);
}

TEST(Sbs1Encode, A0x10PayloadByteIsSentTwiceAndCheckedOnce) {
  // A long squitter image: 4 timestamp bytes then 14 message bytes, two of
  // them 0x10.
  std::vector<uint8_t> payload = {0x00, 0x10, 0x22, 0x33, 0x8D, 0x48, 0x40, 0xD6, 0x20,
                                  0x10, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
  ModeSFrame f = frameOf(ModeSFrame::kTypeExtendedSquitter, payload);
  std::vector<uint8_t> wire = encode(f);
  std::vector<uint8_t> single = {ModeSFrame::kTypeExtendedSquitter};
  single.insert(single.end(), payload.begin(), payload.end());
  // Computed over the bytes before doubling; including the second 0x10 would give a different
  // value.
  const uint16_t crc = crc16Xmodem(single.data(), single.size());
  std::vector<uint8_t> expected = {0x10, 0x02, 0x01, 0x00, 0x10, 0x10, 0x22, 0x33, 0x8D, 0x48,
                                   0x40, 0xD6, 0x20, 0x10, 0x10, 0xC3, 0x71, 0xC3, 0x2C, 0xE0,
                                   0x57, 0x60, 0x98, 0x10, 0x03};
  // The checksum bytes follow the same doubling rule, whatever value they happen to take.
  auto put = [&](uint8_t b) {
    expected.push_back(b);
    if (b == 0x10) expected.push_back(0x10);
  };
  put(static_cast<uint8_t>(crc >> 8));
  put(static_cast<uint8_t>(crc));
  EXPECT_EQ(wire, expected);
  Unstuffed u = unstuff(wire);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(u.payload, payload);
  EXPECT_EQ(u.checksum, crc);
}

TEST(Sbs1Encode, AChecksumByte0x10IsSentTwice) {
  // Find short replies whose checksum holds 0x10 in either byte.
  int highFound = 0, lowFound = 0;
  // Counts v through three payload bytes until both cases have turned up. A 16-bit checksum has
  // 65536 values, so 200000 tries leave ample room, and the checks after the loop fail if one case
  // never appeared.
  for (uint32_t v = 0; v < 200000 && (highFound == 0 || lowFound == 0); ++v) {
    std::vector<uint8_t> payload = {0, 0, 0, 0, 0x28, static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0, 0, 0};
    ModeSFrame f = frameOf(ModeSFrame::kTypeShortReply, payload);
    std::vector<uint8_t> single = {ModeSFrame::kTypeShortReply};
    single.insert(single.end(), payload.begin(), payload.end());
    const uint16_t crc = crc16Xmodem(single.data(), single.size());
    const bool hi = (crc >> 8) == 0x10, lo = (crc & 0xff) == 0x10;
    if (!hi && !lo) continue;
    std::vector<uint8_t> wire = encode(f);
    Unstuffed u = unstuff(wire);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.checksum, crc);
    EXPECT_EQ(u.payload, payload);
    // The stuffed checksum makes the packet one byte longer per 0x10.
    size_t doubled = 0;
    // v itself puts 0x10 into the payload at times, and those doublings have to be counted apart
    // from the checksum's.
    for (uint8_t b : payload) doubled += b == 0x10;
    // Start, type, 11 payload bytes, end and checksum make 18; a packet with one payload 0x10 and
    // a high checksum byte of 0x10 is 20 long.
    EXPECT_EQ(wire.size(), 2 + 1 + payload.size() + doubled + 2 + 2 + (hi ? 1 : 0) + (lo ? 1 : 0));
    highFound += hi;
    lowFound += lo;
  }
  EXPECT_GT(highFound, 0);
  EXPECT_GT(lowFound, 0);
}

TEST(Sbs1Encode, OversizedPayloadLengthStaysInsideThePacketImage) {
  ModeSFrame f = frameOf(0x2A, {1, 2, 3});
  f.payloadLength = 0xFFFFFFFF;  // damaged record
  std::vector<uint8_t> wire = encode(f);
  EXPECT_LE(wire.size(), kSbs1PacketMax);
  EXPECT_TRUE(unstuff(wire).ok);
  // The length is capped to what the packet array holds behind its first three bytes.
  EXPECT_EQ(unstuff(wire).payload.size(), ModeSFrame::kPacketSize - 3);
  uint8_t small[8];
  // A buffer too small for the whole packet yields 0, not a partial packet.
  EXPECT_EQ(encodeSbs1(f, small, sizeof(small)), 0u);
}

// Starts a listening server on a port chosen by the system. logs is declared before server, so the
// server, whose log function refers to it, is destroyed first.
struct EmulationFixture {
  LogCollector logs;
  FeedServer server{testConfig(emulationServerConfig("127.0.0.1", 0))};
  EmulationFixture() {
    server.setLog(logs.fn());
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.waitListening(10s));
  }
};

TEST(EmulationOutput, EveryFrameReachesEveryClientAsOnePacket) {
  EmulationFixture f;
  EmulationOutput::Config c;
  c.server = &f.server;
  EmulationOutput out(c);
  EXPECT_FALSE(out.wantsHeartbeat());
  int a = connectClient(f.server.boundPort()), b = connectClient(f.server.boundPort());
  // Both clients have to be registered before the first frame, or one of them could miss it.
  ASSERT_TRUE(waitFor([&] { return f.server.clientCount() == 2; }));
  EXPECT_TRUE(out.wantsHeartbeat());
  // The 0x10 in this payload sends the doubled form over the socket as well.
  ModeSFrame one = frameOf(7, {0, 0, 0, 0, 0x5D, 0x48, 0x40, 0xD6, 0x10, 0x20, 0x30});
  ModeSFrame two = Master::heartbeatFrame(0);
  out.onFrame(one);
  out.onFrame(two);
  std::vector<uint8_t> e1 = encode(one), e2 = encode(two);
  std::string expected(e1.begin(), e1.end());
  expected.append(e2.begin(), e2.end());
  EXPECT_EQ(readBytes(a, expected.size()), expected);
  EXPECT_EQ(readBytes(b, expected.size()), expected);
  // A client that leaves is dropped with the emulation's own line.
  ::close(a);
  ASSERT_TRUE(waitFor([&] { return f.server.clientCount() == 1; }));
  EXPECT_TRUE(f.logs.contains("[basestation][i]Basestation connection terminated: "));
  ::close(b);
}

// The master with an idle ring and an emulation client: a heartbeat about
// every 4 s (the master's pop time-out).
TEST(EmulationOutput, IdleClientsGetAHeartbeatAboutEveryFourSeconds) {
  EmulationFixture f;
  EmulationOutput::Config c;
  c.server = &f.server;
  MessageRing ring(64);
  EmulationOutput out(c);
  AircraftTable table(16);
  AddressMap addresses;
  DecoderContext decoder;
  Master master(ring, table, addresses, decoder, {}, {&out});
  int fd = connectClient(f.server.boundPort());
  ASSERT_TRUE(waitFor([&] { return f.server.hasClients(); }));

  std::atomic<bool> stop{false};
  std::thread th([&] {
    while (!stop) master.round();
  });
  const std::vector<uint8_t> hb = encode(Master::heartbeatFrame(0));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto start = std::chrono::steady_clock::now();
  while (arrivals.size() < 2 && std::chrono::steady_clock::now() - start < 30s) {
    // Reads exactly one heartbeat's length, so each pass of the loop stamps one arrival. A short
    // read ends the loop and the count below then fails.
    std::string got = readBytes(fd, hb.size(), 15s);
    if (got.size() != hb.size()) break;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), hb);
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  stop = true;
  // Without this push, join could wait for the rest of the master's pop time-out.
  ring.push(Master::heartbeatFrame(0));  // wake the master's wait
  th.join();
  // This assertion comes after the join on purpose: returning from the test with the thread still
  // joinable would terminate the process.
  ASSERT_EQ(arrivals.size(), 2u);
  // First after one idle round (about 4 s), the next about 4 s later.
  EXPECT_GE(arrivals[0] - start, 3s);
  EXPECT_GE(arrivals[1] - arrivals[0], 3s);
  EXPECT_LE(arrivals[1] - arrivals[0], 8s);
  ::close(fd);
}

}  // namespace
}  // namespace zf
