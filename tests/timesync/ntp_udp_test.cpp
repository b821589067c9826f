// The NTP client and the installed manager over real UDP sockets on
// 127.0.0.1, against an in-process server and against the fake NTP peer
// (tools/peers/fake_ntp.py).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/timekeeper.h"
#include "common/status.h"
#include "timesync/time_sync.h"
#include "timesync/ntp_client.h"
#include "timesync/ntp_packet.h"
#include "timesync/udp_transport.h"

// POSIX leaves this declaration to the program; posix_spawnp() gets it so that the peer inherits
// the test's environment.
extern char** environ;

namespace zf::timesync {
namespace {

// A tiny NTP server thread: answers every client request with its clock
// moved by `offset`, or stays silent.
class LocalNtpServer {
 public:
  // The offset is cut to whole microseconds, 2.5 becoming 2500000. The steps depend on each other:
  // the socket is bound, its port read back, and the thread started last, since serve() uses fd_
  // at once.
  explicit LocalNtpServer(double offsetSeconds, bool silent = false)
      : offsetMicros_(int64_t(offsetSeconds * 1e6)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname()
    // below then tells which one it was.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close: serve() may still be polling fd_, and a closed descriptor
  // number could be reused. Destruction can take up to one 50 ms poll.
  ~LocalNtpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout bounds how long a set stop_ goes unnoticed; a timeout and a poll error
      // both lead back to the check of stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An NTP header has 48 bytes and keeps the mode in the low three bits of its first byte, 3
      // being a client. Other datagrams are neither counted nor answered.
      if (n < 48 || (buf[0] & 7) != 3) continue;
      // Counted before the silent check, so requests() includes queries that get no answer.
      ++requests_;
      if (silent_) continue;
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      int64_t now = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + offsetMicros_;
      uint8_t out[48] = {};
      // 0x1C is binary 00 011 100: no leap warning, version 3, mode 4 (server). The next byte is
      // stratum 2, a value within the usable range.
      out[0] = 0x1C;
      out[1] = 2;
      // The client's transmit timestamp (bytes 40 to 47) goes back as the originate timestamp
      // (bytes 24 to 31). It ties the answer to its query; the peer test below shows that an
      // answer with a wrong one is refused.
      std::copy(buf + 40, buf + 48, out + 24);
      // Receive and transmit time are the same reading, so the server claims no processing time of
      // its own.
      writeTimestamp(out + 32, toNtpTimestamp(now));
      writeTimestamp(out + 40, toNtpTimestamp(now));
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  int64_t offsetMicros_;
  bool silent_;
  // Set by the test's thread and read by the server thread, hence atomic, like the counter below.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Declared last, so the members that serve() reads are initialised before a thread can exist.
  std::thread thread_;
};

// Loopback round trips are short and nearly symmetric; the bound leaves
// room for a loaded machine and the sanitizer build.
constexpr double kLoopbackTolerance = 0.2;
// Margin of the timed checks for a loaded machine, larger in the sanitizer
// build.
constexpr auto kMargin = std::chrono::milliseconds(ZF_SANITIZED ? 1500 : 500);

std::vector<std::string> sixTimes(const std::string& s) { return std::vector<std::string>(6, s); }

// Six list entries give 12 samples, and the server counts 12 requests as well, so no query was
// lost or repeated on the way.
TEST(NtpOverUdp, MeasuresTheOffsetOfALocalServer) {
  resetRunning();
  LocalNtpServer server(2.5);
  UdpNtpTransport transport;
  NtpClient client(transport, sixTimes(server.address()));
  std::optional<NtpMeasurement> m = client.measureOffset();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->samples, 12);
  EXPECT_NEAR(double(m->offsetMicros) / 1e6, 2.5, kLoopbackTolerance);
  EXPECT_EQ(server.requests(), 12);
}

TEST(NtpOverUdp, AllServersSilentFailsInBoundedTime) {
  resetRunning();
  LocalNtpServer server(0, /*silent=*/true);
  UdpNtpTransport transport;
  NtpClientSettings settings;
  // With 18 attempts this makes 1.8 s of waiting; the default wait would make it 27 s.
  settings.answerTimeout = std::chrono::milliseconds(100);
  NtpClient client(transport, sixTimes(server.address()), settings);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.measureOffset());
  EXPECT_EQ(client.lastMeasurement().attempts, 18);
  // 18 queries that each wait their 100 ms for an answer.
  const auto claim = 18 * settings.answerTimeout;
  // The lower bound shows that the waits were really sat out, the upper one that nothing was added
  // to them: between 1.8 and 2.3 s in a plain build.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, claim);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, claim + kMargin);
}

// The run state is cleared from a second thread while measureOffset() is blocked in its first
// wait, which is the way a stop reaches a running client.
TEST(NtpOverUdp, StopRequestEndsAWaitPromptly) {
  resetRunning();
  LocalNtpServer server(0, /*silent=*/true);
  UdpNtpTransport transport;
  NtpClientSettings settings;  // 1.5 s per query, watched in 100 ms slices
  NtpClient client(transport, sixTimes(server.address()), settings);
  constexpr auto kStopAt = std::chrono::milliseconds(200);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    // Sleeping until a point counted from t0 keeps a slow thread start from moving the stop.
    std::this_thread::sleep_until(t0 + kStopAt);
    clearRunning();
  });
  EXPECT_FALSE(client.measureOffset());
  stopper.join();
  // In a plain build this is 200 + 100 + 500 = 800 ms, well below the 1.5 s of one unanswered
  // query, so a client that finished its wait first would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopAt + settings.waitSlice + kMargin)
      << "the stop is seen within one wait slice";
  EXPECT_LE(client.lastMeasurement().attempts, 2);
  resetRunning();
}

