#include "receivers/reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/gps_time.h"
#include "common/runstate.h"
#include "decoder/message_ring.h"
#include "frame/monitor.h"
#include "receivers/beast.h"
#include "receivers/sbs1.h"

namespace zf {
namespace {

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A DF 17 frame of the given address (parity not needed: SBS-1 links
// deliver the message as is and the filter reads the address field).
ModeSFrame df17(uint32_t address) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[2] = ModeSFrame::kTypeExtendedSquitter;
  auto msg = hexBytes("8D4840D6202CC371C32CE0576098");
  msg[1] = uint8_t(address >> 16);
  msg[2] = uint8_t(address >> 8);
  msg[3] = uint8_t(address);
  std::memcpy(f.message(), msg.data(), msg.size());
  f.payloadLength = 18;
  f.packetLength = 25;
  f.packetChecksum = ModeSFrame::kNoChecksum;
  return f;
}

// An SBS-1 link that delivers a script of frames, then ends its input.
class ScriptedLink : public cSBS1 {
 public:
  explicit ScriptedLink(std::deque<ModeSFrame> frames) : frames_(std::move(frames)) {}
  int Open(const char*) override { return 0; }
  int Start() override {
    state_ = LINK_READY;
    return 0;
  }
  int SendCommand(ModeSFrame*, int) override {
    ++commands;
    return 0;
  }
  int Close() override {
    state_ = LINK_CLOSED;
    return 0;
  }
  int ReadFrame(ModeSFrame* out, int) override {
    if (frames_.empty()) return -1;
    *out = frames_.front();
    frames_.pop_front();
    return 0;
  }
  int commands = 0;

 private:
  std::deque<ModeSFrame> frames_;
};

// Drains a ring in the background, keeping what it took.
struct Drain {
  explicit Drain(MessageRing& r) : ring(r), thread([this] {
    ModeSFrame f;
    while (!stop) {
      if (ring.popFor(f, std::chrono::milliseconds(20))) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(f);
      }
    }
  }) {}
  ~Drain() {
    stop = true;
    thread.join();
  }
  std::vector<ModeSFrame> frames() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  MessageRing& ring;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<ModeSFrame> got;
  std::thread thread;
};

struct ReaderTest : ::testing::Test {
  void SetUp() override {
    resetRunning();
    gpsTime().utcOffsetPending = false;
  }
  void TearDown() override { resetRunning(); }
};

TEST_F(ReaderTest, AddressFilterPassesMaskedAddressesAndCountsTheRest) {
  MessageRing ring(64);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Usb;
  s.source = "/dev/null";
  ReaderOptions o;
  o.filterMask = 0xFFFF00;
  o.filterAddress = 0x4840D6 & o.filterMask;
  o.playOnce = true;
  bool stopped = false;
  ReaderHooks h;
  h.makeLink = [](ReceiverKind, bool) -> cSBS1* {
    return new ScriptedLink({df17(0x4840D6), df17(0x123456), df17(0x4840AA), df17(0x4841D6)});
  };
  h.requestStop = [&] { stopped = true; };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  EXPECT_EQ(reader.run(), 0);
  EXPECT_TRUE(stopped);
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message()[3], 0xD6);
  EXPECT_EQ(got[1].message()[3], 0xAA);
  EXPECT_EQ(reader.messages(), 4u);  // dropped frames still count
  EXPECT_NE(monitor().asText().find("rx_connected=\"0\""), std::string::npos);
  EXPECT_NE(monitor().asText().find("last_rx_connect_status=\"OK\""), std::string::npos);
}

TEST_F(ReaderTest, PacketTypeFilter) {
  MessageRing ring(64);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Usb;
  s.source = "x";
  s.messageTypeFilter = ModeSFrame::kTypeShortReply;
  ReaderOptions o;
  o.playOnce = true;
  ReaderHooks h;
  h.makeLink = [](ReceiverKind, bool) -> cSBS1* {
    ModeSFrame shortReply = df17(0x4840D6);
    shortReply.packet[2] = ModeSFrame::kTypeShortReply;
    return new ScriptedLink({df17(0x4840D6), shortReply});
  };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packetType(), ModeSFrame::kTypeShortReply);
}

