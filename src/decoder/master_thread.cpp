// The master thread and the SIGUSR2 report of the map sizes.
#include <cstdio>
#include <system_error>

#include "common/lock.h"
#include "decoder/master.h"

namespace zf {

bool MasterThread::start(MasterSettings settings) {
  if (thread_.joinable()) return false;
  try {
    // The settings move into the closure, so the thread owns them after start returns; without
    // mutable, s would be const and could not be moved on into runMaster.
    thread_ = std::thread([s = std::move(settings)]() mutable {
      setThreadName(kThreadName);
      runMaster(std::move(s));
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[master][e]Could not start the processing thread: %s\n", e.what());
    return false;
  }
  return true;
}

void MasterThread::join() {
  if (!thread_.joinable()) return;
  messageRing().interrupt();  // an idle master would sleep out its pop time-out
  thread_.join();
}

void printMapSizes() {
  std::fprintf(stderr, "b_ac_map.count()=%u\n", b_ac_map.count());
  std::fprintf(stderr, "b_addr_map.count()=%lu\n", static_cast<unsigned long>(b_addr_map.count()));
}

}  // namespace zf