TEST(NtpOverUdp, UnresolvableHostsFailWithoutWaiting) {
  resetRunning();
  // The resolver is passed in and fails for any name, so the test needs no DNS and its time does
  // not depend on one.
  UdpNtpTransport transport([](const std::string&) { return uint32_t(INADDR_NONE); });
  NtpClient client(transport, sixTimes("no.such.host.invalid"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.measureOffset());
  // Two full answer waits of 1.5 s would already exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

class InstalledTimeSync : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRunning();
    setTimeOffsetMicros(0);
    // The sink is a plain pointer to a member of the fixture, so TearDown() has to take it out
    // before status_ is destroyed.
    setStatusSink(&status_);
  }
  void TearDown() override {
    setTimeKeeper(nullptr);
    setTimeOffsetMicros(0);
    setStatusSink(nullptr);
    resetRunning();
  }
  MemoryStatus status_;
};

TEST_F(InstalledTimeSync, SynchronisesAgainstALocalServerAndUninstallsItself) {
  LocalNtpServer server(-1.25);
  TimeSyncSettings settings;
  // The same local server stands in for every region, so no query leaves the machine.
  settings.ntpServers.assign(kNtpRegions, server.address());
  {
    // The inner scope ends the life of `sync` before the last check, which looks at what its
    // destructor leaves behind.
    TimeSync sync(settings);
    sync.install();
    // An ASSERT, because the lines below call through this pointer.
    ASSERT_EQ(timeKeeper(), &sync.manager());
    EXPECT_FALSE(timeKeeper()->isTimeValid());
    ASSERT_TRUE(timeKeeper()->synchronizeNow());
    EXPECT_TRUE(timeKeeper()->isTimeValid());
    // The corrected clock carries the server's offset.
    EXPECT_NEAR(double(utcMicros() - wallMicros()) / 1e6, -1.25, kLoopbackTolerance);
    EXPECT_EQ(status_.get("timing_source").value_or(""), "NTP");
    EXPECT_EQ(status_.get("timing_last_result").value_or(""), "success");
    EXPECT_EQ(status_.get("timing_is_valid").value_or(""), "1");
    // Four characters accept -1.2000 to -1.2999, which leaves room for the measuring error around
    // -1.25.
    EXPECT_EQ(status_.get("timing_last_offset").value_or("").substr(0, 4), "-1.2");
    for (const char* k : {"timing_time_last_attempt", "timing_time_last_success",
                          "timing_time_since_last_success", "timing_last_drift"}) {
      EXPECT_TRUE(status_.get(k).has_value()) << k;
    }
    EXPECT_FALSE(sync.applyGpsTime(0, 0));  // GPS time not enabled
  }
  // Destroyed: the process is left without a time keeper, not with a dangling one.
  EXPECT_EQ(timeKeeper(), nullptr);
}

