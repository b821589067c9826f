/*
 * Checks connecting to a receiver over loopback TCP: the state of the returned socket, the -1 on
 * failure, and the end of a pending connect when the run state is cleared. Each test makes a
 * Listener and passes its port to connectReceiverTcp. The run state is shared by the process, so
 * the test that clears it sets it again.
 */
#include "receivers/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/runstate.h"
#include "common/socket.h"

namespace zf {
namespace {

using namespace std::chrono_literals;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into port.
// The destructor closes the socket, so the port stops accepting when the object leaves its scope.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = makeAddress(kLoopback, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ReceiverConnect, GivesABlockingCloseOnExecSocketWithKeepalive) {
  Listener l(8);
  int fd = connectReceiverTcp(kLoopback, l.port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, kKeepaliveIdleSeconds);
  ::close(fd);
}

TEST(ReceiverConnect, RefusedAndNoAddressFail) {
  uint16_t port;
  {
    // The inner scope closes the listener before the connect, which leaves a port number with
    // nobody listening.
    Listener l(8);
    port = l.port;
  }
  EXPECT_EQ(connectReceiverTcp(kLoopback, port), -1);
  EXPECT_EQ(connectReceiverTcp(INADDR_NONE, port), -1);
}

TEST(ReceiverConnect, AStopRequestEndsTheWait) {
  // A listener whose accept queue is full drops further handshakes.
  Listener l(0);
  std::vector<Socket> fillers;
  // These connects take up the small accept queue, which nobody empties. They are non-blocking,
  // since one that finds the queue full would otherwise hang the loop.
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(Socket::Kind::Tcp);
    ::fcntl(fillers.back().fd(), F_SETFL, O_NONBLOCK);
    sockaddr_in a = makeAddress(kLoopback, l.port);
    ::connect(fillers.back().fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::this_thread::sleep_for(100ms);
  // The socket's waits poll in slices of 250 ms; the margin is for a
  // loaded machine, larger in the sanitizer build.
  constexpr auto kStopAt = 300ms;
  constexpr auto kWaitSlice = 250ms;
  constexpr auto kMargin = ZF_SANITIZED ? 1500ms : 500ms;
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_until(t0 + kStopAt);
    clearRunning();
  });
  // The 60 s limit lies far beyond the stop at 300 ms, so a return soon after the stop cannot come
  // from the time-out.
  int fd = connectReceiverTcp(kLoopback, l.port, 60s);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Joining before resetRunning() keeps a late clearRunning() from undoing the reset.
  stopper.join();
  resetRunning();
  if (fd >= 0) ::close(fd);
  ASSERT_EQ(fd, -1) << "the kernel completed a handshake with a full accept queue";
  EXPECT_GE(waited, kStopAt);
  EXPECT_LT(waited, kStopAt + kWaitSlice + kMargin) << "the stop is seen within one poll slice";
}

}  // namespace
}  // namespace zf
