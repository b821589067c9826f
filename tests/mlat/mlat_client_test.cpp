/*
 * Runs an MLAT client against scripted servers and GPS receivers on the loopback address, and its
 * upload half alone over a socket pair. A client test typically applies a configuration, starts
 * the client, polls status keys and the peer's records until the expected state shows, stops the
 * client and then checks its captured output. The client works on its own thread, so the tests
 * meet it through the status sink, the seen table, the session and what the peer received. In the
 * upload tests no such thread runs: the test feeds decoded frames and drains the session's queue
 * itself.
 */
#include "mlat/mlat_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/status.h"
#include "gps_peer.h"
#include "mlat_peer.h"
#include "tsip_builder.h"
#include "mlat_test_util.h"

namespace zf::mlat {
namespace {

using namespace std::chrono_literals;
using test::aircraftOf;
using test::mlatFrame;
using test::squitterOf;

// Short waits so that minutes of protocol take a second or two.
MlatTimings fastTimings() {
  MlatTimings t;
  t.passPause = 20ms;
  t.retryPause = 50ms;
  t.seenEvery = 1s;
  t.pingEvery = 1s;
  // This wait and errorWait both follow a seen report, so a server that sends neither a wanted
  // list nor a timestamp error costs 250 ms per report here.
  t.wantedWait = 200ms;
  t.errorWait = 50ms;
  t.replyWait = 1000ms;
  t.connectTimeoutSeconds = 2;
  t.gps.retryPause = 100ms;
  t.gps.pollWait = 50ms;
  return t;
}

// By default the station runs without GPS and registers at its configured position, so a test
// needs only an MLAT peer.
MlatClientOptions optionsFor(uint16_t port, bool withoutGps = true) {
  MlatClientOptions o;
  o.server = "127.0.0.1";
  o.serverGiven = true;
  o.serverPort = port;
  o.withoutGps = withoutGps;
  o.gps.port = 1;  // nothing listens there
  return o;
}

MlatClientOptions withGps(uint16_t port, uint16_t gpsPort) {
  // Starts from the usual options and replaces the unused GPS port 1 with the port of a GPS peer.
  MlatClientOptions o = optionsFor(port, /*withoutGps=*/false);
  o.gps.port = gpsPort;
  return o;
}

// An MLAT client with GPS, with its MLAT server and its GPS receiver; the
// configuration is applied, the client not yet started.
struct GpsStation {
  GpsStation(MlatConfigStore& store, const MlatTimings& timings, const MlatConfig& config)
      : client(withGps(peer.port(), gps.port()), store, timings) {
    store.apply(config);
  }
  // The order of these members matters: they are built from top to bottom, so both peers have
  // their ports before the client's options are made. They are destroyed in reverse, so the client
  // goes while its servers still exist.
  test::GpsPeer gps;
  test::MlatPeer peer;
  MlatClient client;
};

// Sends what next() gives to a GPS peer every 50 ms until destroyed.
class GpsFeeder {
 public:
  // The callback runs on the feeder's thread, so whatever it shares with the test body must be
  // atomic. The GPS peer is held by reference and must outlive the feeder.
  GpsFeeder(test::GpsPeer& gps, std::function<test::Bytes()> next)
      : thread_([this, &gps, next = std::move(next)] {
          while (!done_) {
            gps.send(next());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  // Joining may take one 50 ms pause, after which neither the peer nor the callback's captured
  // variables are touched again.
  ~GpsFeeder() {
    done_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread, so that the flag is initialised when the thread first reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

MlatConfig enabledConfig(const std::string& mode) {
  MlatConfig c;
  c.enabled = true;
  c.mode = mode;
  // The alias and the position below come back in the registration payload and in the log line
  // "50.10,8.60,120.0", so changing them here breaks those checks.
  c.alias = "station-a";
  c.latitude = 50.1;
  c.longitude = 8.6;
  c.altitude = 120;
  return c;
}

// Polls every 10 ms on the calling thread and returns false once the limit has passed. The
// condition is tested before the clock, so a state reached during the last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class MlatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test ends the run state with clearRunning(), and without this reset that would carry
    // over into the tests that follow it in the same process.
    resetRunning();
    setStatusSink(&status_);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    // Failures printed while the output was captured are shown here.
    if (HasFailure()) std::fprintf(stderr, "%s", out_.c_str());
    // The sink points at a member of this fixture, so it has to be withdrawn before the fixture is
    // destroyed.
    setStatusSink(nullptr);
  }
  // A key that was never set and one that is set to nothing both read as an empty string.
  std::string key(const char* k) { return status_.get(k).value_or(""); }
  std::string output() {
    // Ends the running capture and begins another, because TearDown expects one to end and
    // googletest allows only one stdout capture at a time. Each call therefore returns only what
    // was printed since the previous call.
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fprintf(stderr, "%s", out_.c_str());
    testing::internal::CaptureStdout();
    return out_;
  }
  MemoryStatus status_;
  // As a fixture member it outlives the clients that the test bodies create, and it takes a
  // configuration before or after the client has started.
  MlatConfigStore store_;
  std::string out_;
};

TEST_F(MlatClientTest, DisabledServiceEndsTheThread) {
  MlatClient client(optionsFor(1), store_, fastTimings());
  ASSERT_TRUE(client.start());
  // The client is started with an empty store on purpose: it must report the missing configuration
  // and keep waiting for one.
  EXPECT_TRUE(waitFor([&] { return key("mlat_problem") == "no-config"; }));
  MlatConfig c;
  c.enabled = false;
  store_.apply(c);
  // FINISHED is awaited before stop() is called, so it shows that the disabled configuration alone
  // ended the thread.
  EXPECT_TRUE(waitFor([&] { return key("mlat-started") == "FINISHED"; }));
  client.stop();
  EXPECT_EQ(key("mlat-ok"), "NOT-PERMITTED");
  EXPECT_EQ(key("mlat_problem"), "mlat-disabled");
  EXPECT_NE(output().find("[mlat][i]MLAT configuration received, service DISABLED\n"), std::string::npos);
}

TEST_F(MlatClientTest, RegistersOverTcpReportsSeenAndTakesWantedLists) {
  test::MlatPeerScript script;
  script.wanted = {0x4840D6, 0x3C6586};
  script.timestampError = -3;
  test::MlatPeer peer(script);
  MlatClient client(optionsFor(peer.port()), store_, fastTimings());
  // Heard before the start, so that the first seen report already has an entry with a recent
  // position and version 2.
  client.seen().heard(0x4840D6, uint32_t(utcSeconds()), true, 2);
  store_.apply(enabledConfig("tcp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat-ok") == "YES"; }));
  EXPECT_EQ(key("mlat-mode"), "TCP");
  ASSERT_TRUE(waitFor([&] { return !peer.seenReports().empty(); }));
  // This address is never heard, so it can enter the table only through the wanted list that the
  // peer sends after a seen report.
  ASSERT_TRUE(waitFor([&] {
    auto e = client.seen().find(0x3C6586);
    return e && e->wantedUntil > 0;
  }));
  // Both halves are needed: the peer records the ping when it arrives, while the key shows that
  // the client has handled the reply.
  ASSERT_TRUE(waitFor([&] { return !peer.pings().empty() && !key("mlat-time-last-ping").empty(); }));
  client.stop();
  EXPECT_FALSE(client.session().active());

  auto regs = peer.registrations();
  ASSERT_FALSE(regs.empty());
  ASSERT_EQ(regs[0].payload.size(), 72u);
  EXPECT_EQ(regs[0].flags, 8);
  // Reads the alias as a C string from offset 16, so the check also relies on a terminating zero
  // inside the 72-byte payload.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(regs[0].payload.data() + 16)), "station-a");
  EXPECT_EQ(regs[0].payload[68], 1) << "without GPS";
  auto seen = peer.seenReports();
  ASSERT_GE(seen[0].payload.size(), 4u);
  // One entry packs the address into the low 24 bits, the version from bit 24 and the recent
  // position into bit 31: 0x4840D6 with version 2 gives 0x824840D6.
  EXPECT_EQ(test::getLe32(seen[0].payload.data()), 0x4840D6u | 0x80000000u | (2u << 24));
  EXPECT_EQ(seen[0].session, 0x5E55u) << "the registration's session is used";
  // The table holds two addresses by now, but 0x3C6586 is only wanted and not heard, so the count
  // stays at 1.
  EXPECT_EQ(key("mlat-number-seen"), "1");
  std::string out = output();
  EXPECT_NE(out.find("[mlat][i]Connecting to tcp://127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("[mlat][i]Registering MLAT station: SUCCESS\n"), std::string::npos);
  EXPECT_NE(out.find("[mlat][e]Received MLAT timestamp error: -3 seconds!\n"), std::string::npos);
  // 11 and 22 are the two numbers the peer puts into its ping reply.
  EXPECT_NE(out.find("[mlat][i]Stats 11/22\n"), std::string::npos);
  EXPECT_NE(out.find("[mlat][i]Starting MLAT with preconfigured position: 50.10,8.60,120.0\n"),
            std::string::npos);
  EXPECT_EQ(key("mlat-started"), "FINISHED");
}

TEST_F(MlatClientTest, RegistersOverUdp) {
  test::MlatPeer peer;
  MlatClient client(optionsFor(peer.port()), store_, fastTimings());
  store_.apply(enabledConfig("udp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat-ok") == "YES"; }));
  EXPECT_EQ(key("mlat-mode"), "UDP");
  ASSERT_TRUE(waitFor([&] { return !peer.seenReports().empty(); }));
  client.stop();
  // The peer offers TCP and UDP on the same port, so zero accepted connections shows that the
  // whole exchange went over UDP.
  EXPECT_EQ(peer.accepted(), 0);
}

// Datagrams from anyone but the server, whatever their shape, are ignored:
// the session stays registered and a foreign wanted list is not applied.
TEST_F(MlatClientTest, StrayDatagramsLeaveTheSessionRegistered) {
  test::MlatPeer peer;
  MlatClient client(optionsFor(peer.port()), store_, fastTimings());
  store_.apply(enabledConfig("udp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat-ok") == "YES" && !peer.seenReports().empty(); }));
  // The address is known only after the station has sent a datagram, hence the wait for a seen
  // report before it is read.
  const sockaddr_in station = peer.udpClient();
  // A socket of its own gives the strays another source port than the server's, although they come
  // from the same loopback address.
  int stray = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stray, 0);
  test::Bytes wanted;
  test::putLe32(wanted, 0x777777);
  // Type 64 and the session number are the ones the server would use, so the sender is all that
  // speaks against the well-formed copy in the list below. In this copy the length field is then
  // set to 9 while the payload has 4 bytes.
  test::Bytes badLength = test::packet(64, 0, wanted, 0x5E55);
  badLength[10] = 9;
  for (const test::Bytes& d : {test::Bytes(16, 0x5A), badLength, test::packet(64, 0, wanted, 0x5E55),
                               test::Bytes(3, 1)}) {
    test::sendDatagram(stray, d, station);
  }
  const size_t reports = peer.seenReports().size();
  // Two further reports prove that the client went on working after the strays, rather than merely
  // not having reached them yet.
  ASSERT_TRUE(waitFor([&] { return peer.seenReports().size() >= reports + 2; }));
  ::close(stray);
  client.stop();
  EXPECT_EQ(peer.registrations().size(), 1u) << "never registered again";
  EXPECT_FALSE(client.seen().find(0x777777).has_value()) << "a foreign wanted list is not taken";
  EXPECT_EQ(output().find("Terminating connection"), std::string::npos);
  EXPECT_NE(key("mlat_problem"), "connection-broken");
}

