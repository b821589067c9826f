/*
 * Runs Reader against made-up input and checks what comes out of it. Input comes from scripted
 * links, temporary files or small loopback servers; the reader puts frames into a MessageRing,
 * reports through ReaderHooks and writes to the shared status object. run() blocks the calling
 * thread, so a Drain usually has to be emptying the ring before it is called, and Drain::finish()
 * has to come before the frames are compared. The fixture resets the process-wide running flag and
 * GPS state, but the status object keeps its values from one test to the next.
 */
#include "receivers/reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "wire/gps_time.h"
#include "common/runstate.h"
#include "decoder/message_ring.h"
#include "decoder/mode_s.h"
#include "common/status.h"
#include "wire/beast_frame.h"
#include "receivers/beast.h"
#include "receivers/sbs1.h"
#include "receivers/sbs1_protocol.h"
#include "link_test_util.h"

namespace zf {
namespace {

using test::beastMessage;
using test::hex;

// A DF 17 frame of the given address (parity not needed: SBS-1 links
// deliver the message as is and the filter reads the address field).
ModeSFrame df17(uint32_t address) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[2] = ModeSFrame::kTypeExtendedSquitter;
  // A complete 14-byte message whose bytes 1 to 3 are then overwritten. Its last three bytes stay
  // as they are, so the parity fits only the address 4840D6.
  auto msg = hex("8D4840D6202CC371C32CE0576098");
  // The address goes in high byte first: 0x3C6586 becomes 3C 65 86.
  msg[1] = uint8_t(address >> 16);
  msg[2] = uint8_t(address >> 8);
  msg[3] = uint8_t(address);
  std::memcpy(f.message(), msg.data(), msg.size());
  // The payload is 4 timestamp bytes plus 14 message bytes, 18. With 3 header bytes before it and
  // 4 closing and CRC bytes after it the packet is 25 long.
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
  // Opening and starting succeed at once, so a test with this link gets straight to reading
  // frames.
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
    // An empty script is reported as a read error, which is how the reader learns that the input
    // has ended. There is no result for "nothing yet", so a reader on this link does not have to
    // wait.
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
  // The thread starts inside the initializer list and uses ring, stop, m and got at once. This
  // works only because those members are declared before thread and so are already constructed.
  explicit Drain(MessageRing& r) : ring(r), thread([this] {
    ModeSFrame f;
    while (!stop) {
      // The wait is limited to 20 ms so that the loop soon looks at stop again when the ring is
      // empty.
      if (ring.popFor(f, std::chrono::milliseconds(20))) {
        // Between the pop and this push the frame is in neither the ring nor got. A check made
        // before finish() could therefore miss a frame that has already left the ring.
        std::lock_guard<std::mutex> l(m);
        got.push_back(f);
      }
    }
  }) {}
  ~Drain() { finish(); }
  // Stops taking frames; what was taken is then complete.
  void finish() {
    // The loop ends without emptying the ring, so frames still queued at this point stay there.
    // Call this after run() has returned.
    stop = true;
    // The joinable() test lets a test call finish() itself and the destructor call it again.
    if (thread.joinable()) thread.join();
  }
  std::vector<ModeSFrame> frames() {
    // Returns a copy under the lock, because the thread may still be appending.
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  // Only a reference is kept, so the ring must outlive the Drain. The tests declare the ring
  // first, which destroys it last.
  MessageRing& ring;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<ModeSFrame> got;
  // Must remain the last member, since the constructor starts it while the members are being
  // initialized.
  std::thread thread;
};

// gpsTime() is shared by the whole process. Without this reset a UTC offset or a pending clock
// request from one test would change how the next one stamps its frames.
void resetGpsTime() {
  GpsTimeState& g = gpsTime();
  g.timeValid = false;
  g.utcOffsetPending = false;
  g.setClockOnce = false;
  g.clearClock();
}

// What the reader publishes, kept for the checks.
MemoryStatus& testStatus() {
  // Allocated once and not deleted, so the sink stays valid until the process ends. Values survive
  // from test to test: a test that expects a missing key or a count from zero has to call clear()
  // first or compare with an earlier reading.
  static MemoryStatus* s = new MemoryStatus;
  return *s;
}

struct ReaderTest : ::testing::Test {
  void SetUp() override {
    setStatusSink(&testStatus());
    // Several tests end their run with clearRunning(); without this reset the reader of the next
    // test would find the flag already cleared.
    resetRunning();
    resetGpsTime();
  }
  // Resets the same globals again for tests that do not use this fixture.
  void TearDown() override {
    resetRunning();
    resetGpsTime();
  }
};

// A key that was not published yet reads as 0, so differences work from the first test on. The
// value must be a decimal number, otherwise stoull throws.
uint64_t monitorCount(const char* key) {
  auto v = testStatus().get(key);
  return v ? std::stoull(*v) : 0;
}

TEST_F(ReaderTest, AddressFilterPassesMaskedAddressesAndCountsTheRest) {
  MessageRing ring(64);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Usb;
  s.source = "/dev/null";
  ReaderOptions o;
  o.filterMask = 0xFFFF00;
  // The masked address is 0x484000. Of the four scripted frames 4840D6 and 4840AA give the same
  // value under the mask, while 123456 gives 123400 and 4841D6 gives 484100, so two pass.
  o.filterAddress = 0x4840D6 & o.filterMask;
  o.playOnce = true;
  bool stopped = false;
  ReaderHooks h;
  h.makeLink = [](ReceiverKind, bool) -> cSBS1* {
    // Each call builds a new link with the full script, so a second connection would deliver the
    // four frames again and fail the counts below.
    return new ScriptedLink({df17(0x4840D6), df17(0x123456), df17(0x4840AA), df17(0x4841D6)});
  };
  h.requestStop = [&] { stopped = true; };
  Reader reader(0, s, o, ring, h);
  // The drain is created after the reader but before run(), so the ring is being emptied while
  // frames arrive.
  Drain drain(ring);
  EXPECT_EQ(reader.run(), 0);
  EXPECT_TRUE(stopped);
  drain.finish();
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 2u);
  // Message byte 3 is the low address byte, the one the mask ignores. It tells the two passed
  // frames apart and shows that they kept their order.
  EXPECT_EQ(got[0].message()[3], 0xD6);
  EXPECT_EQ(got[1].message()[3], 0xAA);
  EXPECT_EQ(reader.messages(), 4u);  // dropped frames still count
  // value_or("?") turns a missing key into an ordinary failed comparison that prints "?".
  EXPECT_EQ(testStatus().get("rx_connected").value_or("?"), "0");
  EXPECT_EQ(testStatus().get("last_rx_connect_status").value_or("?"), "OK");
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
    // Only the type byte of the packet changes; the message is still the 14-byte DF 17 one. The
    // filter therefore has to go by the packet type and not by the message content.
    shortReply.packet[2] = ModeSFrame::kTypeShortReply;
    return new ScriptedLink({df17(0x4840D6), shortReply});
  };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  drain.finish();
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packetType(), ModeSFrame::kTypeShortReply);
}

