// The station's time keeper, built from the settings: the six NTP hosts
// (`ntp-host-1`..`ntp-host-6`, each "host" or "host:port"), the service's
// time server (`time-server`, `time-server-port`) and the
// resynchronisation interval (`time-sync-interval`). Its status keys go to
// the station's monitor, its lines to standard output.
//
// install() may be called before the options are read: every setting is
// read when it is first needed, at the first synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "timesync/time_manager.h"

namespace zf::timesync {

struct InstallOptions {
  // The service's time exchange against host:port: the offset (server
  // minus station) in microseconds, nullopt on failure.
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

// Builds the station's manager (replacing an earlier one) and installs it
// with zf::setTimeKeeper(). The manager lives until the process ends.
TimeManager& install(InstallOptions options = {});
// The installed manager, nullptr before install().
TimeManager* installedManager();

// For the receiver's thread: a GPS time report (UTC seconds, microseconds).
// False when no manager is installed or the report was not applied.
bool applyGpsTime(int64_t seconds, int64_t micros);

// Settings as the station reads them (exposed for tests).
std::vector<std::string> ntpServersFromOptions();
uint16_t timeServerPortFromOptions();

}  // namespace zf::timesync
