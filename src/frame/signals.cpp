#include "frame/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/lock.h"
#include "common/runstate.h"
#include "frame/monitor.h"
#include "frame/process.h"
#include "frame/workers.h"

namespace zf {
namespace {

constexpr const char* kSignalThreadName = "th_signals";
// Written by stopSignalHandling(): no signal has the number 0.
constexpr uint8_t kStopByte = 0;
int g_pipe[2] = {-1, -1};
std::thread g_thread;

void onSignal(int signo) {
  int saved = errno;
  uint8_t b = uint8_t(signo);
  if (g_pipe[1] >= 0) {
    ssize_t n = ::write(g_pipe[1], &b, 1);
    (void)n;  // a full pipe already holds pending signals
  }
  errno = saved;
}

void signalThread() {
  setThreadName(kSignalThreadName);
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    uint8_t b = 0;
    ssize_t got = ::read(g_pipe[0], &b, 1);
    if (got == 1 && b == kStopByte) return;
    if (got == 1) handleSignal(b);
  }
}

}  // namespace

void publishDfStatistics() {
  StationHooks& h = stationHooks();
  uint32_t counters[32] = {};
  if (h.takeDfCounters) h.takeDfCounters(counters);
  if (h.onDfStatistics) h.onDfStatistics(counters);
  std::string text;
  char buf[16];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%x" : ",%x", counters[i]);
    text += buf;
  }
  Monitor& m = monitor();
  m.set("df-stats", text);
  m.set("df-stats-since", process().dfResetTime.load());
  m.writeFile();
  process().dfResetTime = int32_t(utcSeconds());
}

void handleSignal(int signo) {
  switch (signo) {
    case SIGINT:
    case SIGTERM:
      if (!running()) {
        std::printf("[main][i]Forcing process termination\n");
        std::fflush(stdout);
        std::fflush(stderr);
        // What is captured still reaches the log and the console.
        if (stationHooks().stopLogCapture) stationHooks().stopLogCapture();
        _exit(kForcedExitStatus);
      }
      std::printf("[main][i]Terminating on user request\n");
      std::fflush(stdout);
      // A second Ctrl-C then ends the process at once.
      if (signo == SIGINT) signal(SIGINT, SIG_DFL);
      requestStop();
      break;
    case SIGUSR1:
      publishDfStatistics();
      break;
    case SIGUSR2:
      if (stationHooks().printMapSizes) stationHooks().printMapSizes();
      break;
    default:  // SIGABRT, SIGHUP: handled and ignored
      break;
  }
}

bool startSignalHandling() {
  if (g_thread.joinable()) return true;
  if (g_pipe[0] < 0) {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      return false;
    }
    fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGABRT, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    g_thread = std::thread(signalThread);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[main][e]Could not start the signal thread: %s\n", e.what());
    return false;
  }
  return true;
}

void stopSignalHandling() {
  if (!g_thread.joinable()) return;
  uint8_t b = kStopByte;
  // The pipe is non-blocking; when it is full the thread is awake anyway and
  // reads on to the stop byte once there is room.
  while (::write(g_pipe[1], &b, 1) != 1) {
    if (errno != EAGAIN && errno != EINTR) return;  // no way to wake it: leave it
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_thread.join();
}

}  // namespace zf
