/*
 * Drives a PacketLink over loopback against scripted peers and checks its return codes, its state
 * and the bytes it puts on the wire. A peer is either a FakeServer, whose onTcp and onUdp handlers
 * run beside the test's own thread, or a plain UDP socket served by a local thread. The tests
 * follow the life of a link: receiving, login, the move from TCP to UDP, sync, data packets, time
 * exchange and the HTTP batch. Handlers store what they saw in locals of the test, so those tests
 * join the server before reading plain variables. Waits end through flags such as `done`, and the
 * running flag and the test resolver are process-wide and have to be put back after use.
 */
#include "feed/packet_link.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/clock.h"
#include "common/resolver.h"
#include "common/runstate.h"
#include "fake_peer.h"

namespace zf {
namespace {

using namespace zf::test;
using namespace std::chrono_literals;

const char* kHost = "127.0.0.1";

// Reads the steady clock directly, so it measures real time even while a ScopedClock has replaced
// the clock the link uses.
int64_t elapsedMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// FIONREAD reports how many bytes wait in the socket's receive queue without consuming them. The
// result stays 0 if the ioctl fails.
int pendingBytes(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The server side of a TCP login: hello, the login packet, status, session.
Received serveTcpLogin(int fd, uint32_t session = 0x51, uint8_t helloFlags = 0) {
  // The order is the protocol's: the client gets the hello first, and readTcpPacket() then blocks
  // until its login packet is there.
  sendAll(fd, helloPacket(helloFlags));
  Received login = readTcpPacket(fd);
  // Status 0 accepts the login, but login() succeeds only once the session packet has followed it.
  sendAll(fd, statusPacket(0));
  sendAll(fd, sessionPacket(session));
  return login;
}

// ------------------------------------------------------------ TCP receive

struct BadHeader {
  const char* name;
  Bytes header;
  // The result receive() must give: -1 for a type or length that cannot be, -2 for wrong magic
  // bytes.
  int expected;
};

// The last argument of packet() overrides the length field, so a header can claim 1401 bytes, one
// more than the largest payload, while carrying none. Checking the header before reading on is
// what keeps such a length from deciding how much is read.
TEST(PacketLinkTcp, BadHeaderIsRejectedBeforeThePayloadIsRead) {
  const BadHeader cases[] = {
      {"type 74", packet(74, 0, {}, 0, 8), -1},
      {"length 1401", packet(0, 0, {}, 0, 1401), -1},
      {"length 65535", packet(0, 0, {}, 0, 65535), -1},
      {"bad magic", Bytes{0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}, -2},
      {"zero magic", Bytes(12, 0), -2},
  };
  for (const BadHeader& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it is destroyed after it and the handler's reference stays
    // valid.
    std::atomic<bool> done{false};
    FakeServer server;
    server.onTcp([&](int fd) {
      Bytes b = c.header;
      // With the 12 header bytes this makes 20 bytes on the wire, the number the wait below looks
      // for.
      for (int i = 0; i < 8; ++i) b.push_back(uint8_t(0xE0 + i));  // would-be payload
      sendAll(fd, b);
      while (!done) std::this_thread::sleep_for(5ms);
    });
    PacketLink link;
    ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
    ServicePacket p;
    // Give the whole send time to arrive, so that "unread" means unread.
    for (int i = 0; i < 200 && pendingBytes(link.fd()) < 20; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(link.receive(p, 5), c.expected);
    // Of the 20 bytes sent, the 12 of the header are consumed and 8 remain.
    EXPECT_EQ(pendingBytes(link.fd()), 8) << "payload bytes must stay unread";
    EXPECT_EQ(link.bytesReceived(), 0u);
    // The stream has lost its packet boundary: further reads fail at once.
    EXPECT_EQ(link.receive(p, 5), -1);
    // Lets the handler leave its loop, which until now has kept the connection open so that no
    // result could come from a close.
    done = true;
  }
}

TEST(PacketLinkTcp, ReceivesPacketsOfEveryLengthInPieces) {
  // From a bare header up to the largest payload of 1400 bytes.
  const size_t lengths[] = {0, 1, 4, 700, 1400};
  FakeServer server;
  server.onTcp([&](int fd) {
    for (size_t len : lengths) {
      Bytes payload(len);
      // The pattern depends on position and length, so shifted bytes or leftovers of the previous
      // packet show up. For length 4 it is 4, 11, 18, 25.
      for (size_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 7 + len);
      Bytes b = packet(PT_SYNC_REPLY, 3, payload, 0x01020304);
      // Dripped in uneven pieces: the reader must reassemble header and payload.
      for (size_t off = 0; off < b.size();) {
        // Pieces of 5 bytes start at offsets 0, 5 and 10, so the third holds the last two header
        // bytes and the first three of the payload. The rest goes in pieces of 333: a 1412-byte
        // packet takes three small pieces, four of 333 and one of 65.
        size_t n = std::min<size_t>(b.size() - off, off < 12 ? 5 : 333);
        sendAll(fd, Bytes(b.begin() + long(off), b.begin() + long(off + n)));
        off += n;
        std::this_thread::sleep_for(2ms);
      }
    }
    std::this_thread::sleep_for(200ms);
  });
  PacketLink link;
  ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
  uint32_t expectedBytes = 0;
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    ServicePacket p;
    // The result counts the header as well, so an empty packet gives 12 and cannot be confused
    // with the 0 of a timeout.
    ASSERT_EQ(link.receive(p, 5), int(12 + len));
    EXPECT_EQ(p.type(), PT_SYNC_REPLY);
    EXPECT_EQ(p.flags(), 3);
    EXPECT_EQ(p.session(), 0x01020304u);
    EXPECT_EQ(p.length(), len);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(p.payload()[i], uint8_t(i * 7 + len));
    // The running total also includes headers: 12, 25, 41, 753 and finally 2165.
    expectedBytes += uint32_t(12 + len);
    EXPECT_EQ(link.bytesReceived(), expectedBytes);
  }
}

// A close is an error wherever it falls, even before the first byte (cut 0), whereas a peer that
// is merely silent gives 0.
TEST(PacketLinkTcp, PeerClosingMidPacketIsAnError) {
  const Bytes full = packet(PT_STATUS, 0, Bytes(40, 'x'));
  // 11 is one byte short of a header, 12 is a header without its payload, and the last cut is 51
  // of 52 bytes.
  const size_t cuts[] = {0, 1, 5, 11, 12, 30, full.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    FakeServer server;
    server.onTcp([&](int fd) { sendAll(fd, Bytes(full.begin(), full.begin() + long(cut))); });
    PacketLink link;
    ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
    ServicePacket p;
    EXPECT_EQ(link.receive(p, 5), -1);
    EXPECT_EQ(link.lastResult(), -1);
  }
}

// A timeout before any byte has arrived is reported as 0, not as an error, because the stream
// still stands at a packet boundary.
TEST(PacketLinkTcp, SilentPeerTimesOutWithZero) {
  std::atomic<bool> done{false};
  FakeServer server;
  server.onTcp([&](int) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  PacketLink link;
  ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
  ServicePacket p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.receive(p, 1), 0);
  // Leaves 100 ms of slack below the one second asked for.
  EXPECT_GE(elapsedMs(t0), 900);
  // Nothing was read: the link is still usable.
  done = true;
}

// Once a header has been read, the caller's timeout no longer governs the wait: the payload has
// its own shorter one. Giving up in mid-payload loses the packet boundary, so the link has to
// refuse further reads.
TEST(PacketLinkTcp, PayloadThatStopsComingTimesOutAndTheLinkIsSpent) {
  std::atomic<bool> done{false};
  FakeServer server;
  server.onTcp([&](int fd) {
    Bytes b = packet(PT_STATUS, 0, Bytes(100, 'y'));
    b.resize(12 + 10);  // header and a tenth of the payload, then silence
    sendAll(fd, b);
    while (!done) std::this_thread::sleep_for(5ms);
  });
  PacketLink link;
  ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
  ServicePacket p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.receive(p, 60), 0);  // the payload wait (5 s), not the caller's 60 s
  // Wide enough for a slow machine, yet far below the 60 s that would pass if the caller's timeout
  // were used.
  EXPECT_LT(elapsedMs(t0), 20000);
  // Only 10 of the 100 payload bytes came. Another read could take later payload bytes for a
  // header, so the answer is -1 and not a second timeout.
  EXPECT_EQ(link.receive(p, 60), -1);
  done = true;
}

TEST(PacketLinkTcp, PeerThatDripsAPacketCannotHoldTheReaderForLong) {
  // One byte every 20 ms would keep a per-piece wait happy for ever; the
  // whole packet has to arrive within its own bound. The test clock runs
  // 5 s per 20 ms so that the bound passes within a fraction of a second.
  ManualClock clock;
  std::atomic<bool> done{false};
  FakeServer server;
  server.onTcp([&](int fd) {
    Bytes b = packet(PT_STATUS, 0, Bytes(100, 'd'));
    // At 20 ms a byte the 112 bytes need at least 2.24 s, while the test clock covers 60 s in
    // about 12 ticks, or 0.24 s. The time bound therefore passes long before the packet is
    // complete.
    for (size_t i = 0; i < b.size() && !done; ++i) {
      sendAll(fd, Bytes{b[i]});
      std::this_thread::sleep_for(20ms);
    }
    while (!done) std::this_thread::sleep_for(5ms);
  });
  PacketLink link;
  ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
  // Installed after the connection is open, so only the receive calls run on the fast clock.
  ScopedClock scope(&clock);
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(20ms);
      clock.advance(5s);
    }
  });
  ServicePacket p;
  auto t0 = std::chrono::steady_clock::now();
  int r = link.receive(p, 60);
  const int64_t ms = elapsedMs(t0);
  // Called before `done` is set, while the peer still holds the connection open. The -1 thus comes
  // from the state of the link and not from a close.
  int again = link.receive(p, 60);
  done = true;
  // The thread uses `clock` and `done` by reference, so it must end before they go out of scope.
  // The checks come after the join for the same reason: a joinable std::thread that is destroyed
  // ends the process.
  ticker.join();
  EXPECT_EQ(r, 0);
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(again, -1);
}