// Calls a static rule, so no link, ring or fixture is needed.
TEST(ReaderRules, FpgaSuspicion) {
  struct Case {
    uint32_t messages, resyncs;
    int64_t silent;
    bool suspect;
  };
  // The cases sit on both sides of each limit. 100 + 900 and 200 + 800 both make 1000 and are
  // suspect, while 100 + 899 = 999 and 10 + 90 = 100 are too few to judge. 1500 messages with 300
  // resyncs are enough but mostly good. With no traffic at all the silence decides: 1199 is still
  // accepted, 1200 is not.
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
  // For the Beast kind the flag picks the name, so both of its values are checked.
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Beast, true), "Radarcape");
  EXPECT_STREQ(receiverDisplayName(ReceiverKind::Beast, false), "Generic");
}

struct TempFile {
  explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& suffix = "") {
    // mkstemps requires the six X characters directly before the suffix and overwrites them in
    // place, which is why the string is a modifiable local and path is taken from it afterwards.
    std::string tmpl = "/tmp/zf-reader-XXXXXX" + suffix;
    int fd = mkstemps(tmpl.data(), int(suffix.size()));
    path = tmpl;
    if (!bytes.empty()) {
      // An EXPECT is used because the ASSERT macros return from the function, which a constructor
      // does not allow.
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    close(fd);
  }
  // The file goes away with the object, so the TempFile has to stay in scope until the reader has
  // finished with it.
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// One record of the record file: time, type, length, packet image.
void appendRecord(std::vector<uint8_t>& out, uint32_t time, uint8_t length, uint32_t address) {
  uint8_t t[4];
  // The time is copied in the byte order of the machine, the order that the marker 01 00 00 00
  // announces on a little-endian host.
  std::memcpy(t, &time, 4);
  out.insert(out.end(), t, t + 4);
  out.push_back(ModeSFrame::kTypeExtendedSquitter);
  out.push_back(length);
  ModeSFrame f = df17(address);
  // Writes exactly as many body bytes as the length byte says, padding with zeros past the packet
  // image. Even a record with a bad length then ends where the next one begins. With length 25 a
  // record takes 4 + 1 + 1 + 25 = 31 bytes.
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
    // replayRecordFile() is called directly and no Drain is running, so the ring must have room
    // for both records or the replay would wait for space.
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Sbs1Record;
    Reader reader(0, s, ReaderOptions{}, ring, {});
    EXPECT_EQ(reader.replayRecordFile(file.path), c.opened);
    // An ASSERT, because the pop below makes sense only when the count is right. The refused file
    // must leave nothing in the ring.
    ASSERT_EQ(ring.count(), c.frames);
    ModeSFrame f;
    if (c.frames > 0) {
      ASSERT_TRUE(ring.pop(f, 0));
      // The arrival time is the one stored in the record, not the time of the replay.
      EXPECT_EQ(f.arrivalSeconds, 1700000000u);
      // The record length 25 less 3 header bytes and 4 closing and CRC bytes gives 18.
      EXPECT_EQ(f.payloadLength, 18u);
      EXPECT_EQ(f.packet[0], 0x10);
      // The stored image has 0x02 here, as df17() writes it, so 0x30 shows that the replay puts in
      // its own header byte.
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
  // The file now ends inside the body of the fifth record, after 22 of its 25 bytes.
  bytes.resize(bytes.size() - 3);         // the last record is cut short
  TempFile file(bytes);
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  Reader reader(0, s, ReaderOptions{}, ring, {});
  // A cut-off file still returns true: the result tells whether the file was accepted, not whether
  // it was read to a full last record.
  EXPECT_TRUE(reader.replayRecordFile(file.path));
  ASSERT_EQ(ring.count(), 1u);
  ModeSFrame f;
  ASSERT_TRUE(ring.pop(f, 0));
  // Time 4 belongs to the one good record. Reaching it shows that the bodies of the three bad
  // records, up to 250 bytes, were stepped over by their stated length.
  EXPECT_EQ(f.arrivalSeconds, 4u);
}

TEST_F(ReaderTest, RecordReplayWaitsForRoomInsteadOfOverwriting) {
  std::vector<uint8_t> bytes = {0x01, 0x00, 0x00, 0x00};
  // Forty records against a ring of eight slots, with the times 100 to 139 serving as sequence
  // numbers.
  for (uint32_t i = 0; i < 40; ++i) appendRecord(bytes, 100 + i, 25, 0x4840D6);
  TempFile file(bytes);
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  s.source = file.path;
  ReaderOptions o;
  o.playOnce = true;
  bool stopped = false;
  // Starts at a value the ring cannot hold, so a 0 below can only have come from the hook.
  uint32_t leftAtStop = 99;
  ReaderHooks h;
  h.requestStop = [&] {
    stopped = true;
    leftAtStop = ring.count();  // the stop comes only after the ring drained
  };
  Reader reader(0, s, o, ring, h);
  // Without a consumer the replay would fill the eight slots and wait for room.
  Drain drain(ring);
  reader.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(leftAtStop, 0u);
  drain.finish();
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 40u);
  // The times in unbroken order show that no record was overwritten, repeated or moved.
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[i].arrivalSeconds, 100 + i);
}

