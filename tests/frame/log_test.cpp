/*
 * Tests log rotation and output capture with real files, pipes and threads. LogFile is driven
 * directly with chosen times, first as it opens an existing log and then while it is writing. The
 * capture tests print through stdout and stderr and read the final result after stop(), which also
 * delivers what is still in the pipe. Helpers set file times, redirect the console and list open
 * descriptors, so that effects outside the tested objects can be compared.
 */
#include "frame/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "test_support.h"

namespace zf {
namespace {

using test::readFile;
using test::TempDir;

constexpr int64_t kDay = 86400;
// 2026-01-01 00:00:00 UTC, a midnight of the rotation's day count.
constexpr int64_t kMidnight = 1767225600;
// The tests step a few seconds to either side of kMidnight and expect the day to change there, so
// it must be an exact multiple of 86400 (20454 days).
static_assert(kMidnight % kDay == 0);

std::string stampOf(int64_t micros, bool ms) { return logTimeStamp(micros, ms); }

// A failed ASSERT_EQ leaves only this helper, not the calling test, and the macro needs a void
// function.
void setMtime(const std::string& path, int64_t seconds) {
  struct utimbuf t{time_t(seconds), time_t(seconds)};
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits until `path` holds `text` (the capture thread writes on its own time).
bool waitForText(const std::string& path, const std::string& text) {
  // Gives up after 500 waits of 10 ms, about five seconds, so a lost line fails the test instead
  // of hanging it.
  for (int i = 0; i < 500; ++i) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Points descriptor 1 at a file for the life of the object, so the console
// echo can be read back.
class ConsoleToFile {
 public:
  explicit ConsoleToFile(const std::string& path) : path_(path) {
    // Text still buffered belongs to the old console and must leave before descriptor 1 changes.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    ::close(fd);
  }
  ~ConsoleToFile() { restore(); }
  // Runs once by hand and again from the destructor; saved_ at -1 makes the second call do
  // nothing. The flush must come before dup2(), or buffered text would land on the real console
  // instead of in the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(LogTimeStamp, LocalDateAndTimeWithOptionalMilliseconds) {
  // 3723 seconds is 01:02:03 after midnight UTC. The expected text goes through localtime_r(), so
  // the test holds in any time zone. The 45678 microseconds are cut, not rounded, to .045.
  int64_t micros = (kMidnight + 3723) * 1000000LL + 45678;
  time_t secs = time_t(kMidnight + 3723);
  struct tm tm{};
  localtime_r(&secs, &tm);
  char want[40];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(stampOf(micros, false), want);
  EXPECT_EQ(stampOf(micros, true), std::string(want) + ".045");
}

// Days are rounded down, not towards zero: second -1 belongs to day -1, where plain integer
// division would give 0.
TEST(LogDay, WholeDaysSinceTheEpoch) {
  struct Case {
    int64_t seconds;
    int64_t day;
  } cases[] = {{0, 0}, {kDay - 1, 0}, {kDay, 1}, {-1, -1}, {kMidnight, kMidnight / kDay},
               {kMidnight - 1, kMidnight / kDay - 1}};
  for (const Case& c : cases) EXPECT_EQ(logDay(c.seconds), c.day) << c.seconds;
}

// Start-up: what the files hold after opening the log with the current log
// (and the first old one) last written at `lastWritten`, and one new line.
struct StartCase {
  const char* what;
  long mode;
  int64_t lastWritten;
  const char* current;  // expected contents afterwards ("-": no file)
  const char* old1;
  const char* old2;
};

TEST(LogFileStart, RotatesOnlyWhenTheCurrentLogIsFromAnEarlierDay) {
  // An hour earlier is 09:00 of the same day. kMidnight - 1 is only ten hours old but already
  // counts as another day, so the calendar day decides and not the age.
  const int64_t now = kMidnight + 10 * 3600;  // 10:00 of the day
  const StartCase cases[] = {
      {"same day appends", 1, now - 3600, "today\nnew\n", "older\n", "oldest\n"},
      {"same day appends, mode 2", 2, now - 3600, "today\nnew\n", "older\n", "oldest\n"},
      {"mode 1: current becomes the old log", 1, now - kDay, "new\n", "today\n", "oldest\n"},
      {"mode 2: the logs move down", 2, now - kDay, "new\n", "today\n", "older\n"},
      {"just before midnight is another day", 2, kMidnight - 1, "new\n", "today\n", "older\n"},
      {"other modes keep no old log", 3, now - kDay, "new\n", "older\n", "oldest\n"},
  };
  for (const StartCase& c : cases) {
    TempDir dir("logstart");
    std::string base = dir.file("zeltfeed");
    dir.write("zeltfeed.log", "today\n");
    dir.write("zeltfeed.1.log", "older\n");
    dir.write("zeltfeed.2.log", "oldest\n");
    // Must follow the writes, which set the modification time to the real present. This time tells
    // open() which day the existing log belongs to.
    setMtime(base + ".log", c.lastWritten);
    LogFile f;
    ASSERT_TRUE(f.open(base, c.mode, now, 2)) << c.what;
    f.write("new\n", now);
    f.close();
    EXPECT_EQ(readFile(base + ".log"), c.current) << c.what;
    EXPECT_EQ(readFile(base + ".1.log"), c.old1) << c.what;
    EXPECT_EQ(readFile(base + ".2.log"), c.old2) << c.what;
  }
}

// In mode 2 there is no .1.log to move down to .2.log, yet the current log must still become
// .1.log.
TEST(LogFileStart, MissingOldLogsAreNoObstacle) {
  TempDir dir("logmissing");
  std::string base = dir.file("zeltfeed");
  dir.write("zeltfeed.log", "yesterday\n");
  setMtime(base + ".log", kMidnight - 100);
  LogFile f;
  ASSERT_TRUE(f.open(base, 2, kMidnight + 100, 2));
  f.write("today\n", kMidnight + 100);
  f.close();
  EXPECT_EQ(readFile(base + ".log"), "today\n");
  EXPECT_EQ(readFile(base + ".1.log"), "yesterday\n");
  EXPECT_FALSE(exists(base + ".2.log"));
}

TEST(LogFileStart, AnUnopenableLogIsReported) {
  TempDir dir("lognodir");
  std::string base = dir.file("no/such/dir/zeltfeed");
  std::string errPath = dir.file("err.txt");
  // open() reports failure on the descriptor passed last, so a file stands in for stderr and the
  // message can be read back.
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  LogFile f;
  EXPECT_FALSE(f.open(base, 1, kMidnight, err));
  ::close(err);
  EXPECT_EQ(readFile(errPath), "Could not open " + base + ".log for writing!\n");
  f.write("dropped\n", kMidnight);  // no file: nothing happens
  EXPECT_FALSE(f.isOpen());
}

// While running: the first line of a new day rotates, in every mode, and
// a clock stepped back never does.
TEST(LogFileRunning, TheFirstLineOfANewDayRotates) {
  // By the last line two rotations have happened. Mode 1 overwrites day1 in .1.log, mode 2 has
  // moved it on to .2.log, and mode 4 drops the old contents each time.
  struct Case {
    long mode;
    const char* current;
    const char* old1;
    const char* old2;
  } cases[] = {
      {1, "day3\n", "day2a\nday2b\n", "-"},
      {2, "day3\n", "day2a\nday2b\n", "day1\n"},
      {4, "day3\n", "-", "-"},
  };
  for (const Case& c : cases) {
    TempDir dir("logrun");
    std::string base = dir.file("zeltfeed");
    LogFile f;
    ASSERT_TRUE(f.open(base, c.mode, kMidnight + 100, 2));
    f.write("day1\n", kMidnight + 100);
    f.write("day2a\n", kMidnight + kDay);  // the first second of the next day
    f.write("day2b\n", kMidnight + kDay - 5);  // clock stepped back: same file
    // The last second of the third day, so the day number has grown again and the log rotates a
    // second time.
    f.write("day3\n", kMidnight + 3 * kDay - 1);
    f.close();
    // "-" keeps a file that does not exist apart from an empty one.
    auto contents = [](const std::string& p) { return exists(p) ? readFile(p) : std::string("-"); };
    EXPECT_EQ(contents(base + ".log"), c.current) << c.mode;
    EXPECT_EQ(contents(base + ".1.log"), c.old1) << c.mode;
    EXPECT_EQ(contents(base + ".2.log"), c.old2) << c.mode;
  }
}

class OutputFilterTest : public ::testing::Test {
 protected:
  // Ends the capture even when a failed ASSERT leaves a test early. Tests that stopped the filter
  // themselves reach this as a second call.
  void TearDown() override { filter.stop(); }
  OutputFilter filter;
};

// The whole road: printf -> pipe -> capture thread -> stamped line in the
// log, across a midnight of the test clock, in both rotating modes.
TEST_F(OutputFilterTest, RotatesAcrossMidnightWhileCapturing) {
  for (long mode : {1L, 2L}) {
    TempDir dir("logmidnight");
    std::string base = dir.file("zeltfeed");
    dir.write("zeltfeed.1.log", "the day before\n");
    // Starts two seconds before midnight; the later advance of three seconds lands one second
    // after it.
    ManualClock clock((kMidnight - 2) * 1000000LL);
    ScopedClock scope(&clock);
    LogSettings s;
    s.echo = false;
    s.baseName = base;
    s.mode = mode;
    ASSERT_TRUE(filter.start(s));
    std::printf("[main][i]before midnight\n");
    std::fflush(stdout);
    // The line must be stamped and written before the clock moves, otherwise it would carry the
    // later time and end up in the new day's log.
    ASSERT_TRUE(waitForText(base + ".log", "before midnight"));
    clock.advance(std::chrono::seconds(3));
    std::fprintf(stderr, "[main][w]after midnight\n");
    filter.stop();

    std::string before = stampOf((kMidnight - 2) * 1000000LL, false) + " | [main][i]before midnight\n";
    std::string after = stampOf((kMidnight + 1) * 1000000LL, false) + " | [main][w]after midnight\n";
    EXPECT_EQ(readFile(base + ".log"), after) << mode;
    // In both modes .1.log now holds the first line. The older contents survive only in mode 2,
    // which moved them to .2.log.
    EXPECT_EQ(readFile(base + ".1.log"), before) << mode;
    if (mode == 2) {
      EXPECT_EQ(readFile(base + ".2.log"), "the day before\n");
    } else {
      EXPECT_FALSE(exists(base + ".2.log"));
    }
  }
}

TEST_F(OutputFilterTest, QuietKeepsTheConsoleSilentWhileTheLogFills) {
  TempDir dir("logquiet");
  std::string base = dir.file("zeltfeed");
  ConsoleToFile console(dir.file("console.txt"));
  LogSettings s;
  s.echo = false;
  s.baseName = base;
  s.mode = 1;
  // The result is kept and asserted after restore(), because a failure message printed now would
  // go into the redirected output instead of the real console.
  bool started = filter.start(s);
  std::printf("[reader][i][%d]Initializing reader\n", 0);
  filter.stop();
  console.restore();
  ASSERT_TRUE(started);
  EXPECT_EQ(console.text(), "");
  std::string log = readFile(base + ".log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| \[reader\]\[i\]\[0\]Initializing reader\n)")))
      << log;
}

TEST_F(OutputFilterTest, ModeZeroStampsAndEchoesWithoutALogFile) {
  TempDir dir("logmode0");
  std::string base = dir.file("zeltfeed");
  ConsoleToFile console(dir.file("console.txt"));
  LogSettings s;
  // echo is left at its default, which the console check below relies on being on.
  s.baseName = base;
  s.mode = 0;
  bool started = filter.start(s);
  std::printf("[main][i]Reader %d started\n", 1);
  filter.stop();
  console.restore();
  ASSERT_TRUE(started);
  EXPECT_FALSE(exists(base + ".log"));
  EXPECT_TRUE(std::regex_search(console.text(),
                                std::regex(R"(\d\d:\d\d:\d\d \| \[main\]\[i\]Reader 1 started\n)")))
      << console.text();
}

TEST_F(OutputFilterTest, AnUnopenableLogFileLeavesTheStreamsAlone) {
  TempDir dir("lognoopen");
  // The stream pointer is compared afterwards to show that a failed start() has not replaced
  // stdout.
  FILE* out = stdout;
  LogSettings s;
  s.baseName = dir.file("missing/zeltfeed");
  s.mode = 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(filter.start(s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Could not open " + s.baseName + ".log for writing!\n");
  EXPECT_FALSE(filter.capturing());
  EXPECT_EQ(stdout, out);
}

TEST_F(OutputFilterTest, ASecondStartIsRefused) {
  LogSettings s;
  s.echo = false;
  ASSERT_TRUE(filter.start(s));
  EXPECT_FALSE(filter.start(s));
  // start() and capture() exclude each other too: one filter runs a single capture at a time.
  EXPECT_FALSE(filter.capture([](std::string_view) {}));
  filter.stop();
  EXPECT_FALSE(filter.capturing());
}

// Maps each open descriptor to what it points at. The error code form of read_symlink() gives an
// empty path instead of throwing if a link cannot be read.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return out;
}

TEST_F(OutputFilterTest, PipeAndLogFileAreCloseOnExec) {
  TempDir dir("logcloexec");
  std::string base = dir.file("zeltfeed");
  LogSettings s;
  s.echo = false;
  s.baseName = base;
  s.mode = 2;
  std::map<int, std::string> before = openDescriptors();
  ASSERT_TRUE(filter.start(s));
  std::vector<std::pair<std::string, int>> opened;
  for (const auto& [fd, target] : openDescriptors()) {
    auto was = before.find(fd);
    if (target.rfind("/proc/", 0) == 0) continue;  // the listing itself
    // A descriptor number may be reused, so one with a different target also counts as new. The
    // flags are read here because stop() closes these descriptors.
    if (was == before.end() || was->second != target) opened.emplace_back(target, fcntl(fd, F_GETFD));
  }
  filter.stop();
  // Every descriptor the capture opened: both pipe ends and the log file.
  std::string log = std::filesystem::canonical(base + ".log").string();
  bool sawLog = false;
  int pipes = 0;
  for (const auto& [target, flags] : opened) {
    // Without this flag a program started by exec would inherit the descriptors, and an inherited
    // write end would keep the pipe from reaching end of file.
    EXPECT_TRUE(flags & FD_CLOEXEC) << target;
    sawLog |= target == log;
    pipes += target.rfind("pipe:", 0) == 0;
  }
  EXPECT_TRUE(sawLog);
  EXPECT_EQ(pipes, 2);
  // The total also catches any further descriptor that start() might open.
  EXPECT_EQ(opened.size(), 3u);
}

TEST_F(OutputFilterTest, LongLinesArriveInStampedPieces) {
  std::vector<std::string> lines;
  // The callback fills the vector without a lock, so it may be read only after stop().
  ASSERT_TRUE(filter.capture([&](std::string_view l) { lines.emplace_back(l); }));
  // Ten characters over the limit: the line is cut into kMaxLogLine and 10 characters, and each
  // piece gets its own line feed. The unfinished last line gets one as well when the capture
  // stops.
  std::string longLine(kMaxLogLine + 10, 'x');
  std::printf("%s\nshort\nno line feed at the end", longLine.c_str());
  filter.stop();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(kMaxLogLine, 'x') + "\n");
  EXPECT_EQ(lines[1], std::string(10, 'x') + "\n");
  EXPECT_EQ(lines[2], "short\n");
  EXPECT_EQ(lines[3], "no line feed at the end\n");
}

// Many threads print on both streams at once; every line arrives whole.
TEST_F(OutputFilterTest, LinesFromEveryThreadArriveWhole) {
  // The pattern below reads one digit for the thread and the letters a to h, so more than eight
  // threads would need a wider pattern.
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::mutex m;
  std::vector<std::string> lines;
  ASSERT_TRUE(filter.capture([&](std::string_view l) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(l);
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths up to 1900 characters: longer than the stream's buffer.
        std::string body(size_t((i * 37 + t * 101) % 1900), char('a' + t));
        // Odd lines go to stderr and even ones to stdout. The closing bar makes a body that was
        // cut short visible.
        std::fprintf(i % 2 ? stderr : stdout, "[t%d][i]%d:%s|\n", t, i, body.c_str());
      }
    });
  }
  // All printing must be over before the capture stops, or late lines would miss it.
  for (std::thread& th : threads) th.join();
  filter.stop();
  std::map<int, int> perThread;
  std::regex form(R"(\[t(\d)\]\[i\](\d+):([a-h]*)\|\n)");
  int whole = 0;
  for (const std::string& l : lines) {
    std::smatch mt;
    if (l.rfind("[t", 0) != 0) continue;  // the test framework's own lines
    ASSERT_TRUE(std::regex_match(l, mt, form)) << l.substr(0, 80);
    int t = std::stoi(mt[1]);
    int i = std::stoi(mt[2]);
    EXPECT_EQ(mt[3].str(), std::string(size_t((i * 37 + t * 101) % 1900), char('a' + t)));
    ++perThread[t];
    ++whole;
  }
  // Eight threads of 300 lines give 2400. Only the counts are checked, so lines may arrive in any
  // order.
  EXPECT_EQ(whole, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines);
}

}  // namespace
}  // namespace zf