// mlat-ok follows the session: YES once registered (and the problem
// cleared), NO after every loss of the GPS fix, YES again after it.
TEST_F(MlatClientTest, MlatOkFollowsTheGpsFix) {
  GpsStation s(store_, fastTimings(), enabledConfig("tcp"));
  test::GpsPeer& gps = s.gps;
  test::MlatPeer& peer = s.peer;
  MlatClient& client = s.client;
  ASSERT_TRUE(client.start());
  std::atomic<int> mode{0};  // 0 good, 1 antenna open
  // Created after the station and the mode variable, so that it is destroyed before them even when
  // the test leaves early.
  auto feeder = std::make_unique<GpsFeeder>(
      gps, [&] { return mode == 0 ? test::goodGpsSecond() : test::antennaOpenSecond(); });
  bool first = waitFor([&] { return key("mlat-ok") == "YES"; });
  std::string problem = key("mlat_problem");
  mode = 1;
  bool lost = waitFor([&] { return key("mlat-ok") == "NO"; });
  // The status key and the session are separate pieces of state, so each gets its own wait.
  bool inactive = waitFor([&] { return !client.session().active(); });
  mode = 0;
  bool back = waitFor([&] { return key("mlat-ok") == "YES"; });
  feeder.reset();
  client.stop();
  EXPECT_TRUE(first);
  EXPECT_EQ(problem, "") << "a registration clears the problem";
  EXPECT_TRUE(lost) << "NO after the fix is lost";
  EXPECT_TRUE(inactive);
  EXPECT_TRUE(back);
  EXPECT_GE(peer.registrations().size(), 2u);
  output();
}

