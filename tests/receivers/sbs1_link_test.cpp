/*
 * Feeds SBS-1 links with wire bytes and checks the ModeSFrame records and message counters that
 * come out. packet() builds well-formed bytes and operator+ joins them with garbage or more
 * packets. The result goes straight into a link's ring, or through a socket pair, a
 * pseudo-terminal or a local TCP server, and ReadFrame() or test::readRecords() pulls the records
 * out. Links are started before they are read.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <termios.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "common/clock.h"
#include "link_test_util.h"
#include "receivers/sbs1.h"
#include "receivers/sbs1_protocol.h"
#include "receivers/sbs1tcp/sbs1_tcp.h"

namespace zf {
namespace {

using test::hex;
using test::hexOf;

// Frames a payload as 10 02, type, payload, 10 03 and a two-byte CRC, doubling each 0x10 in
// payload and CRC. The builder returns 0 when the output does not fit, which would give an empty
// vector here.
std::vector<uint8_t> packet(uint8_t type, const std::vector<uint8_t>& payload) {
  uint8_t out[kSbs1CommandBufferSize];
  size_t n = buildSbs1Packet(type, payload.data(), payload.size(), out, sizeof(out));
  return std::vector<uint8_t>(out, out + n);
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A started USB link with no device: bytes are put into its ring directly.
struct RingLink : ::testing::Test {
  void SetUp() override {
    link.SetResync(true);
    link.Start();
  }
  // GoogleTest makes a new fixture for each test, so the message counters start from zero and
  // exact values can be checked.
  cSBS1 link;
  ModeSFrame f{};
};

// The payload 01 10 02 travels as 01 10 10 02, yet the record counts 3 payload bytes and 10 in
// all: two start, one type, three payload, two end and two CRC bytes.
TEST_F(RingLink, UnstuffsThePayloadAndKeepsThePacketImage) {
  ManualClock clock(1700000123LL * 1000000 + 456789);
  ScopedClock scoped(&clock);
  auto payload = hex("011002");
  test::putBytes(link, packet(0x05, payload));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.payloadLength, 3u);
  EXPECT_EQ(f.packetLength, 10u);
  uint16_t crc = sbs1PacketCrc(0x05, payload.data(), 3);
  EXPECT_EQ(f.packetChecksum, crc);
  EXPECT_EQ(hexOf(f.packet, 8), "1002050110021003");
  EXPECT_EQ(f.packet[8], crc >> 8);
  EXPECT_EQ(f.packet[9], crc & 0xFF);
  EXPECT_EQ(f.packet[10], 0);
  // The clock counts microseconds, so its value splits into 1700000123 whole seconds and a
  // remainder of 456789.
  EXPECT_EQ(f.arrivalSeconds, 1700000123u);
  EXPECT_EQ(f.arrivalMicros, 456789u);
  EXPECT_TRUE(sbs1RecordCrcOk(f));
  EXPECT_EQ(link.MsgsOk(), 1u);
  EXPECT_EQ(link.FrameCount(0x05), 1u);
}

TEST_F(RingLink, DoubledDleInTheChecksumIsOneByte) {
  // Find a payload whose CRC holds a DLE byte.
  for (int p = 0; p < 256; ++p) {
    uint8_t b = uint8_t(p);
    uint16_t crc = sbs1PacketCrc(0x01, &b, 1);
    // Skips payloads until one CRC byte is 0x10; without such a byte the CRC would hold nothing to
    // unstuff.
    if ((crc >> 8) != 0x10 && (crc & 0xFF) != 0x10) continue;
    test::putBytes(link, packet(0x01, {b}));
    ASSERT_EQ(link.ReadFrame(&f, 1), 0);
    EXPECT_EQ(f.packetChecksum, crc);
    EXPECT_TRUE(sbs1RecordCrcOk(f));
    return;
  }
  FAIL() << "no payload with a DLE in its checksum";
}

// The closing 10 10 10 10 has to be read as two CRC bytes. The packet length is therefore 8: seven
// bytes of framing and one of payload.
TEST_F(RingLink, AChecksumOf1010IsReceivedFromItsFourStuffedBytes) {
  for (int t = 1; t < 256; ++t) {
    for (int p = 0; p < 256; ++p) {
      uint8_t b = uint8_t(p);
      if (t == 0x10 || sbs1PacketCrc(uint8_t(t), &b, 1) != 0x1010) continue;
      auto bytes = packet(uint8_t(t), {b});
      ASSERT_EQ(hexOf(bytes.data() + bytes.size() - 4, 4), "10101010");
      test::putBytes(link, bytes);
      ASSERT_EQ(link.ReadFrame(&f, 1), 0);
      EXPECT_EQ(f.packetChecksum, 0x1010);
      EXPECT_EQ(f.packetLength, 8u);
      EXPECT_TRUE(sbs1RecordCrcOk(f));
      return;
    }
  }
  FAIL() << "no packet with checksum 0x1010";
}

// The limit is 200 payload bytes. One more costs an error and a MAX: line on stderr, and with
// resync on the same ReadFrame() call goes on to the next packet.
TEST_F(RingLink, A201BytePayloadIsAFramingError) {
  std::vector<uint8_t> big(201, 0x55);
  std::vector<uint8_t> ok(200, 0x44);
  testing::internal::CaptureStderr();
  test::putBytes(link, packet(0x09, big) + packet(0x09, ok));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MAX: "), std::string::npos);
  EXPECT_EQ(f.payloadLength, 200u) << "the packet after the oversized one is delivered";
  EXPECT_EQ(link.MsgsEr(), 1u);
  EXPECT_EQ(link.MsgsOk(), 1u);
}

// The six stray bytes count as one error, not six. The message is found at packet + 7, after two
// start bytes, the type and four leading payload bytes.
TEST_F(RingLink, GarbageBetweenPacketsCostsOneFramingError) {
  auto a = packet(0x01, hex("00000000 8D4840D6202CC371C32CE0576098"));
  auto b = packet(0x07, hex("00000000 5D4D20237A55A6"));
  test::putBytes(link, a + hex("AA BB CC 10 00 DD") + b);
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 0x01);
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 0x07);
  EXPECT_EQ(hexOf(f.packet + 7, 7), "5D4D20237A55A6");
  EXPECT_EQ(link.MsgsEr(), 1u);
}

// Nothing is counted while the link still hunts for its first packet. The garbage holds 10 02 00
// twice, which must not pass for the start of a packet.
TEST_F(RingLink, GarbageBeforeTheFirstPacketIsSkippedSilently) {
  test::putBytes(link, hex("FF 10 10 02 00 10 02 00") + packet(0x02, {0x42}));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 0x02);
  EXPECT_EQ(link.MsgsEr(), 0u);
}

TEST_F(RingLink, BackToBackPacketsNeedNoHunting) {
  auto p = packet(0x01, hex("0000000011223344556677889900AABBCCDD0102"));
  test::putBytes(link, p + p + p);
  EXPECT_EQ(test::readRecords(link, 3).size(), 3u);
  EXPECT_EQ(link.MsgsEr(), 0u);
}

// Inside a packet a 10 must be followed by another 10 or by 03. Here 44 follows, so the packet is
// dropped and the same call delivers the next one.
TEST_F(RingLink, AnUndoubledDleInThePayloadIsAFramingError) {
  test::putBytes(link, hex("10 02 05 01 10 44 10 03 00 00") + packet(0x03, {0x01}));
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(f.packetType(), 0x03);
  EXPECT_EQ(link.MsgsEr(), 1u);
}

// The cut after nine bytes falls two bytes into the message. The failed read must not lose those
// nine bytes, or the tail alone could not form a packet.
TEST_F(RingLink, APacketCutInTwoIsCompletedByTheNextRead) {
  auto p = packet(0x01, hex("00000000 8D4840D6202CC371C32CE0576098"));
  std::vector<uint8_t> head(p.begin(), p.begin() + 9), tail(p.begin() + 9, p.end());
  test::putBytes(link, head);
  EXPECT_EQ(link.ReadFrame(&f, 1), -1) << "no device behind the ring";
  test::putBytes(link, tail);
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(hexOf(f.packet + 7, 14), "8D4840D6202CC371C32CE0576098");
}

// With resync off, the stray 77 makes the second read fail. The dump holds what is still in the
// ring then, the whole second packet, as a count line followed by lowercase hex without
// separators.
TEST(Sbs1Link, WithoutResyncAFramingErrorDumpsTheRingAndFails) {
  test::TempDir dir;
  cSBS1 link;
  link.SetRecordDirectory(dir.path());
  link.SetResync(false);
  link.Start();
  auto p = packet(0x01, {0x01, 0x02});
  test::putBytes(link, p + hex("77") + p);
  ModeSFrame f{};
  ASSERT_EQ(link.ReadFrame(&f, 1), 0);
  EXPECT_EQ(link.ReadFrame(&f, 1), -1);
  EXPECT_EQ(link.MsgsEr(), 1u);
  std::string dump;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ASSERT_TRUE(std::regex_match(e.path().filename().string(), std::regex("ring[0-9]+\\.dump")));
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    dump = ss.str();
  }
  EXPECT_EQ(dump.rfind("Buffer count: ", 0), 0u);
  std::string expected = "Buffer count: " + std::to_string(p.size()) + "\n";
  for (uint8_t b : p) {
    char x[3];
    snprintf(x, sizeof(x), "%02x", b);
    expected += x;
  }
  EXPECT_EQ(dump, expected);
}

// With no device the USB link closes with 0 but refuses to purge, while the TCP link does the
// reverse. The stderr capture ends before the TCP link is used, so only the USB close is checked
// for silence.
TEST(Sbs1Link, CloseOfALinkNeverOpenedSucceedsQuietly) {
  cSBS1 usb;
  testing::internal::CaptureStderr();
  EXPECT_EQ(usb.Close(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  cSBS1Tcp tcp;
  EXPECT_EQ(tcp.Close(), -1);
  EXPECT_EQ(usb.Purge(), -1);
  EXPECT_EQ(tcp.Purge(), 0);
}

TEST(Sbs1Link, OpenOfAMissingDeviceFails) {
  cSBS1 usb;
  EXPECT_EQ(usb.Open("/nonexistent/ttyUSB9"), -1);
  EXPECT_FALSE(usb.IsReady());
}

// A link whose device takes one byte less than asked.
class ShortWriteLink : public cSBS1 {
 public:
  // Reports success but a count one too low, so SendCommand() can notice the loss only from the
  // count.
  int WriteBytes(const void*, size_t length, size_t* written) override {
    *written = length - 1;
    return 0;
  }
};

TEST(Sbs1Link, ACommandWrittenShortFails) {
  ShortWriteLink link;
  ModeSFrame cmd;
  makeSbs1StartCommand(cmd);
  EXPECT_EQ(link.SendCommand(&cmd, 1), -1);
  cmd.payloadLength = 5000;  // never read past the packet image
  EXPECT_EQ(link.SendCommand(&cmd, 1), -1);
}

TEST(Sbs1Link, ResetInputForgetsTheSocketWithoutClosingIt) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    // The inner scope destroys the link before the descriptor is tested, so the destructor is
    // covered as well as ResetInput().
    cSBS1Tcp link;
    ASSERT_EQ(link.AttachSocket(sv[0]), 0);
    EXPECT_FALSE(link.IsReady());
    link.Start();
    EXPECT_TRUE(link.IsReady());
    link.ResetInput();
    EXPECT_EQ(link.Socket(), -1);
    EXPECT_FALSE(link.IsReady());
  }
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "the descriptor is still open";
  close(sv[0]);
  close(sv[1]);
}

TEST(Sbs1Link, AttachedSocketDeliversPacketsAndSeesThePeerLeave) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  cSBS1Tcp link(sv[0]);
  link.Start();
  auto p = packet(0x01, hex("00000000 8D4840D6202CC371C32CE0576098"));
  ASSERT_EQ(write(sv[1], p.data(), p.size()), ssize_t(p.size()));
  ModeSFrame f{};
  ASSERT_EQ(test::readRecords(link, 1).size(), 1u);
  close(sv[1]);
  int r = 1;
  // The hang-up may take several reads to show; the limit of 50 keeps the loop from running
  // forever.
  for (int i = 0; i < 50 && r >= 0; ++i) r = link.ReadFrame(&f, 1);
  EXPECT_LT(r, 0);
  EXPECT_FALSE(link.IsReady());
}

TEST(Sbs1Link, UsbLinkOverAPseudoTerminal) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  cSBS1 link;
  link.SetResync(true);
  ASSERT_EQ(link.Open(pty.slavePath().c_str()), 0);
  ASSERT_EQ(link.Start(), 0);
  ModeSFrame cmd;
  makeSbs1StartCommand(cmd);
  ASSERT_EQ(link.SendCommand(&cmd, 1), 0);
  auto sent = pty.read(15);
  ASSERT_EQ(sent.size(), 15u);
  EXPECT_EQ(hexOf(sent.data(), 13), "10023701000000000000001003");
  EXPECT_GT(link.LastCommandTime(), 0u);

  auto p = packet(0x01, hex("00000000 8D4840D6202CC371C32CE0576098"));
  pty.write(p + p);
  auto got = test::readRecords(link, 2, 200);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hexOf(got[1].packet + 7, 14), "8D4840D6202CC371C32CE0576098");

  // The device vanishes: the read fails and the link is closed.
  pty.closeMaster();
  ModeSFrame f{};
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) r = link.ReadFrame(&f, 1);
  EXPECT_LT(r, 0);
  EXPECT_FALSE(link.IsReady());
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.Close(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MSGS-OK: 2\n"), std::string::npos);
  EXPECT_NE(err.find("MSGS-ER: 0\n"), std::string::npos);

  // And it can be opened again on a new device.
  test::PtyPair again;
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(link.Open(again.slavePath().c_str()), 0);
  link.Start();
  again.write(p);
  EXPECT_EQ(test::readRecords(link, 1, 200).size(), 1u);
}

TEST(Sbs1Link, Sbs3VariantOpensAt3000000Baud) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  cSBS1 link;
  link.SetVariant(true);
  EXPECT_EQ(link.Variant(), 1);
  ASSERT_EQ(link.Open(pty.slavePath().c_str()), 0);
  // Line speed belongs to the terminal, not to one descriptor, so a second open of the same path
  // sees what the link set.
  int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), B3000000);
  close(fd);
}

TEST(Sbs1Link, TcpLinkReadsRecordsAndSendsCommands) {
  test::TempDir dir;
  auto p = packet(0x07, hex("00000000 5D4D20237A55A6"));
  test::OneShotServer server(p + p, /*closeAfter=*/false);
  ASSERT_TRUE(server.ok());
  cSBS1Tcp link;
  link.SetRecordRaw(true);
  link.SetRecordDirectory(dir.path());
  link.SetPolling(true, 0, 100000);
  ASSERT_EQ(link.ConnectTcp("127.0.0.1", server.port()), 0);
  EXPECT_TRUE(std::regex_match(link.RecordingName(), std::regex("raw[0-9]+_[0-9]+\\.bin")));
  link.Start();
  ModeSFrame cmd;
  makeSbs1StartCommand(cmd);
  EXPECT_EQ(link.SendCommand(&cmd, 1), 0);
  auto got = test::readRecords(link, 2, 200);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].packetType(), 0x07);
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.Close(), 0);
  testing::internal::GetCapturedStderr();
  server.stop();
  EXPECT_EQ(server.received().size(), 15u);

  std::ifstream in(dir.file(link.RecordingName()), std::ios::binary);
  std::string rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto both = p + p;
  EXPECT_EQ(rec, std::string(both.begin(), both.end())) << "the recording holds the input as read";
}

