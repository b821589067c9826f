/*
 * Runs receiverAndServiceSetup on a made-up command line and a made-up machine, then compares the
 * StationSetup it fills in. A test first builds Args, which loads the global option store, then a
 * FakeSystem, whose env() supplies hooks in place of real file checks and shell commands. The
 * setup reads the options from the store and asks the machine through the hooks, so Args and
 * FakeSystem must both stay alive during the call. Tests about the web server or the appliance's
 * files replace single hooks before the call.
 */
#include "frame/setup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/monitor.h"
#include "frame/options.h"
#include "test_support.h"

namespace zf {
namespace {

// Holds an argv for the option store (which keeps pointers, not copies).
class Args {
 public:
  // All strings are added before the first pointer is taken, because a later insertion could
  // reallocate the vector and leave ptrs_ dangling. The closing null pointer is not counted in
  // argc: with one option there are three strings, argc is 3 and ptrs_ holds 4 entries.
  explicit Args(std::vector<std::string> a) : strings_(std::move(a)) {
    strings_.insert(strings_.begin(), "zeltfeed");
    strings_.push_back("--config-file=");
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    lc_reset();
    lc_init(ptrs_.data(), int(strings_.size()), "");
  }
  // The destructor body runs before the members are destroyed, so the store lets go of its
  // pointers while the strings still exist.
  ~Args() { lc_reset(); }

 private:
  // Owns the characters that ptrs_ points to, so it must not change after the constructor.
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// A scripted machine. The hooks made by env() capture this object and read its fields when they
// are called, so it has to outlive the SetupEnv, and its fields can be set up to the moment the
// setup runs.
struct FakeSystem {
  std::vector<std::string> files;
  std::string psOutput;
  std::vector<std::string> commands;
  std::string rmmodOutput;
  int rmmodStatus = 0;