// A mobile station follows its GPS: a fix that moved registers again at the
// new position; a fixed station keeps its registration.
TEST_F(MlatClientTest, AMobileStationRegistersAgainWhereItMoved) {
  for (bool mobile : {true, false}) {
    SCOPED_TRACE(mobile ? "mobile" : "fixed");
    // A YES left over from the mobile pass would satisfy the wait of the fixed pass before its
    // client had registered.
    status_.clear();
    MlatConfigStore store;
    MlatConfig c = enabledConfig("tcp");
    c.mobile = mobile;
    GpsStation s(store, fastTimings(), c);
    test::GpsPeer& gps = s.gps;
    test::MlatPeer& peer = s.peer;
    MlatClient& client = s.client;
    ASSERT_TRUE(client.start());
    std::atomic<double> latitude{50.0};
    auto feeder = std::make_unique<GpsFeeder>(gps, [&] {
      test::SupplementalFields f;
      f.latitudeDeg = latitude;
      return test::goodGpsSecond(0x03, f);
    });
    bool registered = waitFor([&] { return key("mlat-ok") == "YES"; });
    latitude = 50.01;  // about 1.1 km north
    // For the fixed station this wait is meant to run out, so it gets 2 s instead of 8 s.
    bool again = waitFor([&] { return peer.registrations().size() >= 2; }, mobile ? 8000ms : 2000ms);
    feeder.reset();
    client.stop();
    EXPECT_TRUE(registered);
    EXPECT_EQ(again, mobile);
    auto regs = peer.registrations();
    ASSERT_FALSE(regs.empty());
    float lat;
    std::memcpy(&lat, regs.back().payload.data(), 4);
    // The payload starts with the latitude as a 32-bit float. The tolerance of 1e-4 degrees
    // absorbs the float rounding and is still a hundred times smaller than the move of 0.01
    // degrees.
    EXPECT_NEAR(lat, mobile ? 50.01 : 50.0, 1e-4);
    std::string out = output();
    EXPECT_EQ(out.find("[mlat][i]Mobile station moved ") != std::string::npos, mobile);
  }
}

