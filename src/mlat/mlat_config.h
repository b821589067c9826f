// The MLAT settings the service hands the station in the "mlat" node of its
// feed configuration, and the store the MLAT thread reads them from.
//
// The feed configuration is downloaded by the feed thread; when it has been
// read, its reader fills an MlatConfig and calls applyMlatConfig() once.
// The MLAT thread does nothing until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zf::mlat {

struct MlatConfig {
  // Stored lengths of the texts (longer ones are cut).
  static constexpr size_t kServerMax = 128;
  static constexpr size_t kModeMax = 4;
  static constexpr size_t kAliasMax = 32;

  bool enabled = false;     // "enabled" is 1 (and the service allows MLAT here)
  std::string server;       // "server"; empty when absent
  uint16_t serverPort = 0;  // "server-port"; 0 when absent
  std::string mode;         // "mode": "tcp" selects TCP, anything else UDP
  std::string alias;        // "alias", sent at registration
  uint8_t reduceFlow = 0;   // "reduce-flow", bandwidth reduction level 0-15
  bool mobile = false;      // the feed's "mobile": the station moves, MLAT follows its GPS fixes
  // The station position of the same feed configuration.
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

// Identity text when no interface has a usable MAC address.
inline constexpr const char* kNoIdentity = "00:00:00:00:00:00";

// The station identity: the MAC address text of eth0, else of the first
// interface (by name) that is not the loopback and has a non-zero address,
// else kNoIdentity. netDirectory is the kernel's interface directory.
std::string stationIdentity(const std::string& netDirectory = "/sys/class/net");

class MlatConfigStore {
 public:
  // Stores the configuration (texts cut to their stored lengths, the
  // reduction level to 4 bits) and, when the service is enabled, reads the
  // station identity; then marks the configuration as received.
  void apply(const MlatConfig& config, const std::string& netDirectory = "/sys/class/net");
  bool received() const { return received_.load(std::memory_order_acquire); }
  std::optional<MlatConfig> config() const;
  std::string identity() const;
  void reset();  // tests

 private:
  mutable std::mutex mutex_;
  MlatConfig config_;
  std::string identity_ = kNoIdentity;
  std::atomic<bool> received_{false};
};

// The station's store, read by the MLAT thread.
MlatConfigStore& mlatConfigStore();
// What the feed configuration calls when it has read the "mlat" node.
inline void applyMlatConfig(const MlatConfig& config) { mlatConfigStore().apply(config); }

}  // namespace zf::mlat