// A link that was never opened answers both calls with -1 at once, without waiting for the
// timeout.
TEST(PacketLinkTcp, ReceiveWithoutSocketFails) {
  PacketLink link;
  ServicePacket p;
  EXPECT_EQ(link.receive(p, 1), -1);
  EXPECT_EQ(link.send(p), -1);
}

// ------------------------------------------------------------ UDP receive

// A UDP link to a server socket; the server learns the link's address from
// a first datagram.
struct UdpFixture {
  // The constructor needs this port to open the link, so the socket is created first.
  int server = udpSocket();
  PacketLink link;
  sockaddr_in client{};
  // Uses EXPECT and not ASSERT, because the fatal assertions of GoogleTest return from the
  // function and cannot be used in a constructor.
  UdpFixture() {
    EXPECT_EQ(link.openUdp(kHost, boundPort(server)), 0);
    ServicePacket hello;
    hello.build(PT_SYNC, 0, 0);
    // A packet without payload is its 12-byte header alone.
    EXPECT_EQ(link.send(hello), 12);
    Datagram d = recvDatagram(server);
    EXPECT_TRUE(d.ok);
    // send() aims at this address, so the fixture can deliver nothing to the link before this
    // first datagram has been received.
    client = d.from;
  }
  ~UdpFixture() { ::close(server); }
  void send(const Bytes& b) { sendDatagram(server, b, client); }
};

struct DatagramCase {
  const char* name;
  Bytes datagram;
  // The whole datagram size when accepted, otherwise -1 for a short datagram or unknown type, -2
  // for unknown magic or marker, -3 for a length field that disagrees with the bytes received.
  int expected;
};