// Valid time is part of readiness: with a fix but GPS time not usable the
// station does not register, so nothing is uploaded with a bad time.
TEST_F(MlatClientTest, NoSessionWhileGpsTimeIsInvalid) {
  GpsStation s(store_, fastTimings(), enabledConfig("tcp"));
  test::GpsPeer& gps = s.gps;
  test::MlatPeer& peer = s.peer;
  MlatClient& client = s.client;
  ASSERT_TRUE(client.start());
  // Gives the client 1.5 s of GPS seconds that carry a fix but no usable time, long enough for
  // many passes at the 20 ms pass pause.
  for (int i = 0; i < 30; ++i) {
    gps.send(test::unusableTimeSecond());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(output().find("[gps][i]New position: 50.00,8.50,150.0,"), std::string::npos) << "the fix is there";
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_EQ(key("mlat_problem"), "waiting-for-gps");
  // Feeds valid seconds from the test's own thread for at most 5 s and stops as soon as the
  // station is registered.
  for (int i = 0; i < 100 && key("mlat-ok") != "YES"; ++i) {
    gps.send(test::goodGpsSecond());
    std::this_thread::sleep_for(50ms);
  }
  client.stop();
  EXPECT_EQ(key("mlat-ok"), "YES") << "registers once the time is valid";
  output();
}

// The MLAT thread reads the GPS link during its waits for the server: a
// long wait for a wanted list that never comes leaves no GPS input unread.
TEST_F(MlatClientTest, TheGpsLinkIsReadWhileWaitingForTheServer) {
  MlatTimings t = fastTimings();
  t.seenEvery = 100ms;
  t.wantedWait = 3s;
  t.errorWait = 3s;
  t.pingEvery = 60s;
  GpsStation s(store_, t, enabledConfig("tcp"));  // the server answers no seen report
  test::GpsPeer& gps = s.gps;
  test::MlatPeer& peer = s.peer;
  MlatClient& client = s.client;
  ASSERT_TRUE(client.start());
  for (int i = 0; i < 100 && key("mlat-ok") != "YES"; ++i) {
    gps.send(test::goodGpsSecond());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(key("mlat-ok"), "YES");
  ASSERT_TRUE(waitFor([&] { return !peer.seenReports().empty(); }));
  // Inside the 6 s of waits that follow the report: a fault, then a new fix.
  std::this_thread::sleep_for(200ms);
  gps.send(test::antennaOpenSecond());
  // The limit must stay below a single 3 s wait. With the 200 ms pause before it, the fault has to
  // show about 1.7 s after the report, which a client reading GPS only between its waits would
  // miss.
  bool seen = waitFor([&] { return key("mlat_problem") == "gps-invalid-position"; }, 1500ms);
  client.stop();
  EXPECT_TRUE(seen) << "the fault was read within the wait";
  output();
}

TEST_F(MlatClientTest, RefusedOrUnansweredRegistrationIsRetried) {
  struct Case {
    const char* name;
    test::MlatPeerScript script;
    const char* mode;
  };
  test::MlatPeerScript refused;
  refused.registrationCode = -7;
  test::MlatPeerScript silent;
  silent.answerRegistration = false;
  // The registration is accepted with code 0, but no session packet follows; the client must count
  // that as a failure too.
  test::MlatPeerScript noSession;
  noSession.sendSession = false;
  for (const Case& c : {Case{"refused", refused, "tcp"}, Case{"no answer", silent, "udp"},
                        Case{"no session", noSession, "tcp"}}) {
    SCOPED_TRACE(c.name);
    status_.clear();
    test::MlatPeer peer(c.script);
    MlatConfigStore store;
    MlatClient client(optionsFor(peer.port()), store, fastTimings());
    store.apply(enabledConfig(c.mode));
    ASSERT_TRUE(client.start());
    // The second registration is the proof of the retry, as the first one arrives in all three
    // cases.
    ASSERT_TRUE(waitFor([&] { return peer.registrations().size() >= 2; })) << "tried again";
    client.stop();
    EXPECT_EQ(key("mlat-ok"), "NO");
    EXPECT_NE(output().find("[mlat][i]Registering MLAT station: FAILURE\n"), std::string::npos);
    // UDP has no connection that could fail, so an unanswered registration is the only sign of a
    // blocked path and is reported as such.
    if (std::string(c.mode) == "udp") {
      EXPECT_EQ(key("mlat_problem"), "udp-firewall");
    }
  }
}

TEST_F(MlatClientTest, TcpConnectFailureIsAFirewallProblem) {
  MlatClient client(optionsFor(1), store_, fastTimings());
  store_.apply(enabledConfig("tcp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat_problem") == "tcp-firewall"; }));
  client.stop();
  EXPECT_EQ(key("mlat-ok"), "NO");
  EXPECT_NE(output().find("[mlat][e]Connection failed, errno: "), std::string::npos);
}

