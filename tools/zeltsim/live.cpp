/*
 * Streams bytes to TCP clients so that a slow reader does not hold up the others. send() appends
 * to per-client backlogs and writes to no socket; service() has to be called repeatedly to flush
 * them, accept, notice closed peers and reconnect. A failed client is marked by closing its
 * descriptor and stays in clients_ until service() erases it after its poll loop. Nothing here
 * locks, so calls must not overlap between threads.
 */
#include "live.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zf::sim {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The new socket stays in a local Fd until bind and listen succeed, so a failure closes it and
// leaves listener_ and port_ as they were.
bool LiveBeast::listen(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return false;
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (::listen(s.get(), 16) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listener_ = std::move(s);
  return true;
}

// True means the address parsed, not that the peer answered: a failed first attempt is retried
// from service().
bool LiveBeast::pushTo(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = hostPort.substr(0, colon), portText = hostPort.substr(colon + 1);
  in_addr ia{};
  if (::inet_pton(AF_INET, host.c_str(), &ia) != 1) return false;
  // At most five digits keeps stoul from throwing; "99999" passes here and is refused by the range
  // check below.
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return false;
  const unsigned long p = std::stoul(portText);
  if (p == 0 || p > 65535) return false;
  pushing_ = true;
  pushAddr_ = ia.s_addr;
  pushPort_ = static_cast<uint16_t>(p);
  tryConnect();
  return true;
}

void LiveBeast::tryConnect() {
  // Set before the attempt, so an early return also waits out the interval before the next try.
  nextConnect_ = std::chrono::steady_clock::now() + kReconnectInterval;
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(pushPort_);
  a.sin_addr.s_addr = pushAddr_;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return;
    // A peer that does not answer must not stall the stream for long.
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kConnectTimeout.count())) != 1) return;
    // A refused connect also ends the poll, so SO_ERROR has to tell success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return;
  }
  const int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Client c;
  c.fd = std::move(s);
  c.pushed = true;
  clients_.push_back(std::move(c));
  ++served_;
}

void LiveBeast::send(const uint8_t* p, size_t n) {
  for (auto& c : clients_) {
    if (!c.fd.valid()) continue;
    // The limit is 4,194,304 bytes: a backlog of 4,194,000 takes 304 more, but 305 drops the
    // client.
    if (c.backlog.size() + n > kMaxBacklog) {
      c.fd.reset();  // too slow: dropped at the next service
      ++dropped_;
      continue;
    }
    c.backlog.insert(c.backlog.end(), p, p + n);
  }
}

// Sends until the backlog is empty or the socket is full. A full socket keeps the client and its
// unsent tail; other errors except EINTR close it.
void LiveBeast::flush(Client& c) {
  size_t off = 0;
  while (off < c.backlog.size()) {
    const ssize_t r = ::send(c.fd.get(), c.backlog.data() + off, c.backlog.size() - off, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
      break;
    }
    off += static_cast<size_t>(r);
  }
  c.backlog.erase(c.backlog.begin(), c.backlog.begin() + static_cast<std::ptrdiff_t>(off));
}

void LiveBeast::service(int timeoutMs) {
  for (auto& c : clients_)
    if (c.fd.valid() && !c.backlog.empty()) flush(c);

  std::vector<pollfd> fds;
  fds.reserve(clients_.size() + 1);
  if (listener_.valid()) fds.push_back(pollfd{listener_.get(), POLLIN, 0});
  // POLLOUT is requested just for clients with a backlog; an idle socket is nearly always writable
  // and would end the wait at once.
  for (auto& c : clients_)
    if (c.fd.valid())
      fds.push_back(pollfd{c.fd.get(), static_cast<short>(POLLIN | (c.backlog.empty() ? 0 : POLLOUT)), 0});
  const int n = ::poll(fds.data(), fds.size(), std::max(0, timeoutMs));
  if (n > 0) {
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (listener_.valid() && p.fd == listener_.get()) {
        // The listener is non-blocking, so this takes all waiting connections and stops when
        // accept4 fails.
        for (;;) {
          const int cfd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (cfd < 0) break;
          const int one = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          Client c;
          c.fd = Fd(cfd);
          clients_.push_back(std::move(c));
          ++served_;
        }
        continue;
      }
      // Looked up by descriptor because accepting may have reallocated clients_, which would
      // invalidate saved pointers.
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd.get() == p.fd; });
      if (it == clients_.end()) continue;
      if (p.revents & (POLLERR | POLLNVAL)) {
        it->fd.reset();
        continue;
      }
      if (p.revents & (POLLIN | POLLHUP)) {
        // Clients may send settings; they are read and ignored. A read of
        // zero bytes means the client left.
        uint8_t sink[512];
        const ssize_t r = ::recv(p.fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          it->fd.reset();
          continue;
        }
      }
      if (p.revents & POLLOUT) flush(*it);
    }
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return !c.fd.valid(); }),
                 clients_.end());
  // Must follow the erase: a lost pushed connection still in the list would suppress the
  // reconnect.
  if (pushing_ && std::none_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.pushed; }) &&
      std::chrono::steady_clock::now() >= nextConnect_)
    tryConnect();
}

}  // namespace zf::sim
