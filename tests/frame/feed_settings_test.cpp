#include "frame/feed_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "frame/options.h"
#include "frame/setup.h"
#include "test_support.h"

namespace zf {
namespace {

class FeedSettings : public testing::Test {
 protected:
  // Without the reset, options parsed by one test would still be set in the next.
  void TearDown() override { lc_reset(); }

  FeedConfigSettings read(std::initializer_list<std::string> args, const StationSetup& setup,
                          std::map<std::string, std::string> env = {}, bool piaware = false) {
    args_ = std::make_unique<test::Args>(args);
    args_->init();
    env_ = std::move(env);
    // The lookup hands out pointers into env_, so the map must be filled before this call and left
    // alone during it. An absent name yields null, as getenv() does.
    return feedConfigSettingsFromOptions(setup, piaware, [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
  }

  std::unique_ptr<test::Args> args_;
  std::map<std::string, std::string> env_;
};

TEST_F(FeedSettings, DefaultsGoToTheConfigurationHostOnPort80) {
  StationSetup setup;
  FeedConfigSettings s = read({"zeltfeed", "--zeltkey=KEY123456789ABCD"}, setup);
  EXPECT_EQ(s.sharingKey, "KEY123456789ABCD");
  EXPECT_EQ(s.receiver, "unknown");
  EXPECT_EQ(s.endpoint.host, "config.zelt.example");
  EXPECT_EQ(s.endpoint.connectAddress, "");
  EXPECT_EQ(s.endpoint.port, 80);
  // An unset system name still leaves its empty "&system=" field in the suffix.
  EXPECT_EQ(buildSystemSuffix(s.suffix), "&system=&os=Linux&v=1.0.16-5&rx=unknown");
  EXPECT_FALSE(s.options.netHost.has_value());
  EXPECT_EQ(s.options.netPort, "8099");
  EXPECT_FALSE(s.options.netMode.has_value());
  EXPECT_FALSE(s.options.extendedModeS);
}

// The address from the environment only changes where the connection goes; the host name still
// comes from the option.
TEST_F(FeedSettings, TheEnvironmentMovesTheRequestButNotTheHostName) {
  StationSetup setup;
  FeedConfigSettings s = read({"zeltfeed", "--config-host=cfg.example"}, setup,
                              {{"ZELTAUTHIP", "10.1.2.3"}, {"ZELTAUTHPORT", "8080"}});
  EXPECT_EQ(s.endpoint.host, "cfg.example");
  EXPECT_EQ(s.endpoint.connectAddress, "10.1.2.3");
  EXPECT_EQ(s.endpoint.port, 8080);
  testing::internal::CaptureStdout();
  // 99999 is above 65535, so it is reported on stdout and the default port 80 stays in force.
  s = read({"zeltfeed"}, setup, {{"ZELTAUTHPORT", "99999"}});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ZELTAUTHPORT is not a port number"), std::string::npos);
  EXPECT_EQ(s.endpoint.port, 80);
}

TEST_F(FeedSettings, TheSystemSuffixFollowsTheSetUp) {
  StationSetup setup;
  setup.mlatEnabled = true;
  setup.mlatWithoutGps = true;
  setup.receiverName = "Radarcape";
  FeedConfigSettings s = read({"zeltfeed"}, setup, {}, true);
  EXPECT_EQ(buildSystemSuffix(s.suffix), "&system=&mlat=1&os=Linux&v=1.0.16-5M&rx=Radarcape&pa=1");
  // The receiver name from the set-up reaches only the suffix, not this field.
  EXPECT_EQ(s.receiver, "unknown");
  EXPECT_TRUE(s.options.mlatEnabled);
  // The set-up still says Radarcape here, so this shows that the option wins, and that it fills
  // both fields.
  s = read({"zeltfeed", "--receiver=beast"}, setup);
  EXPECT_EQ(s.suffix.rx, "beast");
  EXPECT_EQ(s.receiver, "beast");
}

// The optional fields keep "not given" apart from a given value. The port has no such state and
// falls back to "8099".
TEST_F(FeedSettings, NetHostAndNetModeCountOnlyWhenGiven) {
  StationSetup setup;
  FeedConfigSettings s = read({"zeltfeed", "--net-host=disabled", "--net-port=9000", "--net-mode=tcp",
                               "--extended-mode-s=yes"},
                              setup);
  ASSERT_TRUE(s.options.netHost.has_value());
  EXPECT_EQ(*s.options.netHost, "disabled");
  EXPECT_EQ(s.options.netPort, "9000");
  ASSERT_TRUE(s.options.netMode.has_value());
  EXPECT_EQ(*s.options.netMode, "tcp");
  EXPECT_TRUE(s.options.extendedModeS);
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// The owner's receiver-lat/-lon go with the feed configuration's options,
// so that an answer without a position keeps them.
TEST_F(FeedSettings, TheOwnersPositionGoesWithTheOptions) {
  StationSetup setup;
  FeedConfigSettings s = read({"zeltfeed", "--receiver-lat=47.25", "--receiver-lon=8.5", "--receiver-alt=1400"}, setup);
  ASSERT_TRUE(s.options.ownPosition.has_value());
  EXPECT_FLOAT_EQ(s.options.ownPosition->latitude, 47.25f);
  EXPECT_FLOAT_EQ(s.options.ownPosition->longitude, 8.5f);
  EXPECT_FLOAT_EQ(s.options.ownPosition->altitude, 1400.0f);
  for (auto args : {std::initializer_list<std::string>{"zeltfeed"},
                    std::initializer_list<std::string>{"zeltfeed", "--receiver-lat=95", "--receiver-lon=8"},
                    std::initializer_list<std::string>{"zeltfeed", "--receiver-lat=0", "--receiver-lon=0"}}) {
    EXPECT_FALSE(read(args, setup).options.ownPosition.has_value());
  }
}

// What the station's wiring does with each configuration that asks for
// statistics: the first starts the thread, later ones reach it.
TEST_F(FeedSettings, EveryStatisticsConfigurationReachesTheThread) {
  args_ = std::make_unique<test::Args>(std::initializer_list<std::string>{"zeltfeed", "--stats-host=127.0.0.1"});
  args_->init();
  stats::StatsThread thread;
  stats::Collector collector;
  StatisticsUploadConfig c;
  c.feedId = "4711";
  c.classLetter = 'F';
  ASSERT_TRUE(applyStatisticsConfig(thread, collector, c));
  EXPECT_EQ(thread.settings().stationText, "4711");
  c.feedId = "6001";
  c.classLetter = 'T';
  c.firstCall = false;
  ASSERT_TRUE(applyStatisticsConfig(thread, collector, c));
  EXPECT_EQ(thread.settings().stationText, "6001");
  EXPECT_EQ(thread.settings().classLetter, 'T');
  EXPECT_EQ(thread.settings().host, "127.0.0.1");
  thread.stop();
}

}  // namespace
}  // namespace zf
