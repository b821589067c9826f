// A thin IPv4 socket object shared by every network client of the station:
// the service packet link, the HTTP client, the NTP client and the start-up
// DNS check. It hides the choice between TCP and UDP and gives a connect
// with a time-out. Nothing here prints or throws; failures are -1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include <netinet/in.h>

namespace zf {

// Listening sockets bind here unless a local address is set.
inline constexpr const char* kAnyAddress = "0.0.0.0";

class Socket {
 public:
  enum class Kind : uint8_t { None = 0, Tcp = 1, Udp = 2 };

  Socket() = default;
  // Kind::Tcp or Kind::Udp opens a socket of that kind at once (check fd()).
  explicit Socket(Kind kind);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // Close what is held, then open an AF_INET stream (TCP) or datagram (UDP)
  // socket, close-on-exec. 0, or -1 when no socket can be created.
  int openTcp();
  int openUdp();
  // Always 0; afterwards descriptor -1, not connected, kind None.
  int close();
  // Takes ownership of a descriptor. A negative one is refused with -1.
  // connected is kept only for a stream.
  int adopt(int fd, bool isStream, bool connected);
  // Hands the descriptor to the caller; the object holds -1 afterwards.
  int detach();

  // getpeername of a connected TCP socket, else -1.
  int peerAddress(sockaddr_in& out) const;

  // Connect a TCP socket that is not yet connected (else -1, descriptor
  // untouched). address is in network order, port in host order. A time-out
  // of 0 is a plain blocking connect; above 0 the connect is abandoned after
  // that many seconds (or when the station stops), leaving the descriptor
  // open but shut down.
  int connect(uint32_t address, uint16_t port, int timeoutSeconds);
  // Resolves the name first (see resolver.h).
  int connect(const std::string& host, uint16_t port, int timeoutSeconds);
  // For the HTTP client: uses fd when it is 0 or greater (adopted as a
  // stream), else a new TCP socket; on success returns the connected,
  // detached descriptor, on failure closes it and returns -1.
  int connectAndDetach(const std::string& host, uint16_t port, int fd, int timeoutSeconds);

  // TCP only (else -1): plain send/recv with no flags.
  ssize_t send(const void* data, size_t size);
  ssize_t receive(void* data, size_t size);
  // UDP only (else -1): sendto/recvfrom with an IPv4 address.
  ssize_t sendTo(const void* data, size_t size, const sockaddr_in& to);
  ssize_t receiveFrom(void* data, size_t size, sockaddr_in& from);

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  Kind kind() const { return kind_; }

 private:
  int open(Kind kind);
  int timedConnect(const sockaddr_in& addr, int timeoutSeconds);

  int fd_ = -1;
  bool connected_ = false;
  Kind kind_ = Kind::None;
};

// Waits until fd is ready for events (POLLIN or POLLOUT) or the time-out
// passes. Long waits are cut into short polls so that a stop request ends
// them at once. 1 ready, 0 time-out or stop, -1 poll failure (errno set).
// Terminates even when a test clock stands still.
int waitForFd(int fd, short events, std::chrono::milliseconds timeout);

// An IPv4 socket address; address in network order, port in host order.
sockaddr_in makeAddress(uint32_t address, uint16_t port);

}  // namespace zf
