/*
 * Checks how parsed command line options become the settings structs handed to the master, the
 * reader, the local feeds and the time sync. Each test fills the global option store through Args,
 * calls the conversion functions and compares the resulting fields. Some values come from the
 * caller's slot or StationSetup instead of the store, and the tests pin down which ones.
 */
#include "frame/settings.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace zf {
namespace {

using test::Args;

// The option store outlives a test body, so without this reset the options of one test would still
// be set in the next.
class Settings : public ::testing::Test {
 protected:
  void TearDown() override { lc_reset(); }
};

TEST_F(Settings, DefaultsComeFromTheOptionTable) {
  Args a{"zeltfeed", "--config-file="};
  a.init("");
  MasterSettings m = masterSettingsFromOptions();
  EXPECT_FALSE(m.lpmap);
  EXPECT_EQ(m.lpmapPath, "/tmp/lpmap.bin");
  EXPECT_FALSE(m.receiverPosition);

  ReaderSettings slot;
  // Set on the slot and not as an option: the raw feed flag has to be carried over from the
  // caller, while rawCapture stays at the slot's false.
  slot.rawFeed = true;
  ReaderOptions r = readerOptionsFromOptions(slot);
  EXPECT_EQ(r.filterMask, 0xFFFFFFu);
  EXPECT_EQ(r.filterAddress, 0u);
  EXPECT_FALSE(r.playOnce);
  EXPECT_FALSE(r.gpsClock);
  EXPECT_FALSE(r.realTime);
  EXPECT_TRUE(r.rawFeed);
  EXPECT_FALSE(r.rawCapture);
  EXPECT_TRUE(r.libraryArgs.empty());  // the library gets only what the owner set

  StationSetup setup;
  LocalFeedSettings f = localFeedSettingsFromOptions(setup, nullptr);
  EXPECT_EQ(f.bindAddress, "0.0.0.0");
  EXPECT_EQ(f.rawRecordDir, "/tmp");
  EXPECT_EQ(f.rawRecordFiles, 20u);
  EXPECT_FALSE(f.mlatPrefix);

  timesync::TimeSyncSettings t = timeSyncSettingsFromOptions(900);
  // ASSERT and not EXPECT, because the indexed reads below would run past the end of a shorter
  // list.
  ASSERT_EQ(t.ntpServers.size(), 6u);
  EXPECT_EQ(t.ntpServers[0], "1.europe.pool.ntp.org");
  EXPECT_EQ(t.ntpServers[5], "1.africa.pool.ntp.org");
  EXPECT_EQ(t.timeServerPort, 8099);
  EXPECT_EQ(t.resyncInterval, std::chrono::seconds(900));
}

TEST_F(Settings, OptionsReachTheSubsystems) {
  // The filter values are read as hexadecimal without a prefix, and a bare --gps-time or
  // --real-time counts as on. 4840D6 AND FFFF00 gives 484000.
  Args a{"zeltfeed",          "--config-file=",         "--filter-addr=4840D6",
         "--filter-addr-mask=FFFF00", "--play-once=yes", "--ppm=-12", "--gps-time", "--real-time",
         "--gain=49.6",       "--lpmap=yes",            "--lpmap-file=/var/tmp/lp.bin",
         "--receiver-lat=51.5", "--receiver-lon=-0.12", "--receiver-alt=80",
         "--raw-record-dir=/srv/rec", "--raw-record-files=3", "--mlat=yes",
         "--ntp-host-1=127.0.0.1:4123", "--ntp-host-6=", "--time-server-port=abc"};
  a.init("");
  MasterSettings m = masterSettingsFromOptions();
  EXPECT_TRUE(m.lpmap);
  EXPECT_EQ(m.lpmapPath, "/var/tmp/lp.bin");
  ASSERT_TRUE(m.receiverPosition);
  EXPECT_FLOAT_EQ(m.receiverLat, 51.5f);
  EXPECT_FLOAT_EQ(m.receiverLon, -0.12f);
  EXPECT_FLOAT_EQ(m.receiverAlt, 80.f);

  ReaderOptions r = readerOptionsFromOptions({});
  EXPECT_EQ(r.filterMask, 0xFFFF00u);
  EXPECT_EQ(r.filterAddress, 0x484000u);  // kept as address AND mask
  EXPECT_TRUE(r.playOnce);
  EXPECT_TRUE(r.gpsClock);
  EXPECT_TRUE(r.realTime);
  // The whole vector is compared, so order counts and none of the other options given above may
  // slip into the library's arguments.
  EXPECT_EQ(r.libraryArgs, (std::vector<std::string>{"--ppm=-12", "--gain=49.6"}));

  StationSetup setup;
  setup.bindInterface = "127.0.0.1";
  // Address, port and enabled flag of this feed come from the setup struct; no option above sets
  // them.
  setup.bsFeed = {"", 31003, true};
  LocalFeedSettings f = localFeedSettingsFromOptions(setup, stdout);
  EXPECT_EQ(f.bindAddress, "127.0.0.1");
  EXPECT_TRUE(f.bs);
  EXPECT_EQ(f.bsPort, 31003);
  EXPECT_EQ(f.rawRecordDir, "/srv/rec");
  EXPECT_EQ(f.rawRecordFiles, 3u);
  EXPECT_TRUE(f.mlatPrefix);
  EXPECT_EQ(f.debugStream, stdout);

  timesync::TimeSyncSettings t = timeSyncSettingsFromOptions(600);
  // --ntp-host-N lands at index N-1 with its port still attached. An emptied host keeps its slot,
  // so the other indexes do not shift.
  EXPECT_EQ(t.ntpServers[0], "127.0.0.1:4123");
  EXPECT_EQ(t.ntpServers[1], "1.north-america.pool.ntp.org");
  EXPECT_EQ(t.ntpServers[5], "");  // that region is left out
  EXPECT_EQ(t.timeServerPort, 8099);  // not a port: the default
}

TEST_F(Settings, AnInvalidReceiverPositionIsIgnored) {
  // One latitude out of range, one that is no number, and 0, which is in range but is refused here
  // together with longitude 0.
  for (const char* lat : {"91", "abc", "0"}) {
    Args a{"zeltfeed", "--config-file=", std::string("--receiver-lat=") + lat, "--receiver-lon=0"};
    a.init("");
    // Capturing starts after the options are parsed, so the warning found must come from the
    // conversion. It is collected in each pass because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(masterSettingsFromOptions().receiverPosition) << lat;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[master][w]Invalid receiver position"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zf
