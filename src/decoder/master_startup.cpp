// Start-up glue of the master thread: options, monitor keys, thread name.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/lock.h"
#include "decoder/master.h"
#include "common/status.h"
#include "frame/options.h"

namespace zf {

namespace {
constexpr const char* kThreadName = "th_master_tcp";
std::mutex g_threadLock;
std::thread g_thread;
}  // namespace

MasterSettings masterSettingsFromOptions() {
  MasterSettings s;
  s.lpmap = lc_yes("lpmap");
  s.lpmapPath = lc_string("lpmap-file");
  if (s.lpmapPath.empty()) s.lpmapPath = "/tmp/lpmap.bin";
  // The receiver position from the configuration: both coordinates, in range.
  const std::string lat = lc_string("receiver-lat"), lon = lc_string("receiver-lon");
  if (!lat.empty() && !lon.empty()) {
    char* latEnd = nullptr;
    char* lonEnd = nullptr;
    double la = std::strtod(lat.c_str(), &latEnd), lo = std::strtod(lon.c_str(), &lonEnd);
    // strtod stops at the first character it cannot use, so an end pointer short of the terminator
    // means trailing text, as in "48.1N". It also accepts "nan" and "inf", hence the finite test.
    // The pair 0,0 is refused although each value is in range.
    if (*latEnd == '\0' && *lonEnd == '\0' && std::isfinite(la) && std::isfinite(lo) &&
        la >= -90 && la <= 90 && lo >= -180 && lo <= 180 && !(la == 0 && lo == 0)) {
      s.receiverPosition = true;
      s.receiverLat = float(la);
      s.receiverLon = float(lo);
      // The altitude is not validated: empty or non-numeric text becomes 0 and the position still
      // counts.
      s.receiverAlt = float(std::strtod(lc_string("receiver-alt").c_str(), nullptr));
    } else {
      std::printf("[master][w]Invalid receiver position %s, %s ignored\n", lat.c_str(), lon.c_str());
    }
  }
  s.publishStatus = [](const char* key, const std::string& value) {
    status().set(key, value);
  };
  return s;
}

void th_master_tcp() {
  setThreadName(kThreadName);
  runMaster(masterSettingsFromOptions());
}

bool startMasterThread() {
  std::lock_guard<std::mutex> lock(g_threadLock);
  // A thread stays joinable after its function has returned, so a second start is refused until
  // joinMasterThread has run.
  if (g_thread.joinable()) return false;
  try {
    g_thread = std::thread([] { th_master_tcp(); });
  } catch (const std::system_error& e) {
    // The failed construction leaves g_thread empty, so a later start may try again.
    std::fprintf(stderr, "[master][e]Could not start the processing thread: %s\n", e.what());
    return false;
  }
  return true;
}

void joinMasterThread() {
  // The lock is held for the whole join, so a concurrent start blocks until runMaster returns;
  // nothing here asks it to stop.
  std::lock_guard<std::mutex> lock(g_threadLock);
  if (g_thread.joinable()) g_thread.join();
}

void printMapSizes() {
  std::fprintf(stderr, "b_ac_map.count()=%u\n", b_ac_map.count());
  std::fprintf(stderr, "b_addr_map.count()=%lu\n", static_cast<unsigned long>(b_addr_map.count()));
}

}  // namespace zf
