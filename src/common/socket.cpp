/*
 * Wraps one IPv4 TCP or UDP descriptor that a Socket owns, and waits for descriptors in a way that
 * a stop request can end. The descriptor, its kind and the connected mark change together: open
 * and adopt fill them, close and detach reset them, and the transfer methods check them first.
 * Connecting by name goes through resolveHost, then the address overload, then timedConnect if a
 * time limit is given.
 */
#include "common/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <arpa/inet.h>

#include "common/clock.h"
#include "common/resolver.h"
#include "common/runstate.h"

namespace zf {
namespace {

// Long waits are polled in slices of this length so that a stop request is
// seen within it.
constexpr std::chrono::milliseconds kWaitSlice{250};

}  // namespace

int waitForFd(int fd, short events, std::chrono::milliseconds timeout) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const int64_t deadline = monoMicros() + int64_t(timeout.count()) * 1000;
  // A bound on the number of slices keeps the wait finite even when the
  // clock seam is a test clock that does not move.
  int64_t slicesLeft = timeout.count() / kWaitSlice.count() + 2;
  for (;;) {
    // At least one poll, so that a zero time-out still sees a ready descriptor.
    int64_t remainingMs = std::max<int64_t>(0, (deadline - monoMicros() + 999) / 1000);
    // The remaining time was rounded up, so 1500 us left gives (1500 + 999) / 1000 = 2 ms and the
    // wait does not end early.
    int sliceMs = int(std::min<int64_t>(remainingMs, kWaitSlice.count()));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, sliceMs);
    if (r < 0 && errno != EINTR) return -1;
    // Error and hang-up count as ready: the following call reports them.
    if (r > 0) return 1;
    // Zero covers a stop request, an elapsed time-out and an exhausted slice count. A 1000 ms wait
    // allows at most 1000 / 250 + 2 = 6 polls, interrupted ones included.
    if (!running() || remainingMs <= sliceMs || --slicesLeft <= 0) return 0;
  }
}

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address is already in network order; only the port needs converting.
  a.sin_addr.s_addr = address;
  return a;
}

Socket::Socket(Kind kind) {
  if (kind != Kind::None) open(kind);
}

Socket::~Socket() { close(); }

// The source is left empty, so its destructor does not close the descriptor that moved here.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connected_(std::exchange(other.connected_, false)),
      kind_(std::exchange(other.kind_, Kind::None)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    connected_ = std::exchange(other.connected_, false);
    kind_ = std::exchange(other.kind_, Kind::None);
  }
  return *this;
}

int Socket::open(Kind kind) {
  // Whatever was held is closed first, so a failed open leaves the object empty.
  close();
  int fd = kind == Kind::Tcp ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                             : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  fd_ = fd;
  kind_ = kind;
  return 0;
}

int Socket::openTcp() { return open(Kind::Tcp); }
int Socket::openUdp() { return open(Kind::Udp); }

int Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
  kind_ = Kind::None;
  return 0;
}

// Takes ownership of fd. The descriptor held before is closed even when fd is negative, so fd must
// not be the one this object already holds.
int Socket::adopt(int fd, bool isStream, bool connected) {
  close();
  if (fd < 0) return -1;
  fd_ = fd;
  kind_ = isStream ? Kind::Tcp : Kind::Udp;
  // A datagram socket is never marked connected, so peerAddress refuses it.
  connected_ = isStream && connected;
  return 0;
}

int Socket::detach() {
  // The caller now owns the descriptor and must close it.
  int fd = fd_;
  fd_ = -1;
  connected_ = false;
  kind_ = Kind::None;
  return fd;
}

int Socket::peerAddress(sockaddr_in& out) const {
  if (fd_ < 0 || kind_ != Kind::Tcp || !connected_) return -1;
  socklen_t len = sizeof out;
  std::memset(&out, 0, sizeof out);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&out), &len) != 0) return -1;
  if (out.sin_family != AF_INET) return -1;
  return 0;
}

// Makes the socket non-blocking, starts the connection, waits for it to become writable and then
// restores the flags.
int Socket::timedConnect(const sockaddr_in& addr, int timeoutSeconds) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // These errors do not end the attempt here; an interrupted connect carries on in the background,
  // so its outcome is awaited below.
  if (r != 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    // Saved because the fcntl call may overwrite errno.
    int why = errno;
    ::fcntl(fd_, F_SETFL, flags);
    errno = why;
    return -1;
  }
  if (r != 0) {
    int w = waitForFd(fd_, POLLOUT, std::chrono::seconds(timeoutSeconds));
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt has finished; SO_ERROR tells whether it succeeded. A
    // stop request makes the wait return 0 and is reported as ETIMEDOUT.
    if (w != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      // errno tells the caller why: the pending error, or the time-out.
      int why = w == 1 ? (err != 0 ? err : errno) : (w == 0 ? ETIMEDOUT : errno);
      ::shutdown(fd_, SHUT_RDWR);
      errno = why;
      return -1;
    }
  }
  // Restores the original mode, so later sends and receives block or not as before.
  if (::fcntl(fd_, F_SETFL, flags) < 0) {
    ::shutdown(fd_, SHUT_RDWR);
    return -1;
  }
  return 0;
}

int Socket::connect(uint32_t address, uint16_t port, int timeoutSeconds) {
  if (fd_ < 0 || kind_ != Kind::Tcp || connected_) return -1;
  if (address == INADDR_NONE) return -1;
  sockaddr_in addr = makeAddress(address, port);
  // Zero or less means a plain connect, limited only by the system's own time-out.
  if (timeoutSeconds > 0) {
    if (timedConnect(addr, timeoutSeconds) != 0) return -1;
  } else {
    int r;
    do {
      r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
  }
  connected_ = true;
  return 0;
}

int Socket::connect(const std::string& host, uint16_t port, int timeoutSeconds) {
  // Checked before resolving, so an unusable socket costs no lookup. The lookup's own time is not
  // counted in timeoutSeconds.
  if (fd_ < 0 || kind_ != Kind::Tcp || connected_) return -1;
  uint32_t address = resolveHost(host);
  if (address == INADDR_NONE) return -1;
  return connect(address, port, timeoutSeconds);
}

int Socket::connectAndDetach(const std::string& host, uint16_t port, int fd, int timeoutSeconds) {
  if (fd >= 0) {
    // Ownership of fd passes in here, so a failed connection closes the caller's descriptor too.
    adopt(fd, true, false);
  } else if (openTcp() != 0) {
    return -1;
  }
  if (connect(host, port, timeoutSeconds) != 0) {
    close();
    return -1;
  }
  return detach();
}

ssize_t Socket::send(const void* data, size_t size) {
  if (fd_ < 0 || kind_ != Kind::Tcp) return -1;
  // May accept fewer bytes than asked, so the caller must compare the result with size.
  return ::send(fd_, data, size, 0);
}

ssize_t Socket::receive(void* data, size_t size) {
  if (fd_ < 0 || kind_ != Kind::Tcp) return -1;
  // Zero for a non-empty buffer means the peer has closed its sending side.
  return ::recv(fd_, data, size, 0);
}

ssize_t Socket::sendTo(const void* data, size_t size, const sockaddr_in& to) {
  if (fd_ < 0 || kind_ != Kind::Udp) return -1;
  return ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

ssize_t Socket::receiveFrom(void* data, size_t size, sockaddr_in& from) {
  if (fd_ < 0 || kind_ != Kind::Udp) return -1;
  socklen_t len = sizeof from;
  std::memset(&from, 0, sizeof from);
  // One call takes one datagram; whatever does not fit in size is discarded.
  return ::recvfrom(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
}

}  // namespace zf