// Builds a datagram with the other header form, also 12 bytes: a four-byte marker, a little-endian
// word, the type, a flag byte 0x11 and a little-endian length. A negative `lengthField` means the
// true payload size; another value makes the field lie.
Bytes legacy(uint8_t type, uint32_t word, const Bytes& payload, int lengthField = -1) {
  Bytes b{0x04, 0xAA, 0xAA, 0xBB};
  putLe32(b, word);
  b.push_back(type);
  b.push_back(0x11);
  putLe16(b, uint16_t(lengthField < 0 ? payload.size() : size_t(lengthField)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Unlike TCP, a datagram brings its own boundary, so a refused one must not harm the link. That is
// why all cases share one fixture: each accepted or refused datagram is followed by another on the
// same link.
TEST(PacketLinkUdp, DatagramsAreJudgedByTheirHeader) {
  Bytes oversized = packet(PT_STATUS, 0, Bytes(1400, 'z'));
  oversized.resize(1500, 'z');  // more than the largest packet; the kernel cuts it
  // The length field says 10 while 18 payload bytes follow the header, 30 bytes in all.
  Bytes tenSaysThirty = packet(PT_STATUS, 0, Bytes(18, 1), 0, 10);
  Bytes elevenBytes = statusPacket(0);
  // A status packet is 16 bytes; 11 is one short of a header.
  elevenBytes.resize(11);
  const DatagramCase cases[] = {
      {"valid status", statusPacket(0), 16},
      {"valid, empty payload", packet(PT_LOGIN_WAIT, 0, {}), 12},
      {"largest packet", packet(PT_SYNC_REPLY, 0, Bytes(1400, 2)), 1412},
      {"length 10, carries 30 bytes", tenSaysThirty, -3},
      {"length says more than carried", packet(PT_STATUS, 0, Bytes(4, 0), 0, 40), -3},
      {"longer than any packet", oversized, -3},
      {"11 bytes", elevenBytes, -1},
      {"empty datagram", Bytes{}, -1},
      {"type 74", packet(74, 0, {}), -1},
      {"type 255", packet(255, 0, Bytes(4, 0)), -1},
      {"bad magic", Bytes{0x0A, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -2},
      {"legacy marker, type 28", legacy(28, 1, {}), -2},
      {"legacy with bad length", legacy(26, 1, Bytes(4, 0), 9), -3},
  };
  UdpFixture f;
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    f.send(c.datagram);
    ServicePacket p;
    EXPECT_EQ(f.link.receive(p, 5), c.expected);
  }
  EXPECT_EQ(f.link.bytesReceived(), 0u) << "UDP mode counts no received bytes";
}

// receive() converts the other header form into the ordinary one, so callers need to know one
// layout only. The word becomes the session, and its low 16 bits also go into bytes 2 and 3:
// 0x12345678 leaves 0x5678 there. Flags, length and payload carry over.
TEST(PacketLinkUdp, LegacyDatagramIsRewrittenInPlace) {
  UdpFixture f;
  f.send(legacy(26, 0x12345678, Bytes{9, 8, 7, 6, 5}));
  ServicePacket p;
  ASSERT_EQ(f.link.receive(p, 5), 17);
  EXPECT_EQ(p.bytes[0], 0x0A);
  EXPECT_EQ(p.bytes[1], 0x0B);
  EXPECT_EQ(p.type(), PT_LEGACY);
  EXPECT_EQ(readLe16(p.bytes + 2), 0x5678);
  EXPECT_EQ(p.session(), 0x12345678u);
  EXPECT_EQ(p.flags(), 0x11);
  EXPECT_EQ(p.length(), 5);
  EXPECT_EQ(p.payload()[4], 5);

  // Type 27 maps to the same packet type as 26, and reusing `p` shows that the fields of the
  // previous packet are overwritten.
  f.send(legacy(27, 0xCAFEBABE, {}));
  ASSERT_EQ(f.link.receive(p, 5), 12);
  EXPECT_EQ(p.type(), PT_LEGACY);
  EXPECT_EQ(readLe16(p.bytes + 2), 0xBABE);
}

// The source of a datagram is checked as well as its content: both stray datagrams are well formed
// and would be accepted from the server. Each costs one receive() call, which returns -4, and the
// link then still hears its real peer.
TEST(PacketLinkUdp, DatagramFromAnotherSenderIsRefused) {
  UdpFixture f;
  int stranger = udpSocket();
  sendDatagram(stranger, statusPacket(0), f.client);
  sendDatagram(stranger, legacy(26, 1, {}), f.client);
  ServicePacket p;
  EXPECT_EQ(f.link.receive(p, 5), -4);
  EXPECT_FALSE(f.link.haveLocalAddress()) << "a stranger must not choose our reply address";
  EXPECT_EQ(f.link.receive(p, 5), -4);
  f.send(statusPacket(5));
  EXPECT_EQ(f.link.receive(p, 5), 16);
  EXPECT_EQ(p.payloadU32(0), 5u);
  ::close(stranger);
}

// The link learns its own address and interface from a datagram it has accepted, so the server has
// to send one before these fields mean anything.
TEST(PacketLinkUdp, RepliesLeaveByTheAddressTheServerReached) {
  UdpFixture f;
  f.send(statusPacket(0));
  ServicePacket p;
  ASSERT_EQ(f.link.receive(p, 5), 16);
  ASSERT_TRUE(f.link.haveLocalAddress());
  // The address is kept in network byte order, hence htonl().
  EXPECT_EQ(f.link.localAddress(), htonl(INADDR_LOOPBACK));
  EXPECT_GT(f.link.interfaceIndex(), 0u);
  // The next send goes out with the packet-info control message.
  p.build(PT_SYNC, 0, 8);
  // 12 header bytes and the 8 payload bytes asked of build().
  ASSERT_EQ(f.link.send(p), 20);
  Datagram d = recvDatagram(f.server);
  ASSERT_TRUE(d.ok);
  Received r = parse(d.bytes.data(), d.bytes.size());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.type, PT_SYNC);
  // The same source port as in the first datagram: the reply left through the same socket.
  EXPECT_EQ(d.from.sin_port, f.client.sin_port);
}

TEST(PacketLinkUdp, SilentServerTimesOut) {
  UdpFixture f;
  ServicePacket p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.link.receive(p, 1), 0);
  EXPECT_GE(elapsedMs(t0), 900);
}

// ------------------------------------------------------------------ login

TEST(PacketLinkLogin, UdpLoginOpensAUdpSession) {
  // The type and flags are atomics; the plain `loginText` and `firstData` are written by the
  // handler and must not be read before server.join().
  std::atomic<int> loginType{-1}, loginFlags{-1};
  std::string loginText;
  Received firstData;
  FakeServer server;
  server.onUdp([&](int fd) {
    Datagram d = recvDatagram(fd);
    Received r = parse(d.bytes.data(), d.bytes.size());
    loginText = r.text();
    loginFlags = r.flags;
    loginType = r.type;
    sendDatagram(fd, packet(PT_LOGIN_WAIT, 0, {}), d.from);
    sendDatagram(fd, statusPacket(0), d.from);
    sendDatagram(fd, sessionPacket(0xABCD1234), d.from);
    // The handler does not end until a data packet arrives, so the test has to send one before it
    // joins.
    Datagram data = recvDatagram(fd);
    firstData = parse(data.bytes.data(), data.bytes.size());
  });
  PacketLink link;
  char msg[64] = "Could not connect!";
  ASSERT_EQ(link.login(kHost, server.port(), "alias", "0123abcd:250", msg, sizeof msg, false), 0);
  EXPECT_TRUE(link.isUdp());
  EXPECT_EQ(link.session(), 0xABCD1234u);
  // A successful login leaves the caller's prepared message as it was.
  EXPECT_STREQ(msg, "Could not connect!");
  uint8_t record[32] = {1};
  EXPECT_EQ(link.sendAircraft(record, 1, 43200, 100), 1);
  std::this_thread::sleep_for(100ms);
  server.join();
  EXPECT_EQ(loginType, PT_LOGIN_UDP);
  EXPECT_EQ(loginFlags, 0x80);
  EXPECT_EQ(loginText, "alias:0123abcd:250");
  ASSERT_TRUE(firstData.ok);
  EXPECT_EQ(firstData.type, PT_AC);
  EXPECT_EQ(firstData.session, 0xABCD1234u);
  // The flag byte carries the sequence number, and the first data packet after a login has number
  // 1.
  EXPECT_EQ(firstData.flags, 1);
  // No TCP connection was made, so the whole login went over UDP.
  EXPECT_EQ(server.accepted(), 0);
}

// An answer other than the wait notice ends the UDP attempt, and login() goes on over TCP. There
// the hello flags choose the login type. Of these values only 1 gives PT_LOGIN_EXT; 0x81 has the
// lowest bit set too and still gives PT_LOGIN, so testing that bit alone would be wrong.
TEST(PacketLinkLogin, HelloFlagsChooseTheLoginTypeAfterAFailedUdpLogin) {
  const struct {
    uint8_t helloFlags;
    uint8_t loginType;
  } cases[] = {{0, PT_LOGIN}, {1, PT_LOGIN_EXT}, {2, PT_LOGIN}, {0x81, PT_LOGIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.helloFlags));
    std::atomic<int> udpLogins{0};
    Received tcpLogin;
    FakeServer server;
    server.onUdp([&](int fd) {
      Datagram d = recvDatagram(fd);
      if (d.ok) udpLogins++;
      sendDatagram(fd, statusPacket(0), d.from);  // not the wait notice: fall back
    });
    server.onTcp([&](int fd) { tcpLogin = serveTcpLogin(fd, 77, c.helloFlags); });
    PacketLink link;
    char msg[32] = "";
    ASSERT_EQ(link.login(kHost, server.port(), "a", "d", msg, sizeof msg, false), 0);
    EXPECT_FALSE(link.isUdp());
    EXPECT_EQ(link.mode(), PacketLink::Mode::Tcp);
    EXPECT_EQ(link.session(), 77u);
    server.join();
    // The datagram login is not repeated before the fallback.
    EXPECT_EQ(udpLogins, 1);
    ASSERT_TRUE(tcpLogin.ok);
    EXPECT_EQ(tcpLogin.type, c.loginType);
    EXPECT_EQ(tcpLogin.flags, 0x80);
    // No session exists yet; the server assigns it after the login, here 77.
    EXPECT_EQ(tcpLogin.session, 0u);
    EXPECT_EQ(tcpLogin.text(), "a:d");
  }
}

