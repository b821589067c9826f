#include "common/runstate.h"

#include <atomic>
#include <condition_variable>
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

}  // namespace

bool running() { return g_running.load(std::memory_order_acquire); }

void clearRunning() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running.store(false, std::memory_order_release);
  }
  g_wake.notify_all();
}

void resetRunning() {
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
  g_restart.store(true, std::memory_order_release);
  requestStop();
}

bool restartRequested() { return g_restart.load(std::memory_order_acquire); }

void clearRestartRequest() { g_restart.store(false, std::memory_order_release); }

bool sleepWhileRunning(std::chrono::microseconds d) {
  if (clockSource() != nullptr) {
    if (running()) sleepFor(d);
    return running();
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  g_wake.wait_for(lock, d, [] { return !g_running.load(std::memory_order_acquire); });
  return running();
}

}  // namespace zf
