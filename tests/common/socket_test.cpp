/*
 * Tests the socket wrapper and waitForFd() against real kernel sockets on the loopback address.
 * The tests follow a descriptor from opening or adoption through connecting and transfer to
 * closing or detaching, and check after each step who owns it and what state it is in. A local
 * listener with a short, filled queue provides a peer that does not answer, which the timeout and
 * stop tests need. The stop test changes the process-wide run flag and must reset it for the tests
 * after it.
 */
#include "common/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/runstate.h"

namespace zf {
namespace {

using namespace std::chrono_literals;

// In network byte order, as sin_addr holds it.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A timed wait ends within one poll slice of the socket's waits after the
// moment it should; the margin is for a loaded machine, larger in the
// sanitizer build.
constexpr auto kWaitSlice = 250ms;
constexpr auto kMargin = ZF_SANITIZED ? 1500ms : 500ms;

// F_GETFD fails on a closed descriptor. Numbers are reused, so the answer is meaningful only if
// nothing has been opened since the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A TCP listener on 127.0.0.1 with the given backlog; never accepts.
struct Listener {
  int fd = -1;
  // Host byte order, converted once in the constructor.
  uint16_t port = 0;
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then reports.
    sockaddr_in a = makeAddress(kLoopback, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The port number is copied out before the listener closes, so a connect to it is refused rather
// than left waiting.
uint16_t closedPort() {
  Listener l;
  return l.port;  // closed again when l goes
}

// Connections that fill the listener's accept queue: the kernel then drops
// further handshakes, so a connect to it can only wait.
std::vector<Socket> fillAcceptQueue(const Listener& l) {
  std::vector<Socket> fillers;
  // With a backlog of 0 Linux queues a single finished connection, so four attempts are more than
  // enough. They are non-blocking because the later ones cannot complete.
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(Socket::Kind::Tcp);
    ::fcntl(fillers.back().fd(), F_SETFL, O_NONBLOCK);
    sockaddr_in a = makeAddress(kLoopback, l.port);
    ::connect(fillers.back().fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Leaves the kernel time to finish the handshakes that still fit.
  std::this_thread::sleep_for(100ms);
  // Handed to the caller so that the connections stay open for as long as the test needs the queue
  // full.
  return fillers;
}

TEST(Socket, FreshAndOpenedState) {
  Socket s;
  EXPECT_EQ(s.fd(), -1);
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.kind(), Socket::Kind::None);

  ASSERT_EQ(s.openTcp(), 0);
  EXPECT_GE(s.fd(), 0);
  EXPECT_EQ(s.kind(), Socket::Kind::Tcp);
  EXPECT_TRUE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
  int tcp = s.fd();
  ASSERT_EQ(s.openUdp(), 0);  // closes what it held
  EXPECT_EQ(s.kind(), Socket::Kind::Udp);
  EXPECT_TRUE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
  // The new socket may get the number just freed, and then isOpen() would see the new one. The
  // check makes sense only when the numbers differ.
  if (s.fd() != tcp) {
    EXPECT_FALSE(isOpen(tcp));
  }

  int udp = s.fd();
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.kind(), Socket::Kind::None);
  EXPECT_FALSE(isOpen(udp));
  // Closing an empty socket succeeds and changes nothing.
  EXPECT_EQ(s.close(), 0);

  Socket direct(Socket::Kind::Tcp);
  EXPECT_GE(direct.fd(), 0);
  EXPECT_EQ(direct.kind(), Socket::Kind::Tcp);
}

TEST(Socket, AdoptAndDetach) {
  Socket s;
  // A negative descriptor is refused and the socket stays empty.
  EXPECT_EQ(s.adopt(-1, true, true), -1);
  EXPECT_EQ(s.fd(), -1);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The kind comes from the second argument, not from the descriptor: both ends are Unix stream
  // sockets, yet one is taken as TCP and the other as UDP.
  ASSERT_EQ(s.adopt(pair[0], true, true), 0);
  EXPECT_EQ(s.kind(), Socket::Kind::Tcp);
  EXPECT_TRUE(s.connected());
  ASSERT_EQ(s.adopt(pair[1], false, true), 0);  // the first is closed
  EXPECT_FALSE(isOpen(pair[0]));
  EXPECT_EQ(s.kind(), Socket::Kind::Udp);
  EXPECT_FALSE(s.connected()) << "a datagram socket is never connected";

  EXPECT_EQ(s.detach(), pair[1]);
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.kind(), Socket::Kind::None);
  // After detach there is nothing left to close, so the descriptor must survive this call.
  s.close();
  EXPECT_TRUE(isOpen(pair[1])) << "a detached descriptor belongs to the caller";
  ::close(pair[1]);
}

TEST(Socket, DestructionClosesTheDescriptor) {
  int fd;
  {
    Socket s(Socket::Kind::Udp);
    fd = s.fd();
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(Socket, ConnectIsOnlyForAnUnconnectedTcpSocket) {
  Listener l;
  Socket none;
  EXPECT_EQ(none.connect(kLoopback, l.port, 0), -1);

  Socket udp(Socket::Kind::Udp);
  int fd = udp.fd();
  // Compared again after the refused calls. A timed connect switches to non-blocking mode, so
  // unchanged flags show that the refusal came before that step.
  int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(udp.connect(kLoopback, l.port, 0), -1);
  EXPECT_EQ(udp.connect(kLoopback, l.port, 2), -1);
  EXPECT_EQ(udp.fd(), fd);
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags) << "descriptor untouched";

  Socket tcp(Socket::Kind::Tcp);
  // Succeeds although nobody accepts, because the kernel completes the handshake for the backlog.
  ASSERT_EQ(tcp.connect(kLoopback, l.port, 0), 0);
  EXPECT_TRUE(tcp.connected());
  fd = tcp.fd();
  flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(tcp.connect(kLoopback, l.port, 0), -1);
  EXPECT_EQ(tcp.connect(kLoopback, l.port, 3), -1);
  EXPECT_TRUE(tcp.connected());
  EXPECT_EQ(tcp.fd(), fd);
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
}

TEST(Socket, TimedConnectRestoresBlockingMode) {
  Listener l;
  Socket s(Socket::Kind::Tcp);
  ASSERT_EQ(s.connect(kLoopback, l.port, 5), 0);
  EXPECT_TRUE(s.connected());
  // Left non-blocking, a later receive would return at once instead of waiting for data.
  EXPECT_EQ(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in peer;
  ASSERT_EQ(s.peerAddress(peer), 0);
  EXPECT_EQ(ntohs(peer.sin_port), l.port);
  EXPECT_EQ(peer.sin_addr.s_addr, kLoopback);
}

TEST(Socket, RefusedConnectFailsAndLeavesTheDescriptorShutDown) {
  uint16_t port = closedPort();
  // Zero selects the plain blocking connect and 3 the timed one; both must fail in the same way.
  for (int timeout : {0, 3}) {
    SCOPED_TRACE(timeout);
    Socket s(Socket::Kind::Tcp);
    // Cleared so that the value checked below is known to come from this connect.
    errno = 0;
    EXPECT_EQ(s.connect(kLoopback, port, timeout), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(s.connected());
    EXPECT_TRUE(isOpen(s.fd()));
    sockaddr_in peer;
    EXPECT_EQ(s.peerAddress(peer), -1);
  }
}

TEST(Socket, TimedConnectGivesUpWhenTheServerNeverAnswers) {
  // A listener whose accept queue is full drops further handshakes, so the
  // connect can only wait.
  Listener l(0);
  std::vector<Socket> fillers = fillAcceptQueue(l);
  Socket s(Socket::Kind::Tcp);
  auto t0 = std::chrono::steady_clock::now();
  int r = s.connect(kLoopback, l.port, 1);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Saved before the assertions, which could overwrite errno.
  int why = errno;
  ASSERT_EQ(r, -1) << "the kernel completed a handshake with a full accept queue";
  EXPECT_EQ(why, ETIMEDOUT);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1s + kMargin);
  EXPECT_TRUE(isOpen(s.fd())) << "stays open until the owner closes it";
}

TEST(Socket, StopRequestEndsATimedConnect) {
  Listener l(0);
  std::vector<Socket> fillers = fillAcceptQueue(l);
  constexpr auto kStopAt = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_until(t0 + kStopAt);
    clearRunning();
  });
  Socket s(Socket::Kind::Tcp);
  // The timeout of 60 is far beyond the upper bound, so only the stop request can end the connect
  // in time.
  int r = s.connect(kLoopback, l.port, 60);
  auto waited = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // Done before the first assertion that can leave the test; a cleared flag would cut short the
  // timed waits of later tests.
  resetRunning();
  ASSERT_EQ(r, -1) << "the kernel completed a handshake with a full accept queue";
  EXPECT_GE(waited, kStopAt);
  // 300 + 250 + 500 ms gives 1050 ms, or 2050 ms in the sanitizer build.
  EXPECT_LT(waited, kStopAt + kWaitSlice + kMargin) << "the stop is seen within one poll slice";
}

TEST(Socket, ConnectByNameAndDetach) {
  Listener l;
  Socket s(Socket::Kind::Tcp);
  EXPECT_EQ(s.connect(std::string("127.0.0.1"), l.port, 2), 0);

  Socket h;
  // Passing -1 makes the call open its own socket. On success the descriptor is the caller's, and
  // h is empty again.
  int fd = h.connectAndDetach("127.0.0.1", l.port, -1, 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(h.fd(), -1);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);

  // A given descriptor is used, and closed when the connect fails.
  int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(h.connectAndDetach("127.0.0.1", closedPort(), mine, 2), -1);
  EXPECT_FALSE(isOpen(mine));
  mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(h.connectAndDetach("127.0.0.1", l.port, mine, 2), mine);
  ::close(mine);
}

TEST(Socket, SendAndReceiveCheckTheKind) {
  char buf[8] = "abc";
  // Only fills the address argument; the calls fail on the kind of socket before anything is sent.
  sockaddr_in any = makeAddress(kLoopback, 9);
  Socket none;
  EXPECT_EQ(none.send(buf, 3), -1);
  EXPECT_EQ(none.receive(buf, 3), -1);
  EXPECT_EQ(none.sendTo(buf, 3, any), -1);
  EXPECT_EQ(none.receiveFrom(buf, 3, any), -1);
  Socket udp(Socket::Kind::Udp);
  EXPECT_EQ(udp.send(buf, 3), -1);
  EXPECT_EQ(udp.receive(buf, 3), -1);
  sockaddr_in peer;
  EXPECT_EQ(udp.peerAddress(peer), -1);
  Socket tcp(Socket::Kind::Tcp);
  EXPECT_EQ(tcp.sendTo(buf, 3, any), -1);
  EXPECT_EQ(tcp.receiveFrom(buf, 3, any), -1);
}

TEST(Socket, DatagramsTravelBetweenTwoUdpSockets) {
  Socket a(Socket::Kind::Udp), b(Socket::Kind::Udp);
  sockaddr_in bind = makeAddress(kLoopback, 0);
  // Written with :: because the local variable of the same name hides the function.
  ASSERT_EQ(::bind(b.fd(), reinterpret_cast<sockaddr*>(&bind), sizeof bind), 0);
  socklen_t len = sizeof bind;
  ::getsockname(b.fd(), reinterpret_cast<sockaddr*>(&bind), &len);
  EXPECT_EQ(a.sendTo("ping", 4, bind), 4);
  // Waiting with a limit first turns a lost datagram into a failure instead of a receive that
  // blocks forever.
  ASSERT_EQ(waitForFd(b.fd(), POLLIN, 2s), 1);
  char buf[16];
  sockaddr_in from;
  EXPECT_EQ(b.receiveFrom(buf, sizeof buf, from), 4);
  EXPECT_EQ(from.sin_addr.s_addr, kLoopback);
}

TEST(Socket, StreamBytesTravelOverAConnectedSocket) {
  Listener l;
  Socket c(Socket::Kind::Tcp);
  ASSERT_EQ(c.connect(kLoopback, l.port, 2), 0);
  // The connect has already finished, so the connection is queued and accept returns without
  // waiting.
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  EXPECT_EQ(c.send("hello", 5), 5);
  char buf[8];
  EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 5);
  ::send(server, "ok", 2, 0);
  EXPECT_EQ(c.receive(buf, sizeof buf), 2);
  ::close(server);
}

TEST(WaitForFd, TimesOutAndReportsReadiness) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto t0 = std::chrono::steady_clock::now();
  // Longer than one poll slice, so the wait has to add up several: 250 + 250 + 100 ms.
  EXPECT_EQ(waitForFd(pair[0], POLLIN, 600ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  // A new socket has free buffer space, so it is writable at once.
  EXPECT_EQ(waitForFd(pair[0], POLLOUT, 600ms), 1);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(waitForFd(pair[0], POLLIN, 600ms), 1);
  // poll() skips negative descriptors and would merely time out with 0; the helper reports an
  // error instead.
  EXPECT_EQ(waitForFd(-1, POLLIN, 10ms), -1);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace zf
