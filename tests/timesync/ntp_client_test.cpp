/*
 * Runs the NTP client against the scripted transport under a manual clock, so time-outs of many
 * seconds pass at once and elapsed time can be checked to the microsecond. The tests set an offset
 * and a behaviour per host, start a whole measurement or a single query, and then compare the
 * result with the transport's counters. They pin down how many passes are made, which answers
 * count, and how soon a query gives up or a stop takes effect.
 */
#include "timesync/ntp_client.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/runstate.h"
#include "fake_transport.h"

namespace zf::timesync {
namespace {

using testing::Behaviour;
using testing::FakeNtpTransport;

// The position in this list is also the bit number in the region mask. The names sort in the same
// order, so the fake's addresses follow it too.
const std::vector<std::string> kHosts = {"h0", "h1", "h2", "h3", "h4", "h5"};

class NtpClientTest : public ::testing::Test {
 protected:
  NtpClientTest() : scope_(&clock_), transport_(clock_) {
    // The run flag is shared by the whole process and one test clears it, so it is set again
    // before and after each test.
    resetRunning();
    // Naming each host here puts it into the map, so all six resolve and their addresses stay
    // fixed for the test. A host is silent until answer() changes it.
    for (const std::string& h : kHosts) transport_.hosts[h].behaviour = Behaviour::kSilent;
  }
  ~NtpClientTest() override { resetRunning(); }

  testing::FakeHost& host(int i) { return transport_.hosts[kHosts[size_t(i)]]; }
  void answer(int i, double offset, int limit = -1) {
    host(i).behaviour = Behaviour::kAnswer;
    host(i).offsetSeconds = offset;
    host(i).answerLimit = limit;
  }

  // The order of the members matters: scope_ and transport_ refer to clock_ and client_ to
  // transport_, so each is built after what it uses and destroyed before it.
  ManualClock clock_;
  ScopedClock scope_;
  FakeNtpTransport transport_;
  NtpClient client_{transport_, kHosts};
};

TEST_F(NtpClientTest, TwelveAnswersAverageTheMiddleEight) {
  const double offsets[] = {-50, 1, 2, 3, 4, 100};
  for (int i = 0; i < 6; ++i) answer(i, offsets[i]);
  std::optional<NtpMeasurement> m = client_.measureOffset();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->passes, 2);
  EXPECT_EQ(m->attempts, 12);
  EXPECT_EQ(m->samples, 12);
  // Sorted, the samples are -50, -50, 1, 1, 2, 2, 3, 3, 4, 4, 100, 100. Without two at each end
  // the sum is 20, and 20 / 8 = 2.5 s. The tolerance of 5 microseconds covers truncation in the
  // timestamps.
  EXPECT_NEAR(double(m->offsetMicros), 2.5e6, 5);
  // The regions are queried in order, twice.
  std::vector<std::string> order(kHosts);
  order.insert(order.end(), kHosts.begin(), kHosts.end());
  EXPECT_EQ(transport_.queried, order);
}

TEST_F(NtpClientTest, FiveAnswersAfterTwoPassesTriggerAThirdPass) {
  answer(0, 1.0);
  answer(1, 2.0);
  // Two passes bring 2 + 2 + 1 = 5 answers. h2 is then used up, so the third pass adds two more
  // and the total is 7.
  answer(2, 3.0, /*limit=*/1);
  std::optional<NtpMeasurement> m = client_.measureOffset();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->passes, 3);
  EXPECT_EQ(m->attempts, 18);
  EXPECT_EQ(m->samples, 7);
  // Samples 1,1,1,2,2,2,3: smallest and largest dropped, mean of five.
  EXPECT_NEAR(double(m->offsetMicros), 1.6e6, 5);
}

TEST_F(NtpClientTest, ThreeAnswersFailTheMeasurement) {
  answer(0, 1.0, /*limit=*/2);
  answer(1, 1.0, /*limit=*/1);
  EXPECT_FALSE(client_.measureOffset());
  // The counters of a failed measurement remain readable even though no value is returned.
  EXPECT_EQ(client_.lastMeasurement().passes, 3);
  EXPECT_EQ(client_.lastMeasurement().attempts, 18);
  EXPECT_EQ(client_.lastMeasurement().samples, 3);
}

TEST_F(NtpClientTest, FourAnswersAreEnough) {
  answer(0, 1.0, 2);
  answer(1, 3.0, 2);
  std::optional<NtpMeasurement> m = client_.measureOffset();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->samples, 4);
  // Of 1, 1, 3, 3 the smallest and the largest are dropped, and the mean of 1 and 3 is 2.
  EXPECT_NEAR(double(m->offsetMicros), 2.0e6, 5);
}

TEST_F(NtpClientTest, KissOfDeathAnswerIsIgnored) {
  for (int i = 1; i < 6; ++i) answer(i, -0.25);
  host(0).behaviour = Behaviour::kStratum0;
  host(0).offsetSeconds = 500;
  std::optional<NtpMeasurement> m = client_.measureOffset();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->samples, 10);
  EXPECT_EQ(m->attempts, 12);
  EXPECT_NEAR(double(m->offsetMicros), -250000, 5);
  // A kiss-of-death is final for that query: no waiting out the time-out.
  EXPECT_LT(monoMicros() - 1000LL * 1000000, 2000000);
}