// ---- against the fake NTP peer -------------------------------------------

class FakeNtpPeer {
 public:
  explicit FakeNtpPeer(std::vector<std::string> extra) {
    std::string script = std::string(ZF_SOURCE_DIR) + "/tools/peers/fake_ntp.py";
    std::vector<std::string> args = {"python3", script, "--lifetime", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. The list ends with a null pointer, as argv requires.
    std::vector<char*> av;
    for (std::string& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    int out[2];
    // Both ends close in the child on exec. The copy made on descriptor 1 does not inherit that
    // flag, so the child keeps just its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // After a failed spawn the value of pid_ is not specified; -1 makes the read loop and the
    // destructor skip the child.
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "PORT <n>" on the first line.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Polling in short steps lets the loop look at its deadline even if the child prints
      // nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char c[64];
      ssize_t n = ::read(out[0], c, sizeof c);
      // End of file means that the child has gone. It can be seen because the parent has closed
      // its own copy of the write end.
      if (n <= 0) break;
      line.append(c, size_t(n));
    }
    ::close(out[0]);
    // "PORT 40123\n" gives 40123, as atoi() stops at the newline. Any other first line leaves
    // port_ at 0, which the test takes as a failed start.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~FakeNtpPeer() {
    // The guard matters: kill() with -1 would signal every process the user may signal. waitpid()
    // then reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(FakeNtpPeerTest, GoodAndBadAnswersOfThePeer) {
  resetRunning();
  struct Case {
    std::vector<std::string> args;
    bool usable;
  };
  // The first case is the good answer, and the later ones with an offset spoil one property of it.
  // Strata 0 and 16 do not name a synchronised server, mode 3 is a client's, and 47 bytes is one
  // short of the header.
  const std::vector<Case> cases = {
      {{"--offset", "3.5"}, true},
      {{"--offset", "3.5", "--stratum", "0"}, false},
      {{"--offset", "3.5", "--stratum", "16"}, false},
      {{"--offset", "3.5", "--mode", "3"}, false},
      {{"--offset", "3.5", "--wrong-originate"}, false},
      {{"--offset", "3.5", "--short", "47"}, false},
      {{"--offset", "3.5", "--zero-transmit"}, false},
      {{"--silent"}, false},
  };
  NtpClientSettings quick;
  quick.answerTimeout = std::chrono::milliseconds(400);
  for (const Case& c : cases) {
    FakeNtpPeer peer(c.args);
    ASSERT_GT(peer.port(), 0) << "fake_ntp.py did not start";
    UdpNtpTransport transport;
    NtpClient client(transport, {peer.address()}, quick);
    // One query is made directly, so the verdict belongs to a single answer. The result is in
    // seconds, unlike the microseconds of measureOffset().
    std::optional<double> r = client.queryServer(peer.address());
    ASSERT_EQ(r.has_value(), c.usable) << c.args.back();
    if (r) {
      EXPECT_NEAR(*r, 3.5, kLoopbackTolerance);
    }
  }
}

}  // namespace
}  // namespace zf::timesync
