/*
 * Limits the MLAT settings handed over by one thread, publishes them to another and derives the
 * station's identity text from the network interfaces' address files. apply() does the slow part,
 * cutting texts and reading files, before it takes the mutex; it then swaps the results in and
 * raises the received flag last. config() checks that flag first and returns nothing until it is
 * up, whereas identity() gives kNoIdentity until an enabled configuration has been applied.
 */
#include "mlat/mlat_config.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <vector>


namespace zf::mlat {
namespace {

constexpr size_t kMacTextLength = 17;
constexpr const char* kPreferredInterface = "eth0";
constexpr const char* kLoopback = "lo";

// The first 17 characters of <dir>/<name>/address, or nothing.
std::optional<std::string> readMac(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name + "/address";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[kMacTextLength + 1] = {};
  // Seventeen characters cover aa:bb:cc:dd:ee:ff without the line end after it; a shorter file may
  // bring its line end along, which is stripped below.
  size_t n = std::fread(buf, 1, kMacTextLength, f);
  std::fclose(f);
  std::string mac(buf, n);
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == '\r')) mac.pop_back();
  return mac;
}

bool usable(const std::string& mac) {
  if (mac.size() != kMacTextLength) return false;
  // One character other than 0 and : is enough, so 00:00:00:00:00:00 is refused and
  // 00:00:00:00:00:01 accepted.
  return std::any_of(mac.begin(), mac.end(), [](char c) { return c != '0' && c != ':'; });
}

}  // namespace

std::string stationIdentity(const std::string& dir) {
  if (std::optional<std::string> mac = readMac(dir, kPreferredInterface)) return *mac;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == kLoopback) continue;
      names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir() promises no order; sorting makes the choice depend on the names alone.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<std::string> mac = readMac(dir, name);
    if (mac && usable(*mac)) return *mac;
  }
  return kNoIdentity;
}

void MlatConfigStore::apply(const MlatConfig& in, const std::string& netDirectory) {
  MlatConfig c = in;
  if (c.server.size() > MlatConfig::kServerMax) c.server.resize(MlatConfig::kServerMax);
  if (c.mode.size() > MlatConfig::kModeMax) c.mode.resize(MlatConfig::kModeMax);
  if (c.alias.size() > MlatConfig::kAliasMax) c.alias.resize(MlatConfig::kAliasMax);
  c.reduceFlow &= 0x0F;
  // The files are read before the lock is taken, so config() and identity() never wait for file
  // access.
  std::string identity = c.enabled ? stationIdentity(netDirectory) : std::string(kNoIdentity);
  {
    std::lock_guard<std::mutex> g(mutex_);
    config_ = std::move(c);
    identity_ = std::move(identity);
  }
  // Raised after the data is in place: a thread that sees true through the acquire load in
  // received() also finds the configuration stored.
  received_.store(true, std::memory_order_release);
}

std::optional<MlatConfig> MlatConfigStore::config() const {
  if (!received()) return std::nullopt;
  std::lock_guard<std::mutex> g(mutex_);
  return config_;
}

std::string MlatConfigStore::identity() const {
  std::lock_guard<std::mutex> g(mutex_);
  return identity_;
}

void MlatConfigStore::reset() {
  std::lock_guard<std::mutex> g(mutex_);
  config_ = {};
  identity_ = kNoIdentity;
  received_.store(false);
}

MlatConfigStore& mlatConfigStore() {
  static MlatConfigStore store;
  return store;
}

}  // namespace zf::mlat