TEST_F(MlatClientTest, SecondFailedPingClosesTheSessionAndItReconnects) {
  test::MlatPeerScript script;
  script.answerPings = false;
  test::MlatPeer peer(script);
  MlatTimings t = fastTimings();
  // Both values are shortened so that two unanswered pings and the reconnect fit well into the 8 s
  // of waitFor.
  t.replyWait = 300ms;
  t.pingEvery = 300ms;
  MlatClient client(optionsFor(peer.port()), store_, t);
  store_.apply(enabledConfig("tcp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return peer.registrations().size() >= 2; }));
  client.stop();
  std::string out = output();
  size_t first = out.find("number of errors=1\n");
  size_t second = out.find("number of errors=2\n");
  // Positions in the captured text stand for the order of events. A session closed after the first
  // failure would put this line before "number of errors=2".
  size_t term = out.find("[mlat][i]Terminating connection\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(term, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, term);
  EXPECT_GE(peer.accepted(), 2);
}

TEST_F(MlatClientTest, WithoutGpsFixNoConnectionIsAttempted) {
  test::MlatPeer peer;
  MlatClient client(optionsFor(peer.port(), /*withoutGps=*/false), store_, fastTimings());
  store_.apply(enabledConfig("tcp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat_problem") == "waiting-for-gps"; }));
  // Leaves room for several GPS retries at 100 ms each, in which a client that ignored the missing
  // fix would have connected.
  std::this_thread::sleep_for(500ms);
  client.stop();
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_TRUE(peer.all().empty());
  EXPECT_NE(output().find("[gps][w]Could not connect to the GPS receiver\n"), std::string::npos);
}

TEST_F(MlatClientTest, BadServersNeverCrashOrHangTheStation) {
  struct Case {
    const char* name;
    test::Bytes raw;
  };
  test::Bytes junk;
  // A fixed pattern keeps the run repeatable; as 31 is odd, the bytes pass through all 256 values
  // before they repeat.
  for (int i = 0; i < 3000; ++i) junk.push_back(uint8_t(i * 31 + 7));
  test::Bytes oversized = test::packet(64, 0, test::Bytes(1400, 0x41));
  // The length is little-endian: 1400 is 0x0578, so 0x79 and 0x05 announce 1401 bytes, one more
  // than the payload holds.
  oversized[10] = 0x79;  // length field 1401
  oversized[11] = 0x05;
  test::Bytes longList;
  // 350 addresses of 4 bytes make a payload of exactly 1400 bytes.
  for (uint32_t i = 0; i < 350; ++i) test::putLe32(longList, 0x200000 + i);
  for (const Case& c : {Case{"garbage", junk}, Case{"oversized wanted list", oversized},
                        Case{"a full wanted list", test::packet(64, 0, longList, 0x5E55)},
                        Case{"short timestamp error", test::packet(72, 0, test::Bytes{1}, 0x5E55)}}) {
    SCOPED_TRACE(c.name);
    test::MlatPeerScript script;
    script.rawAfterReport = c.raw;
    test::MlatPeer peer(script);
    MlatConfigStore store;
    MlatClient client(optionsFor(peer.port()), store, fastTimings());
    store.apply(enabledConfig("tcp"));
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(waitFor([&] { return !peer.seenReports().empty(); }));
    // Lets the client read the bad bytes before it is stopped; the time that stop() needs is then
    // measured on its own.
    std::this_thread::sleep_for(300ms);
    auto began = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "stops promptly";
    EXPECT_LE(client.seen().size(), SeenTable::kMaxEntries);
    output();
  }
}

// The master thread's side against a session on one end of a socket pair.
class MlatUploadTest : public MlatClientTest {
 protected:
  void SetUp() override {
    MlatClientTest::SetUp();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The session gets one end of the pair and the test keeps the other as the server, which
    // TearDown closes.
    ASSERT_EQ(session_.link().adopt(sv[0], true, sockaddr_in{}), 0);
    server_ = sv[1];
  }
  void TearDown() override {
    ::close(server_);
    MlatClientTest::TearDown();
  }
  // What the MLAT thread does with the master's queued packets.
  void sendQueued() {
    ServicePacket p;
    while (session_.take(p)) session_.send(p);
  }
  // Drains the session's queue and returns the packets that arrive, ending after 50 ms of silence.
  // An empty result therefore means that nothing was queued. All packets are written before the
  // first is read, so they have to fit into the socket buffers.
  std::vector<test::Received> readUploads() {
    sendQueued();
    std::vector<test::Received> got;
    for (;;) {
      pollfd p{server_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return got;
      test::Received r = test::readTcpPacket(server_, 1000);
      if (!r.ok) return got;
      got.push_back(r);
    }
  }
  void want(uint32_t address, uint32_t now) {
    uint8_t w[4];
    writeLe32(w, address);
    seen_.applyWanted(w, 4, now);
  }
  SeenTable seen_;
  MlatSession session_;
  int server_ = -1;
};

TEST_F(MlatUploadTest, OnlyWantedPlainAddressesAreUploadedWhileActive) {
  MlatUpload up(seen_, session_);
  // Time is passed in with each frame, so the 5 s rule is tested by counting up from this fixed
  // start without any sleeping.
  const uint32_t t0 = 1700000000;
  want(0x4840D6, t0);
  want(0x3C6586, t0);
  AircraftState a = aircraftOf(0x4840D6);
  AircraftState other = aircraftOf(0x111111);  // heard, not wanted
  AircraftState flagged = aircraftOf(0x3C6586 | (1u << 28));  // not a plain ICAO address
  ModeSFrame f = mlatFrame(squitterOf(0x4840D6), 43200, 1000, t0);
  up.onDecoded(f, a, true, t0);
  EXPECT_EQ(up.pendingEntries(), 0u) << "nothing while the session is not active";
  EXPECT_TRUE(seen_.find(0x4840D6)->lastHeard == 0) << "nor is the table touched";

  session_.setActive(true);
  for (uint32_t i = 0; i < 4; ++i) {
    up.onDecoded(mlatFrame(squitterOf(0x4840D6), 43200 + i, 1000 + i, t0 + i), a, true, t0 + i);
    up.onDecoded(mlatFrame(squitterOf(0x111111), 43200 + i, 7, t0 + i), other, true, t0 + i);
    up.onDecoded(mlatFrame(squitterOf(0x3C6586), 43200 + i, 7, t0 + i), flagged, true, t0 + i);
  }
  ModeSFrame df18cf0 = mlatFrame(squitterOf(0x4840D6), 43204, 9, t0 + 4);
  df18cf0.message()[0] = 0x90;  // DF 18, CF 0
  up.onDecoded(df18cf0, a, true, t0 + 4);
  // Thirteen frames were offered since the session became active, and four count: the unwanted
  // address, the flagged address and the DF 18 frame add nothing.
  EXPECT_EQ(up.pendingEntries(), 4u);
  EXPECT_TRUE(readUploads().empty()) << "the first packet waits 5 s";
  // The collection began at t0, so this frame at t0 + 5 completes the 5 s and leaves in the same
  // packet as the fifth entry.
  up.onDecoded(mlatFrame(squitterOf(0x4840D6), 43205, 2000, t0 + 5), a, true, t0 + 5);
  auto got = readUploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 71);
  // The payload is an 8-byte head, holding the entry count and the first frame's second, followed
  // by 20 bytes per entry: 108 bytes for five.
  ASSERT_EQ(got[0].payload.size(), 8u + 5 * 20);
  EXPECT_EQ(test::getLe32(got[0].payload.data()), 5u);
  EXPECT_EQ(test::getLe32(got[0].payload.data() + 4), 43200u);
  for (uint32_t i = 0; i < 5; ++i) {
    const uint8_t* e = got[0].payload.data() + 8 + 20 * i;
    // The low 30 bits carry the frame's sub-second value. Byte 18 is the distance in seconds from
    // the packet's base of 43200, so the last entry, from 43205, has 5.
    EXPECT_EQ(test::getLe32(e) & 0x3FFFFFFF, i < 4 ? 1000 + i : 2000u);
    EXPECT_EQ(e[18], i < 4 ? i : 5u);
  }
  EXPECT_TRUE(seen_.find(0x111111).has_value()) << "heard aircraft are still recorded";

  // Ending the session drops what was collected.
  up.onDecoded(mlatFrame(squitterOf(0x4840D6), 43206, 1, t0 + 6), a, true, t0 + 6);
  EXPECT_EQ(up.pendingEntries(), 1u);
  session_.close();
  // This frame arrives after the session has ended, so the count of 0 covers both the dropped
  // entry and the refusal of a new one.
  up.onDecoded(mlatFrame(squitterOf(0x4840D6), 43207, 1, t0 + 7), a, true, t0 + 7);
  EXPECT_EQ(up.pendingEntries(), 0u);
}

TEST_F(MlatUploadTest, FullPacketGoesOutAtOnceAndReductionHalvesTheFrames) {
  const uint32_t t0 = 1700000000;
  MlatUpload up(seen_, session_);
  session_.setActive(true);
  want(0x4840D6, t0);
  AircraftState a = aircraftOf(0x4840D6);
  // 69 entries take 8 + 69 * 20 = 1388 bytes, and one more would exceed 1400. All frames share the
  // time t0, so only the full packet can cause the upload, not the 5 s rule.
  for (int i = 0; i < 69; ++i) up.onDecoded(mlatFrame(squitterOf(0x4840D6), 100, 5, t0), a, true, t0);
  auto got = readUploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(test::getLe32(got[0].payload.data()), 69u);

  // Level 1: a frame goes when bit 0 of (seconds >> 1) equals bit 0 of the
  // address (0x4840D6 is even): seconds 0, 1, 4, 5, ... pass.
  up.setReduction(1);
  int taken = 0;
  for (uint32_t s = 0; s < 8; ++s) {
    uint32_t before = up.pendingEntries();
    up.onDecoded(mlatFrame(squitterOf(0x4840D6), 1000 + s, 5, t0), a, true, t0);
    if (up.pendingEntries() > before) ++taken;
    // For example, 1000 >> 1 is 500, which is even and passes, while 1002 >> 1 is 501 and is held
    // back. Of 1000 to 1007 the seconds 1000, 1001, 1004 and 1005 pass.
    EXPECT_EQ(up.pendingEntries() > before, (((1000 + s) >> 1) & 1) == 0) << s;
  }
  EXPECT_EQ(taken, 4);
}

// The master never waits for the network: packets that find the queue
// full (the MLAT thread is stuck sending) are dropped and counted.
TEST_F(MlatUploadTest, AFullQueueDropsAndCountsUploads) {
  const uint32_t t0 = 1700000000;
  MlatUpload up(seen_, session_);
  session_.setActive(true);
  want(0x4840D6, t0);
  AircraftState a = aircraftOf(0x4840D6);
  // Nothing drains the queue during the loop, so each packet beyond its capacity must be dropped,
  // which makes exactly 9.
  const int packets = int(MlatSession::kQueuePackets) + 9;
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < 69; ++i) up.onDecoded(mlatFrame(squitterOf(0x4840D6), 100, 5, t0), a, true, t0);
  }
  EXPECT_EQ(session_.droppedUploads.load(), 9u);
  EXPECT_EQ(key("mlat_upload_dropped"), "9");
  auto got = readUploads();
  EXPECT_EQ(got.size(), MlatSession::kQueuePackets) << "the queue's packets are the first ones, whole";
  for (const auto& r : got) EXPECT_EQ(test::getLe32(r.payload.data()), 69u);

  // An ended session takes nothing and drops what it held; that is no drop.
  for (int i = 0; i < 69; ++i) up.onDecoded(mlatFrame(squitterOf(0x4840D6), 100, 5, t0), a, true, t0);
  session_.close();
  ServicePacket p;
  EXPECT_FALSE(session_.take(p));
  // A closed session answers with a result of its own, so the caller can tell it from a full
  // queue, and the drop counter stays at 9.
  EXPECT_EQ(session_.offer(p), MlatSession::Offer::Inactive);
  EXPECT_EQ(session_.droppedUploads.load(), 9u);
}

