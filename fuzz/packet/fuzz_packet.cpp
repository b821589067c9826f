// Feeds arbitrary bytes to the packet link as the service would send them.
//
// Input: one mode byte, then the bytes.
//   mode % 4 == 0  stream: the bytes arrive on a stream (socket pair), then
//                  the peer closes; packets are received until the end
//   mode % 4 == 1  stream, read as answers to sync requests
//   mode % 4 == 2  datagrams over loopback UDP: each is [sender byte]
//                  [2-byte length][bytes]; an odd sender byte sends from a
//                  stranger's socket
//   mode % 4 == 3  datagrams as above (all from the server), read by time
//                  exchanges
// Every call must end (no wait is unbounded), never read past a buffer and
// never report more than was received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "feed/packet_link.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDatagrams = 32;

int udpOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = zf::makeAddress(htonl(INADDR_LOOPBACK), 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

sockaddr_in nameOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

void checkResult(int r, const zf::ServicePacket& p) {
  if (r > 0) {
    if (size_t(r) != p.wireSize() || p.length() > zf::ServicePacket::kMaxPayload) std::abort();
    if (p.magic() != zf::ServicePacket::kMagic || p.type() > zf::PT_LAST) std::abort();
  } else if (r < -4) {
    std::abort();
  }
}

void fuzzStream(const uint8_t* data, size_t size, bool asSync) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  int buf = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::shutdown(pair[1], SHUT_WR);
  zf::PacketLink link;
  if (link.adopt(pair[0], true, sockaddr_in{}) != 0) std::abort();
  uint32_t counted = 0;
  for (int i = 0; i < 64; ++i) {
    zf::ServicePacket p;
    int r;
    if (asSync) {
      r = link.sync();
      if (r != 1 && r > 0) std::abort();
      if (r <= 0 && r != zf::kSyncUnexpectedAnswer) break;
    } else {
      r = link.receive(p, 0ms);
      checkResult(r, p);
      if (r <= 0) break;
      counted += uint32_t(r);
      if (link.bytesReceived() != counted) std::abort();
    }
  }
  if (link.bytesReceived() > size) std::abort();
  ::close(pair[1]);
}

void fuzzDatagrams(const uint8_t* data, size_t size, bool asTime) {
  static int server = udpOnLoopback();
  static int stranger = udpOnLoopback();
  int client = udpOnLoopback();
  const sockaddr_in clientName = nameOf(client);
  zf::PacketLink link;
  if (link.adopt(client, false, nameOf(server)) != 0) std::abort();

  size_t sent = 0, pos = 0;
  while (pos + 3 <= size && sent < kMaxDatagrams) {
    // Time exchanges wait out their whole time-out while only strangers
    // speak, so they are fed by the server alone.
    const bool foreign = !asTime && (data[pos] & 1);
    size_t len = size_t(data[pos + 1] | (data[pos + 2] << 8));
    pos += 3;
    len = std::min(len, size - pos);
    ::sendto(foreign ? stranger : server, data + pos, len, 0, reinterpret_cast<const sockaddr*>(&clientName),
             sizeof clientName);
    pos += len;
    ++sent;
  }
  for (size_t i = 0; i < sent; ++i) {
    if (asTime) {
      int64_t offset = 0;
      int r = link.timeExchange(offset);
      if (r > 0 || r < -4) std::abort();
      // The time request itself lands on the server socket; drop it.
      uint8_t sink[64];
      while (::recv(server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    } else {
      zf::ServicePacket p;
      int r = link.receive(p, 200ms);
      checkResult(r, p);
      if (r == 0) break;
    }
  }
  if (link.bytesReceived() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0: fuzzStream(data, size, false); break;
    case 1: fuzzStream(data, size, true); break;
    case 2: fuzzDatagrams(data, size, false); break;
    default: fuzzDatagrams(data, size, true); break;
  }
  return 0;
}
