// A minimal SNTP client: measures the offset between the station's clock and
// a list of NTP servers (the six regional public pools by default) and
// combines the answers into one trimmed mean. It never sets any clock; the
// time synchronisation manager keeps the result as an offset.
//
// The network sits behind NtpTransport, so the sampling rules can be driven
// by a scripted transport under a ManualClock, and the real UDP transport
// can be pointed at a local test server on any port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zf::timesync {

inline constexpr uint16_t kNtpPort = 123;
// The six servers are asked by region: Europe, North America, Asia, Oceania,
// South America, Africa.
inline constexpr size_t kNtpRegions = 6;
inline constexpr unsigned kAllRegions = 0xFF;

// An NTP server setting: "host" or "host:port".
struct NtpServer {
  std::string host;
  uint16_t port = kNtpPort;
};
// nullopt for an empty host or a port that is not 1..65535.
std::optional<NtpServer> parseNtpServer(std::string_view text);

// One UDP socket's worth of operations, as the client needs them.
class NtpTransport {
 public:
  virtual ~NtpTransport() = default;
  // Opens the socket unless it is open. False when no socket can be had.
  virtual bool open() = 0;
  // IPv4 address of a host name (network byte order), nullopt if none.
  virtual std::optional<uint32_t> resolve(const std::string& host) = 0;
  virtual bool sendTo(uint32_t addr, uint16_t port, std::span<const uint8_t> data) = 0;
  struct Datagram {
    size_t length = 0;  // bytes stored (a longer datagram is cut)
    uint32_t addr = 0;  // sender, network byte order
    uint16_t port = 0;  // sender, host byte order
  };
  // Waits at most `wait` for one datagram; nullopt on time-out or error.
  virtual std::optional<Datagram> receive(std::span<uint8_t> buf, std::chrono::microseconds wait) = 0;
};

struct NtpClientSettings {
  // How long one server gets to answer.
  std::chrono::microseconds answerTimeout{1500000};
  // Longest single wait, so a stop request ends a measurement promptly.
  std::chrono::microseconds waitSlice{100000};
};

struct NtpMeasurement {
  int64_t offsetMicros = 0;  // seconds and microseconds both truncated towards zero
  int samples = 0;
  int attempts = 0;
  int passes = 0;
};

class NtpClient {
 public:
  // `servers` in query order (a region mask bit per index); entries that do
  // not parse are skipped.
  NtpClient(NtpTransport& transport, std::vector<std::string> servers,
            NtpClientSettings settings = {});

  // One query; the offset in seconds when a usable answer arrived. Returns
  // early (nullopt) when the running flag is cleared.
  std::optional<double> queryServer(const std::string& server);

  // Passes over the selected servers until at least 2 passes and 6 samples,
  // never starting a pass after more than 15 attempts; then the trimmed
  // mean of at least 4 samples.
  std::optional<NtpMeasurement> measureOffset(unsigned regionMask = kAllRegions);

  // The attempts of the last measurement, also when it failed.
  const NtpMeasurement& lastMeasurement() const { return last_; }
  const std::vector<std::string>& servers() const { return servers_; }

 private:
  NtpTransport& transport_;
  std::vector<std::string> servers_;
  NtpClientSettings settings_;
  NtpMeasurement last_;
  // Hosts that did not resolve during the current measurement: a resolver
  // that has to time out is asked once per measurement, not once per pass.
  std::vector<std::string> unresolved_;
  bool measuring_ = false;
};

}  // namespace zf::timesync