TEST(ReaderRules, FpgaSuspicion) {
  struct Case {
    uint32_t messages, resyncs;
    int64_t silent;
    bool suspect;
  };
  for (const Case& c : {Case{1500, 300, 0, false}, Case{100, 900, 0, true}, Case{100, 899, 0, false},
                        Case{10, 90, 0, false}, Case{0, 0, 1199, false}, Case{0, 0, 1200, true},
                        Case{200, 800, 5, true}}) {
    EXPECT_EQ(Reader::fpgaSuspect(c.messages, c.resyncs, c.silent), c.suspect)
        << c.messages << "/" << c.resyncs << "/" << c.silent;
  }
}

TEST(ReaderRules, DisplayNames) {
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Sbs1Usb, false), "SBSX-USB");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Sbs1Tcp, false), "SBSX-TCP");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Sbs1Record, false), "SBS1 Record");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::PlaneGadget, false), "PlaneGadget");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::MicroAdsb, false), "microADSB");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Beast, true), "Radarcape");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Beast, false), "Generic");
}

struct TempFile {
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char tmpl[] = "/tmp/zf-reader-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (!bytes.empty()) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// One record of the record file: time, type, length, packet image.
void appendRecord(std::vector<uint8_t>& out, uint32_t time, uint8_t length, uint32_t address) {
  uint8_t t[4];
  std::memcpy(t, &time, 4);
  out.insert(out.end(), t, t + 4);
  out.push_back(ModeSFrame::kTypeExtendedSquitter);
  out.push_back(length);
  ModeSFrame f = df17(address);
  for (uint8_t i = 0; i < length; ++i) out.push_back(i < ModeSFrame::kPacketSize ? f.packet[i] : 0);
}

TEST_F(ReaderTest, RecordFileMarkers) {
  struct Case {
    std::vector<uint8_t> marker;
    bool opened;
    size_t frames;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x00, 0x00, 0x00}, true, 2},   // our byte order
      {{0x00, 0x00, 0x00, 0x01}, false, 0},  // the other byte order: refused
      {{}, true, 2},                         // no marker: the first word is a record's time
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.marker;
    appendRecord(bytes, 1700000000, 25, 0x4840D6);
    appendRecord(bytes, 1700000001, 25, 0x3C6586);
    TempFile file(bytes);
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Sbs1Record;
    Reader reader(0, s, ReaderOptions{}, ring, {});
    EXPECT_EQ(reader.replayRecordFile(file.path), c.opened);
    ASSERT_EQ(ring.count(), c.frames);
    ModeSFrame f;
    if (c.frames > 0) {
      ASSERT_TRUE(ring.pop(f, 0));
      EXPECT_EQ(f.arrivalSeconds, 1700000000u);
      EXPECT_EQ(f.payloadLength, 18u);
      EXPECT_EQ(f.packet[0], 0x10);
      EXPECT_EQ(f.packet[1], 0x30);
      EXPECT_EQ(f.message()[1], 0x48);
    }
  }
}

TEST_F(ReaderTest, RecordFileSkipsBadLengthsAndStopsAtTruncation) {
  std::vector<uint8_t> bytes = {0x01, 0x00, 0x00, 0x00};
  appendRecord(bytes, 1, 0, 0);           // empty: skipped
  appendRecord(bytes, 2, 6, 0x111111);    // too short for a message
  appendRecord(bytes, 3, 250, 0x222222);  // too long for the packet image
  appendRecord(bytes, 4, 25, 0x4840D6);   // good
  appendRecord(bytes, 5, 25, 0x4840D7);
  bytes.resize(bytes.size() - 3);         // the last record is cut short
  TempFile file(bytes);
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  Reader reader(0, s, ReaderOptions{}, ring, {});
  EXPECT_TRUE(reader.replayRecordFile(file.path));
  ASSERT_EQ(ring.count(), 1u);
  ModeSFrame f;
  ASSERT_TRUE(ring.pop(f, 0));
  EXPECT_EQ(f.arrivalSeconds, 4u);
}