TEST(Sbs1Link, TcpConnectToNothingFails) {
  // Starting and stopping a server yields a port number where a connection should be refused.
  test::OneShotServer server({});
  uint16_t port = server.port();
  server.stop();  // nobody listens there now
  cSBS1Tcp link;
  EXPECT_EQ(link.ConnectTcp("127.0.0.1", port), -1);
  EXPECT_EQ(link.ConnectTcp("not-an-address", port), -1);
  EXPECT_FALSE(link.IsReady());
}

TEST(Sbs1Link, RandomBytesNeverCrashTheParser) {
  std::mt19937 rng(1);
  cSBS1 link;
  link.SetResync(true);
  link.Start();
  ModeSFrame f{};
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> chunk(rng() % 700);
    // At least one byte in four or so becomes 0x10, so start, end and doubling sequences turn up
    // often. The fixed seed repeats the same bytes in each run.
    for (auto& b : chunk) b = uint8_t(rng() % 4 == 0 ? 0x10 : rng());
    test::putBytes(link, chunk);
    while (link.ReadFrame(&f, 1) >= 0) {
      ASSERT_LE(f.packetLength, ModeSFrame::kPacketSize);
      ASSERT_LE(f.payloadLength, 200u);
    }
  }
}

}  // namespace
}  // namespace zf
