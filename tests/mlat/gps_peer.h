// A TSIP GPS receiver on 127.0.0.1 for the link tests: accepts one
// connection at a time, sends what the test queues and keeps what the
// station sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/loopback_listener.h"

namespace zf::test {

// The loop thread alone opens, replaces and closes client_ while it runs. Tests reach it through
// the two byte queues under m_ and through the atomic flags, so a call such as send returns before
// anything has been sent.
class GpsPeer {
 public:
  GpsPeer() {
    // Bound before the thread starts, so port() is valid as soon as the constructor returns.
    listener_ = bindLoopback(port_, 4);
    thread_ = std::thread([this] { loop(); });
  }
  // The sockets may be closed only after the join, as the loop still uses them until it sees
  // stop_, normally within one 10 ms poll.
  ~GpsPeer() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> received() {
    std::lock_guard<std::mutex> g(m_);
    return in_;
  }
  int accepted() const { return accepted_.load(); }
  // Drops the current connection.
  void hangUp() { hangUp_ = true; }

 private:
  void loop() {
    while (!stop_) {
      // The request is taken back even if no client is connected, so an early hangUp has no effect
      // later.
      if (hangUp_.exchange(false) && client_ >= 0) {
        ::close(client_);
        client_ = -1;
      }
      pollfd p[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
      ::poll(p, client_ >= 0 ? 2 : 1, 10);
      if (p[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          if (client_ >= 0) ::close(client_);
          client_ = c;
          ++accepted_;
        }
      }
      if (client_ >= 0 && (p[1].revents & POLLIN)) {
        uint8_t buf[256];
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(client_);
          client_ = -1;
        } else {
          std::lock_guard<std::mutex> g(m_);
          in_.insert(in_.end(), buf, buf + n);
        }
      }
      std::vector<uint8_t> out;
      {
        std::lock_guard<std::mutex> g(m_);
        // Without a client the bytes stay queued for the next connection. The swap keeps the lock
        // short, since the send then happens outside it.
        if (client_ >= 0) out.swap(out_);
      }
      if (!out.empty()) (void)::send(client_, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hangUp_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<uint8_t> out_, in_;
  std::thread thread_;
};

}  // namespace zf::test