  // Sets four hooks and leaves startHttpd and startJsonFile as SetupEnv constructs them; tests
  // that need those two assign them on the returned object.
  SetupEnv env() {
    SetupEnv e;
    e.fileExists = [this](const char* p) {
      for (auto& f : files)
        if (f == p) return true;
      return false;
    };
    // Records each command, then compares it whole with the two known ones. A changed command
    // constant still matches, but a command built with extra text falls through to the default
    // answer, which is status 0 and no output. The status pointer is written in every branch and
    // must not be null.
    e.runCommand = [this](const std::string& c, int* status) {
      commands.push_back(c);
      if (c == kDump1090RunningCommand) {
        *status = psOutput.empty() ? 1 : 0;
        return psOutput;
      }
      if (c == kRmmodCommand) {
        *status = rmmodStatus;
        return rmmodOutput;
      }
      *status = 0;
      return std::string();
    };
    e.resolvePath = [](const std::string& p) { return p; };
    // A null stream means nothing is opened on the test machine unless a test puts in another
    // openFile.
    e.openFile = [](const char*, const char*) -> FILE* { return nullptr; };
    return e;
  }
};

// One row of the receiver table below. kind and source are compared only when readers is above 0,
// so rows without a reader carry None and an empty source as fillers.
struct ReceiverCase {
  std::vector<std::string> args;
  int readers;
  ReceiverKind kind;
  std::string source;
  bool bs;
  uint16_t bsPort;
  bool raw;
  uint16_t rawPort;
  bool httpd;
};

constexpr auto B = ReceiverKind::Beast;

// Only the exact value yes turns the feed on: "Yes" leaves it off. The port is checked even for a
// disabled feed, and port 0 falls back to 30005. With --net in procargs the feed stays off
// although it was asked for.
TEST(ReceiverSetup, BeastOutputFeedIsOffByDefaultAndOnWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    bool on;
    uint16_t port;
  } cases[] = {
      {{"--receiver=beast-tcp"}, false, 30005},
      {{"--receiver=beast-tcp", "--beast-out=yes"}, true, 30005},
      {{"--receiver=sbs1tcp", "--beast-out=yes", "--beast-out-port=31005"}, true, 31005},
      {{"--receiver=beast-tcp", "--beast-out=yes", "--beast-out-port=0"}, true, 30005},  // invalid: default
      {{"--receiver=beast-tcp", "--beast-out=Yes"}, false, 30005},
      // dump1090 with its own network ports has its own Beast output.
      {{"--receiver=dvbt", "--procargs=--net", "--beast-out=yes"}, false, 30005},
      {{"--system=rcd", "--beast-out=yes"}, true, 30005},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    Args args(c.args);
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_EQ(s.beastOutFeed.enabled, c.on);
    EXPECT_EQ(s.beastOutFeed.port, c.port);
  }
}

// An unknown receiver, no receiver, and sbs1usb without a path all give no reader, yet the setup
// still returns 0. The raw port defaults to 30002 for dvbt and 30334 otherwise, and an explicit
// --raw-port wins over both. The dump1090 source puts procargs between two spaces, so empty
// procargs leave a double space before --raw. With --net, both the bs and the raw feed are off
// even when set to yes.
TEST(ReceiverSetup, ReceiverTableGivesKindSourcePortsAndFeeds) {
  const std::vector<ReceiverCase> cases = {
      {{"--receiver=beast"}, 1, B, "/dev/ttyUSB0@3000000", true, 30003, false, 30334, true},
      {{"--receiver=beast-tcp"}, 1, B, "tcp://192.168.1.170:10000", true, 30003, false, 30334, true},
      {{"--receiver=beast-tcp", "--host=127.0.0.1:30005", "--raw=yes"}, 1, B,
       "tcp://127.0.0.1:30005", true, 30003, true, 30334, true},
      {{"--receiver=avr-tcp"}, 1, B, "avr-tcp://localhost:30002", true, 30003, false, 30334, true},
      {{"--receiver=avr"}, 1, B, "avr:///dev/ttyUSB0@115200", true, 30003, false, 30334, true},
      {{"--receiver=avr", "--path=/dev/ttyACM0", "--baudrate=921600"}, 1, B,
       "avr:///dev/ttyACM0@921600", true, 30003, false, 30334, true},
      {{"--receiver=microadsb"}, 1, ReceiverKind::MicroAdsb, "avr:///dev/ttyUSB0@115200", true,
       30003, false, 30334, true},
      {{"--receiver=planegadget"}, 1, ReceiverKind::PlaneGadget, "avr:///dev/ttyUSB0@115200",
       true, 30003, false, 30334, true},
      {{"--receiver=dvbt", "--raw=yes"}, 1, B, "exe:///usr/lib/zelt/dump1090  --raw", true, 30003,
       true, 30002, true},
      {{"--receiver=dvbt-mr"}, 1, B, "exe:///usr/lib/zelt/mr-dump1090  --raw", true, 30003, false,
       30002, true},
      {{"--receiver=dvbt", "--procargs=--gain 49.6", "--mlat-without-gps=yes"}, 1, B,
       "exe:///usr/lib/zelt/dump1090 --gain 49.6 --raw --mlat", true, 30003, false, 30002, true},
      {{"--receiver=dvbt", "--procargs=--net", "--raw=yes", "--bs=yes"}, 1, B,
       "exe:///usr/lib/zelt/dump1090 --net --raw", false, 30003, false, 30002, true},
      {{"--receiver=sbs1usb", "--path=/dev/ttyUSB1@3"}, 1, ReceiverKind::Sbs1Usb, "/dev/ttyUSB1",
       true, 30003, false, 30334, true},
      {{"--receiver=sbs1usb"}, 0, ReceiverKind::None, "", true, 30003, false, 30334, true},
      {{"--receiver=sbs1tcp", "--host=10.0.0.5"}, 1, ReceiverKind::Sbs1Tcp, "10.0.0.5", true,
       30003, false, 30334, true},
      {{"--receiver=sbs1-record", "--path=/tmp/x.rec"}, 1, ReceiverKind::Sbs1Record, "/tmp/x.rec",
       true, 30003, false, 30334, true},
      {{"--receiver=nonsense"}, 0, ReceiverKind::None, "", true, 30003, false, 30334, true},
      {{}, 0, ReceiverKind::None, "", false, 30003, false, 30334, true},
      {{"--receiver=beast", "--bs=no", "--httpd=no"}, 1, B, "/dev/ttyUSB0@3000000", false, 30003,
       false, 30334, false},
      {{"--receiver=beast", "--bs-port=31003", "--raw-port=31334", "--raw=yes"}, 1, B,
       "/dev/ttyUSB0@3000000", true, 31003, true, 31334, true},
      {{"--receiver=dvbt", "--raw=yes", "--raw-port=31002"}, 1, B,
       "exe:///usr/lib/zelt/dump1090  --raw", true, 30003, true, 31002, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    Args args(c.args);
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_EQ(s.readerCount, c.readers);
    EXPECT_EQ(s.receiverConfigured, c.readers > 0);
    if (c.readers > 0) {
      EXPECT_EQ(s.reader[0].kind, c.kind);
      EXPECT_EQ(s.reader[0].source, c.source);
    }
    EXPECT_EQ(s.bsFeed.enabled, c.bs);
    EXPECT_EQ(s.bsFeed.port, c.bsPort);
    EXPECT_EQ(s.rawFeed.enabled, c.raw);
    EXPECT_EQ(s.rawFeed.port, c.rawPort);
    EXPECT_EQ(s.httpdWanted, c.httpd);
    EXPECT_EQ(s.httpdPort, 8754);
    // The output mode follows the resulting bs feed, not the option: the --net row asks for bs=yes
    // and still expects 0x80.
    EXPECT_EQ(s.outputMode, c.bs ? 0x20u : 0x80u);
    EXPECT_EQ(s.mlatEnabled, false);
  }
}

TEST(ReceiverSetup, SbsVariantsAndTcpPorts) {
  struct Case {
    std::vector<std::string> args;
    uint8_t variant;
    uint16_t port;
    std::string source;
  };
  const std::vector<Case> cases = {
      {{"--receiver=sbs1usb", "--path=/dev/ttyUSB1@3"}, 3, 10001, "/dev/ttyUSB1"},
      {{"--receiver=sbs3usb", "--path=/dev/ttyUSB0"}, 3, 10001, "/dev/ttyUSB0"},
      {{"--receiver=sbs1usb", "--path=/dev/ttyUSB0"}, 0, 10001, "/dev/ttyUSB0"},
      {{"--receiver=sbs1tcp"}, 0, 10000, "192.168.1.170"},
      {{"--receiver=sbs1tcp", "--host=10.0.0.5"}, 0, 10001, "10.0.0.5"},
      {{"--receiver=sbs3tcp", "--host=sbs.local:10010"}, 3, 10010, "sbs.local"},
  };
  for (const auto& c : cases) {
    // The label shows at most the first two arguments; reading args[0] relies on every row having
    // at least one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Args args(c.args);
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_EQ(s.reader[0].sbsVariant, c.variant);
    EXPECT_EQ(s.reader[0].sbs1TcpPort, c.port);
    EXPECT_EQ(s.reader[0].source, c.source);
  }
}

TEST(ReceiverSetup, MpxOnlyForSbs1Receivers) {
  // The first entry spells out std::pair so that the list's element type can be deduced; the plain
  // braces after it convert to that type.
  for (auto [receiver, expect] : {std::pair{"sbs1tcp", true}, {"sbs1usb", true},
                                  {"sbs1-record", true}, {"beast", false}, {"sbs3tcp", false}}) {
    // The path is there for sbs1usb, which gets no reader without one.
    Args args({std::string("--receiver=") + receiver, "--path=/dev/ttyUSB0", "--mpx=yes"});
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_EQ(s.mpxEnabled, expect) << receiver;
    EXPECT_EQ(s.mpxPort, 20072);
  }
}

// Without options both values are 600. A shorter resync interval of 60 comes out as 600, and a
// timeout of 5 comes out as 30. An empty or non-numeric --gt also ends at the lower limit of 30,
// not at the default of 600.
TEST(ReceiverSetup, IntervalsAndTimeouts) {
  struct Case {
    std::vector<std::string> args;
    uint32_t resync, gt;
  };
  for (const auto& c : std::vector<Case>{{{}, 600, 600},
                                         {{"--time-sync-interval=60", "--gt=5"}, 600, 30},
                                         {{"--time-sync-interval=3600", "--gt=120"}, 3600, 120},
                                         {{"--gt=30"}, 600, 30},
                                         {{"--gt="}, 600, 30},
                                         {{"--gt=abc"}, 600, 30}}) {
    std::vector<std::string> a = c.args;
    // A receiver is added to every row so that reader[0] is set up and its own copy of the timeout
    // can be compared with the station's.
    a.push_back("--receiver=beast");
    Args args(a);
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_EQ(s.resyncIntervalS, c.resync);
    EXPECT_EQ(s.globalTimeoutS, c.gt);
    EXPECT_EQ(s.reader[0].globalTimeoutS, c.gt);
  }
}

// The two options are independent: mlat-without-gps changes the dump1090 command line, while
// --mlat=no still decides mlatEnabled.
TEST(ReceiverSetup, MlatWithoutGpsOnDvbtAddsMlatButLeavesMlatOff) {
  Args args({"--receiver=dvbt", "--mlat-without-gps=yes", "--mlat=no"});
  FakeSystem sys;
  StationSetup s;
  ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
  EXPECT_TRUE(s.mlatWithoutGps);
  EXPECT_FALSE(s.mlatEnabled);
  EXPECT_NE(s.reader[0].source.find(" --mlat"), std::string::npos);
}

// The driver removal of a DVB-T set-up says why it failed and the station
// carries on with its reader.
TEST(ReceiverSetup, DvbDriverRemovalReportsAndCarriesOn) {
  // Two of the failures share status 1, so the message has to be chosen from the text rmmod
  // printed. Output that fits neither known text, like the shell's status 127 for a command it
  // cannot find, is passed on word for word.
  struct Case {
    std::string output;
    int status;
    std::string said;
  } cases[] = {
      {"", 0, "OK\n"},
      {"rmmod: ERROR: Module dvb_usb_rtl28xxu is not currently loaded", 1,
       "ERROR\n[main][i]The DVB-T driver dvb_usb_rtl28xxu is not loaded, the stick is free\n"},
      {"rmmod: ERROR: ../libkmod/libkmod-module.c:799 kmod_module_remove_module() could not remove "
       "'dvb_usb_rtl28xxu': Operation not permitted", 1,
       "ERROR\n[main][w]The DVB-T driver dvb_usb_rtl28xxu cannot be removed: not permitted for this user. If it "
       "holds the stick, keep it from loading with a modprobe blacklist (the package installs "
       "/lib/modprobe.d/zeltfeed-blacklist.conf) and re-plug the stick\n"},
      {"bash: line 1: /sbin/rmmod: No such file or directory", 127,
       "ERROR\n[main][w]The DVB-T driver dvb_usb_rtl28xxu could not be removed: bash: line 1: /sbin/rmmod: No "
       "such file or directory\n"},
  };
  for (const Case& c : cases) {
    Args args({"--receiver=dvbt"});
    FakeSystem sys;
    sys.rmmodOutput = c.output;
    sys.rmmodStatus = c.status;
    StationSetup s;
    testing::internal::CaptureStdout();
    int rc = receiverAndServiceSetup(s, sys.env());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << c.output;
    EXPECT_EQ(s.readerCount, 1) << c.output;
    // Looks for the expected text anywhere in the output, as the setup may print other lines
    // around it.
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
}

TEST(ReceiverSetup, FatalErrors) {
  {
    // The beast receiver alone returns 0 in the table above, so the -1 here comes from the
    // three-character key.
    Args args({"--zeltkey=abc", "--receiver=beast"});
    FakeSystem sys;
    StationSetup s;
    EXPECT_EQ(receiverAndServiceSetup(s, sys.env()), -1);
  }
  {
    // The bare flag counts as set but has no value. That is fatal, unlike leaving --receiver out,
    // which returns 0 with no reader.
    Args args({"--receiver"});
    FakeSystem sys;
    StationSetup s;
    EXPECT_EQ(receiverAndServiceSetup(s, sys.env()), -1);
  }
  {
    Args args({"--receiver=dvbt"});
    FakeSystem sys;
    // Any text here makes the fake process check return status 0, so the setup sees a dump1090
    // that is already running and gives up.
    sys.psOutput = "root 123 0.0 dump1090";
    StationSetup s;
    EXPECT_EQ(receiverAndServiceSetup(s, sys.env()), -1);
    // Nothing of the configuration reaches the shell.
    for (auto& c : sys.commands) EXPECT_EQ(c.find("dvbt"), std::string::npos) << c;
  }
}

// Covers the two kinds of system, appliance and Radarcape. The first block shows the appliance
// ignoring --receiver=beast in favour of its own serial source, with bs and httpd off unless asked
// for. The second shows that the version file alone is enough to detect it.
TEST(ReceiverSetup, RadarcapeDetection) {
  {
    Args args({"--system=zelt", "--receiver=beast"});
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_TRUE(s.radarcapeAppliance);
    EXPECT_EQ(s.reader[0].source, "/dev/ttyO5@CEG");
    EXPECT_TRUE(s.reader[0].radarcape);
    EXPECT_TRUE(s.gpsPresent);
    EXPECT_EQ(s.receiverName, "ZELT");
    EXPECT_FALSE(s.bsFeed.enabled);
    EXPECT_FALSE(s.httpdWanted);
  }
  {
    Args args({});
    FakeSystem sys;
    sys.files = {"/root/utils/.version"};
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_TRUE(s.radarcapeAppliance);
  }
  {
    // --system on the command line overrides the appliance file.
    Args args({"--system=other", "--bs=yes"});
    FakeSystem sys;
    // Both marker files exist. --system=other cancels only the appliance, so the rcd file still
    // selects the Radarcape system with its local TCP source and bs port 60003.
    sys.files = {"/root/utils/.version", "/home/root/rcd"};
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    EXPECT_FALSE(s.radarcapeAppliance);
    EXPECT_TRUE(s.radarcapeSystem);
    EXPECT_EQ(s.reader[0].source, "tcp://127.0.0.1:10006");
    EXPECT_EQ(s.receiverName, "Radarcape");
    EXPECT_TRUE(s.bsFeed.enabled);
    EXPECT_EQ(s.bsFeed.port, 60003);
    EXPECT_TRUE(s.httpdWanted);
  }
}

TEST(ReceiverSetup, PublishesConfigurationKeys) {
  Args args({"--receiver=beast-tcp", "--host=127.0.0.1:1234"});
  FakeSystem sys;
  StationSetup s;
  ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
  // The monitor is a singleton shared by all tests in the process and can hold other keys too, so
  // single entries are searched for instead of comparing the whole text.
  std::string text = Singleton<Monitor>::instance().asText();
  EXPECT_NE(text.find("cfg_receiver=\"beast-tcp\""), std::string::npos);
  EXPECT_NE(text.find("cfg_host=\"127.0.0.1:1234\""), std::string::npos);
  EXPECT_NE(text.find("shutdown=\"no\""), std::string::npos);
  EXPECT_NE(text.find("build_version=\"1.0.16-5\""), std::string::npos);
}

// --mpx=yes belongs to this case: without the emulation feed the setup would turn replayPacing off
// again, as the next test shows.
TEST(ReceiverSetup, ReplayAndFilterSettings) {
  Args args({"--receiver=sbs1-record", "--path=r.bin", "--replay-delay=2500",
             "--replay-max-records=10", "--replay-pacing=yes", "--filter-msg-type=5", "--mpx=yes"});
  FakeSystem sys;
  StationSetup s;
  ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
  EXPECT_EQ(s.reader[0].replayDelayUs, 2500u);
  EXPECT_EQ(s.reader[0].replayMaxRecords, 10u);
  EXPECT_TRUE(s.reader[0].replayPacing);
  EXPECT_EQ(s.reader[0].messageTypeFilter, 5u);
}

TEST(ReceiverSetup, ReplayPacingWithoutTheEmulationFeedIsTurnedOff) {
  // The pacing waits for an emulation client: without the feed it would
  // wait for ever.
  Args args({"--receiver=sbs1-record", "--path=r.bin", "--replay-pacing=yes"});
  FakeSystem sys;
  StationSetup s;
  testing::internal::CaptureStdout();
  // The conflict is corrected with a warning and does not stop the station, hence 0 and not -1.
  ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.mpxEnabled);
  EXPECT_FALSE(s.reader[0].replayPacing);
  EXPECT_NE(out.find("[main][w]replay-pacing needs the SBS-1 emulation feed"), std::string::npos) << out;
}

TEST(ReceiverSetup, MessageTypeFilterBeyondOneByteIsNotCutDown) {
  // 300 must not become 44 (300 & 0xFF): no packet type matches it.
  Args args({"--receiver=beast", "--filter-msg-type=300"});
  FakeSystem sys;
  StationSetup s;
  ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
  EXPECT_EQ(s.reader[0].messageTypeFilter, 300u);
}

// The reader gets the feed state the setup arrived at, not the --raw option itself: the dvbt row
// asks for raw=yes and expects false. The appliance row shows feed and capture enabled together.
TEST(ReceiverSetup, ReaderGetsTheRawFeedAndCaptureSettings) {
  struct Case {
    std::vector<std::string> args;
    bool rawFeed, rawCapture;
  };
  const std::vector<Case> cases = {
      {{"--receiver=beast-tcp", "--raw=yes"}, true, false},
      {{"--receiver=beast-tcp"}, false, false},
      // dump1090 serves its own feeds: no internal raw feed.
      {{"--receiver=dvbt", "--procargs=--net", "--raw=yes"}, false, false},
      {{"--system=zelt", "--raw=yes", "--raw-record=yes"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Args args(c.args);
    FakeSystem sys;
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, sys.env()), 0);
    // Stops the test here when there is no reader, since the next lines look at reader[0].
    ASSERT_EQ(s.readerCount, 1);
    EXPECT_EQ(s.reader[0].rawFeed, c.rawFeed);
    EXPECT_EQ(s.reader[0].rawCapture, c.rawCapture);
  }
}

TEST(ReceiverSetup, WebServerThatCannotStartIsFatal) {
  Args args({"--receiver=beast"});
  FakeSystem sys;
  SetupEnv env = sys.env();
  int calls = 0;
  // The checks inside the hook fix the order: port and jsonEnabled must be set before the web
  // server starts, because its threads may use them at once.
  env.startHttpd = [&](StationSetup& s) {
    ++calls;
    EXPECT_EQ(s.httpdPort, 8754);
    EXPECT_TRUE(s.jsonEnabled);
    // Set right before the failing return, because the setup puts errno into its message. Any call
    // between the failure and that message could overwrite it.
    errno = EAGAIN;
    return false;
  };
  StationSetup s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(receiverAndServiceSetup(s, env), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s.httpdRunning);
  EXPECT_NE(err.find("[httpd][e]Could not create main httpd thread: " + std::to_string(EAGAIN) + "\n"),
            std::string::npos)
      << err;
}

// The hook must be called once for yes and not at all for no; httpdRunning then follows its
// result.
TEST(ReceiverSetup, WebServerStartsOnlyWhenWanted) {
  for (auto [httpd, started] : {std::pair{"--httpd=yes", true}, {"--httpd=no", false}}) {
    Args args({"--receiver=beast", httpd});
    FakeSystem sys;
    SetupEnv env = sys.env();
    int calls = 0;
    env.startHttpd = [&](StationSetup&) {
      ++calls;
      return true;
    };
    StationSetup s;
    ASSERT_EQ(receiverAndServiceSetup(s, env), 0);
    EXPECT_EQ(calls, started ? 1 : 0) << httpd;
    EXPECT_EQ(s.httpdRunning, started) << httpd;
  }
}


TEST(ReceiverSetup, ApplianceStartsTheJsonFileAndOpensTheStatisticsFile) {
  // A writable array, not a literal pointer, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/zf-setup-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string json = std::string(dir) + "/flights.js";
  const std::string stats = std::string(dir) + "/stats.bin";
  Args args({"--system=zelt", "--json-file=" + json, "--stats-file=" + stats, "--bs=yes", "--mpx=yes"});
  FakeSystem sys;
  SetupEnv env = sys.env();
  // The fake's openFile returns null, so without this replacement statsFile could not be open
  // below.
  env.openFile = [](const char* path, const char* mode) { return std::fopen(path, mode); };
  env.startJsonFile = SetupEnv::system().startJsonFile;
  StationSetup s;
  testing::internal::CaptureStdout();
  ASSERT_EQ(receiverAndServiceSetup(s, env), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[main][i]JSON generation to " + json + "\n"), std::string::npos) << out;
  EXPECT_TRUE(s.jsonFileReady);
  EXPECT_EQ(s.jsonFileName, json);
  ASSERT_NE(s.statsFile, nullptr);
  EXPECT_TRUE(s.jsonEnabled);
  char content[64] = {};
  FILE* jf = std::fopen(json.c_str(), "r");
  ASSERT_NE(jf, nullptr);
  // Reads at most 63 bytes into the zeroed 64-byte buffer, so a terminating zero is left for the
  // string comparison. The expected text is 18 characters long.
  EXPECT_EQ(std::fread(content, 1, sizeof content - 1, jf), 18u);
  std::fclose(jf);
  EXPECT_STREQ(content, "zelt_callback({});");
  EXPECT_TRUE(s.bsFeed.enabled);
  // The appliance uses the ordinary port 30003, unlike the Radarcape system with its 60003.
  EXPECT_EQ(s.bsFeed.port, 30003);
  EXPECT_EQ(s.outputMode, 0x20u);
  EXPECT_TRUE(s.mpxEnabled);
  EXPECT_EQ(s.mpxPort, 20072);
  // The setup hands the open stream over in StationSetup, and the test closes it. Both files are
  // then removed first, since rmdir only deletes an empty directory.
  std::fclose(s.statsFile);
  std::remove(json.c_str());
  std::remove(stats.c_str());
  rmdir(dir);
}

// Each round plants a symbolic link at one path and another user's file at the other, then swaps
// them, so both openings meet both kinds. The setup must go on and return 0 without either output,
// leaving the link, its target and the foreign file as they were.
TEST(ReceiverSetup, ApplianceRefusesPlantedLinksAndForeignFilesAtItsFixedPaths) {
  test::TempDir d("setup_planted");
  const std::string victim = d.write("victim", "precious");
  for (bool linkIsJson : {true, false}) {
    const std::string json = d.file("flights.js"), stats = d.file("stats.bin");
    // Clears what the previous round left, as create_symlink fails on an existing name. Removing a
    // link deletes the link itself and not the file it points to.
    std::filesystem::remove(json);
    std::filesystem::remove(stats);
    std::filesystem::create_symlink(victim, linkIsJson ? json : stats);
    ASSERT_TRUE(test::plantForeignFile(linkIsJson ? stats : json, "theirs")) << "chown needs root";
    Args args({"--system=zelt", "--json-file=" + json, "--stats-file=" + stats});
    FakeSystem sys;
    SetupEnv env = sys.env();
    env.openFile = SetupEnv::system().openFile;  // the station's own opening
    env.startJsonFile = SetupEnv::system().startJsonFile;
    StationSetup s;
    testing::internal::CaptureStdout();
    ASSERT_EQ(receiverAndServiceSetup(s, env), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[main][e]JSON generation failed for " + json + "\n"), std::string::npos) << out;
    EXPECT_FALSE(s.jsonFileReady);
    EXPECT_EQ(s.statsFile, nullptr);
    // Read through its own name, this shows that nothing was written or truncated by way of the
    // link.
    EXPECT_EQ(test::readFile(victim), "precious");
    EXPECT_EQ(test::readFile(linkIsJson ? stats : json), "theirs");
    EXPECT_TRUE(std::filesystem::is_symlink(linkIsJson ? json : stats));
  }
}

}  // namespace
}  // namespace zf