TEST_F(MlatUploadTest, RecentPositionAndVersionReachTheSeenTable) {
  const uint32_t t0 = 1700000000;
  MlatUpload up(seen_, session_);
  session_.setActive(true);
  AircraftState a = aircraftOf(0x4840D6);
  // The limit is tested from both sides: a position 299 s old still counts as recent, one 300 s
  // old no longer does.
  a.positionTime = t0 - 299;
  std::vector<uint8_t> op = squitterOf(0x4840D6);
  // Makes the squitter an operational status message: type code 31 sits in the upper five bits of
  // byte 4, and the ADS-B version in the upper three bits of byte 9.
  op[4] = 31 << 3;
  op[9] = 2 << 5;
  up.onDecoded(mlatFrame(op, 1, 1, t0), a, true, t0);
  auto e = seen_.find(0x4840D6);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->recentPosition);
  EXPECT_EQ(e->version, 2);
  a.positionTime = t0 - 300;
  up.onDecoded(mlatFrame(squitterOf(0x4840D6), 1, 1, t0), a, true, t0);
  e = seen_.find(0x4840D6);
  EXPECT_FALSE(e->recentPosition);
  EXPECT_EQ(e->version, 2) << "a frame without a version keeps the known one";
}

// A server that stops reading holds the MLAT thread's sends, never the
// master: every decoded frame is handled at once, what does not fit is
// dropped and counted, and what was sent is published.
TEST_F(MlatClientTest, AStalledServerNeverHoldsTheMaster) {
  test::MlatPeerScript script;
  script.stallAfterRegistration = true;
  test::MlatPeer peer(script);
  MlatTimings t = fastTimings();
  t.seenEvery = 60s;  // only uploads go to the server
  t.pingEvery = 60s;
  MlatClient client(optionsFor(peer.port()), store_, t);
  store_.apply(enabledConfig("tcp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat-ok") == "YES"; }));
  const uint32_t t0 = uint32_t(utcSeconds());
  uint8_t w[4];
  writeLe32(w, 0x4840D6);
  // The wanted entry is put straight into the client's table, because this peer sends no wanted
  // list.
  client.seen().applyWanted(w, 4, t0);
  AircraftState a = aircraftOf(0x4840D6);
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto began = std::chrono::steady_clock::now();
  uint32_t n = 0;
  while (std::chrono::steady_clock::now() - began < 3s) {
    // A burst of 200 frames fills almost three packets of 69 entries, and the next burst follows 5
    // ms later, while the peer reads nothing.
    for (int i = 0; i < 200; ++i, ++n) {
      const auto before = std::chrono::steady_clock::now();
      client.upload().onDecoded(mlatFrame(squitterOf(0x4840D6), 100, n, t0), a, true, t0);
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
    }
    std::this_thread::sleep_for(5ms);
  }
  // Ends the blocked send at once (a stop of the station).
  clearRunning();
  client.stop();
  // Judges the slowest single call, since an average over thousands of frames would hide one that
  // blocked.
  EXPECT_LT(longest, 500ms) << "the longest call took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_GT(client.session().droppedUploads.load(), 0u);
  EXPECT_EQ(key("mlat_upload_dropped"), std::to_string(client.session().droppedUploads.load()));
  // All frames carry the same time, so a packet leaves only when it is full, and the published
  // count is that of a full packet.
  EXPECT_EQ(key("mlat-time-last-push_count"), "69") << "the MLAT thread sent and published uploads";
  EXPECT_GT(client.session().uploadedBytes.load(), 0u);
}

