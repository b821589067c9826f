#include "feed/feed_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.h"
#include "common/file_descriptors.h"
#include "common/runstate.h"
#include "common/status.h"
#include "fake_peer.h"

namespace zf {
namespace {

using namespace std::chrono_literals;

// A port with nothing listening: every connection fails at once.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test::loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port must be read before the close. Binding to port 0 let the kernel pick a free one, and
  // without listen() a connection to it is refused.
  uint16_t port = test::boundPort(fd);
  ::close(fd);
  return port;
}

class FeedThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run state is process-wide: a test that ended with clearRunning() would otherwise leave a
    // stop request standing for the next run().
    resetRunning();
    setStatusSink(&status_);
  }
  void TearDown() override {
    resetRunning();
    // status_ dies with the fixture, so the sink must not point at it any longer.
    setStatusSink(nullptr);
  }
  FeedPlan plan(int servers, uint16_t port) {
    FeedPlan p;
    for (int i = 0; i < servers; ++i) p.servers.push_back({"127.0.0.1", port});
    return p;
  }
  // Settings whose configure() hands out `p` and counts; the station stops
  // once `stopAfterAttempts` connections were attempted.
  FeedThreadSettings settings(const FeedPlan& p, int stopAfterAttempts) {
    FeedThreadSettings s;
    s.configure = [this, p]() -> std::optional<FeedPlan> {
      ++configures_;
      FeedPlan q = p;
      // Tell the servers apart by their position.
      for (size_t i = 0; i < q.servers.size(); ++i) q.servers[i].host = "127.0.0." + std::to_string(i + 1);
      return q;
    };
    s.attempt = [this, stopAfterAttempts] {
      // The increment comes first: with a limit of 6, calls one to six leave the run state alone
      // and the seventh clears it, still returning an attempt.
      if (++attempts_ > stopAfterAttempts) clearRunning();
      FeedAttempt a;
      a.mode = FeedMode::Tcp;
      a.key = "k";
      return a;
    };
    s.random = [] { return 7u; };  // jitter 7 mod 5 = 2
    return s;
  }

  MemoryStatus status_;
  FeedHandOver handOver_;
  ManualClock clock_;
  std::atomic<int> configures_{0};
  std::atomic<int> attempts_{0};
};

TEST_F(FeedThreadTest, QuickFailuresRotateWithGrowingWaitsThenReconfigure) {
  ScopedClock scoped(&clock_);
  FeedThread t(handOver_, settings(plan(3, closedPort()), 6));
  t.run();
  std::vector<std::string> hosts;
  for (const std::string& a : t.attempts()) hosts.push_back(a.substr(0, a.find(':')));
  ASSERT_GE(hosts.size(), 6u);
  hosts.resize(6);
  // Five attempts go round the first plan, positions 0, 1, 2, 0, 1; the sixth follows a new
  // configuration and so begins at the first server again.
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2",
                                             "127.0.0.1"}));
  // 10-14, 15-19, 20-24, 25-29, 30-34 s (jitter 2), then a new configuration
  // and the count starts again.
  std::vector<uint32_t> waits = t.waits();
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 5), (std::vector<uint32_t>{12, 17, 22, 27, 32}));
  // Attempts six and seven both fall under the second plan, so no third one is fetched before the
  // stop.
  EXPECT_EQ(configures_, 2);
}

TEST_F(FeedThreadTest, DebugKeepsToTheFirstServer) {
  ScopedClock scoped(&clock_);
  FeedThreadSettings s = settings(plan(3, closedPort()), 3);
  s.debug = true;
  FeedThread t(handOver_, s);
  t.run();
  for (const std::string& a : t.attempts()) EXPECT_EQ(a.substr(0, a.find(':')), "127.0.0.1");
}

TEST_F(FeedThreadTest, ALongConnectionIsRetriedOnTheSameServerAfterFiveToNineSeconds) {
  ScopedClock scoped(&clock_);
  FeedThreadSettings s = settings(plan(2, closedPort()), 2);
  // A copy is needed: calling s.attempt inside its own replacement would recurse without end.
  auto inner = s.attempt;
  s.attempt = [&, inner] {
    clock_.advance(std::chrono::minutes(5));  // the connection "lasts" minutes
    return inner();
  };
  s.random = [] { return 4u; };
  FeedThread t(handOver_, s);
  t.run();
  std::vector<std::string> a = t.attempts();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0], a[1]);
  // 5 s plus jitter 4 mod 5 = 4 gives 9, the top of the range; a quick failure would have waited
  // at least 10 s.
  EXPECT_EQ(t.waits()[0], 9u);
}

