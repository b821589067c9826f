/*
 * Wires the NTP client, the optional service exchange and the GPS callbacks into one TimeManager
 * and offers it as the process's time keeper. The manager calls back into this object through
 * lambdas that capture it, so the object must outlive every synchronization.
 */
#include "timesync/time_sync.h"

#include "common/status.h"
#include "common/timekeeper.h"
#include "timesync/ntp_client.h"
#include "timesync/udp_transport.h"

namespace zf::timesync {

TimeSync::TimeSync(TimeSyncSettings settings) : settings_(std::move(settings)) {
  transport_ = std::make_unique<UdpNtpTransport>();
  // The client is handed a reference to the transport, so the transport is built first and, being
  // declared earlier, destroyed later.
  client_ = std::make_unique<NtpClient>(*transport_, settings_.ntpServers);

  TimeSources sources;
  sources.ntp = [this] { return measureNtp(); };
  // Ordinary receivers never contact the service's time server.
  if (settings_.serviceTimeExchange && settings_.serviceHardware) {
    // Set only when both callbacks exist. Left empty, it makes the manager go straight from a
    // failed NTP attempt to failed().
    sources.service = [this] {
      return settings_.serviceTimeExchange(settings_.timeServer, settings_.timeServerPort);
    };
    sources.serviceAvailable = settings_.serviceHardware;
  }
  sources.gpsTimeValid = settings_.gpsTimeValid;
  sources.requestGpsTime = settings_.requestGpsTime;
  sources.timestampsRequired = settings_.timestampsRequired;

  TimeManagerSettings ms;
  ms.retryCap = settings_.resyncInterval;
  manager_ = std::make_unique<TimeManager>(
      std::move(sources), ms,
      [](std::string_view key, std::string_view value) { status().set(key, value); });
}

// Runs while manager_ still exists, so the process is not left pointing at a destroyed keeper.
TimeSync::~TimeSync() { uninstall(); }

void TimeSync::install() { setTimeKeeper(manager_.get()); }

void TimeSync::uninstall() {
  if (timeKeeper() == manager_.get()) setTimeKeeper(nullptr);
}

std::optional<int64_t> TimeSync::measureNtp() {
  // The result is held while the socket is closed, so a failed measurement releases the descriptor
  // too.
  std::optional<NtpMeasurement> m = client_->measureOffset(kAllRegions);
  // No descriptor is held between measurements, which are minutes apart.
  transport_->close();
  if (!m) return std::nullopt;
  return m->offsetMicros;
}

bool TimeSync::applyGpsTime(int64_t seconds, int64_t micros) {
  return manager_->applyGpsTime(seconds, micros);
}

}  // namespace zf::timesync