TEST_F(ReaderTest, RecordReplayWaitsForRoomInsteadOfOverwriting) {
  std::vector<uint8_t> bytes = {0x01, 0x00, 0x00, 0x00};
  for (uint32_t i = 0; i < 40; ++i) appendRecord(bytes, 100 + i, 25, 0x4840D6);
  TempFile file(bytes);
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  s.source = file.path;
  ReaderOptions o;
  o.playOnce = true;
  bool stopped = false;
  ReaderHooks h;
  h.requestStop = [&] { stopped = true; };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  EXPECT_TRUE(stopped);
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[i].arrivalSeconds, 100 + i);
}

TEST_F(ReaderTest, MissingRecordFileIsAnOpenFailureAndRetried) {
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  s.source = "/nonexistent/zf-record.bin";
  ReaderOptions o;
  o.playOnce = true;
  Reader reader(0, s, o, ring, {});
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clearRunning();
  });
  EXPECT_EQ(reader.run(), 0);
  stopper.join();
  EXPECT_NE(monitor().asText().find("last_rx_connect_status=\"E1\""), std::string::npos);
}

// Beast binary: 0x1A, type '3', 6 timestamp bytes, signal, 14 message bytes.
void appendBeast(std::vector<uint8_t>& out, const std::string& hex) {
  std::vector<uint8_t> body = {0, 0, 0, 0, 0, 0, 0x40};
  auto msg = hexBytes(hex);
  body.insert(body.end(), msg.begin(), msg.end());
  out.push_back(0x1A);
  out.push_back('3');
  for (uint8_t b : body) {
    out.push_back(b);
    if (b == 0x1A) out.push_back(b);
  }
}

TEST_F(ReaderTest, FirstBeastFrameIsDroppedWhileTheUtcOffsetIsSet) {
  std::vector<uint8_t> bytes;
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  TempFile file(bytes);
  gpsTime().utcOffset = 18;
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Beast;
  s.source = "file://" + file.path;
  ReaderOptions o;
  o.playOnce = true;
  cSBS1Beast* link = nullptr;
  uint32_t offsetSeen = 0;
  ReaderHooks h;
  h.makeLink = [&](ReceiverKind, bool) -> cSBS1* { return link = new cSBS1Beast(""); };
  h.requestStop = [&] { offsetSeen = link->UtcOffset(); };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  EXPECT_EQ(drain.frames().size(), 2u);
  EXPECT_EQ(offsetSeen, 19u);
  EXPECT_FALSE(gpsTime().utcOffsetPending.load());
}

// A Beast receiver on 127.0.0.1 that sends a burst and then keeps silent.
struct SilentBeastServer {
  explicit SilentBeastServer(std::vector<uint8_t> burst) : burst_(std::move(burst)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections;
        send(c, burst_.data(), burst_.size(), MSG_NOSIGNAL);
        clients_.push_back(c);
      }
    });
  }
  ~SilentBeastServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) close(c);
    close(listener_);
  }
  uint16_t port = 0;
  std::atomic<int> connections{0};

 private:
  std::vector<uint8_t> burst_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

TEST_F(ReaderTest, SuspectFpgaIsReprogrammedAndTheLinkReconnects) {
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; ++i) appendBeast(burst, "8D4840D6202CC371C32CE0576098");
  for (int i = 0; i < 900; ++i) burst.push_back(0x55);  // garbage between frames
  SilentBeastServer server(burst);
  MessageRing ring(256);
  ReaderSettings s;
  s.kind = ReceiverKind::Beast;
  s.source = "tcp://127.0.0.1:" + std::to_string(server.port);
  ReaderOptions o;
  o.realTime = true;
  o.fpgaProg = true;
  o.fpgaExe = "flash-fpga image.rbf";
  o.playOnce = true;
  std::vector<std::string> commands;
  ReaderHooks h;
  h.runCommand = [&](const std::string& c, int* status) {
    commands.push_back(c);
    *status = 0;
    return std::string();
  };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], "flash-fpga image.rbf");
  EXPECT_NE(monitor().asText().find("num_fpga_resets"), std::string::npos);
}

}  // namespace
}  // namespace zf