TEST_F(FeedThreadTest, AFailedDownloadWaits120ThenThirtySeconds) {
  ScopedClock scoped(&clock_);
  int calls = 0;
  std::vector<int64_t> at;
  FeedThreadSettings s;
  s.configure = [&]() -> std::optional<FeedPlan> {
    at.push_back(monoMicros() / 1000000);
    if (++calls == 1) return std::nullopt;
    if (calls == 2) return FeedPlan{true, {}};  // configured, but the feed is disabled
    return std::nullopt;
  };
  FeedThread t(handOver_, s);
  t.run();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[1] - at[0], 120);
  // Two configure calls but one plan: the failed download is not counted, and the disabled feed
  // ends run() without clearRunning().
  EXPECT_EQ(t.configurations(), 1u);
  EXPECT_TRUE(t.attempts().empty());

  // After a configuration a failure waits 30 s.
  resetRunning();
  calls = 0;
  at.clear();
  int attempts = 0;
  FeedThreadSettings s2;
  // Call one gives a plan whose connections fail, call two fails, and call three, due 30 s later,
  // ends the run.
  s2.configure = [&]() -> std::optional<FeedPlan> {
    at.push_back(monoMicros() / 1000000);
    if (++calls == 1) return plan(1, closedPort());
    if (calls == 2) return std::nullopt;
    clearRunning();
    return std::nullopt;
  };
  s2.attempt = [&] {
    FeedAttempt a;
    a.mode = FeedMode::Tcp;
    ++attempts;
    return a;
  };
  s2.random = [] { return 0u; };
  FeedThread t2(handOver_, s2);
  t2.run();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[2] - at[1], 30);
}

TEST_F(FeedThreadTest, ARefusalAskingForReconfigurationPausesSixtySeconds) {
  ScopedClock scoped(&clock_);
  test::FakeServer server;
  server.onTcp(
      [](int fd) {
        test::sendAll(fd, test::helloPacket(0));
        test::readTcpPacket(fd);
        test::sendAll(fd, test::statusPacket(-4, "reconfigure"));
      },
      2);
  std::vector<int64_t> at;
  FeedThreadSettings s = settings(plan(1, server.port()), 1);
  s.configure = [&, port = server.port()]() -> std::optional<FeedPlan> {
    at.push_back(monoMicros() / 1000000);
    return plan(1, port);
  };
  FeedThread t(handOver_, s);
  t.run();
  // One configuration precedes the refused connection and one follows it; the second attempt then
  // clears the run state.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[1] - at[0], 60);
  EXPECT_TRUE(t.waits().empty());  // no connection wait: straight to the configuration
}

// The lines the station prints after a failed download come from the
// running feed thread: 120 s before the first configuration, 30 s after.
// An answer without a usable server is applied, then asked for again
// after 30 s.
TEST_F(FeedThreadTest, TheRunningThreadPrintsItsRetryLines) {
  ScopedClock scoped(&clock_);
  int calls = 0;
  FeedThreadSettings s;
  s.configure = [&]() -> std::optional<FeedPlan> {
    switch (++calls) {
      case 1: return std::nullopt;
      case 2: return FeedPlan{};  // no usable server
      case 3: return plan(1, closedPort());
      case 4: return std::nullopt;
      default: clearRunning(); return std::nullopt;
    }
  };
  s.attempt = [] { return FeedAttempt{FeedMode::Tcp, "k", "a"}; };
  s.random = [] { return 0u; };
  s.connection.idleWait = 20ms;
  testing::internal::CaptureStdout();
  FeedThread t(handOver_, s);
  // Five quick failures take the thread back to the download.
  t.run();
  const std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[feed][i]Failed on start, Sleeping 120 seconds\n"), 1u) << out;
  EXPECT_EQ(count("[feed][i]Failed, Sleeping 30 seconds\n"), 2u) << out;
  EXPECT_LT(out.find("Failed on start"), out.find("Failed, Sleeping 30"));
  EXPECT_LT(out.find("Failed, Sleeping 30"), out.find("waiting 10 seconds"));
  EXPECT_LT(out.find("waiting 10 seconds"), out.rfind("Failed, Sleeping 30"));
  EXPECT_EQ(count("[feed][x]Feeding thread terminated\n"), 1u);
  EXPECT_EQ(t.configurations(), 2u);  // the answer without a server, and the good one
}

