// The station's time keeper as one piece: the NTP client over UDP, the
// service's time exchange where the hardware asks for it, the GPS hand-over
// and the manager that keeps the corrected clock. Start-up builds it from
// plain settings and installs it as the process's time keeper; it is
// uninstalled before it is destroyed, after every thread that reads the
// corrected clock has been joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "timesync/time_manager.h"

namespace zf::timesync {

class NtpClient;
class UdpNtpTransport;

struct TimeSyncSettings {
  // The NTP servers by region ("host" or "host:port"; "" leaves a region out).
  std::vector<std::string> ntpServers;
  // The service's time server.
  std::string timeServer;
  uint16_t timeServerPort = 0;
  // The resynchronisation interval, the cap of the retry back-off.
  std::chrono::seconds resyncInterval{600};
  // The service's time exchange against host:port: the offset (server
  // minus station) in microseconds, nullopt on failure. Empty: never asked.
  std::function<std::optional<int64_t>(const std::string& host, uint16_t port)> serviceTimeExchange;
  // True on the service's own receiver hardware, the only place where the
  // service time server is asked (read at each synchronisation).
  std::function<bool()> serviceHardware;
  // The GPS link currently reports valid GPS time; ask the receiver link for
  // a GPS time report (answered through applyGpsTime()).
  std::function<bool()> gpsTimeValid;
  std::function<void()> requestGpsTime;
  // The feed configuration requires valid timestamps.
  std::function<bool()> timestampsRequired;
};

class TimeSync {
 public:
  // Status keys go to zf::status(), lines to standard output.
  explicit TimeSync(TimeSyncSettings settings);
  ~TimeSync();
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

  TimeManager& manager() { return *manager_; }
  // Makes the manager the process's time keeper (zf::setTimeKeeper), and
  // takes it back (only when it is still the installed one).
  void install();
  void uninstall();

  // For the receiver's thread: a GPS time report (UTC seconds, microseconds).
  // False when it was not applied.
  bool applyGpsTime(int64_t seconds, int64_t micros);

 private:
  std::optional<int64_t> measureNtp();

  TimeSyncSettings settings_;
  std::unique_ptr<UdpNtpTransport> transport_;
  std::unique_ptr<NtpClient> client_;
  std::unique_ptr<TimeManager> manager_;
};

}  // namespace zf::timesync