TEST(PacketLinkLogin, TcpOnlyLoginSendsNoDatagram) {
  std::atomic<bool> sawDatagram{false};
  FakeServer server;
  // Listens for 1.5 s, and server.join() waits for it, so a datagram sent late in the login would
  // be noticed too.
  server.onUdp([&](int fd) { sawDatagram = recvDatagram(fd, 1500).ok; });
  server.onTcp([&](int fd) { serveTcpLogin(fd); });
  PacketLink link;
  // The last argument restricts the login to TCP. A caller that wants no message passes a null
  // buffer of size 0.
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  server.join();
  EXPECT_FALSE(sawDatagram);
}

struct RefusalCase {
  const char* name;
  Bytes status;
  // The size told to login(). The real array has 128 bytes, so the part beyond this size can be
  // inspected afterwards.
  size_t bufferSize;
  int expected;
  std::string message;
};

// Codes -3 and -4 are both reported as -100, and the other codes here come back unchanged. The
// server's text replaces the caller's message only if there is enough of it, and it is cut to
// leave room for the terminator: 300 characters into 16 bytes give 15, and a one-byte buffer ends
// up as an empty string.
TEST(PacketLinkLogin, RefusalsReportCodeAndBoundedText) {
  Bytes noTerminator = packet(PT_STATUS, 0, u32Payload(uint32_t(-9), "no end here", false));
  // The first four bytes are -5 in little-endian order. The single text byte after them is not
  // copied, so the prepared message stays.
  Bytes codeAndOneByte = packet(PT_STATUS, 0, Bytes{0xFB, 0xFF, 0xFF, 0xFF, 'Z'});
  const RefusalCase cases[] = {
      {"-3 needs reconfiguration", statusPacket(-3, "Station disabled"), 64, -100, "Station disabled"},
      {"-4 needs reconfiguration", statusPacket(-4), 64, -100, "Could not connect!"},
      {"-7 with text", statusPacket(-7, "Bad key"), 64, -7, "Bad key"},
      {"text cut to the buffer", statusPacket(-7, std::string(300, 'k')), 16, -7, std::string(15, 'k')},
      {"one-byte buffer", statusPacket(-2, "Denied"), 1, -2, ""},
      {"text without terminator", noTerminator, 64, -9, "no end here"},
      {"length 5 carries no text", codeAndOneByte, 64, -5, "Could not connect!"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.onTcp([&](int fd) {
      sendAll(fd, helloPacket(0));
      readTcpPacket(fd);
      sendAll(fd, c.status);
      std::this_thread::sleep_for(100ms);
    });
    PacketLink link;
    char msg[128];
    // The filler makes a write anywhere in the array visible. The copy in `before` is taken after
    // the prepared text is in place, since that text itself reaches past the smaller buffer sizes.
    std::memset(msg, '#', sizeof msg);
    std::strcpy(msg, "Could not connect!");
    char before[128];
    std::memcpy(before, msg, sizeof msg);
    EXPECT_EQ(link.login(kHost, server.port(), "a", "d", msg, c.bufferSize, true), c.expected);
    EXPECT_EQ(std::string(msg), c.message);
    EXPECT_EQ(0, std::memcmp(msg + c.bufferSize, before + c.bufferSize, sizeof msg - c.bufferSize))
        << "nothing written past the caller's buffer";
    // A refused login must not leave its socket open.
    EXPECT_EQ(link.fd(), -1);
  }
}

// Once the wait notice has arrived, a refusal over UDP is final: it maps -4 to -100 just as over
// TCP, and no TCP connection is tried.
TEST(PacketLinkLogin, UdpRefusalMapsTheCode) {
  FakeServer server;
  server.onUdp([&](int fd) {
    Datagram d = recvDatagram(fd);
    sendDatagram(fd, packet(PT_LOGIN_WAIT, 0, {}), d.from);
    sendDatagram(fd, packet(PT_HELLO, 0, {}), d.from);  // passed over while the status is awaited
    sendDatagram(fd, statusPacket(-4, "Reconfigure the station"), d.from);
  });
  PacketLink link;
  char msg[64] = "Could not connect!";
  EXPECT_EQ(link.login(kHost, server.port(), "a", "d", msg, sizeof msg, false), -100);
  EXPECT_STREQ(msg, "Reconfigure the station");
  EXPECT_EQ(link.fd(), -1);
  EXPECT_EQ(server.accepted(), 0);
}

// A sync reply may stand in for the accepting status. Its two little-endian words are kept as
// well, so the counters are available without a sync() call.
TEST(PacketLinkLogin, SyncReplyCountsAsAcceptedStatus) {
  FakeServer server;
  server.onTcp([&](int fd) {
    sendAll(fd, helloPacket(0));
    readTcpPacket(fd);
    Bytes counts;
    putLe32(counts, 3);
    putLe32(counts, 4);
    sendAll(fd, packet(PT_SYNC_REPLY, 0, counts));
    sendAll(fd, sessionPacket(9));
  });
  PacketLink link;
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  EXPECT_TRUE(link.haveSync());
  EXPECT_EQ(link.syncA(), 3u);
  EXPECT_EQ(link.syncB(), 4u);
}

// Every one of these failures comes out of login() as -1 with the socket closed. That includes the
// garbage case, where receive() alone would report -2 for the magic bytes.
TEST(PacketLinkLogin, ProtocolViolationsFailTheLogin) {
  const struct {
    const char* name;
    std::vector<Bytes> replies;  // after the login packet has been read
    bool hello;
  } cases[] = {
      {"status instead of hello", {}, false},
      {"session without status", {sessionPacket(1)}, true},
      {"short status", {packet(PT_STATUS, 0, Bytes{0, 0})}, true},
      {"other type after status", {statusPacket(0), helloPacket(0)}, true},
      {"session of length 5", {statusPacket(0), packet(PT_SESSION, 0, Bytes(5, 1))}, true},
      {"closes after status", {statusPacket(0)}, true},
      {"garbage", {Bytes(12, 0x55)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.onTcp([&](int fd) {
      // The status takes the place of the hello, so the handler returns without waiting for a
      // login packet.
      if (!c.hello) {
        sendAll(fd, statusPacket(0));
        return;
      }
      sendAll(fd, helloPacket(0));
      readTcpPacket(fd);
      for (const Bytes& b : c.replies) sendAll(fd, b);
    });
    PacketLink link;
    EXPECT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), -1);
    EXPECT_EQ(link.fd(), -1);
  }
}

TEST(PacketLinkLogin, UnreachableServerFails) {
  uint16_t closedPort;
  {
    // Borrows a port from a server that is gone again at the end of the block, so nothing is
    // expected to listen there when the login is tried.
    FakeServer probe;
    closedPort = probe.port();
  }
  PacketLink link;
  EXPECT_EQ(link.login(kHost, closedPort, "a", "d", nullptr, 0, true), -1);
  // A name that cannot be resolved (and must not reach ping as an option).
  setSystemResolverForTesting([](const std::string&) { return std::vector<uint32_t>{}; });
  EXPECT_EQ(link.login("-c9", 8099, "a", "d", nullptr, 0, false), -1);
  EXPECT_EQ(link.login("-c9", 8099, "a", "d", nullptr, 0, true), -1);
  // The substitute resolver is process-wide and would otherwise stay in force for later tests.
  setSystemResolverForTesting(nullptr);
  EXPECT_EQ(link.fd(), -1);
}

TEST(PacketLinkLogin, StopRequestEndsTheLongWaits) {
  // The server takes the login datagram and the TCP connection but never
  // answers: without the stop the waits would take 20 + 20 s.
  std::atomic<bool> done{false};
  FakeServer server;
  server.onUdp([&](int fd) { recvDatagram(fd); });
  server.onTcp([&](int) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  // The flag is cleared from another thread because login() blocks this one. After 300 ms the
  // login is still waiting for the answer to its datagram.
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    clearRunning();
  });
  PacketLink link;
  auto t0 = std::chrono::steady_clock::now();
  int r = link.login(kHost, server.port(), "a", "d", nullptr, 0, false);
  const int64_t ms = elapsedMs(t0);
  // The stopper has to finish first: a clearRunning() after the reset would leave the running flag
  // cleared for the tests that follow.
  stopper.join();
  resetRunning();
  done = true;
  EXPECT_EQ(r, -1);
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(link.fd(), -1);
}

