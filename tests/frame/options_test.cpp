#include "frame/options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "test_support.h"

namespace zf {
namespace {

using test::Args;
using test::TempDir;

// TearDown also runs when an assertion has ended a test early, so options from one init do not
// reach the next test.
class Options : public ::testing::Test {
 protected:
  void TearDown() override { lc_reset(); }
};

// Uses find because operator[] would insert the key. The optional keeps an absent key apart from
// one with an empty value.
std::optional<std::string> fileValue(const ConfigMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

TEST_F(Options, ConfigurationReaderTable) {
  // A want of nullopt means that the key must not be in the map at all. The key is everything
  // before the first =, including trailing spaces, so "bs = yes" sets "bs " and not "bs". The NUL
  // case passes its length of 9, since a plain literal would end at the NUL.
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"double quotes", "receiver=\"dvbt\"\r\n", "receiver", "dvbt"},
      {"quotes keep inner spaces, comment after", "path=\"/a b/c\" ; note\r\n", "path", "/a b/c"},
      {"single quotes may hold a double quote", "procargs='--x \"y\"'\n", "procargs", "--x \"y\""},
      {"unquoted ends at ;", "path=/dev/ttyUSB0;comment\n", "path", "/dev/ttyUSB0"},
      {"unquoted ends at a space", "host=10.0.0.1:30005 trailing\n", "host", "10.0.0.1:30005"},
      {"leading white space skipped", "gt=  \t 45\n", "gt", "45"},
      {"empty value", "logpath=\n", "logpath", ""},
      {"unterminated quote runs to the end of line", "windowmode=\"abc\r\n", "windowmode", "abc"},
      {"key keeps trailing space", "bs = yes\n", "bs ", "yes"},
      {"spaced key does not set the key", "bs = yes\n", "bs", std::nullopt},
      {"comment line", "#raw=yes\n", "#raw", std::nullopt},
      {"line beginning with =", "=value\n", "", std::nullopt},
      {"line without =", "justtext\n", "justtext", std::nullopt},
      {"first of duplicate keys wins", "mlat=yes\nmlat=no\n", "mlat", "yes"},
      {"later lines after an invalid one", "bad line\nmpx=yes\n", "mpx", "yes"},
      {"bytes above 127 are ordinary", "receiver=\xc3\xa9t\xc3\xa9\n", "receiver", "\xc3\xa9t\xc3\xa9"},
      {"last line without line feed", "raw=yes", "raw", "yes"},
      {"value with =", "host=\"a=b\"\n", "host", "a=b"},
      {"NUL ends an unquoted value", std::string("raw=ye\0s\n", 9), "raw", "ye"},
  };
  for (const Case& c : cases) {
    ConfigMap m;
    // Some rows hold invalid lines, which are reported on standard error; capturing keeps them out
    // of the test output.
    testing::internal::CaptureStderr();
    parse_config_text(m, c.text);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fileValue(m, c.key), c.want) << c.what;
  }
}

TEST_F(Options, InvalidLinesAreReportedOnStandardError) {
  ConfigMap m;
  testing::internal::CaptureStderr();
  parse_config_text(m, "=x\nnoequals\nok=1\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libcommon read_config invalid line - =x\n"), std::string::npos) << err;
  EXPECT_NE(err.find("libcommon read_config invalid line - noequals\n"), std::string::npos) << err;
  // Neither invalid line leaves an entry; only ok is stored.
  EXPECT_EQ(m.size(), 1u);
}

