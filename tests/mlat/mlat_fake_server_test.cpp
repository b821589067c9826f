// The MLAT client against tools/peers/fake_mlat.py, an independent reading
// of the MLAT payloads: registration, seen reports and the frame upload's
// layout are checked by the fake server, over UDP and TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/status.h"
#include "mlat/mlat_client.h"
#include "mlat_test_util.h"

namespace zf::mlat {
namespace {

using namespace std::chrono_literals;

// fake_mlat.py as a child process; its events go to a JSON-lines file.
class FakeMlatProcess {
 public:
  // Starts the script with its stdout on a pipe and blocks until it prints its first line or
  // exits. port_ stays 0 when the pipe or fork fails or the line holds no port, which is what the
  // test asserts on.
  FakeMlatProcess(const std::string& logPath, const std::string& wantedJson) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(ZF_SOURCE_DIR) + "/tools/peers/fake_mlat.py";
      std::string wanted = "wanted=" + wantedJson;
      ::execlp("python3", "python3", script.c_str(), "--log", logPath.c_str(), "--set", wanted.c_str(),
               "--lifetime", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's own write end has to be closed by now. With it open, a child that exits without
    // printing would leave fgets waiting forever instead of reaching end of file.
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      // The searched text is 8 characters long, so p + 8 points at the first digit of the port.
      const char* p = std::strstr(line, "\"port\": ");
      if (p) port_ = uint16_t(std::atoi(p + 8));
    }
    if (f) std::fclose(f);
  }
  ~FakeMlatProcess() {
    // The guard matters: with pid_ still at -1, kill would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child, so it has really ended before the next transport's round starts
      // its own server.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Gives an empty string when the file can't be opened, so polling may begin before the server has
// created its log.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of the log with this event.
std::vector<std::string> events(const std::string& log, const std::string& event) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // A plain text match, not a JSON parse: it relies on the single space after the colon.
    if (line.find("\"event\": \"" + event + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Tests the condition before the deadline, so one that already holds succeeds under any limit. The
// steady clock keeps changes of the system time out of the wait.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MlatAgainstFakeServer, RegistersReportsAndUploadsInTheServersLayout) {
  for (const char* mode : {"udp", "tcp"}) {
    SCOPED_TRACE(mode);
    resetRunning();
    MemoryStatus status;
    setStatusSink(&status);
    std::string log = "/tmp/zf-fake-mlat-" + std::to_string(::getpid()) + "-" + mode + ".jsonl";
    // A log left by an earlier process with the same pid would satisfy the wait for an upload
    // before this round has sent anything.
    std::remove(log.c_str());
    FakeMlatProcess server(log, "[4735190]");  // 0x4840D6
    ASSERT_NE(server.port(), 0) << "fake_mlat.py started";

    MlatClientOptions o;
    o.server = "127.0.0.1";
    o.serverGiven = true;
    o.serverPort = server.port();
    o.withoutGps = true;
    MlatTimings t;
    t.passPause = 20ms;
    t.seenEvery = 300ms;
    t.wantedWait = 200ms;
    t.errorWait = 20ms;
    t.replyWait = 2000ms;
    MlatConfigStore store;
    MlatConfig c;
    c.enabled = true;
    c.mode = mode;
    c.alias = "fake-check";
    c.latitude = 51.5;
    c.longitude = -0.25;
    c.altitude = 42;
    store.apply(c);
    MlatClient client(o, store, t);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.start());
    // The results of the waits are only stored here and checked after stop(), so that the client
    // is stopped and the captured output is at hand for the failure message.
    bool registered = waitFor([&] { return client.session().active(); }, 8000ms);
    bool wanted = waitFor([&] {
      // The frames below must not be sent before the wanted list has arrived, because an aircraft
      // that is not wanted is not uploaded.
      auto e = client.seen().find(0x4840D6);
      return e && e->wantedUntil > 0;
    }, 8000ms);
    // The master's side: frames of a wanted and an unwanted aircraft, the
    // clock moving on so that the packets are flushed.
    uint32_t now = uint32_t(utcSeconds());
    AircraftState a = test::aircraftOf(0x4840D6);
    AircraftState b = test::aircraftOf(0x3C6586);
    // For i = 5 the wanted frame has second 40005 and 1000 * 5 + 7 = 5007 nanoseconds, the values
    // looked for below. The first packet holds i = 0 to 5, which makes its count 6 with a base of
    // 40000.
    for (uint32_t i = 0; i < 8; ++i) {
      client.upload().onDecoded(test::mlatFrame(test::squitterOf(0x4840D6), 40000 + i, 1000 * i + 7, now + i),
                                a, true, now + i);
      client.upload().onDecoded(test::mlatFrame(test::squitterOf(0x3C6586), 40000 + i, 5, now + i), b,
                                true, now + i);
    }
    bool uploaded = waitFor([&] { return !events(readFile(log), "upload").empty(); }, 5000ms);
    client.stop();
    std::string out = testing::internal::GetCapturedStdout();
    // The sink is an object on this round's stack, so it is withdrawn before the round ends.
    setStatusSink(nullptr);
    EXPECT_TRUE(registered) << out;
    EXPECT_TRUE(wanted);
    // Fatal, because ups[0] is read below and would not exist without an upload.
    ASSERT_TRUE(uploaded);
    std::string text = readFile(log);
    auto regs = events(text, "register");
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs[0].find("\"ok\": true"), std::string::npos) << regs[0];
    EXPECT_NE(regs[0].find("\"alias\": \"fake-check\""), std::string::npos) << regs[0];
    EXPECT_NE(regs[0].find("\"without_gps\": 1"), std::string::npos) << regs[0];
    EXPECT_NE(regs[0].find("\"lat\": 51.5"), std::string::npos) << regs[0];
    EXPECT_FALSE(events(text, "seen").empty());
    auto ups = events(text, "upload");
    EXPECT_NE(ups[0].find("\"ok\": true"), std::string::npos) << ups[0];
    EXPECT_NE(ups[0].find("\"count\": 6"), std::string::npos) << "frames of 5 s in the first packet: " << ups[0];
    EXPECT_NE(ups[0].find("\"base\": 40000"), std::string::npos) << ups[0];
    EXPECT_NE(ups[0].find("\"addr\": 4735190"), std::string::npos);
    // 3958150 is 0x3C6586, the second aircraft, whose frames were handed over alongside the wanted
    // ones.
    EXPECT_EQ(ups[0].find("\"addr\": 3958150"), std::string::npos) << "the unwanted aircraft is not uploaded";
    EXPECT_NE(ups[0].find("\"sod\": 40005, \"delta\": 5, \"nanos\": 5007"), std::string::npos) << ups[0];
    std::remove(log.c_str());
  }
}

}  // namespace
}  // namespace zf::mlat
