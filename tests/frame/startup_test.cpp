/*
 * Covers the program's start, restart and shutdown: self test, usage and version texts, the list
 * of unconnected parts, worker order, re-execution and signal handling. Signals are not raised;
 * the tests call handleSignal directly and look at the running flag, the monitor values and the
 * hooks. Because workers, hooks and flags are global, they are reset around the tests that change
 * them. Cases that end or replace the process run in a gtest child process.
 */
#include "frame/startup.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.h"
#include "common/runstate.h"
#include "frame/monitor.h"
#include "frame/process.h"
#include "frame/signals.h"
#include "frame/workers.h"

namespace zf {
namespace {

// A passing self test prints nothing, so the output has to be empty as well as the result true.
TEST(Startup, ArithmeticSelfTestGivesTheKnownDistance) {
  EXPECT_EQ(mathSelfTestValue(), 5296);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mathSelfTest());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Startup, UsageText) {
  testing::internal::CaptureStdout();
  printUsage("zf");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nZELT Feeder/Decoder usage:\n"
            "zf --zeltkey=A1B2C3D4E5F60718| Start feeding process manually\n"
            "zf --signup                  | Sign up and configure\n"
            "zf --reconfigure             | Change configuration\n"
            "zf --version                 | Show binary version number\n");
}

TEST(Startup, VersionTextAndMarker) {
  EXPECT_STREQ(kVersionText, "1.0.16-5");
  // Both sides are made std::string so that characters are compared and not addresses.
  EXPECT_EQ(std::string(kVersionMarked), std::string("QUORVAX-VER:") + kVersionText);
}

TEST(Startup, PiecesThatAreNotWiredInAreNamed) {
  // Workers set by an earlier test would shorten the list, so it starts from a clean table.
  resetWorkers();
  const std::vector<std::string> all = {"log files", "web interface", "service feed", "MLAT",
                                        "GPS receiver link", "reception statistics",
                                        "sign-up wizard"};
  // Order matters in this comparison. After a worker and a hook are connected below, their two
  // names must vanish and five of the seven remain.
  EXPECT_EQ(missingPieces(), all);
  setWorker(WorkerId::Feed, [](int) { return true; }, nullptr);
  stationHooks().runWizard = [](const char*, bool) { return 0; };
  std::vector<std::string> rest = missingPieces();
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "service feed"), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "sign-up wizard"), 0);
  EXPECT_EQ(rest.size(), all.size() - 2);
  resetWorkers();
}

// Pins selected positions only, among them that the readers stop before the master. The loop
// relies on Count being the last enumerator and requires a name for each worker.
TEST(Startup, WorkerOrders) {
  EXPECT_EQ(kStartBeforeSync[0], WorkerId::Master);
  EXPECT_EQ(kStartAfterSync[1], WorkerId::RawFeed);
  EXPECT_EQ(kStopOrder[0], WorkerId::Sbs1Emulation);
  EXPECT_EQ(kStopOrder[2], WorkerId::Readers);
  EXPECT_EQ(kStopOrder[3], WorkerId::Master);
  for (int i = 0; i < int(WorkerId::Count); ++i) EXPECT_NE(worker(WorkerId(i)).name, nullptr);
}

// A successful execv does not return, so getting past the call is itself the sign of failure. The
// message names the path from the second argument and the system's error text.
TEST(Startup, FailedReexecutionReportsAndReturns) {
  char arg0[] = "/nonexistent/zeltfeed";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  reexecute(argv, "/nonexistent/zeltfeed");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[main][e]Restart failed - execv /nonexistent/zeltfeed: No such file or directory\n");
}

TEST(Startup, ReexecutionRunsTheSameImage) {
  // The test binary itself comes back with arguments that make it exit 0.
  auto again = [] {
    char arg0[] = "zf_frame_tests";
    char arg1[] = "--gtest_filter=NoSuchTest.Anywhere";
    char* argv[] = {arg0, arg1, nullptr};
    reexecute(argv);
    // Reached only if the re-execution failed; status 3 then makes the expected exit code 0 fail.
    std::exit(3);
  };
  EXPECT_EXIT(again(), testing::ExitedWithCode(0), "");
}

// Monitor values, workers and the running flag are reset before and after each test, since a stop
// request would otherwise carry over into later ones.
class SignalActions : public ::testing::Test {
 protected:
  void SetUp() override {
    setStatusSink(&monitor());
    resetWorkers();
    monitor().clearValues();
    resetRunning();
  }
  void TearDown() override {
    resetWorkers();
    monitor().clearValues();
    resetRunning();
  }
  ManualClock clock;
  // Declared after the clock on purpose: members are destroyed in reverse order, so the scope ends
  // while the clock it points to still exists.
  ScopedClock scope{&clock};
};

TEST_F(SignalActions, Usr1PublishesAndZeroesTheDfCounters) {
  uint32_t counters[32] = {};
  counters[0] = 0x10;
  counters[11] = 255;
  counters[17] = 0xabcdef;
  uint32_t written[32] = {};
  // Reads and clears in one go, which is why the second signal publishes zeros. The lambdas refer
  // to locals of this test and are valid only while its body runs.
  stationHooks().takeDfCounters = [&](uint32_t out[32]) {
    for (int i = 0; i < 32; ++i) {
      out[i] = counters[i];
      counters[i] = 0;
    }
  };
  stationHooks().onDfStatistics = [&](const uint32_t c[32]) {
    for (int i = 0; i < 32; ++i) written[i] = c[i];
  };
  // The old reset time is published as the start of the counting period before it is replaced by
  // the current time. The counters appear in hexadecimal without a prefix, so 255 becomes ff.
  process().dfResetTime = 1234;
  handleSignal(SIGUSR1);
  EXPECT_EQ(monitor().get("df-stats"),
            "10,0,0,0,0,0,0,0,0,0,0,ff,0,0,0,0,0,abcdef,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  EXPECT_EQ(monitor().get("df-stats-since"), "1234");
  EXPECT_EQ(written[17], 0xabcdefu);
  EXPECT_EQ(process().dfResetTime.load(), int32_t(utcSeconds()));
  handleSignal(SIGUSR1);
  EXPECT_EQ(monitor().get("df-stats"),
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
}

TEST_F(SignalActions, TermRequestsStopAndUsr2PrintsMapSizes) {
  bool printed = false;
  stationHooks().printMapSizes = [&] { printed = true; };
  handleSignal(SIGUSR2);
  EXPECT_TRUE(printed);
  // Neither of these two may stop the station; only the SIGTERM that follows does.
  handleSignal(SIGHUP);
  handleSignal(SIGABRT);
  EXPECT_TRUE(running());
  testing::internal::CaptureStdout();
  handleSignal(SIGTERM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[main][i]Terminating on user request\n");
  EXPECT_FALSE(running());
  EXPECT_EQ(monitor().get("shutdown"), "yes");
}

// The first request merely asks for a stop; the second does not wait for it and exits at once. The
// lambda runs in a child process, so the flag of the test program is untouched.
TEST_F(SignalActions, SecondStopRequestForcesExit245) {
  auto twice = [] {
    handleSignal(SIGTERM);
    handleSignal(SIGTERM);
  };
  EXPECT_EXIT(twice(), testing::ExitedWithCode(kForcedExitStatus), "");
}

TEST_F(SignalActions, RestartRequestSetsTheFlagAndStops) {
  // The fixture makes no call for this flag, so the test clears it itself, before and after.
  clearRestartRequest();
  requestRestart();
  EXPECT_TRUE(restartRequested());
  EXPECT_FALSE(running());
  clearRestartRequest();
}

}  // namespace
}  // namespace zf
