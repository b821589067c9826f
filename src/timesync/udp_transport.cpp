/*
 * Carries NTP datagrams over one UDP socket, opened on demand and kept until close(). open() has
 * to succeed before sendTo() and receive() can move data. receive() waits for readiness and then
 * reads without blocking; a timeout, an error and a closed socket all come back as nullopt.
 */
#include "timesync/udp_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/resolver.h"

namespace zf::timesync {

UdpNtpTransport::UdpNtpTransport(Resolver resolver) : resolver_(std::move(resolver)) {
  if (!resolver_) resolver_ = [](const std::string& host) { return resolveHost(host); };
}

bool UdpNtpTransport::open() {
  // Reuses the socket, so repeated calls within a measurement keep the same descriptor.
  if (socket_.fd() >= 0 && socket_.kind() == Socket::Kind::Udp) return true;
  return socket_.openUdp() == 0;
}

std::optional<uint32_t> UdpNtpTransport::resolve(const std::string& host) {
  uint32_t a = resolver_(host);
  if (a == INADDR_NONE) return std::nullopt;
  return a;
}

bool UdpNtpTransport::sendTo(uint32_t addr, uint16_t port, std::span<const uint8_t> data) {
  sockaddr_in to = makeAddress(addr, port);
  ssize_t n = socket_.sendTo(data.data(), data.size(), to);
  // A partial send counts as a failure, just like an error return.
  return n == ssize_t(data.size());
}

std::optional<NtpTransport::Datagram> UdpNtpTransport::receive(std::span<uint8_t> buf,
                                                               std::chrono::microseconds wait) {
  if (socket_.fd() < 0) return std::nullopt;
  // Rounds up, so a remaining 300 microseconds becomes 1 ms instead of 0, which would end the wait
  // at once.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  if (waitForFd(socket_.fd(), POLLIN, ms) != 1) return std::nullopt;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // Readiness without a datagram (an error surfaced as readiness) must not
  // turn into a blocking read: the caller simply waits on.
  ssize_t n = ::recvfrom(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.length = size_t(n);
  // The address stays in network order, as resolve() delivers it, while the port is converted to
  // host order.
  d.addr = from.sin_addr.s_addr;
  d.port = ntohs(from.sin_port);
  return d;
}

}  // namespace zf::timesync