// Needs no connection, as the packets are copied straight into place. A status needs four bytes
// for its code, and the sign decides: 0 and 19788 accept, -2 refuses. A sync reply counts from
// eight bytes on; with seven it is no answer.
TEST(PacketLinkLogin, AnswersAreClassified) {
  PacketLink link;
  const struct {
    Bytes packet;
    PacketLink::Answer answer;
    int32_t code;
  } cases[] = {
      {statusPacket(0), PacketLink::Answer::Accepted, 0},
      {statusPacket(19788), PacketLink::Answer::Accepted, 19788},
      {statusPacket(-2, "no"), PacketLink::Answer::Refused, -2},
      {packet(PT_STATUS, 0, Bytes{1, 0, 0}), PacketLink::Answer::Other, 0},
      {packet(PT_SYNC_REPLY, 0, Bytes(8, 1)), PacketLink::Answer::Accepted, 0},
      {packet(PT_SYNC_REPLY, 0, Bytes(7, 1)), PacketLink::Answer::Other, 0},
      {sessionPacket(5), PacketLink::Answer::Other, 0},
  };
  for (const auto& c : cases) {
    ServicePacket p;
    std::memcpy(p.bytes, c.packet.data(), c.packet.size());
    // No case expects 99, so classifyAnswer() must set the code every time, to 0 where the packet
    // is no answer.
    int32_t code = 99;
    EXPECT_EQ(link.classifyAnswer(p, code), c.answer);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_TRUE(link.haveSync());
  // The eight-byte reply was filled with ones, so its first word is 0x01010101. The shorter reply
  // after it has not disturbed the value.
  EXPECT_EQ(link.syncA(), 0x01010101u);
}

TEST(PacketLinkLogin, LoginTextIsCutAt1400Bytes) {
  EXPECT_EQ(makeLoginText("alias", "digest:250"), "alias:digest:250");
  // 2000 characters, the colon and the digest make 2002, cut to the largest payload.
  EXPECT_EQ(makeLoginText(std::string(2000, 'a'), "d").size(), 1400u);
}

// ------------------------------------------------------------- UDP switch

struct SwitchCase {
  const char* name;
  int code;  // -1000: answer with a hello instead of a status
  bool expectUdp;
  // A denial is not a failure: switchToUdp() returns 0 and the link stays on TCP. Callers have to
  // ask isUdp() for the outcome.
  int expectedResult;
};

// A status that is not negative grants the switch, and its code names the UDP port. Codes 0, 1 and
// 70000 are not taken as ports, and the link then uses the port of its TCP connection. Cutting
// 70000 to 16 bits would instead have sent the packets to port 4464.
TEST(PacketLinkSwitch, AnswerDecidesTransportAndPort) {
  const SwitchCase cases[] = {
      {"granted on port 1 keeps the TCP port", 1, true, 0},
      {"granted on port 70000 keeps the TCP port", 70000, true, 0},
      {"granted on port 0 keeps the TCP port", 0, true, 0},
      {"denied", -1, false, 0},
      {"other answer", -1000, false, -1},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Received request;
    FakeServer server;
    server.onTcp([&](int fd) {
      serveTcpLogin(fd, 0x99);
      request = readTcpPacket(fd);
      sendAll(fd, c.code == -1000 ? helloPacket(0) : statusPacket(c.code));
      std::this_thread::sleep_for(100ms);
    });
    PacketLink link;
    ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
    EXPECT_EQ(link.switchToUdp(), c.expectedResult);
    EXPECT_EQ(link.isUdp(), c.expectUdp);
    EXPECT_EQ(link.session(), 0x99u);
    if (c.expectUdp) {
      EXPECT_EQ(ntohs(link.peer().sin_port), server.port());
    }
    // The handler writes `request`, so the fields are read after it has ended.
    server.join();
    ASSERT_TRUE(request.ok);
    EXPECT_EQ(request.type, PT_UDP_SWITCH);
    EXPECT_EQ(request.flags, 2);
    EXPECT_EQ(request.payload, Bytes{1});
    EXPECT_EQ(request.session, 0x99u);
  }
}

TEST(PacketLinkSwitch, GrantedPortCarriesTheSessionOverUdp) {
  // A socket apart from the FakeServer, so the link must really follow the port in the answer to
  // reach it.
  int udp = udpSocket();
  const uint16_t udpPort = boundPort(udp);
  FakeServer server;
  server.onTcp([&](int fd) {
    serveTcpLogin(fd, 0x4242);
    readTcpPacket(fd);
    // The status code is the port number itself.
    sendAll(fd, statusPacket(udpPort));
    std::this_thread::sleep_for(300ms);
  });
  Received syncRequest;
  std::thread udpServer([&] {
    Datagram d = recvDatagram(udp);
    syncRequest = parse(d.bytes.data(), d.bytes.size());
    Bytes counts;
    putLe32(counts, 1);
    putLe32(counts, 2);
    sendDatagram(udp, packet(PT_SYNC_REPLY, 0, counts), d.from);
  });
  PacketLink link;
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  ASSERT_EQ(link.switchToUdp(), 0);
  EXPECT_TRUE(link.isUdp());
  EXPECT_EQ(ntohs(link.peer().sin_port), udpPort);
  EXPECT_EQ(link.sync(), 1);
  EXPECT_EQ(link.syncA(), 1u);
  EXPECT_EQ(link.syncB(), 2u);
  udpServer.join();
  EXPECT_TRUE(syncRequest.ok);
  EXPECT_EQ(syncRequest.type, PT_SYNC);
  // The session given out over TCP continues over UDP; no second login takes place.
  EXPECT_EQ(syncRequest.session, 0x4242u);
  ::close(udp);
}

// Refused in two states: before any connection is open, and when the link already uses UDP.
TEST(PacketLinkSwitch, OnlyATcpLinkCanSwitch) {
  PacketLink link;
  EXPECT_EQ(link.switchToUdp(), -1);
  int udp = udpSocket();
  ASSERT_EQ(link.openUdp(kHost, boundPort(udp)), 0);
  EXPECT_EQ(link.switchToUdp(), -1);
  ::close(udp);
}

// ------------------------------------------------------------------- sync

TEST(PacketLinkSync, AnswersTable) {
  // Joins two packets into one write, so the reader must find the boundary between them in the
  // stream.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes counts;
  putLe32(counts, 10);
  putLe32(counts, 11);
  const struct {
    const char* name;
    Bytes answer;
    int expected;
  } cases[] = {
      {"sync reply", packet(PT_SYNC_REPLY, 0, counts), 1},
      {"accepting status", statusPacket(0), 1},
      {"refusing status", statusPacket(-2), -1000},
      {"short sync reply", packet(PT_SYNC_REPLY, 0, Bytes(4, 0)), -1000},
      // A packet that is no answer is passed over: the reply after it
      // counts, and without one the close that follows ends the wait.
      {"other type, then the reply", cat(helloPacket(0), packet(PT_SYNC_REPLY, 0, counts)), 1},
      {"other type only", helloPacket(0), -1},
      {"peer closes", {}, -1},
  };
  // Three outcomes are told apart: 1 for an accepted sync, -1000 for an answer that refuses or is
  // too short, and -1 when the connection ends before an answer comes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received request;
    FakeServer server;
    server.onTcp([&](int fd) {
      serveTcpLogin(fd);
      request = readTcpPacket(fd);
      // With an empty answer the handler just waits 50 ms and returns, which closes the
      // connection.
      if (!c.answer.empty()) sendAll(fd, c.answer);
      std::this_thread::sleep_for(50ms);
    });
    PacketLink link;
    ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
    EXPECT_EQ(link.sync(), c.expected);
    server.join();
    EXPECT_EQ(request.type, PT_SYNC);
  }
}