TEST_F(NtpClientTest, UnusableAnswersAreSkippedAndWaitIsBounded) {
  struct Case {
    Behaviour behaviour;
    bool usable;
  };
  const Case cases[] = {
      {Behaviour::kSilent, false},         {Behaviour::kStratum0, false},
      {Behaviour::kWrongMode, false},      {Behaviour::kShort, false},
      {Behaviour::kWrongOriginate, false}, {Behaviour::kForeignSender, false},
      {Behaviour::kZeroTransmit, false},   {Behaviour::kLateThenAnswer, true},
      {Behaviour::kAnswer, true},
  };
  for (const Case& c : cases) {
    host(0).behaviour = c.behaviour;
    host(0).offsetSeconds = 0.75;
    host(0).forgedOffsetSeconds = 3600;
    const int64_t m0 = monoMicros();
    std::optional<double> r = client_.queryServer("h0");
    ASSERT_EQ(r.has_value(), c.usable) << int(c.behaviour);
    // A forged or stale answer never shifts the result (the stale one only
    // makes the fake's round trip asymmetric by 20 ms).
    if (r) {
      // The stale answer uses up the first 20 ms, so the real one is stamped 30 ms after sending
      // and arrives at 40 ms: (30 - 10) / 2 = 10 ms too much. The tolerance of 15 ms allows for
      // that, while a forged 3600 s would fail.
      EXPECT_NEAR(*r, 0.75, 0.015) << int(c.behaviour);
    }
    // The limit is the 1.5 s time-out plus one round trip.
    EXPECT_LE(monoMicros() - m0, 1500000 + 20000) << int(c.behaviour);
  }
}

TEST_F(NtpClientTest, AllServersSilentFailsInBoundedTime) {
  const int64_t m0 = monoMicros();
  EXPECT_FALSE(client_.measureOffset());
  EXPECT_EQ(transport_.sends, 18);
  EXPECT_EQ(client_.lastMeasurement().passes, 3);
  // Three passes of six queries, 1.5 s each.
  EXPECT_LE(monoMicros() - m0, 27000000 + 100000);
  // The lower bound shows that each silent query waits its full time; together with the upper one
  // it fixes 3 * 6 * 1.5 s = 27 s.
  EXPECT_GE(monoMicros() - m0, 27000000);
}

TEST_F(NtpClientTest, StopRequestEndsTheMeasurementPromptly) {
  int receives = 0;
  transport_.onReceive = [&] {
    // Stops during the third wait of the first query. All hosts are silent, so reaching a third
    // wait within 0.4 s also shows that the client splits its time-out into short waits and looks
    // at the run flag between them.
    if (++receives == 3) clearRunning();
  };
  const int64_t m0 = monoMicros();
  EXPECT_FALSE(client_.measureOffset());
  EXPECT_EQ(transport_.sends, 1);
  EXPECT_LE(monoMicros() - m0, 400000);
}

TEST_F(NtpClientTest, RegionMaskSelectsServers) {
  for (int i = 0; i < 6; ++i) answer(i, 1.0);
  // 0x05 has bits 0 and 2 set, which selects h0 and h2.
  std::optional<NtpMeasurement> m = client_.measureOffset(0x05);  // Europe and Asia
  ASSERT_TRUE(m);
  for (const std::string& h : transport_.queried) EXPECT_TRUE(h == "h0" || h == "h2") << h;
  EXPECT_FALSE(client_.measureOffset(0));
  // An empty mask also resets the counters; they do not keep the values of the measurement before.
  EXPECT_EQ(client_.lastMeasurement().attempts, 0);
}

TEST_F(NtpClientTest, NoSocketOrNoAddressFailsWithoutSending) {
  // h0 would answer, so each failure below comes from the condition under test.
  answer(0, 1.0);
  transport_.openFails = true;
  EXPECT_FALSE(client_.queryServer("h0"));
  transport_.openFails = false;
  EXPECT_FALSE(client_.queryServer("unknown.example"));
  EXPECT_FALSE(client_.queryServer("h0:0"));
  EXPECT_EQ(transport_.sends, 0);
}

TEST_F(NtpClientTest, UnresolvableHostIsAskedOncePerMeasurement) {
  for (int i = 0; i < 5; ++i) answer(i, 1.0);
  NtpClient client(transport_, {"h0", "h1", "h2", "h3", "h4", "nowhere.invalid"});
  std::optional<NtpMeasurement> m = client.measureOffset();
  ASSERT_TRUE(m);
  // The second pass skips the lookup of the failed name but still counts the attempt, hence 12
  // attempts and 11 lookups. Names that resolve are looked up again for each query.
  EXPECT_EQ(m->attempts, 12);
  EXPECT_EQ(transport_.resolves, 11);  // ten queries plus one failed lookup
  // The next measurement asks again.
  client.measureOffset();
  EXPECT_EQ(transport_.resolves, 22);
}

// Without a port the default is 123. A colon must be followed by digits alone with a value from 1
// to 65535; the last row is too large even for 64 bits, so the parser has to cope with overflow as
// well.
TEST(NtpServerSetting, AcceptsHostAndHostPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"1.europe.pool.ntp.org", true, "1.europe.pool.ntp.org", 123},
      {"127.0.0.1:40123", true, "127.0.0.1", 40123},
      {"ntp.example:123", true, "ntp.example", 123},
      {"ntp.example:65535", true, "ntp.example", 65535},
      {"", false, "", 0},
      {":123", false, "", 0},
      {"ntp.example:", false, "", 0},
      {"ntp.example:0", false, "", 0},
      {"ntp.example:65536", false, "", 0},
      {"ntp.example:12a", false, "", 0},
      {"ntp.example:-1", false, "", 0},
      {"ntp.example:99999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<NtpServer> s = parseNtpServer(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (s) {
      EXPECT_EQ(s->host, c.host);
      EXPECT_EQ(s->port, c.port);
    }
  }
}

}  // namespace
}  // namespace zf::timesync
