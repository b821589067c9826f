// In-process stand-ins for a service server on 127.0.0.1: a TCP listener
// and a UDP socket on the same port number, each driven by a script that
// runs on its own thread. Helpers build and read packets byte by byte, so
// the tests say exactly what goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zf::test {

using Bytes = std::vector<uint8_t>;

inline void putLe16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A packet as the server writes it; the length field follows the payload
// unless given.
inline Bytes packet(uint8_t type, uint8_t flags, const Bytes& payload, uint32_t session = 0,
                    int lengthField = -1) {
  Bytes b{0x0A, 0x0B, 0, 0};
  putLe32(b, session);
  b.push_back(type);
  b.push_back(flags);
  putLe16(b, uint16_t(lengthField < 0 ? payload.size() : size_t(lengthField)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes u32Payload(uint32_t v, const std::string& text = "", bool terminate = true) {
  Bytes b;
  putLe32(b, v);
  b.insert(b.end(), text.begin(), text.end());
  if (!text.empty() && terminate) b.push_back(0);
  return b;
}

inline Bytes statusPacket(int32_t code, const std::string& text = "") {
  return packet(0, 0, u32Payload(uint32_t(code), text));
}
inline Bytes helloPacket(uint8_t flags) { return packet(1, flags, u32Payload(1700000000u)); }
inline Bytes sessionPacket(uint32_t session) { return packet(5, 0, u32Payload(session)); }

struct Received {
  bool ok = false;
  uint8_t type = 0, flags = 0;
  uint32_t session = 0;
  Bytes payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

inline bool readFull(int fd, uint8_t* p, size_t n, int timeoutMs = 5000) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

inline Received parse(const uint8_t* p, size_t n) {
  Received r;
  if (n < 12 || p[0] != 0x0A || p[1] != 0x0B) return r;
  r.session = getLe32(p + 4);
  r.type = p[8];
  r.flags = p[9];
  size_t len = size_t(p[10] | (p[11] << 8));
  if (12 + len != n) return r;
  r.payload.assign(p + 12, p + 12 + len);
  r.ok = true;
  return r;
}

inline Received readTcpPacket(int fd, int timeoutMs = 5000) {
  uint8_t h[12];
  if (!readFull(fd, h, 12, timeoutMs)) return {};
  size_t len = size_t(h[10] | (h[11] << 8));
  Bytes all(h, h + 12);
  all.resize(12 + len);
  if (len && !readFull(fd, all.data() + 12, len, timeoutMs)) return {};
  return parse(all.data(), all.size());
}

inline void sendAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t r = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += size_t(r);
  }
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 (port 0: any free port).
inline int udpSocket(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Datagram {
  Bytes bytes;
  sockaddr_in from{};
  bool ok = false;
};

inline Datagram recvDatagram(int fd, int timeoutMs = 5000) {
  Datagram d;
  pollfd pf{fd, POLLIN, 0};
  if (::poll(&pf, 1, timeoutMs) <= 0) return d;
  d.bytes.resize(2048);
  socklen_t len = sizeof d.from;
  ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) return d;
  d.bytes.resize(size_t(n));
  d.ok = true;
  return d;
}

inline void sendDatagram(int fd, const Bytes& b, const sockaddr_in& to) {
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A TCP listener and a UDP socket sharing one port on 127.0.0.1. The TCP
// script runs on each accepted connection in turn (up to `connections`),
// the UDP script once with the UDP descriptor.
class FakeServer {
 public:
  using Script = std::function<void(int fd)>;

  FakeServer() {
    for (int attempt = 0; attempt < 50 && udp_ < 0; ++attempt) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a = loopback(0);
      ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(listen_, 8);
      port_ = boundPort(listen_);
      udp_ = udpSocket(port_);
      if (udp_ < 0) ::close(listen_);
    }
  }
  ~FakeServer() {
    stop_ = true;
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    if (listen_ >= 0) ::close(listen_);
    if (udp_ >= 0) ::close(udp_);
  }

  uint16_t port() const { return port_; }
  int udpFd() const { return udp_; }

  // Waits for the scripts to end (a connection that never comes is given
  // up after 10 s), so that what they recorded can be read.
  void join() {
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
  }

  void onTcp(Script s, int connections = 1) {
    tcpThread_ = std::thread([this, s, connections] {
      for (int i = 0; i < connections && !stop_; ++i) {
        int c = -1;
        for (int waited = 0; !stop_ && waited < 10000; waited += 100) {
          pollfd pf{listen_, POLLIN, 0};
          if (::poll(&pf, 1, 100) > 0) {
            c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            break;
          }
        }
        if (c < 0) return;
        accepted_++;
        s(c);
        ::close(c);
      }
    });
  }
  void onUdp(Script s) {
    udpThread_ = std::thread([this, s] { s(udp_); });
  }
  int accepted() const { return accepted_; }
  bool stopping() const { return stop_; }

 private:
  int listen_ = -1;
  int udp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread tcpThread_, udpThread_;
};

}  // namespace zf::test