TEST_F(Options, CommandLineLookup) {
  TempDir d("cmdline");
  std::string cfg = d.write("z.ini", "host=\"file-host\"\r\nzeltkey=\"FILEKEY123\"\r\nquiet=\"x\"\r\n");
  // The file repeats host and zeltkey with other values, so each lookup below shows which source
  // answered.
  Args a{"zeltfeed", "--host=one", "--host=two", "--zeltkey", "--empty=", "--config-file=" + cfg,
         "-single=1", "--quietly"};
  a.init();
  EXPECT_STREQ(lc_arg("host"), "one");                  // first match wins
  EXPECT_TRUE(lc_has("zeltkey"));                       // bare flag counts as set
  EXPECT_STREQ(lc_arg("zeltkey", ""), "FILEKEY123");    // but is not a value
  EXPECT_STREQ(lc_arg("empty", "def"), "");             // --key= gives an empty value
  // The last argument skips the command line, where host is "one".
  EXPECT_STREQ(lc_arg("host", nullptr, false, true), "file-host");  // file only
  // One dash does not make an option, so -single=1 is not found.
  EXPECT_EQ(lc_arg("single", nullptr), nullptr);
  EXPECT_FALSE(lc_has("quiet"));                        // --quietly is another key
  EXPECT_TRUE(lc_has("quiet", true));                   // but the file holds quiet
  // The name must match up to the = sign; a name that itself ends in = matches nothing.
  EXPECT_FALSE(lc_has("host="));
  EXPECT_STREQ(lc_argv(0), "zeltfeed");
  EXPECT_STREQ(lc_argv(99, "none"), "none");
}

TEST_F(Options, FlagsMatchBareAndWithValue) {
  Args a{"zeltfeed", "--quiet=no", "--raw-stdout", "--gps-time="};
  a.init();
  // lc_has asks only whether the option is present, so --quiet=no counts as set. Use lc_yes where
  // the value matters.
  EXPECT_TRUE(lc_has("quiet"));
  EXPECT_TRUE(lc_has("raw-stdout"));
  EXPECT_TRUE(lc_has("gps-time"));
  // --raw-stdout does not set raw, because a name that merely begins the same is no match.
  EXPECT_FALSE(lc_has("raw"));
  EXPECT_FALSE(lc_has("signup"));
}

TEST_F(Options, TableDefaultsAndDefaultsFromOtherKeys) {
  TempDir d("defaults");
  std::string cfg = d.write("z.ini", "logpath=\"/var/log\"\nlogmode=\"2\"\n");
  Args a{"zeltfeed", "--config-file=" + cfg};
  a.init();
  EXPECT_STREQ(lc_arg("monitor-file"), "/dev/shm/decoder.txt");
  EXPECT_STREQ(lc_arg("bs-port"), "30003");
  EXPECT_STREQ(lc_arg("raw-port"), "30334");
  EXPECT_STREQ(lc_arg("mpx-port"), "20072");
  EXPECT_STREQ(lc_arg("httpd-port"), "8754");
  EXPECT_STREQ(lc_arg("net-port"), "8099");
  EXPECT_STREQ(lc_arg("mlat-server-port"), "19788");
  EXPECT_STREQ(lc_arg("ntp-host-1"), "1.europe.pool.ntp.org");
  EXPECT_STREQ(lc_arg("ntp-host-6"), "1.africa.pool.ntp.org");
  EXPECT_STREQ(lc_arg("log-path"), "/var/log");  // from logpath
  EXPECT_EQ(lc_long("log-rotate"), 2);            // from logmode
  // lc_arg returns null when there is neither a value nor a default; lc_string turns that into an
  // empty string.
  EXPECT_EQ(lc_arg("path"), nullptr);             // no default
  EXPECT_EQ(lc_string("path"), "");
  EXPECT_TRUE(lc_yes("bs"));
  // The default passed by the caller beats the usual yes for bs.
  EXPECT_FALSE(lc_yes("bs", "no"));
  EXPECT_FALSE(lc_yes("raw"));
}

TEST_F(Options, CommandLineWinsOverFile) {
  TempDir d("precedence");
  std::string cfg = d.write("z.ini", "raw=\"no\"\nbs=\"no\"\n");
  Args a{"zeltfeed", "--raw=yes", "--config-file=" + cfg};
  a.init();
  // raw is in both places and the command line decides. bs is only in the file, whose no still
  // beats the default yes.
  EXPECT_TRUE(lc_yes("raw"));
  EXPECT_FALSE(lc_yes("bs"));
}

