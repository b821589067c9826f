// Start-up glue of the master thread: options, monitor keys, thread name.
#include <cstdio>

#include "common/lock.h"
#include "decoder/master.h"
#include "frame/monitor.h"
#include "frame/options.h"

namespace zf {

namespace {
constexpr const char* kThreadName = "th_master_tcp";
}  // namespace

MasterSettings masterSettingsFromOptions() {
  MasterSettings s;
  s.lpmap = lc_yes("lpmap");
  s.lpmapPath = lc_string("lpmap-file");
  if (s.lpmapPath.empty()) s.lpmapPath = "/tmp/lpmap.bin";
  s.publishStatus = [](const char* key, const std::string& value) {
    Monitor::instance().set(key, value);
  };
  return s;
}

void th_master_tcp() {
  setThreadName(kThreadName);
  runMaster(masterSettingsFromOptions());
}

void printMapSizes() {
  std::fprintf(stderr, "b_ac_map.count()=%u\n", b_ac_map.count());
  std::fprintf(stderr, "b_addr_map.count()=%lu\n", static_cast<unsigned long>(b_addr_map.count()));
}

}  // namespace zf
