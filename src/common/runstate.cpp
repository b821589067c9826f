#include "common/runstate.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/clock.h"
#include "common/status.h"

namespace zf {
namespace {

std::atomic<bool> g_running{true};
std::atomic<bool> g_restart{false};
std::atomic<int> g_exitStatus{0};
std::mutex g_mutex;
std::condition_variable g_wake;  // waits on the steady clock

// Kept for the life of the process.
int stopEventFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
// Made before main runs, with the other process-wide objects, so that it
// is one of the descriptors a process starts with, not one that appears
// later (descriptor counts stay steady).
[[maybe_unused]] const int g_stopFdAtStart = stopEventFd();

}  // namespace

// (clearRunning() makes it too, so a stop before the first use is not missed.)
int stopDescriptor() { return stopEventFd(); }

bool running() { return g_running.load(std::memory_order_acquire); }

void clearRunning() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running.store(false, std::memory_order_release);
  }
  g_wake.notify_all();
  const int fd = stopEventFd();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;  // a counter that is already set says the same
  }
}

void resetRunning() {
  const int fd = stopEventFd();
  if (fd >= 0) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
  g_exitStatus.store(0);
  g_running.store(true, std::memory_order_release);
}

void requestStop() {
  status().set("shutdown", "yes");  // the monitor writes its file when a write is due
  clearRunning();
}

void requestStopWithStatus(int status) {
  int none = 0;
  g_exitStatus.compare_exchange_strong(none, status);
  requestStop();
}

int stopExitStatus() { return g_exitStatus.load(); }

void requestRestart() {
  // Set before the running flag is cleared, so a thread that sees the stop also sees the restart
  // request.
  g_restart.store(true, std::memory_order_release);
  requestStop();
}

bool restartRequested() { return g_restart.load(std::memory_order_acquire); }

void clearRestartRequest() { g_restart.store(false, std::memory_order_release); }

bool sleepWhileRunning(std::chrono::microseconds d) {
  // With a clock source installed, the sleep goes through sleepFor and is not cut short by g_wake.
  if (clockSource() != nullptr) {
    if (running()) sleepFor(d);
    return running();
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate returns at once if the flag is already cleared and ignores spurious wake-ups.
  g_wake.wait_for(lock, d, [] { return !g_running.load(std::memory_order_acquire); });
  return running();
}

}  // namespace zf
