// Raw-socket helpers of the web tests: requests are written byte for byte
// (a client library would normalise the paths under test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zf::web::test {

inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Reply {
  std::string text;
  bool closed = false;  // the server closed the connection
};

// Reads until the server closes or nothing more comes for `quiet`.
inline Reply readReply(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
  Reply r;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(quiet.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.text.append(buf, size_t(n));
  }
}

// One request on a fresh connection.
inline Reply request(uint16_t port, std::string_view request,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  sendBytes(fd, request);
  Reply r = readReply(fd, quiet);
  ::close(fd);
  return r;
}

inline std::string get(std::string_view target, std::string_view headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
}

inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

inline std::string body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

}  // namespace zf::web::test
