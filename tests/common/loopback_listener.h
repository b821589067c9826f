// TCP sockets on 127.0.0.1 for the test peers: a listener on a port the
// kernel picks, and a port that nobody listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zf::test {

// Binds a new socket to 127.0.0.1 on a free port (stored in port) and
// listens on it when backlog > 0. Returns the descriptor, the caller's.
inline int bindLoopback(uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that was free a moment ago and has no listener.
inline uint16_t closedLoopbackPort() {
  uint16_t port = 0;
  ::close(bindLoopback(port, 0));
  return port;
}

}  // namespace zf::test
