// A scripted one-request-per-connection HTTP server on 127.0.0.1 for the
// HTTP client and feed configuration tests: it records each request head
// (and body) and answers with the pieces it is given, each after its
// pause, then keeps the connection open for a while or closes it.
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
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace zf::test {

struct HttpPiece {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
};

struct HttpScript {
  std::vector<HttpPiece> pieces;
  // After the last piece: keep the connection open this long (or until the
  // server stops), then close.
  std::chrono::milliseconds holdOpen{0};
};

inline HttpScript httpAnswer(const std::string& response, std::chrono::milliseconds hold = {}) {
  return HttpScript{{{response, {}}}, hold};
}

inline std::string okResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class HttpTestServer {
 public:
  // Answers connection n with scripts[min(n, size - 1)].
  explicit HttpTestServer(std::vector<HttpScript> scripts) : scripts_(std::move(scripts)) {
    fd_ = bindLoopback(port_, 8);
    thread_ = std::thread([this] { run(); });
  }
  explicit HttpTestServer(HttpScript script) : HttpTestServer(std::vector<HttpScript>{std::move(script)}) {}
  ~HttpTestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  std::string lastRequest() const {
    auto r = requests();
    return r.empty() ? std::string() : r.back();
  }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const HttpScript& s = scripts_[std::min<size_t>(size_t(connections_), scripts_.size() - 1)];
      ++connections_;
      serve(c, s);
      ::close(c);
    }
  }

  void serve(int c, const HttpScript& s) {
    std::string req;
    char buf[4096];
    // The head, and a POST body when a Content-Length says one follows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t want = std::string::npos;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (want == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
        if (req.size() >= want) break;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(req);
    }
    for (const HttpPiece& piece : s.pieces) {
      if (!sleepUnlessStopped(piece.pauseBefore)) return;
      size_t off = 0;
      while (off < piece.bytes.size()) {
        ssize_t n = ::send(c, piece.bytes.data() + off, piece.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
    sleepUnlessStopped(s.holdOpen);
  }

  bool sleepUnlessStopped(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
  }

  std::vector<HttpScript> scripts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zf::test
