#include "frame/startup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/util.h"
#include "decoder/master_output.h"
#include "frame/monitor.h"
#include "frame/options.h"
#include "frame/process.h"
#include "frame/signals.h"
#include "frame/supervise.h"
#include "frame/workers.h"
#include "zf_build_config.h"

namespace zf {
namespace {

// The configuration lives in a directory of the station's own; a station
// set up by hand before (no such directory) keeps the older place.
constexpr const char* kDefaultConfig = "/etc/zeltfeed/zeltfeed.ini";
constexpr const char* kOlderDefaultConfig = "/etc/zeltfeed.ini";
constexpr const char* kPiawarePath = "/usr/bin/piaware";
constexpr size_t kStdioBufferBytes = 1024;
constexpr auto kAfterMlatPause = std::chrono::seconds(1);
// The start delay is meant for seconds or minutes; a day bounds nonsense.
constexpr long kMaxStartSleepS = 86400;
constexpr const char* kSelfExe = "/proc/self/exe";

#if ZF_TEST_HOOKS
// Tests only (built with ZF_TEST_HOOKS): hold the stop path this many
// milliseconds, so that a second stop request can arrive while the first is
// still being carried out.
constexpr const char* kEnvSlowStop = "ZF_TEST_SLOW_STOP_MS";
// Tests only: step the wall clock by this many seconds once, during the
// first sleep of the process. Removed from the environment at once, so a
// re-executed process runs on the plain clock.
constexpr const char* kEnvWallStep = "ZF_TEST_WALL_STEP_S";

// Tests only (long runs): repeat the step every this many seconds of the
// steady clock, alternating its sign, so that the wall clock goes forward
// and back again without drifting away.
constexpr const char* kEnvWallStepEvery = "ZF_TEST_WALL_STEP_EVERY_S";
constexpr int64_t kMaxTestStepS = 1000000;

// The system clocks with a step of the wall clock: once, or repeated.
class SteppingClock : public ClockSource {
 public:
  SteppingClock(int64_t stepMicros, int64_t everyMicros)
      : pending_(stepMicros), step_(stepMicros), every_(everyMicros),
        nextMono_(systemClockMicros(CLOCK_MONOTONIC) + everyMicros) {}
  int64_t wallMicros() override { return systemClockMicros(CLOCK_REALTIME) + offset_.load(); }
  int64_t monoMicros() override { return systemClockMicros(CLOCK_MONOTONIC); }
  void sleepFor(std::chrono::microseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
    offset_ += pending_.exchange(0);
    if (every_ <= 0) return;
    std::lock_guard<std::mutex> lock(repeatMutex_);
    if (monoMicros() < nextMono_) return;
    nextMono_ = monoMicros() + every_;
    // Every second step takes the clock back to where it was.
    offset_ += (offset_.load() == 0) ? step_ : -offset_.load();
  }

