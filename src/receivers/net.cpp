#include "receivers/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"

namespace zf {

int setReceiverKeepalive(int fd) {
  int on = 1;
  int idle = kKeepaliveIdleSeconds;
  int interval = kKeepaliveIntervalSeconds;
  int probes = kKeepaliveProbes;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0) return -1;
  return 0;
}

int connectReceiverTcp(uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
  if (address == INADDR_NONE) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return -1;
  setReceiverKeepalive(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    close(fd);
    return -1;
  }
  if (rc != 0) {
    int64_t deadline = monoMicros() / 1000 + timeout.count();
    for (;;) {
      int64_t left = deadline - monoMicros() / 1000;
      if (left <= 0) {
        close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(fd);
        return -1;
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ipv4Text(uint32_t address) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

}  // namespace zf