// The wanted list changes every 100 ms while the master uploads frames: the
// seen table and the session are shared by the two threads (run under
// ThreadSanitizer by the tsan target).
TEST_F(MlatClientTest, WantedListsChangeWhileFramesAreUploaded) {
  test::MlatPeer peer;
  MlatTimings t = fastTimings();
  t.seenEvery = 100ms;
  t.wantedWait = 50ms;
  t.errorWait = 10ms;
  t.pingEvery = 250ms;
  MlatClient client(optionsFor(peer.port()), store_, t);
  store_.apply(enabledConfig("udp"));
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(waitFor([&] { return key("mlat-ok") == "YES"; }));
  std::atomic<bool> done{false};
  std::thread changer([&] {
    uint32_t round = 0;
    while (!done) {
      std::vector<uint32_t> w;
      // The list is a window of 20 out of 40 addresses that moves on by one each round, so each
      // change drops one address and adds another. Round 0 ends at 0x400013, round 1 at 0x400014.
      for (uint32_t i = 0; i < 20; ++i) w.push_back(0x400000 + (round + i) % 40);
      peer.setWanted(w);
      ++round;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread master([&] {
    uint32_t now = uint32_t(utcSeconds());
    uint32_t n = 0;
    while (!done) {
      uint32_t address = 0x400000 + n % 40;
      AircraftState a = aircraftOf(address);
      uint32_t tick = now + n / 400;  // seconds move on so that packets are flushed
      client.upload().onDecoded(mlatFrame(squitterOf(address), tick % 86400, n, tick), a, true, tick);
      ++n;
      // Bounds the simulated clock: 400 frames make one second and need at least 8 ms of pauses,
      // so the 1.5 s run covers fewer than 190 simulated seconds.
      if (n % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  done = true;
  // Both threads use the peer or the client by reference, so they are joined before the client is
  // stopped and the locals go.
  changer.join();
  master.join();
  client.stop();
  EXPECT_FALSE(peer.uploads().empty());
  EXPECT_GE(peer.seenReports().size(), 5u);
}

}  // namespace
}  // namespace zf::mlat