 private:
  std::atomic<int64_t> pending_;
  std::atomic<int64_t> offset_{0};
  const int64_t step_;
  const int64_t every_;
  std::mutex repeatMutex_;
  int64_t nextMono_;
};

int64_t g_testWallStepS = 0;
int64_t g_testWallStepEveryS = 0;

void readTestClock() {
  const char* step = getenv(kEnvWallStep);
  if (step == nullptr) return;
  g_testWallStepS = std::clamp<int64_t>(std::strtoll(step, nullptr, 10), -kMaxTestStepS, kMaxTestStepS);
  unsetenv(kEnvWallStep);
  if (const char* every = getenv(kEnvWallStepEvery)) {
    g_testWallStepEveryS = std::clamp<int64_t>(std::strtoll(every, nullptr, 10), 0, kMaxTestStepS);
    unsetenv(kEnvWallStepEvery);
  }
}

// Installed right before the supervision loop, so the step falls into its
// first pass.
void installTestClock() {
  if (g_testWallStepS != 0) {
    setClockSource(new SteppingClock(g_testWallStepS * 1000000, g_testWallStepEveryS * 1000000));
  }
}

void testSlowStop() {
  const char* ms = getenv(kEnvSlowStop);
  if (ms == nullptr) return;
  long v = std::strtol(ms, nullptr, 10);
  if (v > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(v, 60000L)));
}
#else
// The station for users: no test hooks.
void readTestClock() {}
void installTestClock() {}
void testSlowStop() {}
#endif  // ZF_TEST_HOOKS

void startLogging() {
  if (lc_has("raw-stdout") || lc_has("signup") || lc_has("reconfigure")) return;
  if (lc_string("zeltkey").empty()) return;
  LogCaptureSettings ls;
  ls.baseName = lc_string("log-base");
  if (ls.baseName.empty()) {
    std::string dir = lc_string("log-path");
    if (!dir.empty()) {
      if (dir.back() != '/' && dir.back() != '\\') dir += '/';
      ls.baseName = dir + "zeltfeed";
    }
  }
  ls.echo = !lc_has("quiet");
  ls.mode = lc_long("log-rotate");
  std::fflush(stdout);
  std::fflush(stderr);
  std::fflush(stdin);
  if (stationHooks().startLogCapture) stationHooks().startLogCapture(ls);
}

void chooseDnsMode() {
  // Without a resolver wired in, the system resolver is used as it is.
  if (stationHooks().chooseDnsMode) {
    stationHooks().chooseDnsMode(lc_string("dns-verify-host"), lc_string("dns-mode"));
  }
}

void writePidFile() {
  if (!lc_has("write-pid")) return;
  const char* path = lc_arg("write-pid");
  if (path == nullptr || *path == '\0') return;
  FILE* f = std::fopen(path, "wbe");
  if (f == nullptr) return;  // a pid file is a courtesy
  std::fprintf(f, "%d", int(getpid()));
  std::fclose(f);
}

bool startSlot(WorkerId id, int index = 0) {
  WorkerSlot& w = worker(id);
  if (!w.start) return false;
  if (!w.start(index)) return false;
  ++w.started;
  return true;
}

void startWorkersBeforeSync() {
  int readers = process().readerCount.load();
  if (readers > 0) startSlot(WorkerId::Master);
  for (int i = 0; i < readers; ++i) {
    if (startSlot(WorkerId::Readers, i)) std::printf("[main][i]Reader %d started\n", i);
  }
  if (startSlot(WorkerId::Sbs1Emulation)) std::printf("[main][i]Basestation started\n");
  if (startSlot(WorkerId::BaseStationFeed)) std::printf("[main][i]Socket server started\n");
  if (startSlot(WorkerId::BeastOutFeed)) std::printf("[main][i]Beast output server started\n");
  bool mlatOrGps = false;
  if (startSlot(WorkerId::Mlat)) {
    std::printf("[main][i]MLAT data feed started\n");
    mlatOrGps = true;
  } else if (startSlot(WorkerId::GpsOnly)) {
    std::printf("[main][i]GPS thread started\n");
    mlatOrGps = true;
  }
  if (mlatOrGps) sleepWhileRunning(kAfterMlatPause);
}

void startWorkersAfterSync() {
  if (!running()) return;  // stopped during the synchronisation: nothing more to start
  if (process().readerCount.load() > 0 && lc_has("zeltkey", true)) {
    monitor().set("zeltkey", maskKey(lc_string("zeltkey")));
    if (startSlot(WorkerId::Feed)) std::printf("[main][i]Feed Network client started\n");
  }
  if (startSlot(WorkerId::RawFeed)) std::printf("[main][i]RAW data server started\n");
}

void stopWorkers() {
  for (WorkerId id : kStopOrder) {
    WorkerSlot& w = worker(id);
    if (!w.stop) continue;
    // The statistics thread, the web server and the files are started
    // elsewhere; their stop functions know whether there is anything to do.
    bool startedElsewhere = id == WorkerId::Stats || id == WorkerId::Http || id == WorkerId::Files;
    if (w.started > 0 || startedElsewhere) w.stop();
  }
}

void setLineBuffered() {
  static char outBuf[kStdioBufferBytes];
  static char errBuf[kStdioBufferBytes];
  std::fflush(stdout);
  std::fflush(stderr);
  setvbuf(stdout, outBuf, _IOLBF, sizeof outBuf);
  setvbuf(stderr, errBuf, _IOLBF, sizeof errBuf);
}

}  // namespace

