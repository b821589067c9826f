// The receivers' side of TCP: a connect that does not hang the reader for
// minutes on an unreachable host, and keepalive that finds a dead peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zf {

// How long a receiver connect may take before the reader tries again.
constexpr std::chrono::seconds kReceiverConnectTimeout{10};
// Dead receivers behind a silent network are found by keepalive probes.
constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;

// Connects an IPv4 TCP socket (close-on-exec, keepalive on) and returns the
// descriptor in blocking mode, or -1 (also when the station stops meanwhile).
int connectReceiverTcp(uint32_t address, uint16_t port,
                       std::chrono::milliseconds timeout = kReceiverConnectTimeout);

// Turns keepalive on with the receiver timings. Returns 0 or -1.
int setReceiverKeepalive(int fd);

}  // namespace zf
