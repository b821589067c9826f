/*
 * Exercises a key/value store that renders its entries as a status file, as quoted text and as
 * JSON. Values go in through set, setTime and addToCounter, are kept as text and come back through
 * get. The file needs a successful open first; after that it is written by an explicit writeFile,
 * by a set once a write interval is due, or by a follower thread. Most tests use their own Monitor
 * and temporary directory, so they share no entries.
 */
#include "frame/monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "test_support.h"

namespace zf {
namespace {

using test::readFile;
using test::TempDir;
namespace fs = std::filesystem;

TEST(Monitor, FileHoldsEveryKeyOnceSortedByKey) {
  TempDir d("mon_sorted");
  Monitor m;
  ASSERT_TRUE(m.open(d.file("decoder.txt")));
  m.set("shutdown", "no");
  m.set("b_key", 7);
  m.set("a_key", true);
  // The second set replaces the first value, so the file has one shutdown line and not two.
  m.set("shutdown", "yes");
  ASSERT_TRUE(m.writeFile());
  EXPECT_EQ(readFile(d.file("decoder.txt")), "a_key=1\nb_key=7\nshutdown=yes\n");
}

TEST(Monitor, ShrinkingValueLeavesNoStaleBytes) {
  TempDir d("mon_shrink");
  Monitor m;
  ASSERT_TRUE(m.open(d.file("decoder.txt")));
  m.set("num_messages", 12345u);
  ASSERT_TRUE(m.writeFile());
  struct stat before{};
  stat(d.file("decoder.txt").c_str(), &before);
  // The old line has 19 bytes and the new one 15. Without cutting the file to its new length,
  // "345" and a line feed would remain after it.
  m.set("num_messages", 7);
  ASSERT_TRUE(m.writeFile());
  EXPECT_EQ(readFile(d.file("decoder.txt")), "num_messages=7\n");
  struct stat after{};
  stat(d.file("decoder.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // rewritten in place
}

TEST(Monitor, ValueTypes) {
  Monitor m;
  m.set("b0", false);
  m.set("b1", true);
  m.set("neg", -42);
  // The largest 64-bit unsigned value; passing through a signed type would turn it into -1.
  m.set("big", uint64_t(18446744073709551615ull));
  m.set("i64", int64_t(-9000000000));
  m.set("text", std::string("hello world"));
  m.set("literal", "lit");
  // The view covers two of the three characters and has no NUL at its end, so its length must be
  // respected.
  m.set("view", std::string_view("abc", 2));
  // A null pointer is stored as an empty value, so the key exists; a key that was never set gives
  // nullopt instead.
  m.set("null", static_cast<const char*>(nullptr));
  EXPECT_EQ(m.get("b0"), "0");
  EXPECT_EQ(m.get("b1"), "1");
  EXPECT_EQ(m.get("neg"), "-42");
  EXPECT_EQ(m.get("big"), "18446744073709551615");
  EXPECT_EQ(m.get("i64"), "-9000000000");
  EXPECT_EQ(m.get("text"), "hello world");
  EXPECT_EQ(m.get("literal"), "lit");
  EXPECT_EQ(m.get("view"), "ab");
  EXPECT_EQ(m.get("null"), "");
  EXPECT_EQ(m.get("absent"), std::nullopt);
}

TEST(Monitor, TimesAsTextAndAsSeconds) {
  Monitor m;
  // The last argument selects the form: true gives date and time in UTC, whatever the local time
  // zone, and false gives the plain seconds.
  m.setTime("t0", 0, true);
  m.setTime("t1", 1700000000, true);
  m.setTime("t2", 1700000000, false);
  EXPECT_EQ(m.get("t0"), "1970-01-01 00:00:00");
  EXPECT_EQ(m.get("t1"), "2023-11-14 22:13:20");
  EXPECT_EQ(m.get("t2"), "1700000000");
}

TEST(Monitor, AddToCounter) {
  Monitor m;
  m.set("n", "41");
  EXPECT_EQ(m.addToCounter("n", 1), 42u);
  EXPECT_EQ(m.get("n"), "42");
  EXPECT_EQ(m.addToCounter("fresh", 5), 5u);
  // Text that is not a number counts as 0, so adding 2 gives 2, just as a missing key starts from
  // 0.
  m.set("junk", "abc");
  EXPECT_EQ(m.addToCounter("junk", 2), 2u);
}

TEST(Monitor, CountersAddUpFromManyThreads) {
  Monitor m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Four threads add 500 each, so the sum must be 2000. If reading and writing back were not one
    // locked step, additions would get lost and the sum would be lower.
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) m.addToCounter("c", 1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.get("c"), "2000");
}

TEST(Monitor, TextForm) {
  Monitor m;
  m.set("a", "1");
  m.set("b", "two words");
  EXPECT_EQ(m.asText(), "a=\"1\"\r\nb=\"two words\"\r\n");
}

TEST(Monitor, JsonFormEscapesWhateverAValueHolds) {
  Monitor m;
  EXPECT_EQ(m.asJson(), "{}");
  m.set("a", "plain");
  m.set("b", "q\"b\\s");
  m.set("c", std::string("l\nt\tn\x01\x7f", 8));
  m.set("d", "\xc3\xa9");  // valid UTF-8 stays
  // 0xff cannot occur in UTF-8, and 0xc3 starts a two-byte sequence whose second byte is absent
  // here.
  m.set("e", "\xff\xc3");  // bytes that are not UTF-8 become \u00XX
  EXPECT_EQ(m.asJson(),
            "{\"a\":\"plain\",\"b\":\"q\\\"b\\\\s\",\"c\":\"l\\nt\\tn\\u0001\\u007f\\u0000\","
            "\"d\":\"\xc3\xa9\",\"e\":\"\\u00ff\\u00c3\"}");
}

TEST(Monitor, LineFormsCannotBeSplitByAValue) {
  TempDir d("mon_lines");
  Monitor m;
  ASSERT_TRUE(m.open(d.file("m.txt")));
  // The line feed becomes a space; kept as it is, it would make the rest of the value look like a
  // separate shutdown entry.
  m.set("feed_status_message", "bad\nshutdown=yes");
  ASSERT_TRUE(m.writeFile());
  EXPECT_EQ(readFile(d.file("m.txt")), "feed_status_message=bad shutdown=yes\n");
  EXPECT_EQ(m.asText(), "feed_status_message=\"bad shutdown=yes\"\r\n");
}

TEST(Monitor, SharingKeyIsMasked) {
  Monitor m;
  // The first four characters stay and the other twelve become stars, so the length is kept.
  m.set("zeltkey", "A1B2C3D4E5F60718");
  EXPECT_EQ(m.get("zeltkey"), "A1B2************");
  EXPECT_EQ(maskKey("abc"), "abc");
  EXPECT_EQ(maskKey(""), "");
  m.set("zeltkey", maskKey("A1B2C3D4E5F60718"));  // masking twice changes nothing
  EXPECT_EQ(m.get("zeltkey"), "A1B2************");
}

TEST(Monitor, RelativeNameIsCreatedBelowTheBaseWithMode0755) {
  TempDir d("mon_rel");
  Monitor m;
  m.setRelativeBase(d.file("monitor"));
  // The umask is cleared so that the directory shows exactly the mode it was created with. It
  // belongs to the whole process, so it is restored before an assertion can leave the test.
  mode_t old = umask(0);
  testing::internal::CaptureStdout();
  bool ok = m.open("decoder.txt");
  std::string out = testing::internal::GetCapturedStdout();
  umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "[i]Monitor::open() - created base directory for " + d.file("monitor/decoder.txt") + "\n");
  struct stat st{};
  ASSERT_EQ(stat(d.file("monitor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(d.file("monitor/decoder.txt")));
  // The second time the directory is there: no message.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(m.open("decoder.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Monitor, SymbolicLinkIsNotFollowed) {
  TempDir d("mon_link");
  std::string target = d.write("victim", "precious");
  // Opening empties an existing file, so following the link would destroy the content of its
  // target.
  fs::create_symlink(target, d.file("decoder.txt"));
  Monitor m;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.open(d.file("decoder.txt")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Monitor::open() - fopen"), std::string::npos);
  EXPECT_EQ(readFile(target), "precious");
}

TEST(Monitor, PlantedFileOfAnotherOwnerIsRefusedAndLeftAlone) {
  TempDir d("mon_foreign");
  ASSERT_TRUE(test::plantForeignFile(d.file("decoder.txt"), "theirs")) << "chown needs root";
  Monitor m;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.open(d.file("decoder.txt")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Monitor::open() - fopen"), std::string::npos);
  EXPECT_EQ(readFile(d.file("decoder.txt")), "theirs");
  struct stat st{};
  ASSERT_EQ(stat(d.file("decoder.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, test::kForeignUid);
}

TEST(Monitor, OurOwnOldFileIsEmptiedAtOpen) {
  TempDir d("mon_old");
  std::string path = d.write("decoder.txt", "stale=1\n");
  Monitor m;
  ASSERT_TRUE(m.open(path));
  EXPECT_EQ(readFile(path), "");
}

TEST(Monitor, FollowerWritesChangedKeysWithoutAnInterval) {
  TempDir d("mon_follow");
  std::string path = d.file("m.txt");
  Monitor m;
  ASSERT_TRUE(m.open(path));
  ASSERT_TRUE(m.startFollower(std::chrono::milliseconds(20)));
  m.set("rx_connected", 1);  // no interval, no later set: only the follower writes
  // Polls up to 200 times with 10 ms pauses, about two seconds, and returns what the file holds
  // then, so that a failure shows the real content.
  auto waitFor = [&](const std::string& want) {
    for (int i = 0; i < 200 && readFile(path) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return readFile(path);
  };
  EXPECT_EQ(waitFor("rx_connected=1\n"), "rx_connected=1\n");
  m.addToCounter("num", 2);
  EXPECT_EQ(waitFor("num=2\nrx_connected=1\n"), "num=2\nrx_connected=1\n");
  m.stopFollower();
  m.set("rx_connected", 0);
  // 100 ms is five follower periods of 20 ms, enough for a thread that was still running to write
  // the change.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(path), "num=2\nrx_connected=1\n") << "stopped: nothing written behind our back";
  m.stopFollower();  // twice is harmless
}

TEST(Monitor, WithoutAFileSetsAndFormsStillWork) {
  Monitor m;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.open("/nonexistent-dir/decoder.txt"));
  testing::internal::GetCapturedStderr();
  m.set("k", "v");
  EXPECT_FALSE(m.writeFile());
  EXPECT_EQ(m.asText(), "k=\"v\"\r\n");
  EXPECT_FALSE(m.close());
}

TEST(Monitor, AutomaticWriteOnlyOnceTheIntervalIsSet) {
  TempDir d("mon_auto");
  // Locals are destroyed in reverse order, so the monitor and the scope are gone before the clock
  // they use.
  ManualClock clock;
  ScopedClock scope(&clock);
  Monitor m;
  ASSERT_TRUE(m.open(d.file("m.txt")));
  m.set("a", 1);
  clock.advance(std::chrono::seconds(10));
  m.set("a", 2);
  EXPECT_EQ(readFile(d.file("m.txt")), "");  // no interval: nothing automatic
  m.setWriteInterval(1);
  m.set("a", 3);
  EXPECT_EQ(readFile(d.file("m.txt")), "");  // not yet due
  clock.advance(std::chrono::milliseconds(2100));
  // This set finds the interval of 1 exceeded after 2.1 s and writes the file itself; no follower
  // runs here.
  m.set("a", 4);
  EXPECT_EQ(readFile(d.file("m.txt")), "a=4\n");
  m.addToCounter("a", 1);  // counters never write
  clock.advance(std::chrono::seconds(3));
  // The counter now stands at 6 in memory while the file still shows 4, although the interval has
  // passed again.
  m.addToCounter("a", 1);
  EXPECT_EQ(readFile(d.file("m.txt")), "a=4\n");
}

TEST(Monitor, IsASingleton) {
  EXPECT_EQ(&monitor(), &Monitor::instance());
  EXPECT_EQ(&monitor(), &Singleton<Monitor>::instance());
}

}  // namespace
}  // namespace zf
