// The NTP client's real transport: one UDP socket, reused for every query of
// a measurement, and the station's resolver (a "host" may be an IPv4
// literal, which never reaches the resolver).
#pragma once

#include <functional>

#include "common/socket.h"
#include "timesync/ntp_client.h"

namespace zf::timesync {

class UdpNtpTransport : public NtpTransport {
 public:
  // Resolves host names to IPv4 in network order, INADDR_NONE for none.
  using Resolver = std::function<uint32_t(const std::string& host)>;
  // Without a resolver the station's (DNS mode aware) one is used.
  explicit UdpNtpTransport(Resolver resolver = {});

  bool open() override;
  std::optional<uint32_t> resolve(const std::string& host) override;
  bool sendTo(uint32_t addr, uint16_t port, std::span<const uint8_t> data) override;
  std::optional<Datagram> receive(std::span<uint8_t> buf, std::chrono::microseconds wait) override;
  void close() { socket_.close(); }

 private:
  Socket socket_;
  Resolver resolver_;
};

}  // namespace zf::timesync