// A stop while the configuration is downloaded ends the thread without a
// failure line or a wait.
TEST_F(FeedThreadTest, AStopDuringTheDownloadIsNoFailure) {
  FeedThreadSettings s;
  s.configure = []() -> std::optional<FeedPlan> {
    clearRunning();
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  FeedThread t(handOver_, s);
  const auto t0 = std::chrono::steady_clock::now();
  t.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(out, "[feed][x]Feeding thread terminated\n");
}

// Drops weeks apart are no run of quick failures: a connection that stayed
// up five minutes starts the count again.
TEST_F(FeedThreadTest, AHealthyConnectionResetsTheQuickFailureCount) {
  ScopedClock scoped(&clock_);
  FeedThreadSettings s = settings(plan(1, closedPort()), 7);
  auto inner = s.attempt;
  int n = 0;
  s.attempt = [&, inner] {
    // Attempts 1, 2 and 4, 5 fail at once; attempt 3 "lasts" five minutes.
    if (++n == 3) clock_.advance(std::chrono::minutes(5));
    return inner();
  };
  s.random = [] { return 0u; };
  FeedThread t(handOver_, s);
  t.run();
  std::vector<uint32_t> waits = t.waits();
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 6), (std::vector<uint32_t>{10, 15, 5, 10, 15, 20}));
  EXPECT_EQ(configures_, 1);  // four quick failures in a row at most: no reconfiguration
}

TEST_F(FeedThreadTest, StopDuringAWaitEndsTheThreadAtOnce) {
  // No manual clock here, so the first wait is a real 10 + 2 = 12 s. The limit of 100 attempts is
  // out of reach; only clearRunning() below ends the thread.
  FeedThreadSettings s = settings(plan(1, closedPort()), 100);
  FeedThread t(handOver_, s);
  ASSERT_TRUE(t.start());
  std::this_thread::sleep_for(300ms);  // in the first 10-s wait
  auto t0 = std::chrono::steady_clock::now();
  clearRunning();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

int openDescriptors() { return int(FileDescriptors().counts().at(10)); }

int threadCount() {
  return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // substr(6) drops the label; stol skips the blanks after it and stops at the unit. If the line
  // is missing the result is 0.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(FeedThreadTest, AHundredDroppedSessionsLeaveDescriptorsThreadsAndMemoryFlat) {
  ScopedClock scoped(&clock_);
  test::FakeServer server;
  std::atomic<int> sessions{0};
  // Each session: hello, accepted login, session id, then the server hangs up.
  server.onTcp(
      [&](int fd) {
        test::sendAll(fd, test::helloPacket(0));
        test::readTcpPacket(fd);
        test::sendAll(fd, test::statusPacket(0));
        test::sendAll(fd, test::sessionPacket(7));
        ++sessions;
      },
      100);
  FeedThreadSettings s = settings(plan(1, server.port()), 100);
  s.connection.idleWait = std::chrono::milliseconds(20);
  const int before = openDescriptors();
  // The first ten sessions settle the allocations that stay (log lines,
  // the status map); the eighty after them must add nothing.
  long rssAfterTen = 0, rssAtNinety = 0;
  int threadsAfterTen = 0, threadsAtNinety = 0;
  auto attempt = s.attempt;
  FeedThreadSettings watched = s;
  watched.attempt = [&, attempt] {
    // attempts_ is read before the inner callback raises it, so 10 is seen on entry to the
    // eleventh attempt.
    if (attempts_ == 10) {
      rssAfterTen = rssKb();
      threadsAfterTen = threadCount();
    }
    if (attempts_ == 90) {
      rssAtNinety = rssKb();
      threadsAtNinety = threadCount();
    }
    return attempt();
  };
  FeedThread w(handOver_, watched);
  w.run();
  server.join();
  EXPECT_EQ(threadsAtNinety, threadsAfterTen);
  // Slack for the allocator's own bookkeeping.
  EXPECT_LT(rssAtNinety - rssAfterTen, 1024);
  EXPECT_EQ(sessions, 100);
  EXPECT_GE(w.attemptCount(), 100u);
  // The list of attempts is bounded while attemptCount() goes on counting.
  EXPECT_LE(w.attempts().size(), FeedThread::kKeptHistory);
  EXPECT_EQ(openDescriptors(), before);
  // Quick failures: a fresh configuration every fifth connection.
  EXPECT_GE(configures_, 20);
}

}  // namespace
}  // namespace zf
