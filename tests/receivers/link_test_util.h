// Small fixtures for the link tests: hex text, a one-shot local TCP server,
// a pseudo-terminal pair and a temporary directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decoder/mode_s_frame.h"
#include "receivers/sbs1.h"

namespace zf::test {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : text) {
    int x = v(c);
    if (x < 0) continue;
    if (hi < 0) {
      hi = x;
    } else {
      out.push_back(uint8_t(hi * 16 + x));
      hi = -1;
    }
  }
  return out;
}

inline std::string hexOf(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The message bytes of a record (packet bytes 7 on).
inline std::string messageHex(const ModeSFrame& f) {
  return hexOf(f.packet + 7, f.messageLength());
}

// The 24-bit address a record carries (bytes 8-10 for DF 11/17-19, the last
// three message bytes otherwise).
inline uint32_t recordAddress(const ModeSFrame& f) {
  uint8_t df = f.downlinkFormat();
  const uint8_t* m = f.packet + 7;
  if (df == 11 || df == 17 || df == 18 || df == 19) return (m[1] << 16) | (m[2] << 8) | m[3];
  size_t n = f.messageLength();
  return (m[n - 3] << 16) | (m[n - 2] << 8) | m[n - 1];
}

inline void putBytes(cSBS1& link, const std::vector<uint8_t>& bytes) {
  link.Input().put(bytes.data(), bytes.size());
}

inline void putText(cSBS1& link, const std::string& text) {
  link.Input().put(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Reads records until `want` are collected or `limit` calls went by; a read
// error ends it early.
inline std::vector<ModeSFrame> readRecords(cSBS1& link, size_t want, int limit = 2000) {
  std::vector<ModeSFrame> out;
  ModeSFrame f;
  f.clear();
  for (int i = 0; i < limit && out.size() < want; ++i) {
    int r = link.ReadFrame(&f, 1);
    if (r < 0) break;
    if (r == 0) {
      out.push_back(f);
      f.clear();
    }
  }
  return out;
}

// Listens on 127.0.0.1 (port 0 picks one); serves one client with `data`,
// then either closes or keeps the connection until stop().
class OneShotServer {
 public:
  explicit OneShotServer(std::vector<uint8_t> data, bool closeAfter = true, uint16_t port = 0)
      : data_(std::move(data)), closeAfter_(closeAfter) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd_, 4) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() { stop(); }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Bytes the client sent us (read after stop()).
  const std::vector<uint8_t>& received() const { return received_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 50) == 0) {
      if (stop_) return;  // a client that connected before stop() is still served
    }
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    size_t off = 0;
    while (off < data_.size()) {
      ssize_t n = send(c, data_.data() + off, data_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    if (!closeAfter_) {
      uint8_t buf[256];
      // Until the client leaves, or stop() was asked and nothing more comes.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) > 0) {
          ssize_t n = recv(c, buf, sizeof(buf), 0);
          if (n <= 0) break;
          received_.insert(received_.end(), buf, buf + n);
        } else if (stop_) {
          break;
        }
      }
    }
    close(c);
  }
  std::vector<uint8_t> data_;
  bool closeAfter_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<uint8_t> received_;
};

// A pseudo-terminal: the link opens slavePath(), the test talks on master().
class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof(name)) == 0) slave_ = name;
  }
  ~PtyPair() { closeMaster(); }
  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slavePath() const { return slave_; }
  void write(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(master_, b.data() + off, b.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
  }
  void write(const std::string& s) { write(std::vector<uint8_t>(s.begin(), s.end())); }
  // What the link wrote, waiting up to `ms` for `want` bytes.
  std::vector<uint8_t> read(size_t want, int ms = 5000) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void closeMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zf-links-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::vector<uint8_t>& data) const {
    int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, data.data(), data.size());
    (void)n;
    close(fd);
  }
  void write(const std::string& name, const std::string& text) const {
    write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

 private:
  std::string path_;
};

// Beast frame bytes with 0x1A doubled: 0x1A, type, then the body.
inline std::vector<uint8_t> beastFrame(char type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{0x1A, uint8_t(type)};
  for (uint8_t b : body) {
    out.push_back(b);
    if (b == 0x1A) out.push_back(b);
  }
  return out;
}

// A Beast frame with timestamp `ts` (6 bytes), signal and the message.
inline std::vector<uint8_t> beastMessage(const std::string& messageHex,
                                         const std::vector<uint8_t>& ts = {0, 0, 0, 0, 0, 0},
                                         uint8_t signal = 0x40) {
  std::vector<uint8_t> body = ts;
  body.push_back(signal);
  std::vector<uint8_t> m = hex(messageHex);
  body.insert(body.end(), m.begin(), m.end());
  return beastFrame(m.size() == 7 ? '2' : m.size() == 14 ? '3' : '1', body);
}

}  // namespace zf::test