int mathSelfTestValue() {
  return int(distanceNm(50.06139f, 34.052223f, -138.18f));
}

bool mathSelfTest() {
  int d = mathSelfTestValue();
  if (d >= 5290 && d <= 5300) return true;
  std::printf("[main][e]Distance between LAX and KRK=%d - FAIL!\n", d);
  std::printf("[main][e]Fatal error, math test failed, please contact ZELT support!\n");
  return false;
}

std::vector<std::string> missingPieces() {
  const StationHooks& h = stationHooks();
  std::vector<std::string> missing;
  if (!h.startLogCapture) missing.push_back("log files");
  if (!worker(WorkerId::Http).stop) missing.push_back("web interface");
  if (!worker(WorkerId::Feed).start) missing.push_back("service feed");
  if (!worker(WorkerId::Mlat).start) missing.push_back("MLAT");
  if (!worker(WorkerId::GpsOnly).start) missing.push_back("GPS receiver link");
  if (!worker(WorkerId::Stats).stop) missing.push_back("reception statistics");
  if (!h.runWizard) missing.push_back("sign-up wizard");
  return missing;
}

void printUsage(const char* argv0) {
  std::printf("\nZELT Feeder/Decoder usage:\n");
  std::printf("%s --zeltkey=A1B2C3D4E5F60718| Start feeding process manually\n", argv0);
  std::printf("%s --signup                  | Sign up and configure\n", argv0);
  std::printf("%s --reconfigure             | Change configuration\n", argv0);
  std::printf("%s --version                 | Show binary version number\n", argv0);
}

void reexecute(char** argv, const char* image) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The same image the process runs, found even when it was started
  // through PATH; argv[0] is only the fallback.
  if (image == nullptr) image = kSelfExe;
  execv(image, argv);
  int err = errno;
  if (argv[0] && std::strchr(argv[0], '/')) {
    execv(argv[0], argv);
  } else if (argv[0]) {
    execvp(argv[0], argv);
  }
  std::printf("[main][e]Restart failed - execv %s: %s\n", image, std::strerror(err));
  std::fflush(stdout);
}

namespace {

void stopLogging() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (stationHooks().stopLogCapture) stationHooks().stopLogCapture();
}