TEST_F(ReaderTest, MissingRecordFileIsAnOpenFailureAndRetried) {
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  s.source = "/nonexistent/zf-record.bin";
  ReaderOptions o;
  // playOnce covers an input that was opened and came to its end. A failed open does not count as
  // played, so the run has to be stopped from outside.
  o.playOnce = true;
  Reader reader(0, s, o, ring, {});
  // Clears the running flag while run() is blocking this thread; otherwise the retries would go
  // on.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clearRunning();
  });
  EXPECT_EQ(reader.run(), 0);
  stopper.join();
  EXPECT_EQ(testStatus().get("last_rx_connect_status").value_or("?"), "E1");
}

// Beast binary: 0x1A, type, 6 timestamp bytes (0), signal, message.
void appendBeast(std::vector<uint8_t>& out, const std::string& messageHex) {
  // The 14-byte squitter used here gives 23 bytes: two to open the frame, six of timestamp, one
  // signal byte and the message, with no 0x1A to double.
  auto frame = beastMessage(messageHex);
  out.insert(out.end(), frame.begin(), frame.end());
}

TEST_F(ReaderTest, FirstBeastFrameIsDroppedWhileTheUtcOffsetIsSet) {
  std::vector<uint8_t> bytes;
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  TempFile file(bytes);
  // Announces a UTC offset of 18 seconds, which the reader has to hand on to the link.
  gpsTime().setClock({0, 18});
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
  // The offset is read inside the hook, while the run is still going on, because the test cannot
  // count on the link after run() has returned.
  h.requestStop = [&] { offsetSeen = link->UtcOffset(); };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  drain.finish();
  // Three equal frames go in and two come out; the missing one was used up when the offset was
  // set.
  EXPECT_EQ(drain.frames().size(), 2u);
  // The link holds the offset plus one, 18 + 1 = 19.
  EXPECT_EQ(offsetSeen, 19u);
  EXPECT_FALSE(gpsTime().utcOffsetPending.load());
}

TEST_F(ReaderTest, SquittersWithBadParityFromAFileAreRefusedAndCounted) {
  // Removes what earlier tests published, so the count at the end can only come from this run.
  testStatus().clear();
  std::vector<uint8_t> bytes;
  // Good and bad frames alternate, so the test also shows that a refused frame does not cost the
  // good one after it.
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32CE0576099");  // last parity bit flipped
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  appendBeast(bytes, "8D4840D6202CC371C32DE0576098");  // a data bit flipped
  appendBeast(bytes, "8D4840D6202CC371C32CE0576098");
  TempFile file(bytes);
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Beast;
  s.source = "file://" + file.path;
  ReaderOptions o;
  o.playOnce = true;
  o.realTime = true;  // no UTC offset step: every good frame is delivered
  Reader reader(0, s, o, ring, ReaderHooks{});
  Drain drain(ring);
  // The captured text is thrown away; it only keeps the reader's messages out of the test output.
  testing::internal::CaptureStdout();
  reader.run();
  testing::internal::GetCapturedStdout();
  drain.finish();
  EXPECT_EQ(drain.frames().size(), 3u);
  EXPECT_EQ(testStatus().get(kKeyParityRefused).value_or("?"), "2");
}

// A Beast receiver on 127.0.0.1 that sends a burst and then keeps silent.
struct SilentBeastServer {
  explicit SilentBeastServer(std::vector<uint8_t> burst) : burst_(std::move(burst)) {
    // The port is left at 0, so the system picks a free one, and getsockname() below reads it back
    // for the test to connect to. The thread starts last, once the socket is listening.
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
        // Waits at most 50 ms at a time, so the destructor is not held up by an accept that may
        // not come.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections;
        // MSG_NOSIGNAL turns a write to a departed client into an error; otherwise SIGPIPE could
        // end the test process. An empty burst sends nothing.
        send(c, burst_.data(), burst_.size(), MSG_NOSIGNAL);
        // The socket stays open until the destructor. Closing it here would give the reader an end
        // of input instead of silence.
        clients_.push_back(c);
      }
    });
  }
  ~SilentBeastServer() {
    stop_ = true;
    // clients_ has no lock, so the thread must have ended before the sockets are closed.
    thread_.join();
    for (int c : clients_) close(c);
    close(listener_);
  }
  uint16_t port = 0;
  // Atomic because a test reads it while the server thread is still running.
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
  // The burst is built for the limit in the FpgaSuspicion test: 100 messages and 900 stray bytes
  // give the pair 100/900, which is just suspect. Fewer of either would bring the total below
  // 1000.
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
  // Stands in for the real command, so nothing is executed. It notes the command line and reports
  // status 0 with no output.
  h.runCommand = [&](const std::string& c, int* status) {
    commands.push_back(c);
    *status = 0;
    return std::string();
  };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  // Nothing outside ends this run: the server keeps the connection open and no other thread clears
  // the running flag.
  reader.run();
  // Exactly one call, although the connection brought more than enough garbage by its end.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], "flash-fpga image.rbf");
  EXPECT_TRUE(testStatus().get("num_fpga_resets").has_value());
}


// The first vector is taken by value, so the caller's copy stays unchanged and the same vector may
// be passed twice, as in concat(start, start).
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> sbs1Packet(uint8_t type, const std::vector<uint8_t>& payload) {
  uint8_t out[kSbs1CommandBufferSize];
  // Uses the program's own packet builder for header, stuffing and checksum, and returns only the
  // n bytes it wrote, not the whole buffer.
  size_t n = buildSbs1Packet(type, payload.data(), payload.size(), out, sizeof out);
  return std::vector<uint8_t>(out, out + n);
}

std::vector<uint8_t> sbs1StartCommand() {
  return sbs1Packet(kSbs1StartCommandType,
                    std::vector<uint8_t>(std::begin(kSbs1StartCommandPayload),
                                         std::end(kSbs1StartCommandPayload)));
}