TEST_F(Options, WarnIfNullNamesTheKey) {
  Args a{"zeltfeed"};
  a.init();
  testing::internal::CaptureStdout();
  EXPECT_EQ(lc_arg("nothing-here", nullptr, true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[i]lc_arg() - returning default NULL for 'nothing-here'\n");
}

TEST_F(Options, TableHasEveryKeyOnceWithAMeaning) {
  size_t n = 0;
  const OptionSpec* t = optionTable(&n);
  ASSERT_GT(n, 60u);
  std::set<std::string> seen;
  for (size_t i = 0; i < n; ++i) {
    // insert reports false in second when the key was already there, which exposes a duplicate.
    EXPECT_TRUE(seen.insert(t[i].key).second) << "duplicate " << t[i].key;
    EXPECT_NE(std::strlen(t[i].meaning), 0u) << t[i].key;
    // A defaultFrom that names no table entry, for example through a typing error, would silently
    // lose its default.
    if (t[i].defaultFrom) {
      EXPECT_NE(findOption(t[i].defaultFrom), nullptr) << t[i].key;
    }
  }
  for (const char* k : {"config-file", "zeltkey", "write-pid", "monitor-file", "time-sync-interval",
                        "lpmap-file", "stats-file", "dns-verify-host", "net-host", "time-server",
                        "mlat-server", "config-host", "raw-record-dir", "raw-record-files"}) {
    EXPECT_NE(findOption(k), nullptr) << k;
  }
}

// A missing, unreadable, binary, oversized or odd configuration file gives
// one message and the defaults; nothing crashes or reads past a buffer.
TEST_F(Options, BadConfigurationFiles) {
  TempDir d("badfiles");
  std::string binary;
  // 131 is odd, so the low byte runs through all 256 values before repeating, 16 times in 4096
  // bytes. The file therefore holds NULs, line feeds, quotes and = signs.
  for (int i = 0; i < 4096; ++i) binary += char((i * 131 + 7) & 0xff);
  // This line is 100011 bytes long and gets skipped, while the 8011-byte procargs line below must
  // be read whole. The reader's limit for a line has to lie between the two.
  std::string longLine = "receiver=\"" + std::string(100000, 'x') + "\"\nraw=yes\n";
  std::string longValue = "procargs=\"" + std::string(8000, 'v') + "\"\n";
  std::string huge;
  while (huge.size() < (3u << 20)) huge += "filler_key_" + std::to_string(huge.size()) + "=1\n";
  // readOk tells whether the path can be read as a file, not whether its content makes sense:
  // binary and empty files count as read. /dev/zero never ends, so it must be refused and not read
  // to its end.
  struct Case {
    const char* what;
    std::string path;
    bool readOk;
  } cases[] = {
      {"missing", d.file("missing.ini"), false},
      {"directory", d.path().string(), false},
      {"device", "/dev/zero", false},
      {"binary", d.write("binary.ini", binary), true},
      {"very long line", d.write("long.ini", longLine), true},
      {"long value", d.write("value.ini", longValue), true},
      {"huge", d.write("huge.ini", huge), true},
      {"empty", d.write("empty.ini", ""), true},
      {"only line feeds", d.write("lf.ini", std::string(1000, '\n')), true},
  };
  for (const Case& c : cases) {
    ConfigMap m;
    testing::internal::CaptureStderr();
    bool ok = read_config(m, c.path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.readOk) << c.what;
    if (!c.readOk) {
      EXPECT_EQ(err, "libcommon read_config failed - " + c.path + "\n") << c.what;
    }
    // The binary file has many invalid lines, so reporting each one without a limit could flood
    // the log.
    EXPECT_LT(err.size(), 4096u) << c.what;  // a few short messages, not a flood
  }
  {
    ConfigMap m;
    testing::internal::CaptureStderr();
    read_config(m, d.file("long.ini").c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.count("receiver"), 0u);  // the over-long line is skipped
    EXPECT_EQ(m["raw"], "yes");          // the rest is read
  }
  {
    ConfigMap m;
    testing::internal::CaptureStderr();
    read_config(m, d.file("value.ini").c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m["procargs"].size(), 8000u);
  }
  {
    Args a{"zeltfeed", "--config-file=" + d.file("binary.ini")};
    testing::internal::CaptureStderr();
    a.init();
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(lc_arg("monitor-file"), "/dev/shm/decoder.txt");
  }
}

// What a forked child wrote to its standard error, and how it ended.
struct ChildRun {
  // Starts at -1 so that a failed pipe or fork, or a child killed by a signal, cannot pass for
  // exit status 0.
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string err;
};

// Exit status of a child that could not give up root's rights.
constexpr int kCouldNotDropRoot = 99;

// Runs fn in a forked child that has no right to read every file: as root,
// the child first becomes "nobody" (root reads every file whatever its
// mode bits say). The child's standard error goes to a pipe.
ChildRun runUnprivileged(const std::function<int()>& fn) {
  // Used when the system has no account called nobody.
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  int p[2];
  if (pipe(p) != 0) return {};
  // The child inherits a copy of any buffered output; flushing first keeps it from being written
  // twice.
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    // The order matters: groups first, then the group id, then the user id, because after setuid
    // the process no longer has the right to change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(kCouldNotDropRoot);
    // Catches the case where the switch succeeded but led to user id 0 again.
    if (geteuid() == 0) _exit(kCouldNotDropRoot);
    // _exit skips the exit handlers and static destructors that the child copied from the test
    // program. It does not flush stdio buffers either.
    _exit(fn());
  }
  // The parent has to close its copy of the write end, or read would never return 0 after the
  // child has ended.
  close(p[1]);
  ChildRun run;
  char buf[512];
  // The pipe is drained before waitpid. In the opposite order, a child that fills the pipe would
  // block in write while the parent waits for it to exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.err.append(buf, size_t(n));
  }
  close(p[0]);
  int status = 0;
  // The test for pid > 0 keeps a failed fork away from waitpid, where -1 means any child.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST_F(Options, UnreadableFileReportsFailure) {
  TempDir d("unreadable");
  std::string p = d.write("z.ini", "raw=yes\n");
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  ChildRun run = runUnprivileged([&] {
    ConfigMap m;
    // 0 stands for the expected refusal and 1 for an unexpected success; both differ from
    // kCouldNotDropRoot, so the three outcomes stay distinct.
    return read_config(m, p.c_str()) ? 1 : 0;
  });
  ASSERT_NE(run.status, kCouldNotDropRoot) << "could not run the check without root's rights";
  EXPECT_EQ(run.status, 0) << "read_config reported success for a file it may not read";
  EXPECT_EQ(run.err, "libcommon read_config failed - " + p + "\n");
}