int runStationSteps(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", kVersionText);
    return 0;
  }
  readTestClock();
  if (!mathSelfTest()) return kFatalStatus;

  std::string configDefault = resolvePath(pickConfigPath(kDefaultConfig, kOlderDefaultConfig));
  setStatusSink(&monitor());
  lc_init(argv, argc, configDefault.c_str());
  process().piawareInstalled = access(kPiawarePath, F_OK) == 0;
  startLogging();
  if (long s = lc_long("sleep"); s > 0) {
    sleepWhileRunning(std::chrono::seconds(s < kMaxStartSleepS ? s : kMaxStartSleepS));
  }

  process().featureWord |= kFeatureBits;
  try {
    if (toBigEndian16(0x1234) == 0x1234) {
      std::printf("[main][w]Big endian platforms are not supported\n");
      return kFatalStatus;
    }
  } catch (const std::exception&) {
    std::printf("[main][w]Big endian platforms are not supported\n");
    return kFatalStatus;
  }

  std::printf("[main][i]ZELT Feeder/Decoder [0x%08x]\n", process().featureWord.load());
  std::printf("[main][i]Version: %s/%s\n", kVersionText, "generic");
  std::printf("[main][i]Built on 20151210-0641 (r:df18-ce02108.git/Linux/armv7l)\n");

  writePidFile();
  for (const std::string& piece : missingPieces()) {
    std::printf("[main][w]Not part of this build: %s\n", piece.c_str());
  }
  chooseDnsMode();

  for (bool reconfigure : {false, true}) {
    if (!lc_has(reconfigure ? "reconfigure" : "signup")) continue;
    checkConfigFile(true, true, true);
    if (!stationHooks().runWizard) {
      std::printf("[main][e]The sign-up wizard is not available in this build\n");
      return kFatalStatus;
    }
    return stationHooks().runWizard(argv[0], reconfigure);
  }

  if (lc_has("version")) {
    std::printf("%s\n", kVersionText);
    return 0;
  }
  if (!lc_has("zeltkey", true) || lc_has("?") || lc_has("help")) {
    printUsage(lc_argv(0, "zeltfeed"));
    // Asked for help: every option after the usage text.
    if (lc_has("?") || lc_has("help")) std::fputs(optionHelpText().c_str(), stdout);
    return 0;
  }
  // The missing-file warning comes first; the set-up then refuses a short
  // key given on the command line.
  checkConfigFile(true, false, false);
  {
    long interval = lc_long("time-sync-interval");
    process().resyncIntervalS =
        uint32_t(std::clamp<long>(interval, long(kMinResyncIntervalS), long(UINT32_MAX)));
  }
  StationHooks& hooks = stationHooks();
  if (hooks.installFeedClock) hooks.installFeedClock();
  if (hooks.runSetup && hooks.runSetup() != 0) return kFatalStatus;

  if (lc_string("debug") == "stdout") {
    process().debugStream = stdout;
    process().debugEnabled = true;
    if (hooks.setOutputMode) hooks.setOutputMode(kOutputModeDebug);
  }

  Monitor& mon = monitor();
  mon.setRelativeBase(lc_string("monitor-dir"));
  if (!mon.open(lc_string("monitor-file"))) {
    std::printf("[main][e]Could not create monitor file!\n");
  } else {
    // Until the feed sets its own write interval (and on stations without a
    // feed) the file still follows the receiver within a second or two.
    mon.startFollower();
  }

  if (process().readerCount.load() > 0 && hooks.outputMode && hooks.setOutputMode &&
      (hooks.outputMode() & kOutputModeOutputBits) == 0) {
    hooks.setOutputMode(kOutputModeDecodeOnly);
  }

  startSignalHandling();
  setLineBuffered();

  if (hooks.beforeWorkers) hooks.beforeWorkers();
  startWorkersBeforeSync();
  initialClockSync(lc_has("gps-time"), process().mlatEnabled.load(), lc_yes("mlat-without-gps"));
  startWorkersAfterSync();

  SuperviseSettings ss;
  ss.ignoreTimeJumps = lc_has("ignore-time-jumps");
  ss.timeJumpLimitMs = process().timeJumpLimitMs.load();
  ss.resyncIntervalS = process().resyncIntervalS.load();
  installTestClock();
  superviseLoop(ss);

  requestStop();
  std::printf("[main][i]Terminating worker threads\n");
  std::fflush(stdout);
  testSlowStop();
  stopWorkers();
  stopSignalHandling();
  // The last state, shutdown=yes included, stays in the file for whoever
  // polls it after the process is gone.
  mon.stopFollower();
  mon.writeFile();
  mon.close();

  if (!restartRequested()) {
    std::printf("[main][i]Terminated successfully\n");
    std::fflush(stdout);
    // A part that ended the station on purpose (self-kill) chose the status.
    return stopExitStatus();
  }
  std::printf("[main][i]Terminated successfully, restarting\n");
  // Everything printed so far reaches the log before the image is replaced.
  stopLogging();
  reexecute(argv);
  return kFatalStatus;
}

}  // namespace

int runStation(int argc, char** argv) {
  int rc = runStationSteps(argc, argv);
  stopLogging();
  return rc;
}

}  // namespace zf
