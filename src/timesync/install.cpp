/*
 * Builds the station's TimeManager from callbacks and option values and publishes it to the rest
 * of the process. install() creates a Station that owns the manager together with the NTP client
 * and transport behind it, and wires the manager's time sources to that Station. Nothing
 * network-related is created until the manager first asks for an NTP measurement. Other threads
 * reach the current manager through an atomic pointer, while a mutex orders competing installs.
 */
#include "timesync/install.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/timekeeper.h"
#include "common/status.h"
#include "frame/options.h"
#include "frame/process.h"
#include "timesync/ntp_client.h"
#include "timesync/udp_transport.h"

namespace zf::timesync {
namespace {

constexpr const char* kNtpHostKeys[] = {"ntp-host-1", "ntp-host-2", "ntp-host-3",
                                        "ntp-host-4", "ntp-host-5", "ntp-host-6"};
constexpr uint16_t kDefaultTimeServerPort = 8099;

// Everything the installed manager uses, alive together.
struct Station {
  InstallOptions options;
  // Delays reading the NTP host options until the first measurement, since install() may run
  // before they are loaded.
  std::once_flag ntpOnce;
  std::unique_ptr<UdpNtpTransport> transport;
  // Holds a reference to *transport, so the transport must be created first and outlive it.
  std::unique_ptr<NtpClient> client;
  std::unique_ptr<TimeManager> manager;

  std::optional<int64_t> measureNtp() {
    std::call_once(ntpOnce, [this] {
      transport = std::make_unique<UdpNtpTransport>();
      client = std::make_unique<NtpClient>(*transport, ntpServersFromOptions());
    });
    std::optional<NtpMeasurement> m = client->measureOffset(kAllRegions);
    // No descriptor is held between measurements, which are minutes apart.
    transport->close();
    if (!m) return std::nullopt;
    return m->offsetMicros;
  }

  std::optional<int64_t> askService() {
    return options.serviceTimeExchange(lc_string("time-server"), timeServerPortFromOptions());
  }
};

// Keeps g_current, the keeper set by setTimeKeeper() and g_stations in step when two installs
// overlap.
std::mutex g_mutex;
// Replaced managers are kept, and none is destroyed at exit: a thread may
// still be inside one (the keeper pointer is read without a lock, and some
// workers are never joined).
std::vector<std::unique_ptr<Station>>* g_stations = new std::vector<std::unique_ptr<Station>>;
std::atomic<TimeManager*> g_current{nullptr};

}  // namespace

std::vector<std::string> ntpServersFromOptions() {
  std::vector<std::string> servers;
  for (size_t i = 0; i < std::size(kNtpHostKeys); ++i) {
    const char* v = lc_arg(kNtpHostKeys[i], kDefaultNtpHosts[i]);
    // A null value becomes an empty entry rather than being left out, so the later servers keep
    // their index and thus their region mask bit; the client skips the empty one.
    servers.emplace_back(v ? v : "");
  }
  return servers;
}

uint16_t timeServerPortFromOptions() {
  const char* v = lc_arg("time-server-port", "8099");
  char* end = nullptr;
  long port = v ? std::strtol(v, &end, 10) : 0;
  // The whole text must be a number in range: "8100" is taken, while "8100x", "0" and "70000" all
  // fall back to 8099.
  if (v == nullptr || end == v || *end != '\0' || port < 1 || port > 65535) {
    return kDefaultTimeServerPort;
  }
  return uint16_t(port);
}

TimeManager& install(InstallOptions options) {
  auto station = std::make_unique<Station>();
  // The callbacks below capture this raw pointer. It stays valid when the unique_ptr moves into
  // g_stations, because the Station itself does not move.
  Station* st = station.get();
  st->options = std::move(options);

  TimeSources sources;
  sources.ntp = [st] { return st->measureNtp(); };
  // Ordinary receivers never contact the service's time server.
  if (st->options.serviceTimeExchange && st->options.serviceHardware) {
    sources.service = [st] { return st->askService(); };
    sources.serviceAvailable = st->options.serviceHardware;
  }
  sources.gpsTimeValid = st->options.gpsTimeValid;
  sources.requestGpsTime = st->options.requestGpsTime;
  sources.timestampsRequired = st->options.timestampsRequired;

  TimeManagerSettings settings;
  settings.retryCapFn = [] {
    // Read on each call, so an interval loaded after install() still takes effect; smaller values
    // are raised to kMinResyncIntervalS.
    uint32_t s = process().resyncIntervalS.load();
    return std::chrono::seconds(s < kMinResyncIntervalS ? kMinResyncIntervalS : s);
  };
  st->manager = std::make_unique<TimeManager>(
      std::move(sources), settings,
      [](std::string_view key, std::string_view value) { status().set(key, value); });

  std::lock_guard<std::mutex> lock(g_mutex);
  g_current.store(st->manager.get());
  setTimeKeeper(st->manager.get());
  g_stations->push_back(std::move(station));
  return *st->manager;
}

TimeManager* installedManager() { return g_current.load(); }

bool applyGpsTime(int64_t seconds, int64_t micros) {
  // Loaded once, so the null test and the call use the same manager even if install() replaces it
  // in between.
  TimeManager* m = g_current.load();
  return m != nullptr && m->applyGpsTime(seconds, micros);
}

}  // namespace zf::timesync