// An extended squitter as an SBS-1 receiver sends it: four timestamp bytes,
// then the message.
std::vector<uint8_t> sbs1Squitter(uint32_t address) {
  ModeSFrame f = df17(address);
  std::vector<uint8_t> payload = {0x01, 0x02, 0x03, 0x04};
  payload.insert(payload.end(), f.message(), f.message() + 14);
  return payload;
}

// The same packet with one message byte changed after its checksum was
// taken (no byte involved is a DLE, so no stuffing shifts).
std::vector<uint8_t> sbs1CorruptSquitter(uint32_t address) {
  // Builds a valid packet first and then looks up the 14 message bytes inside it, so the position
  // does not depend on the header length.
  std::vector<uint8_t> payload = sbs1Squitter(address);
  std::vector<uint8_t> bytes = sbs1Packet(ModeSFrame::kTypeExtendedSquitter, payload);
  auto at = std::search(bytes.begin(), bytes.end(), payload.begin() + 4, payload.end());
  EXPECT_NE(at, bytes.end());
  // Changes the last message byte from 0x98 to 0x99. The address bytes stay intact, so the
  // checksum is what gives the packet away.
  at[13] ^= 0x01;
  return bytes;
}

// An SBS-1 receiver on 127.0.0.1 for one connection: it waits for the start
// command, sends its packets, half-closes and keeps what the station writes
// until the station closes the connection.
class Sbs1Peer {
 public:
  explicit Sbs1Peer(std::vector<uint8_t> packets) : packets_(std::move(packets)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sbs1Peer() {
    // serve() works on the listening socket, so the thread is joined before that socket is closed.
    join();
    close(listener_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<uint8_t> received() {
    // serve() appends from its own thread, so the bytes are copied out under the lock.
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }
  uint16_t port = 0;
  std::atomic<bool> startBeforeFrames{false};

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // The 30 s limit lets the thread end, and the destructor return, even when the reader does not
    // connect.
    if (poll(&p, 1, 30000) <= 0) return;
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const size_t startLength = sbs1StartCommand().size();
    // TCP may deliver the command in pieces, so reading goes on until its full length is there or
    // the client leaves.
    while (received().size() < startLength && readSome(c)) {
    }
    // Noted before the first packet is sent. It stays false when the client left or 30 s passed
    // before the whole command arrived.
    startBeforeFrames = received().size() >= startLength;
    send(c, packets_.data(), packets_.size(), MSG_NOSIGNAL);
    // Closes only the sending side. The reader sees the end of the input after the packets, while
    // its final command can still be received here.
    shutdown(c, SHUT_WR);
    // Reads until the station closes its end, so received() is complete once join() has returned.
    while (readSome(c)) {
    }
    close(c);
  }
  bool readSome(int c) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    uint8_t buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    // Zero means that the station closed the connection, a negative value is an error; both end
    // the reading loops.
    if (n <= 0) return false;
    // The lock is taken only after the blocking calls, so received() does not have to wait for
    // network traffic.
    std::lock_guard<std::mutex> l(m_);
    received_.insert(received_.end(), buf, buf + n);
    return true;
  }

  std::vector<uint8_t> packets_;
  int listener_ = -1;
  std::mutex m_;
  std::vector<uint8_t> received_;
  std::thread thread_;
};

TEST_F(ReaderTest, Sbs1TcpReceiverGetsTheStartCommandAndDeliversCheckedFrames) {
  struct Case {
    std::string source;
    int resolutions;
  };
  // A numeric address must be used as it is, with no resolver call; a host name needs exactly one.
  for (const Case& c : {Case{"127.0.0.1", 0}, Case{"sbs1.test", 1}}) {
    SCOPED_TRACE(c.source);
    // SetUp() runs once per test, not once per case, so the flag is reset here as well.
    resetRunning();
    std::vector<uint8_t> packets = sbs1Packet(ModeSFrame::kTypeExtendedSquitter, sbs1Squitter(0x4840D6));
    // The corrupt packet and the good one after it carry the same address. If the corrupt one were
    // delivered, the ring would hold three frames instead of two.
    packets = concat(packets, sbs1CorruptSquitter(0x3C6586));
    packets = concat(packets, sbs1Packet(ModeSFrame::kTypeExtendedSquitter, sbs1Squitter(0x3C6586)));
    Sbs1Peer peer(packets);
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Sbs1Tcp;
    s.source = c.source;
    s.sbs1TcpPort = peer.port;
    ReaderOptions o;
    o.playOnce = true;
    int resolutions = 0;
    bool stopped = false;
    ReaderHooks h;
    h.resolveHost = [&](const std::string& host) {
      ++resolutions;
      // An empty result stands for a name that could not be resolved.
      return host == "sbs1.test" ? std::string("127.0.0.1") : std::string();
    };
    h.requestStop = [&] { stopped = true; };
    Reader reader(0, s, o, ring, h);
    Drain drain(ring);
    testing::internal::CaptureStdout();
    EXPECT_EQ(reader.run(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Waits until the peer has seen the connection close, since the second start command is sent
    // only at the disconnect.
    peer.join();
    drain.finish();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(resolutions, c.resolutions);
    if (c.resolutions > 0) {
      EXPECT_NE(out.find("[reader][i][0]Resolving IP address for sbs1.test\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[reader][i][0]Connecting to SBS1 receiver on 127.0.0.1:" +
                       std::to_string(peer.port) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[reader][i][0]Connection terminated\n"), std::string::npos) << out;
    // The start command before any frame, and once more at the disconnect.
    EXPECT_TRUE(peer.startBeforeFrames.load());
    std::vector<uint8_t> start = sbs1StartCommand();
    // The packet type follows the two header bytes, so it is the third byte.
    EXPECT_EQ(start[2], 0x37);
    EXPECT_EQ(peer.received(), concat(start, start));
    // The frame whose checksum does not match is counted, not delivered.
    auto got = drain.frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frameAddress(got[0]) & 0xFFFFFF, 0x4840D6u);
    EXPECT_EQ(frameAddress(got[1]) & 0xFFFFFF, 0x3C6586u);
    EXPECT_EQ(got[0].packetType(), ModeSFrame::kTypeExtendedSquitter);
    // The refused packet is included: three counted, two delivered.
    EXPECT_EQ(reader.messages(), 3u);
    EXPECT_EQ(testStatus().get("rx_connected").value_or("?"), "0");
  }
}

TEST_F(ReaderTest, Sbs1TcpHostThatDoesNotResolveIsRetried) {
  // The last check expects a key to be missing, which it would not be after an earlier test
  // published a connect status.
  testStatus().clear();
  ManualClock clock;
  ScopedClock scoped(&clock);  // the 5 s pauses pass at once
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Tcp;
  s.source = "sbs1.invalid";
  s.sbs1TcpPort = 10001;
  int resolutions = 0;
  ReaderHooks h;
  h.resolveHost = [&](const std::string&) {
    // The second call stops the run. It can only happen if the first failure led to another try,
    // and it keeps the count at exactly two.
    if (++resolutions == 2) clearRunning();
    return std::string();
  };
  Reader reader(0, s, ReaderOptions{}, ring, h);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.run(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(resolutions, 2);
  EXPECT_NE(out.find("[reader][i][0]Resolving IP address for sbs1.invalid\n"), std::string::npos) << out;
  // This error line is expected on standard output, whereas "Could not connect" is looked for on
  // standard error, so both streams are captured.
  EXPECT_NE(out.find("[reader][e][0]Could not resolve sbs1.invalid\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connecting to SBS1 receiver on"), std::string::npos) << out;
  // Nothing was connected to, so nothing failed to connect: straight to the wait.
  EXPECT_EQ(err.find("Could not connect"), std::string::npos) << err;
  EXPECT_FALSE(testStatus().get("last_rx_connect_status").has_value());
}

TEST_F(ReaderTest, RawFeedGetsAvrMessagesFromAvrSourcesAndBeastBytesFromBeastSources) {
  const std::string longMsg = "8D4840D6202CC371C32CE0576098";
  const std::string shortMsg = "5D4840D6A8B2C1";
  std::vector<uint8_t> avr;
  for (const std::string& m : {longMsg, shortMsg, longMsg}) {
    std::string line = "*" + m + ";\n";
    avr.insert(avr.end(), line.begin(), line.end());
  }
  std::vector<uint8_t> beast;
  for (int i = 0; i < 3; ++i) appendBeast(beast, longMsg);

  struct Case {
    const char* name;
    // A reference to one of the two local byte vectors above, which therefore have to outlive the
    // cases.
    const std::vector<uint8_t>& bytes;
    std::string suffix;
    bool rawFeed;
    std::vector<std::string> avrMessages;  // what the AVR hook gets
    size_t beastFrames;                    // frames the Beast hook gets
  };
  const std::vector<Case> cases = {
      {"avr text", avr, ".txt", true, {longMsg, shortMsg, longMsg}, 0},
      {"beast binary", beast, ".bin", true, {}, 3},
      {"raw feed off", beast, ".bin", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRunning();
    TempFile file(c.bytes, c.suffix);
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Beast;
    s.source = "file://" + file.path;
    // The switch exists in the receiver settings and in the reader options; both get the same
    // value.
    s.rawFeed = c.rawFeed;
    ReaderOptions o;
    o.playOnce = true;
    o.rawFeed = c.rawFeed;
    std::vector<std::string> avrGot;
    std::vector<std::vector<uint8_t>> beastGot;
    ReaderHooks h;
    // The bytes are copied during the call, so the checks do not rely on the reader's buffer
    // afterwards.
    h.rawForward = [&](const uint8_t* b, uint32_t n) { beastGot.emplace_back(b, b + n); };
    h.rawForwardAvr = [&](const uint8_t* b, uint32_t n) {
      avrGot.push_back(test::hexOf(b, n));
    };
    Reader reader(0, s, o, ring, h);
    Drain drain(ring);
    reader.run();
    EXPECT_EQ(avrGot, c.avrMessages);
    // Three frames go in and three are forwarded, so the raw feed also gets the first frame of the
    // connection, the one that is held back from delivery.
    ASSERT_EQ(beastGot.size(), c.beastFrames);
    for (const auto& f : beastGot) {
      ASSERT_GE(f.size(), 2u);
      EXPECT_EQ(f[0], 0x1A);
      EXPECT_EQ(f[1], '3');
      uint8_t message[14];
      // Takes the message back out of the escaped frame; 14 is the length of a long message.
      ASSERT_EQ(beastFrameMessage(f.data(), uint32_t(f.size()), message, sizeof message), 14u);
      EXPECT_EQ(test::hexOf(message, 14), longMsg);
    }
  }
}

// The Beast output gets each frame that passed the filters as one escaped
// Beast frame: the receiver's own timestamp and signal byte where the source
// has them (Beast frames, AVR '#' lines; the counter of '@' lines), zeros
// elsewhere, the message as the aircraft sent it, Mode A/C included.
TEST_F(ReaderTest, BeastOutputGetsEveryFilteredFrameWithTheReceiversTimestamp) {
  const std::string es = "8D4840D6202CC371C32CE0576098";
  const std::string df5 = "28001A3F1A1638";  // address 4840D6 in the parity
  const std::string other = "8D3C6DD0202CC371C32CE090A5E1";
  // Builds the expected bytes without the reader's own encoder. The header is six timestamp bytes
  // and one signal byte: 001A0203041AC8 has the timestamp 00 1A 02 03 04 1A and the signal C8. The
  // two doubled 0x1A bytes make a long frame 25 bytes instead of 23.
  auto frame = [](char type, const std::string& header, const std::string& message) {
    std::vector<uint8_t> out = {0x1A, uint8_t(type)};
    for (uint8_t b : hex(header + message)) {
      out.push_back(b);
      if (b == 0x1A) out.push_back(0x1A);
    }
    return out;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  const std::string ts = "001A0203041AC8";  // 0x1A in the timestamp and as the signal byte
  // The first frame of a Beast connection goes while the UTC offset is set.
  const auto beastIn = join({frame('3', ts, es), frame('3', ts, es), frame('1', "0102030405068A", "1234"),
                             frame('2', "0A0B0C0D0E0F40", df5),
                             frame('3', ts, es.substr(0, 26) + "99"),  // bad parity: refused
                             frame('3', "11111111111122", other)});
  // One line of each AVR form: '*' has only the message, '@' puts a six-byte counter before it,
  // '#' a counter and a signal byte. The first line is used up like the first Beast frame, so
  // three of the five remain after the filter.
  const auto avrIn = text("*" + es + ";\n*" + es + ";\n@00000012D687" + df5 + ";\n#" + ts + es + ";\n*" + other + ";\n");
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string suffix;
    uint32_t filter;  // address filter, 0 = none
    std::vector<std::vector<uint8_t>> want;
  } cases[] = {
      {"beast binary", beastIn, ".bin", 0,
       {frame('3', ts, es), frame('1', "0102030405068A", "1234"), frame('2', "0A0B0C0D0E0F40", df5),
        frame('3', "11111111111122", other)}},
      {"avr text, filtered to 4840D6", avrIn, ".txt", 0x4840D6,
       {frame('3', "00000000000000", es), frame('2', "00000012D68700", df5), frame('3', ts, es)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRunning();
    TempFile file(c.input, c.suffix);
    MessageRing ring(64);
    ReaderSettings s;
    s.kind = ReceiverKind::Beast;
    s.source = "file://" + file.path;
    ReaderOptions o;
    o.playOnce = true;
    // A DF 5 message has no address field, so it passes this filter by the address recovered from
    // its parity. The message with address 3C6DD0 is dropped.
    o.filterAddress = c.filter;
    std::vector<std::vector<uint8_t>> got;
    ReaderHooks h;
    h.beastOut = [&](const uint8_t* b, uint32_t n) { got.emplace_back(b, b + n); };
    Reader reader(0, s, o, ring, h);
    Drain drain(ring);
    reader.run();
    drain.finish();
    // Compares order, count and each byte, so a missing escape or a wrong timestamp shows up as
    // well.
    EXPECT_EQ(got, c.want);
    // The ring and the Beast output must get the same number of frames.
    EXPECT_EQ(drain.frames().size(), c.want.size());
  }
}

// An SBS-1 source has no Beast frames: each record goes out with a zero
// timestamp and signal byte and the parity field as the aircraft sent it.
TEST_F(ReaderTest, BeastOutputOfAnSbs1RecordReplayRebuildsTheParity) {
  struct Rec {
    uint8_t type;
    std::string message;  // as the record holds it
  };
  const Rec recs[] = {{ModeSFrame::kTypeShortReply, "28001A3F4840D6"},  // DF 5, the address in AP
                      {ModeSFrame::kTypeShortReply, "5D4840D6000000"},  // DF 11, no parity
                      {ModeSFrame::kTypeLongReply, "A0001838CA3800000000004840D6"},
                      {ModeSFrame::kTypeExtendedSquitter, "8D4840D6202CC371C32CE0576098"}};
  std::vector<uint8_t> file = {1, 0, 0, 0};
  for (const Rec& r : recs) {
    const auto m = hex(r.message);
    // A record's length counts the packet as an SBS-1 link delivers it:
    // 3 header bytes, 4 timestamp bytes, the message, closing bytes and CRC.
    file.insert(file.end(), {0, 0, 0, 0, r.type, uint8_t(11 + m.size())});
    // The packet image with a zero timestamp. For a 7-byte message the record length is 11 + 7 =
    // 18, for a 14-byte one 25.
    file.insert(file.end(), {0x10, 0x30, r.type, 0, 0, 0, 0});
    file.insert(file.end(), m.begin(), m.end());
    // The CRC bytes are plain zeros, yet the four records are expected to come out: the replay
    // does not refuse them for that.
    file.insert(file.end(), {0x10, 0x03, 0, 0});
  }
  TempFile replay(file);
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Record;
  s.source = replay.path;
  ReaderOptions o;
  o.playOnce = true;
  std::vector<std::string> got;
  ReaderHooks h;
  h.beastOut = [&](const uint8_t* b, uint32_t n) { got.push_back(test::hexOf(b, n)); };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  reader.run();
  // Each pair of adjacent literals joins into one string: frame start with seven zero bytes, then
  // the message. In the DF 5 record the plain address 4840D6 becomes the parity field 1A1638, and
  // both 0x1A bytes of that message are doubled. The empty DF 11 parity is filled in as F8740F.
  // The extended squitter already has its parity and stays the same.
  EXPECT_EQ(got, (std::vector<std::string>{"1A3200000000000000" "28001A1A3F1A1A1638",
                                           "1A3200000000000000" "5D4840D6F8740F",
                                           "1A3300000000000000" "A0001838CA3800000000002F9700",
                                           "1A3300000000000000" "8D4840D6202CC371C32CE0576098"}));
}

// The global time-out runs on the corrected clock: a helper moves a manual
// clock on while the link's reads wait for real (100 ms each).
TEST_F(ReaderTest, SilentReceiverTimesOutOnlyInRealTime) {
  for (bool realTime : {true, false}) {
    SCOPED_TRACE(realTime ? "real-time" : "live");
    resetRunning();
    // An empty burst gives a connection that is accepted and then stays silent.
    SilentBeastServer server({});
    ManualClock clock;
    ScopedClock scoped(&clock);
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Beast;
    s.source = "tcp://127.0.0.1:" + std::to_string(server.port);
    s.globalTimeoutS = 30;
    ReaderOptions o;
    o.realTime = realTime;
    o.playOnce = true;
    std::atomic<bool> done{false};
    ReaderHooks h;
    h.requestStop = [&] { done = true; };
    // The status object is shared by both cases and by other tests, so only the increase is
    // compared.
    uint64_t before = monitorCount("num_global_timeouts");
    std::thread clockMover([&] {
      // 10 minutes of station time within a few real seconds at most; a live
      // reader is then stopped from outside.
      for (int i = 0; i < 300 && !done; ++i) {
        // Two seconds of station time pass per 10 ms of real time, so the 30 s limit is reached
        // after about 15 steps.
        clock.advance(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // In live mode nothing else ends the run, because silence alone must not.
      clearRunning();
    });
    Reader reader(0, s, o, ring, h);
    testing::internal::CaptureStdout();
    reader.run();
    // Makes the helper leave its loop even when the stop hook was not called, so that the join
    // does not wait for the remaining steps.
    done = true;
    clockMover.join();
    std::string out = testing::internal::GetCapturedStdout();
    const char* line = "[reader][w][0]Global timeout exceeded, 0 msgs, 0 resyncs, reconnecting\n";
    EXPECT_EQ(out.find(line) != std::string::npos, realTime) << out;
    EXPECT_EQ(monitorCount("num_global_timeouts") - before, realTime ? 1u : 0u);
    if (realTime) {
      EXPECT_TRUE(testStatus().get("last_rx_global_timeout").has_value());
    }
    // The message says "reconnecting", but with playOnce no second connection follows.
    EXPECT_EQ(server.connections.load(), 1);
  }
}

// Beast binary with a receiver timestamp: 18 bits of seconds of day, then
// 30 bits of nanoseconds.
void appendTimedBeast(std::vector<uint8_t>& out, uint32_t secondsOfDay, uint32_t nanos,
                      const std::string& messageHex = "8D4840D6202CC371C32CE0576098") {
  // Seconds go into the upper 18 bits; the mask keeps the nanoseconds within their 30 bits. For
  // 43200 s and 0 ns the value is 0x2A3000000000.
  uint64_t ts = (uint64_t(secondsOfDay) << 30) | (nanos & 0x3FFFFFFF);
  std::vector<uint8_t> stamp;
  // Six bytes, highest first: shifts 40 down to 0 give 2A 30 00 00 00 00 for that example.
  for (int shift = 40; shift >= 0; shift -= 8) stamp.push_back(uint8_t(ts >> shift));
  auto frame = beastMessage(messageHex, stamp);
  out.insert(out.end(), frame.begin(), frame.end());
}

TEST_F(ReaderTest, RadarcapeFramesTakeGpsTimeUntilItDisagrees) {
  constexpr int64_t kDay = 19700;
  constexpr uint32_t kSod = 43200;
  constexpr int64_t kMidnight = kDay * 86400;
  // The system time lies 2,123,200 s before the GPS time of the test, so a frame's arrival time
  // shows which of the two clocks stamped it.
  constexpr int64_t kNowS = 1700000000;
  // The link takes the UTC offset plus one off every receiver timestamp.
  std::vector<uint8_t> bytes;
  // With a UTC offset of 0 the link takes one second off, so kSod + 1 comes out as kSod.
  appendTimedBeast(bytes, kSod + 1, 0);                // dropped: the UTC offset is set
  appendTimedBeast(bytes, kSod + 1, 123456000);        // agrees with the GPS
  appendTimedBeast(bytes, kSod + 1 + 100, 5000);       // 100 s off: GPS time is invalid
  appendTimedBeast(bytes, kSod + 2, 7000);             // GPS time stays invalid
  TempFile file(bytes, ".bin");

  struct Case {
    const char* name;
    bool radarcape, gpsClock, gpsStamped;
    bool clockTakes = true;  // the clock takes the time (it refuses one too far off)
  };
  for (const Case& c : {Case{"radarcape with the GPS clock", true, true, true},
                        Case{"the clock refuses the GPS time", true, true, true, false},
                        Case{"no GPS clock", true, false, false},
                        Case{"not a radarcape", false, true, false}}) {
    SCOPED_TRACE(c.name);
    resetRunning();
    resetGpsTime();
    GpsTimeState& g = gpsTime();
    g.timeValid = true;
    // The GPS reports noon of day 19700, which is what the first two frames say after the
    // correction.
    g.setClock({kMidnight + kSod, 0});
    // Asks for the system clock to be set a single time, from the next valid GPS-stamped frame.
    g.setClockOnce = true;
    ManualClock clock(kNowS * 1000000);
    ScopedClock scoped(&clock);
    MessageRing ring(16);
    ReaderSettings s;
    s.kind = ReceiverKind::Beast;
    s.source = "file://" + file.path;
    s.radarcape = c.radarcape;
    ReaderOptions o;
    o.playOnce = true;
    o.gpsClock = c.gpsClock;
    std::vector<std::pair<int64_t, int64_t>> clockSet;
    ReaderHooks h;
    // Takes the place of setting the real clock: it records the request and answers as the case
    // demands.
    h.setClockFromGps = [&](int64_t sec, int64_t us) {
      clockSet.emplace_back(sec, us);
      return c.clockTakes;
    };
    Reader reader(0, s, o, ring, h);
    Drain drain(ring);
    testing::internal::CaptureStdout();
    reader.run();
    std::string out = testing::internal::GetCapturedStdout();
    drain.finish();
    auto got = drain.frames();
    ASSERT_EQ(got.size(), 3u);
    const std::string invalid = "[reader][w][0]GPS time invalid, switching to system time!\n";
    if (c.gpsStamped) {
      EXPECT_EQ(got[0].arrivalSeconds, uint32_t(kMidnight + kSod));
      // 123456000 ns in the receiver timestamp are 123456 microseconds.
      EXPECT_EQ(got[0].arrivalMicros, 123456u);
      ASSERT_EQ(clockSet.size(), 1u);
      EXPECT_EQ(clockSet[0], std::make_pair(kMidnight + kSod, int64_t(123456)));
      // The request is used up by the first attempt, even when the clock refused the time.
      EXPECT_FALSE(g.setClockOnce.load());
      // Said only when it happened.
      EXPECT_EQ(out.find("[time][i]Set system time") != std::string::npos, c.clockTakes) << out;
      EXPECT_EQ(out.find("[time][w]GPS time ") != std::string::npos, !c.clockTakes) << out;
      EXPECT_EQ(g.clockResult.load(), c.clockTakes ? kClockSet : kClockRefused);
      // The third frame was 100 s away from the GPS, which ended the use of GPS time for the rest
      // of the run.
      EXPECT_FALSE(g.timeValid.load());
      size_t first = out.find(invalid);
      ASSERT_NE(first, std::string::npos) << out;
      EXPECT_EQ(out.find(invalid, first + 1), std::string::npos) << "reported once";
    } else {
      // Without both the Radarcape setting and the GPS clock option, frames get the system time
      // and the GPS state stays as it was.
      EXPECT_EQ(got[0].arrivalSeconds, uint32_t(kNowS));
      EXPECT_TRUE(clockSet.empty());
      EXPECT_TRUE(g.setClockOnce.load());
      EXPECT_TRUE(g.timeValid.load());
      EXPECT_EQ(out.find(invalid), std::string::npos) << out;
    }
    // From the second delivered frame on the system time applies in each case. The last frame is
    // only one second off again, but GPS time does not come back.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].arrivalSeconds, uint32_t(kNowS)) << i;
    if (c.gpsStamped) {
      // The GPS-stamped frame lies past the first publication time: the
      // figures go out with it, the GPS time of day among them.
      EXPECT_EQ(testStatus().get("gps_tods").value_or("?"), std::to_string(kSod));
      // 1700000000 % 86400 is 80000, well away from the GPS value 43200.
      EXPECT_EQ(testStatus().get("local_tods").value_or("?"), std::to_string(kNowS % 86400));
    }
    // The end of the connection publishes its final count: all four frames.
    EXPECT_EQ(testStatus().get("num_messages").value_or("?"), "4");
    // The receiver's own time of day is still handed on with the frame, even though it was not
    // accepted as arrival time.
    EXPECT_EQ(got[1].gpsSecondsOfDay, kSod + 100);
    EXPECT_NE(out.find("[reader][w][0]Setting new UTC offset: 0!\n"), std::string::npos) << out;
  }
}


TEST_F(ReaderTest, RealTimeReplayKeepsTheRecordedPaceAcrossModeAcFrames) {
  // A Mode A/C frame gives an empty record without a receiver time; the
  // frame after it must wait one second, not the whole time of day.
  std::vector<uint8_t> bytes;
  appendTimedBeast(bytes, 43200, 0);
  // Two message bytes make this a Mode A/C frame, half a second after the first frame.
  appendTimedBeast(bytes, 43200, 500000000, "2000");
  appendTimedBeast(bytes, 43201, 0);
  appendTimedBeast(bytes, 43202, 0);
  TempFile file(bytes, ".bin");
  ManualClock clock;
  ScopedClock scoped(&clock);  // the pacing waits pass on this clock
  MessageRing ring(16);
  ReaderSettings s;
  s.kind = ReceiverKind::Beast;
  s.source = "file://" + file.path;
  ReaderOptions o;
  o.realTime = true;
  o.playOnce = true;
  Reader reader(0, s, o, ring, {});
  Drain drain(ring);
  reader.run();
  drain.finish();
  auto got = drain.frames();
  ASSERT_EQ(got.size(), 4u);
  // Each frame is stamped when it is pushed, after its pacing wait.
  const int64_t pacedS = int64_t(got[3].arrivalSeconds) - int64_t(got[0].arrivalSeconds);
  // The recording spans 2 s between the first and last frame. Whole seconds are compared, so one
  // second either way is allowed. If the empty Mode A/C time were used for pacing, the next wait
  // would be 43201 s.
  EXPECT_GE(pacedS, 1);
  EXPECT_LE(pacedS, 3);
}


TEST_F(ReaderTest, UsbReceiverWithoutDeviceIsAnOpenFailure) {
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Usb;
  Reader reader(0, s, ReaderOptions{}, ring, {});
  // No source is set, so the open keeps failing and only this thread ends the run.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clearRunning();
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.run(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  stopper.join();
  EXPECT_NE(out.find("[reader][i][0]Connecting to SBS1 receiver via USB (DEFAULT)\n"), std::string::npos) << out;
  EXPECT_NE(err.find("[reader][e][0]Could not connect to receiver\n"), std::string::npos) << err;
  EXPECT_NE(out.find("[reader][i]Terminating on request\n"), std::string::npos) << out;
  EXPECT_EQ(testStatus().get("last_rx_connect_status").value_or("?"), "E1");
}

TEST_F(ReaderTest, WaitsForTheFeedConfigurationBeforeConnecting) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  MessageRing ring(8);
  ReaderSettings s;
  s.kind = ReceiverKind::Sbs1Usb;
  s.source = "x";
  ReaderOptions o;
  o.waitForConfig = true;
  o.playOnce = true;
  int asked = 0;
  bool stopped = false;
  ReaderHooks h;
  // Says no twice and yes at the third question, so the reader must wait two steps. The count
  // below also shows that it does not ask again afterwards.
  h.feedConfigApplied = [&] { return ++asked == 3; };
  h.makeLink = [](ReceiverKind, bool) -> cSBS1* { return new ScriptedLink({df17(0x4840D6)}); };
  h.requestStop = [&] { stopped = true; };
  Reader reader(0, s, o, ring, h);
  Drain drain(ring);
  // Taken from the manual clock, so the waiting time is measured without spending it.
  const int64_t start = clock.monoMicros();
  testing::internal::CaptureStdout();
  reader.run();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(stopped);
  drain.finish();
  EXPECT_EQ(drain.frames().size(), 1u);
  EXPECT_GE(clock.monoMicros() - start, 2 * 1000000);  // two 1 s steps
  EXPECT_NE(out.find("[reader][i][0]Initializing reader\n"), std::string::npos) << out;
}

TEST(ReaderDeathTest, UnsupportedReceiverKindEndsTheProcess) {
  // The threadsafe style starts the test program anew for the child process, since forking a
  // process that has other threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever the child writes to standard error; only the exit code 255
  // counts.
  EXPECT_EXIT(
      {
        MessageRing ring(8);
        ReaderSettings s;
        s.kind = static_cast<ReceiverKind>(3);
        Reader reader(0, s, ReaderOptions{}, ring, {});
        reader.run();
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace zf
