// Live Beast stream over TCP: a server on 127.0.0.1 that serves every
// client that connects (and drops the ones that leave or cannot keep up),
// and a pusher that connects to a peer's Beast input port and reconnects
// when the peer goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zf::sim {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

class LiveBeast {
 public:
  // A client whose unsent backlog grows past this is dropped.
  static constexpr size_t kMaxBacklog = 4u << 20;
  static constexpr std::chrono::milliseconds kReconnectInterval{1000};
  static constexpr std::chrono::milliseconds kConnectTimeout{500};

  // Listens on 127.0.0.1:port (0 picks a free port). False with errno set.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Pushes to a peer at "a.b.c.d:port" (IPv4 literal). False on a bad address.
  bool pushTo(const std::string& hostPort);
  // Queues bytes for every connected client.
  void send(const uint8_t* p, size_t n);
  // Accepts, flushes, notices closed clients and reconnects; waits up to
  // timeoutMs for something to do.
  void service(int timeoutMs);
  size_t clients() const { return clients_.size(); }
  uint64_t clientsServed() const { return served_; }
  // Clients dropped because they fell more than kMaxBacklog behind.
  uint64_t clientsDropped() const { return dropped_; }

 private:
  struct Client {
    Fd fd;
    std::vector<uint8_t> backlog;
    bool pushed = false;  // the connection we made to a peer
  };
  void flush(Client& c);
  void tryConnect();

  Fd listener_;
  uint16_t port_ = 0;
  bool pushing_ = false;
  uint32_t pushAddr_ = 0;
  uint16_t pushPort_ = 0;
  std::chrono::steady_clock::time_point nextConnect_{};
  std::vector<Client> clients_;
  uint64_t served_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace zf::sim
