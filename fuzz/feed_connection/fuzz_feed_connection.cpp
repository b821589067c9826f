// Feeds arbitrary bytes to one feed connection as a hostile feed server
// would send them over TCP: through the login exchange, or, after a proper
// login, as answers to the keep-alive syncs of the connection loop.
//
// Input: one mode byte, then the bytes.
//   mode % 2 == 0  the bytes are all the server says from the connect on
//   mode % 2 == 1  hello, an accepted status and a session come first
// The server then closes. Every connection must end (no wait is
// unbounded) with a result the feed thread knows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/status.h"
#include "feed/feed_connection.h"

namespace {

using namespace std::chrono_literals;

int listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = zf::makeAddress(htonl(INADDR_LOOPBACK), 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void put(std::vector<uint8_t>& b, uint8_t type, const std::vector<uint8_t>& payload) {
  const uint8_t head[12] = {0x0A, 0x0B, 0, 0, 0, 0, 0, 0, type, 0, uint8_t(payload.size()), 0};
  b.insert(b.end(), head, head + 12);
  b.insert(b.end(), payload.begin(), payload.end());
}

// Accepts one connection, sends `bytes`, closes its sending side and reads
// until the station hangs up.
void serve(int listenFd, std::vector<uint8_t> bytes) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return;
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::shutdown(c, SHUT_WR);
  char sink[4096];
  for (;;) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 5000) <= 0) break;
    if (::recv(c, sink, sizeof sink, 0) <= 0) break;
  }
  ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static int listenFd = listener(port);
  static zf::MemoryStatus status;
  zf::setStatusSink(&status);
  if (size == 0) return 0;
  std::vector<uint8_t> bytes;
  if (data[0] % 2 == 1) {
    put(bytes, zf::PT_HELLO, {0, 0, 0, 0});
    put(bytes, zf::PT_STATUS, {0, 0, 0, 0});
    put(bytes, zf::PT_SESSION, {1, 2, 3, 4});
  }
  bytes.insert(bytes.end(), data + 1, data + size);

  std::thread server(serve, listenFd, std::move(bytes));
  zf::FeedHandOver handOver;
  zf::FeedConnectionSettings settings;
  settings.idleWait = 0ms;  // every turn of the loop pings
  zf::FeedConnection connection(handOver, settings);
  const int r = connection.run("127.0.0.1", port, "fuzz", "key", zf::FeedMode::Tcp, nullptr, nullptr, "[fuzz]");
  server.join();
  // An orderly end, a login failure (the server's refusal code included).
  if (r > 0) std::abort();
  if (status.get("feed_status") != "disconnected" && status.get("feed_status") != "failure") std::abort();
  return 0;
}
