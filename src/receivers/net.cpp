/*
 * Opens receiver connections whose dead peers are noticed even when no data flows.
 * connectReceiverTcp() works on a local Socket and gives up its descriptor only after the connect
 * succeeded.
 */
#include "receivers/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/socket.h"

namespace zf {

int setReceiverKeepalive(int fd) {
  int on = 1;
  int idle = kKeepaliveIdleSeconds;
  int interval = kKeepaliveIntervalSeconds;
  int probes = kKeepaliveProbes;
  // A silent peer is given up after about 60 + 3 * 10 = 90 seconds.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0) return -1;
  return 0;
}

int connectReceiverTcp(uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
  if (address == INADDR_NONE) return -1;
  Socket socket;
  if (socket.openTcp() != 0) return -1;
  setReceiverKeepalive(socket.fd());
  // The socket's timed connect (which also ends when the station stops);
  // it counts whole seconds.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  // Rounded up and at least 1: 1500 ms becomes 2 s, 0 ms becomes 1 s.
  if (socket.connect(address, port, int(seconds > 0 ? seconds : 1)) != 0) return -1;
  return socket.detach();
}

}  // namespace zf