// Over UDP one lost datagram must not end the session: the request goes
// out once more halfway through the reply window, and a datagram that is no
// answer (or not even a packet) is passed over.
TEST(PacketLinkSync, OverUdpALostReplyIsSurvivedByOneResend) {
  Bytes counts;
  putLe32(counts, 5);
  putLe32(counts, 6);
  const struct {
    const char* name;
    int answerRequest;  // which request (1 or 2) is answered; 0: none
    bool strayFirst;    // a time packet and a garbage datagram before the answer
    int expected;
  } cases[] = {
      {"the first reply is lost", 2, false, 1},
      {"stray datagrams before the reply", 1, true, 1},
      {"no reply at all", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int udp = udpSocket();
    std::vector<Received> requests;
    std::thread server([&] {
      for (int i = 1; i <= 2; ++i) {
        // The second wait of 1.5 s is longer than the whole 800 ms reply window, so a resend at
        // any point within it would be caught.
        Datagram d = recvDatagram(udp, i == 1 ? 5000 : 1500);
        if (!d.ok) return;
        requests.push_back(parse(d.bytes.data(), d.bytes.size()));
        if (i != c.answerRequest) continue;
        if (c.strayFirst) {
          // A valid packet of another type and 13 bytes without the magic: neither may end the
          // wait or count as a refusal.
          sendDatagram(udp, packet(PT_TIME, 0, Bytes(8, 0)), d.from);
          sendDatagram(udp, Bytes{'n', 'o', 'i', 's', 'e', 0, 0, 0, 0, 0, 0, 0, 0}, d.from);
        }
        sendDatagram(udp, packet(PT_SYNC_REPLY, 0, counts), d.from);
        return;
      }
    });
    PacketLink link;
    ASSERT_EQ(link.openUdp(kHost, boundPort(udp)), 0);
    // Shortens the window to 800 ms, which puts the resend at about 400 ms.
    link.setReplyTimeout(800ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link.sync(), c.expected);
    const auto took = std::chrono::steady_clock::now() - t0;
    server.join();
    ::close(udp);
    // One resend at most, and never past the window.
    EXPECT_EQ(requests.size(), c.answerRequest == 1 ? 1u : 2u);
    for (const Received& r : requests) EXPECT_EQ(r.type, PT_SYNC);
    EXPECT_LT(took, 800ms + 300ms);
    if (c.answerRequest == 2) {
      // The answered request is the resend, so the sync cannot finish before half the window, less
      // 50 ms of slack.
      EXPECT_GE(took, 400ms - 50ms);
    }
    if (c.expected == 1) {
      EXPECT_EQ(link.syncA(), 5u);
    }
  }
}

TEST(PacketLinkSync, RequestCarriesSequenceAndDataCounters) {
  std::vector<Received> seen;
  FakeServer server;
  server.onTcp([&](int fd) {
    serveTcpLogin(fd);
    for (int i = 0; i < 4; ++i) seen.push_back(readTcpPacket(fd));
    sendAll(fd, statusPacket(0));
  });
  PacketLink link;
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  uint8_t rec[32] = {};
  ASSERT_EQ(link.sendAircraft(rec, 1, 0, 0), 1);
  ASSERT_EQ(link.sendAircraft(rec, 1, 0, 0), 1);
  ASSERT_EQ(link.sendAircraftExtended(rec, rec, 1, 0, 0), 1);
  EXPECT_EQ(link.sync(), 1);
  server.join();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(seen[3].type, PT_SYNC);
  ASSERT_EQ(seen[3].payload.size(), 8u);
  // The first word is the sequence and the second the number of data packets. Both are 3: the
  // extended packet counts like the two others, and the sync request itself does not count.
  EXPECT_EQ(getLe32(seen[3].payload.data()), 3u);
  EXPECT_EQ(getLe32(seen[3].payload.data() + 4), 3u);
}

// ----------------------------------------------------------- data packets

TEST(PacketLinkData, SequenceFlagsCountFromZeroAfterEachLogin) {
  // One list for each connection, chosen by the counter `conn`.
  std::vector<Received> seen[2];
  std::atomic<int> conn{0};
  FakeServer server;
  server.onTcp(
      [&](int fd) {
        int i = conn++;
        serveTcpLogin(fd, 100 + uint32_t(i));
        // 258 packets take the one-byte flag past its wrap at 256; the second connection only
        // needs to show that counting starts again.
        for (int k = 0; k < (i == 0 ? 258 : 2); ++k) seen[i].push_back(readTcpPacket(fd));
      },
      2);
  uint8_t records[40 * 32];
  for (size_t i = 0; i < sizeof records; ++i) records[i] = uint8_t(i);
  PacketLink link;
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  for (int k = 0; k < 258; ++k) ASSERT_EQ(link.sendAircraft(records, 40, 43200, 100), 1);
  // The counters themselves do not wrap with the flag byte: they read 258 while the last flag sent
  // is 2.
  EXPECT_EQ(link.sequence(), 258u);
  EXPECT_EQ(link.dataPackets(), 258u);
  link.close();
  ASSERT_EQ(link.login(kHost, server.port(), "a", "d", nullptr, 0, true), 0);
  EXPECT_EQ(link.sequence(), 0u);
  ASSERT_EQ(link.sendAircraft(records, 1, 43200, 600), 1);
  ASSERT_EQ(link.sendAircraftExtended(records, records + 32, 1, 43201, 100), 1);
  server.join();

  ASSERT_EQ(seen[0].size(), 258u);
  for (int k = 0; k < 258; ++k) {
    ASSERT_TRUE(seen[0][size_t(k)].ok);
    EXPECT_EQ(seen[0][size_t(k)].flags, uint8_t(k + 1)) << k;  // wraps 255 -> 0 -> 1
  }
  const Received& first = seen[0][0];
  EXPECT_EQ(first.type, PT_AC);
  EXPECT_EQ(first.session, 100u);
  ASSERT_EQ(first.payload.size(), 4u + 40 * 32);
  // The three expected words of this test fit one sum of the arguments: the third times 16384,
  // plus the fourth times 32, plus the record count. Here that is 43200 * 16384 + 100 * 32 + 40 =
  // 0x2A300CA8.
  EXPECT_EQ(getLe32(first.payload.data()), 0x2A300CA8u);
  EXPECT_EQ(0, std::memcmp(first.payload.data() + 4, records, 40 * 32));

  ASSERT_EQ(seen[1].size(), 2u);
  EXPECT_EQ(seen[1][0].flags, 1);
  EXPECT_EQ(seen[1][0].session, 101u);
  EXPECT_EQ(getLe32(seen[1][0].payload.data()), 0x2A304B01u);
  const Received& ext = seen[1][1];
  EXPECT_EQ(ext.type, PT_AC_EXT);
  EXPECT_EQ(ext.flags, 2);
  ASSERT_EQ(ext.payload.size(), 4u + 64);
  EXPECT_EQ(getLe32(ext.payload.data()), 0x2A304C81u);
  EXPECT_EQ(0, std::memcmp(ext.payload.data() + 4, records, 32));
  // The record from the second pointer follows the one from the first: 4 bytes for the leading
  // word and 32 for that record put it at offset 36.
  EXPECT_EQ(0, std::memcmp(ext.payload.data() + 36, records + 32, 32));
}

// HTTP mode needs no socket, so the size check can be tested alone. A payload holds 1400 bytes: 44
// plain records would need 4 + 44 * 32 = 1412. An extended record takes 64 bytes, so 21 fit with
// 1348 and 22 would need 1412 again.
TEST(PacketLinkData, RecordCountsThatDoNotFitAreRefused) {
  PacketLink link;
  link.startHttp("k");
  std::vector<uint8_t> records(64 * 32);
  EXPECT_EQ(link.sendAircraft(records.data(), 43, 0, 0), 1);  // 4 + 43 * 32 = 1380
  EXPECT_EQ(link.sendAircraft(records.data(), 44, 0, 0), -1);
  EXPECT_EQ(link.sendAircraftExtended(records.data(), records.data(), 21, 0, 0), 1);
  EXPECT_EQ(link.sendAircraftExtended(records.data(), records.data(), 22, 0, 0), -1);
  EXPECT_EQ(link.sendAircraft(nullptr, 1, 0, 0), -1);
}

TEST(PacketLinkData, SendToAClosedPeerFailsWithoutSignal) {
  FakeServer server;
  server.onTcp([&](int) {});
  PacketLink link;
  ASSERT_EQ(link.openTcp(kHost, server.port(), 5), 0);
  std::this_thread::sleep_for(100ms);
  uint8_t rec[32 * 40] = {};
  int r = 1;
  // The first writes after the peer's close can still succeed, because the kernel accepts them
  // before it learns of the reset. So the loop keeps sending until one fails. An unhandled SIGPIPE
  // would end the whole test program here.
  for (int i = 0; i < 100 && r == 1; ++i) {
    r = link.sendAircraft(rec, 40, 0, 0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(r, -1);
}

// ---------------------------------------------------------- time exchange

// The wall clock moves 250 ms each time it is read; the monotonic clock
// stands still (waits are bounded all the same).
class SteppingClock : public ManualClock {
 public:
  // fetch_add() returns the value before the step, so the first reading is the start time and the
  // second lies 250000 microseconds later.
  int64_t wallMicros() override { return wall_.fetch_add(250000); }
};

TEST(PacketLinkTime, OffsetIsServerTimeAtTheMidpoint) {
  int server = udpSocket();
  const uint32_t serverSeconds = 1700000100, serverMicros = 400000;
  Received request;
  std::thread peer([&] {
    Datagram d = recvDatagram(server);
    request = parse(d.bytes.data(), d.bytes.size());
    Bytes t;
    putLe32(t, serverSeconds);
    putLe32(t, serverMicros);
    sendDatagram(server, packet(PT_TIME, 0, t), d.from);
  });
  SteppingClock clock;
  ScopedClock scope(&clock);
  // The qualified call bypasses the override, so looking at the start time does not use up a step.
  const int64_t t0 = clock.ManualClock::wallMicros();
  PacketLink link;
  ASSERT_EQ(link.openUdp(kHost, boundPort(server)), 0);
  int64_t offset = 0;
  ASSERT_EQ(link.timeExchange(offset), 0);
  peer.join();
  ::close(server);
  // Round trip 0.25 s = 25 hundredths; d = 0.125 s.
  const int64_t serverTime = int64_t(serverSeconds) * 1000000 + serverMicros;
  // The request leaves at t0 and the answer is read at t0 + 250000. Half the round trip, 125000,
  // is added to the server's stamp to estimate its time at that moment, and the local time is
  // subtracted.
  EXPECT_EQ(offset, serverTime + 125000 - (t0 + 250000));
  ASSERT_TRUE(request.ok);
  EXPECT_EQ(request.type, PT_TIME);
  ASSERT_EQ(request.payload.size(), 8u);
  // The request carries the sending time as two words, seconds and microseconds.
  EXPECT_EQ(int64_t(getLe32(request.payload.data())) * 1000000 + getLe32(request.payload.data() + 4), t0);
}

TEST(PacketLinkTime, BadAnswersFail) {
  Bytes badMicros;
  putLe32(badMicros, 1);
  // One more than the largest valid microsecond count, 999999.
  putLe32(badMicros, 1000000);
  const struct {
    const char* name;
    Bytes answer;
  } cases[] = {
      {"not a time packet", statusPacket(0)},
      {"short time packet", packet(PT_TIME, 0, Bytes(4, 0))},
      {"microseconds out of range", packet(PT_TIME, 0, badMicros)},
      {"no answer", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int server = udpSocket();
    std::thread peer([&] {
      Datagram d = recvDatagram(server);
      if (!c.answer.empty()) sendDatagram(server, c.answer, d.from);
    });
    PacketLink link;
    ASSERT_EQ(link.openUdp(kHost, boundPort(server)), 0);
    // A failed exchange must leave the caller's offset alone; 77 shows whether it was written.
    int64_t offset = 77;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link.timeExchange(offset), -1);
    EXPECT_LT(elapsedMs(t0), 10000);
    EXPECT_EQ(offset, 77);
    peer.join();
    ::close(server);
  }
}

// ------------------------------------------------------------------ HTTP

TEST(PacketLinkHttp, BatchIsQueuedPostedAndCleared) {
  PacketLink link;
  link.startHttp("K3Y");
  std::string postedHost, postedPath, postedType;
  uint16_t postedPort = 0;
  std::vector<uint8_t> postedBody;
  int answer = 0;
  // The poster captures by reference, so changing `answer` later in the test changes the outcome
  // of the next post.
  link.setHttpPoster([&](const std::string& host, uint16_t port, const std::string& path,
                         const std::string& type, const std::vector<uint8_t>& body) {
    postedHost = host;
    postedPort = port;
    postedPath = path;
    postedType = type;
    postedBody = body;
    return answer;
  });
  EXPECT_EQ(link.postHttpBatch("feed.example"), 0) << "empty batch";
  uint8_t rec[32] = {7};
  ASSERT_EQ(link.sendAircraft(rec, 1, 43200, 100), 1);
  ASSERT_EQ(link.sendAircraft(rec, 1, 43200, 100), 1);
  // Each packet has 12 header bytes, the 4-byte leading word and one 32-byte record, 48 in all.
  // They count as sent when queued, before any post.
  EXPECT_EQ(link.httpBatch().size(), 2u * 48);
  EXPECT_EQ(link.bytesSent(), 2u * 48);
  // A successful post returns the size of the batch and not the poster's own 0.
  EXPECT_EQ(link.postHttpBatch("feed.example"), 96);
  EXPECT_EQ(postedHost, "feed.example");
  EXPECT_EQ(postedPort, 80);
  EXPECT_EQ(postedPath, "http-data-sink.php?key=K3Y");
  EXPECT_EQ(postedType, "application/binary");
  ASSERT_EQ(postedBody.size(), 96u);
  // The batch is whole packets back to back, so the second begins at byte 48 and carries sequence
  // number 2.
  Received second = parse(postedBody.data() + 48, 48);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.flags, 2);
  EXPECT_TRUE(link.httpBatch().empty());

  answer = -1;
  ASSERT_EQ(link.sendAircraft(rec, 1, 0, 0), 1);
  EXPECT_EQ(link.postHttpBatch("feed.example"), -1);
  EXPECT_TRUE(link.httpBatch().empty()) << "cleared whatever the outcome";
}

// Letters, digits and the characters - _ . ~ pass unchanged, and the others tested here are
// percent-encoded. A raw & would start another parameter, and a raw line break would end the
// request line.
TEST(PacketLinkHttp, KeyCannotChangeTheRequest) {
  EXPECT_EQ(PacketLink::httpSinkPath("abc-123_x.~"), "http-data-sink.php?key=abc-123_x.~");
  EXPECT_EQ(PacketLink::httpSinkPath("a&b=c d\r\n"), "http-data-sink.php?key=a%26b%3Dc%20d%0D%0A");
}

TEST(PacketLinkHttp, NothingIsPostedOutsideHttpMode) {
  PacketLink link;
  int calls = 0;
  link.setHttpPoster([&](auto&&...) { return ++calls; });
  // Returns 0 without calling the poster, as it also does below for an empty batch in HTTP mode.
  EXPECT_EQ(link.postHttpBatch("h"), 0);
  link.startHttp("k");
  EXPECT_EQ(link.postHttpBatch("h"), 0);
  EXPECT_EQ(calls, 0);
  ServicePacket p;
  p.build(PT_SYNC, 0, 0);
  // In HTTP mode send() puts the packet into the batch. Without it the post below would return 0
  // for an empty batch and never look for a poster.
  link.send(p);
  link.setHttpPoster(nullptr);
  setDefaultHttpPoster(nullptr);
  EXPECT_EQ(link.postHttpBatch("h"), -1) << "no HTTP client wired";
}

}  // namespace
}  // namespace zf