// Start-up reads the file quietly when there is none (a new station,
// --help); a file that is there but cannot be read is still reported.
TEST_F(Options, StartUpIsQuietWithoutAFileAndReportsOneItCannotRead) {
  TempDir d("init");
  const struct {
    const char* what;
    std::string path;
    bool ok;
    std::string err;
  } cases[] = {
      {"no file", d.file("none.ini"), false, ""},
      {"no directory", d.file("none/zeltfeed.ini"), false, ""},
      {"a directory", d.path().string(), false, "libcommon read_config failed - " + d.path().string() + "\n"},
      {"a file", d.write("z.ini", "raw=yes\n"), true, ""},
  };
  for (const auto& c : cases) {
    Args a{"zeltfeed", "--config-file=" + c.path};
    testing::internal::CaptureStderr();
    EXPECT_EQ(lc_init(a.argv(), a.argc(), "/nonexistent/zeltfeed.ini"), c.ok) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
  }
}

TEST_F(Options, CheckOfAMissingFileInAWritableDirectory) {
  TempDir d("check");
  Args a{"zeltfeed", "--config-file=" + d.file("new.ini")};
  testing::internal::CaptureStderr();
  a.init();
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  // The result is false because the file is missing, yet configWritable is true, since the
  // directory would allow creating it. The two answers are independent.
  EXPECT_FALSE(checkConfigFile(true, false, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[main][w]Config file " + d.file("new.ini") + " does not exist!\n");
  EXPECT_TRUE(configWritable());

  d.write("new.ini", "raw=yes\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(checkConfigFile(true, true, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(configWritable());
}

TEST_F(Options, CheckOfAFileThatCannotBeCreated) {
  Args a{"zeltfeed", "--config-file=/nonexistent-dir/zf.ini"};
  testing::internal::CaptureStderr();
  a.init();
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkConfigFile(false, false, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[main][w]Config file /nonexistent-dir/zf.ini cannot be created or updated!\n");
  EXPECT_FALSE(configWritable());
}

TEST_F(Options, CheckThatCannotWriteEndsWith255) {
  // EXPECT_EXIT runs this in a child process, so ending the program does not end the test run. If
  // checkConfigFile returned, the test would fail. With false for the first two arguments, as in
  // the test above, the same path only gives a warning.
  auto run = [] {
    static Args a{"zeltfeed", "--config-file=/nonexistent-dir/zf.ini"};
    a.init();
    checkConfigFile(true, true, true);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(255), "");
}

// A save sets its keys in their own lines and keeps everything else of the
// file as it is now: the keys the form does not own, comments, invalid
// lines, the order and the line ends, also what was added or changed by
// hand after start-up.
TEST_F(Options, SaveMergesIntoTheFileAsItIsNow) {
  TempDir d("save");
  std::string cfg = d.write("z.ini",
                            "# station at the barn\r\nhttpd=\"no\"\r\nreceiver=\"old\"\r\nbs=\"yes\"\r\n");
  Args a{"zeltfeed", "--config-file=" + cfg, "--net-host=cmdline-only"};
  a.init();
  // Edited by hand while the station runs.
  d.write("z.ini", "# station at the barn\r\nhttpd=\"no\"\r\nreceiver=\"old\"\r\nbs=\"yes\"\r\n"
                   "httpd-password='pa\"ss'\r\nnet-port=9000 ; by hand\nbogus line\n"
                   "host=\"10.0.0.9:30005\"\r\nhost=\"second\"\r\n");
  ConfigMap v{{"zeltkey", "ABCDEF0123456789"}, {"receiver", "dvbt"}, {"host", ""},
              {"mlat", "yes"}, {"bs", "no"}};
  testing::internal::CaptureStderr();
  ASSERT_EQ(saveConfig(v), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::readFile(cfg),
            "# station at the barn\r\nhttpd=\"no\"\r\nreceiver=\"dvbt\"\r\nbs=\"no\"\r\n"
            "httpd-password='pa\"ss'\r\nnet-port=9000 ; by hand\nbogus line\n"
            "zeltkey=\"ABCDEF0123456789\"\r\nmlat=\"yes\"\r\n");
  // A key given twice: the first line takes the value, the later one goes
  // (it would come to life once the first is removed).
  d.write("z.ini", "raw=\"no\"\nraw=\"yes\"\nlogpath=\"/var/log\"");
  ASSERT_EQ(saveConfig({{"raw", "yes"}, {"gt", "45"}}), 0);
  EXPECT_EQ(test::readFile(cfg), "raw=\"yes\"\nlogpath=\"/var/log\"\r\ngt=\"45\"\r\n");
  EXPECT_FALSE(std::filesystem::exists(cfg + ".new"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1) << "no temporary file left";
}

TEST(ConfigMerge, Table) {
  struct Case {
    const char* what;
    std::string old;
    ConfigMap values;
    std::string want;
  } cases[] = {
      {"a new file", "", {{"bs", "no"}, {"receiver", "beast"}, {"zz-own", "1"}},
       "receiver=\"beast\"\r\nbs=\"no\"\r\nzz-own=\"1\"\r\n"},
      {"nothing to change", "a=1\n# c\n", {}, "a=1\n# c\n"},
      {"in place, the line end kept", "a=1\nbs=\"yes\"\nb=2\n", {{"bs", "no"}}, "a=1\nbs=\"no\"\nb=2\n"},
      {"removed", "a=1\r\nhost=x\r\nb=2\r\n", {{"host", ""}}, "a=1\r\nb=2\r\n"},
      {"a commented key is not the key", "#bs=yes\n", {{"bs", "no"}}, "#bs=yes\nbs=\"no\"\r\n"},
      {"a spaced key is another key", "bs = yes\n", {{"bs", "no"}}, "bs = yes\nbs=\"no\"\r\n"},
      {"a double quote goes into single quotes", "", {{"procargs", "--a \"b\""}}, "procargs='--a \"b\"'\r\n"},
      {"the last line without a line end", "a=1", {{"raw", "no"}}, "a=1\r\nraw=\"no\"\r\n"},
      {"replaced last line without a line end", "raw=yes", {{"raw", "no"}}, "raw=\"no\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeConfigText(c.old, c.values), c.want) << c.what;
}

// The save replaces the file by a new one (a new inode) with the old mode
// and owner; a new file gets 0600.
TEST_F(Options, SaveReplacesTheFileWithItsModeAndOwner) {
  TempDir d("replace");
  std::string cfg = d.write("z.ini", "receiver=\"old\"\r\n");
  chmod(cfg.c_str(), 0600);
  ASSERT_EQ(chown(cfg.c_str(), test::kForeignUid, test::kForeignUid), 0) << "needs root";
  struct stat before{}, after{};
  ASSERT_EQ(stat(cfg.c_str(), &before), 0);
  Args a{"zeltfeed", "--config-file=" + cfg};
  a.init();
  ASSERT_EQ(saveConfig({{"receiver", "dvbt"}}), 0);
  ASSERT_EQ(stat(cfg.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, test::kForeignUid);
  EXPECT_EQ(after.st_gid, gid_t(test::kForeignUid));
  EXPECT_EQ(test::readFile(cfg), "receiver=\"dvbt\"\r\n");
}

// Root (the wizard run by hand) saving into the station's directory
// leaves a file the station can read and replace: a new one gets the
// directory's owner, an existing one keeps its own.
TEST_F(Options, RootSavingIntoTheStationsDirectoryLeavesTheStationsFile) {
  TempDir d("station_dir");
  ASSERT_EQ(chown(d.path().c_str(), test::kForeignUid, test::kForeignUid), 0) << "needs root";
  std::string cfg = d.file("zeltfeed.ini");
  Args a{"zeltfeed", "--config-file=" + cfg};
  testing::internal::CaptureStderr();
  a.init();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(saveConfig({{"zeltkey", "A1B2C3D4E5F60718"}}), 0);
  struct stat st{};
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, test::kForeignUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The default file: in /etc/zeltfeed/ once the package made the
// directory, else the older place.
TEST_F(Options, DefaultPathFollowsTheStationsDirectory) {
  TempDir d("default_path");
  const std::string preferred = d.file("etc/zeltfeed/zeltfeed.ini");
  const std::string older = d.file("etc/zeltfeed.ini");
  EXPECT_EQ(pickConfigPath(preferred, older), older);
  std::filesystem::create_directories(d.file("etc/zeltfeed"));
  EXPECT_EQ(pickConfigPath(preferred, older), preferred);
  // What lc_init was given is what a save writes without --config-file.
  Args a{"zeltfeed"};
  testing::internal::CaptureStderr();
  a.init(preferred.c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(configPath(), preferred);
}

// The station may write its file but not the directory: no temporary file
// can be made, so the save is refused with the reason and the file is left
// byte for byte (root may write anywhere: the save runs as nobody).
TEST_F(Options, SaveWhereNoTemporaryFileCanBeMadeIsRefused) {
  TempDir d("nodir");
  const std::string old = "# mine\r\nreceiver=\"beast\"\r\nzeltkey=\"A1B2C3D4E5F60718\"\r\n";
  std::string cfg = d.write("z.ini", old);
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(chown(cfg.c_str(), pw->pw_uid, pw->pw_gid), 0);
  chmod(cfg.c_str(), 0600);
  chmod(d.path().c_str(), 0755);  // root's: nobody may not add a file
  struct stat before{}, after{};
  ASSERT_EQ(stat(cfg.c_str(), &before), 0);
  ChildRun run = runUnprivileged([&] {
    static Args a{"zeltfeed", "--config-file=" + cfg};
    a.init();
    if (checkConfigFile(false, false, false) && configWritable()) return 2;  // the page shows read-only
    std::string error;
    if (saveConfig({{"receiver", "dvbt"}}, &error) != -1) return 3;
    std::fprintf(stderr, "%s", error.c_str());
    return 0;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "cannot create a temporary file in " + d.path().string() + ": Permission denied");
  EXPECT_EQ(test::readFile(cfg), old);
  ASSERT_EQ(stat(cfg.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1) << "nothing left beside it";
}

TEST_F(Options, SavedValuesCannotPlantLines) {
  TempDir d("inject");
  std::string cfg = d.file("z.ini");
  Args a{"zeltfeed", "--config-file=" + cfg};
  testing::internal::CaptureStderr();
  a.init();
  testing::internal::GetCapturedStderr();
  // A double quote alone is written in single quotes and reads back whole.
  ConfigMap v{{"procargs", "--a \"b\""}, {"path", "it's"}};
  ASSERT_EQ(saveConfig(v), 0);
  ConfigMap back;
  ASSERT_TRUE(read_config(back, cfg.c_str()));
  EXPECT_EQ(back["procargs"], "--a \"b\"");
  EXPECT_EQ(back["path"], "it's");
  // Exactly two entries show that neither value produced an additional line.
  EXPECT_EQ(back.size(), 2u);
}

TEST_F(Options, SaveRefusesValuesThatCannotReadBackAndWritesNothing) {
  TempDir d("refuse");
  const std::string old = "receiver=\"old\"\r\n";
  std::string cfg = d.write("z.ini", old);
  Args a{"zeltfeed", "--config-file=" + cfg};
  a.init();
  const std::string control = "holds a line break or another control character";
  const std::string quotes = "holds both a double and a single quote";
  struct Case {
    std::string value;
    const std::string& why;
  } cases[] = {
      {"x\"\r\nzeltkey=\"EVIL", control}, {"a\nb", control},     {"a\rb", control},
      {std::string("a\0b", 3), control},     {"a\x01" "b", control}, {"a\tb", control},
      {"a\x1f" "b", control},                 {"a\x7f" "b", control}, {"it's \"both\"", quotes},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    std::string error;
    EXPECT_EQ(saveConfig({{"receiver", "dvbt"}, {"host", c.value}}, &error), -1) << c.value;
    std::string out = testing::internal::GetCapturedStdout();
    const std::string want = "the value of host " + c.why;
    EXPECT_EQ(error, want) << c.value;
    EXPECT_EQ(out, "") << c.value;
    EXPECT_EQ(test::readFile(cfg), old) << "nothing written for " << c.value;
    EXPECT_FALSE(std::filesystem::exists(cfg + ".new"));
  }
  // Bytes above 0x7F are ordinary characters.
  EXPECT_EQ(saveConfig({{"host", "caf\xc3\xa9"}}), 0);
  EXPECT_EQ(test::readFile(cfg), old + "host=\"caf\xc3\xa9\"\r\n");
  // Keys are checked as well; without a place for the reason it is printed.
  for (const char* key : {"", "#raw", "a=b", "a\nb"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(saveConfig({{key, "x"}}), -1) << key;
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[main][e]Configuration not saved: the key ", 0), 0u);
  }
}

TEST_F(Options, SaveKeepsTheFileModeAndALinkedFile) {
  TempDir d("savemode");
  std::string real = d.write("real.ini", "receiver=\"old\"\r\n");
  chmod(real.c_str(), 0640);
  std::string link = d.file("zeltfeed.ini");
  std::filesystem::create_symlink(real, link);
  Args a{"zeltfeed", "--config-file=" + link};
  a.init();
  ASSERT_EQ(saveConfig({{"receiver", "dvbt"}}), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));  // the link still names the file
  EXPECT_EQ(test::readFile(real), "receiver=\"dvbt\"\r\n");
  struct stat st{};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link another user planted is not followed: it could name any file.
  ASSERT_EQ(lchown(link.c_str(), test::kForeignUid, test::kForeignUid), 0) << "needs root";
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(saveConfig({{"receiver", "beast"}}, &error), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, link + " is a symbolic link of another user");
  EXPECT_EQ(test::readFile(real), "receiver=\"dvbt\"\r\n");

  // A new file holds the sharing key: only its owner reads it.
  std::string fresh = d.file("fresh.ini");
  Args b{"zeltfeed", "--config-file=" + fresh};
  testing::internal::CaptureStderr();
  b.init();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(saveConfig({{"zeltkey", "A1B2C3D4E5F60718"}}), 0);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Options, SaveIntoAnUnwritablePlaceFails) {
  Args a{"zeltfeed", "--config-file=/nonexistent-dir/zf.ini"};
  testing::internal::CaptureStderr();
  a.init();
  testing::internal::GetCapturedStderr();
  // The directory does not exist, so no file can be created, and the failure comes back as -1.
  EXPECT_EQ(saveConfig({{"receiver", "dvbt"}}), -1);
}

// --help lists every key of the table once, in table order, with its
// syntax, meaning and default; the defaults come from the table itself.
TEST(OptionHelp, EveryKeyWithItsDefaultAndMeaning) {
  const std::string text = optionHelpText();
  size_t n = 0;
  const OptionSpec* t = optionTable(&n);
  size_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string start = "\n  " + optionSyntax(t[i]) + " ";
    size_t at = text.find(start);
    ASSERT_NE(at, std::string::npos) << t[i].key;
    EXPECT_EQ(text.find(start, at + 1), std::string::npos) << "twice: " << t[i].key;
    EXPECT_GT(at, last) << "out of table order: " << t[i].key;
    last = at;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(t[i].meaning), std::string::npos) << line;
    EXPECT_NE(line.find("(" + optionDefaultText(t[i]) + ")"), std::string::npos) << line;
  }
}

TEST(OptionHelp, LinesOfEachKind) {
  const std::string text = optionHelpText();
  for (const char* line : {
           "  --config-file=VALUE         path of the configuration file (/etc/zeltfeed.ini on a system without the "
           "directory /etc/zeltfeed) (default: /etc/zeltfeed/zeltfeed.ini)\n",
           "  --signup                    run the sign-up wizard (command line only)\n",
           "  --write-pid[=VALUE]         write the process id to this file (default: /var/run/zeltfeed.pid)\n",
           "  --bs=yes|no                 BaseStation text feed server (Radarcape systems: no) (default: yes)\n",
           "  --log-path=VALUE            directory for log files (zeltfeed is appended) (default: the value "
           "of logpath)\n",
           "  --log-base=VALUE            full base name of the log files (default: empty)\n",
           "  --host=VALUE                receiver host:port (default by receiver type) (no default)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.rfind("\nOptions (--key=value on the command line", 0), 0u);
}

}  // namespace
}  // namespace zf
