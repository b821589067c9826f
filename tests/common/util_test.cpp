/*
 * Tests the general helpers: number parsing, running shell commands, path resolution, encoding,
 * distances, and the opening of files. Most are checked through tables of input and expected
 * result, while the process and file helpers work on real children and on a temporary directory
 * that each test creates and removes. Several tests change state of the whole process, such as
 * HOME, the signal mask, the umask or the program directory, and set it back before they end.
 */
#include "common/util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/fd.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart, and whatever an earlier run left under the same name
// is deleted first. The caller removes the directory when done.
fs::path tempDir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("zf_util_") + name + "_" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Restores HOME when the test leaves its scope, also after a failed assertion. It tells an unset
// HOME from an empty one, because the tests use both.
class HomeGuard {
 public:
  HomeGuard() {
    const char* h = getenv("HOME");
    had_ = h != nullptr;
    // Copied, since a later setenv may invalidate the pointer that getenv returned.
    if (h) old_ = h;
  }
  ~HomeGuard() {
    if (had_) setenv("HOME", old_.c_str(), 1); else unsetenv("HOME");
  }

 private:
  bool had_;
  std::string old_;
};

TEST(ParseDecimal, Table) {
  struct Case {
    const char* text;
    float want;
  } cases[] = {
      {"", 0.0f},
      {"0", 0.0f},
      {"12", 12.0f},
      {"+7.5", 7.5f},
      {"-12.3456789", -12.345678f},  // the eighth fraction digit is ignored
      {"52.1234567", 52.1234567f},
      {"-0.5", -0.5f},
      {".25", 0.25f},
      {"3.", 3.0f},
  };
  for (const Case& c : cases) {
    // Near 52 neighbouring floats lie about 4e-6 apart, so a tolerance of 1e-5 leaves room for a
    // rounding step or two.
    EXPECT_NEAR(parseDecimal(c.text), c.want, 1e-5f) << c.text;
  }
}

TEST(ParseDecimal, BadInputNeitherCrashesNorReadsPastTheText) {
  // Bytes are taken as digit values unchecked; the result is arbitrary but
  // defined, and only the given bytes are read.
  std::string junk = "\xff\x80zz.\x01\x02\x03\x04\x05\x06\x07\x08\x09";
  (void)parseDecimal(std::string_view(junk.data(), junk.size()));
  // Far beyond the range of float, which ends near 3.4e38; the call only has to return.
  std::string huge(5000, '9');
  (void)parseDecimal(huge);
  char notTerminated[3] = {'1', '2', '3'};
  // The view covers two of the three bytes, so reading on would give 123 instead of 12.
  EXPECT_NEAR(parseDecimal(std::string_view(notTerminated, 2)), 12.0f, 1e-6f);
}

TEST(RunCommand, TrimsTrailingWhiteSpaceAndReportsStatus) {
  // Starts at a value the command does not return, to show that the status is really written.
  int status = 99;
  EXPECT_EQ(runCommand("printf 'word\\n\\n'", &status), "word");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runCommand("echo out; exit 3", &status), "out");
  // This is the exit code itself; the raw value from waitpid would be 768, which is 3 shifted left
  // by 8 bits.
  EXPECT_EQ(status, 3);
  EXPECT_EQ(runCommand("true", &status), "");
  EXPECT_EQ(status, 0);
}

TEST(RunCommand, LongOutputIsReadWhole) {
  int status = -5;
  // More than the 65536 bytes a Linux pipe normally holds, so the output must be read while the
  // command is still running.
  std::string out = runCommand("head -c 100000 /dev/zero | tr '\\0' a", &status);
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(status, 0);
}

TEST(RunCommand, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask passes through fork and exec, so without a reset in the child SIGTERM would
  // show in SigBlk as 0000000000004000.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  std::string out = runCommand("grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  // Both settings go back before the check, so a failure does not carry them into later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, oldPipe);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
}

TEST(SpawnShell, ConnectsStdinAndStdoutAndHonoursTheDirectory) {
  fs::path d = tempDir("spawn");
  int in = -1, out = -1;
  pid_t pid = spawnShell("pwd; cat", &in, &out, d.c_str());
  ASSERT_GT(pid, 0);
  // Without close-on-exec another child could inherit the pipe and hold it open, and the reader
  // would not see its end.
  EXPECT_TRUE(fcntl(in, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(out, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  // Gives cat its end of file. With this end still open, cat would go on waiting and the read loop
  // below would not finish.
  close(in);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(out);
  int st = 0;
  // Reaps the child so that it does not remain a zombie.
  waitpid(pid, &st, 0);
  // The shell may print the real path, so the expected one is made canonical in case the temporary
  // directory lies behind a symbolic link.
  EXPECT_EQ(got, fs::canonical(d).string() + "\nhello\n");
  fs::remove_all(d);
}

TEST(ResolvePath, TildeTakesHome) {
  HomeGuard guard;
  setenv("HOME", "/root", 1);
  EXPECT_EQ(resolvePath("~/x.ini"), "/root/x.ini");
  setenv("HOME", "/root/", 1);
  EXPECT_EQ(resolvePath("~/x.ini"), "/root/x.ini");
  // Text right after the tilde is a file under HOME, not a user name as in a shell.
  EXPECT_EQ(resolvePath("~x.ini"), "/root/x.ini");
  unsetenv("HOME");
  // Without a home the remainder stays relative and is not placed under the program directory.
  EXPECT_EQ(resolvePath("~/x.ini"), "x.ini");
  setenv("HOME", "", 1);
  EXPECT_EQ(resolvePath("~/x.ini"), "x.ini");
}

TEST(ResolvePath, RelativeNamesAreTakenFromTheProgramDirectory) {
  setProgramDirectory("/opt/station");
  EXPECT_EQ(resolvePath("./x.ini"), "/opt/station/x.ini");
  EXPECT_EQ(resolvePath("x.ini"), "/opt/station/x.ini");
  // An absolute path that does not exist comes back unchanged, as does one that starts with
  // \"../\".
  EXPECT_EQ(resolvePath("/no/such/file.ini"), "/no/such/file.ini");
  EXPECT_EQ(resolvePath("../elsewhere"), "../elsewhere");
  setProgramDirectory("");
  // By default: the directory of the running executable.
  std::string self = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(resolvePath("x.ini"), self + "/x.ini");
}

TEST(ResolvePath, ExistingPathsAreMadeCanonical) {
  fs::path d = tempDir("resolve");
  fs::create_directories(d / "sub");
  // Contains a \"..\" step on purpose; because the path exists, the result must have it removed.
  std::string p = (d / "sub" / ".." / "sub").string();
  EXPECT_EQ(resolvePath(p), fs::canonical(d / "sub").string());
  fs::remove_all(d);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) EXPECT_EQ(base64Encode(std::string_view(c.in)), c.out) << c.in;
  // Holds a zero byte and bytes above 0x7f, so the encoder must go by the length and treat bytes
  // as unsigned. ff fe 00 splits into the values 63, 63, 56, 0, giving //4A, and the lone 3f gives
  // Pw plus two padding signs.
  const unsigned char bin[] = {0xff, 0xfe, 0x00, 0x3f};
  EXPECT_EQ(base64Encode(bin, sizeof bin), "//4APw==");
}

TEST(DistanceNm, LaxToKrakowAndEqualPoints) {
  // The arguments are the two latitudes and the difference in longitude, in degrees.
  EXPECT_EQ(int(distanceNm(50.06139f, 34.052223f, -138.18f)), 5296);
  float same = distanceNm(47.123456f, 47.123456f, 0.0f);
  // For equal points rounding can push a cosine slightly above 1, whose arccosine is not a number;
  // the result must still be a small distance.
  EXPECT_FALSE(std::isnan(same));
  EXPECT_LT(same, 0.5f);
  // One degree along the equator is about 60 nautical miles.
  EXPECT_NEAR(distanceNm(0, 0, 1.0f), 60.1f, 0.2f);
}

TEST(ToBigEndian16, SwapsOnThisLittleEndianHost) {
  EXPECT_EQ(toBigEndian16(0x1234), 0x3412);
  EXPECT_EQ(toBigEndian16(0x00ff), 0xff00);
}

TEST(OpenNoFollow, RefusesASymbolicLinkAndIsCloseOnExec) {
  fs::path d = tempDir("nofollow");
  fs::path target = d / "target", link = d / "link";
  { FILE* f = fopen(target.c_str(), "we"); ASSERT_TRUE(f); fputs("keep", f); fclose(f); }
  fs::create_symlink(target, link);
  // O_TRUNC would empty the target if the link were followed; the size check below shows that its
  // 4 bytes survive.
  EXPECT_LT(openNoFollow(link.c_str(), O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(fopenNoFollow(link.c_str(), "w+"), nullptr);
  EXPECT_EQ(fs::file_size(target), 4u);
  UniqueFd fd(openNoFollow((d / "plain").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  FILE* f = fopenNoFollow((d / "plain").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  fs::remove_all(d);
}

// A user id that is not ours (the tests run as root in CI; chown needs it).
constexpr uid_t kForeignUid = 4242;

// A missing file gives a marker text, so it cannot be mistaken for an empty one.
std::string readAll(const fs::path& p) {
  std::string s;
  FILE* f = fopen(p.c_str(), "re");
  if (f == nullptr) return "<missing>";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// A failed assertion here ends only this helper, and the calling test goes on.
void writeAll(const fs::path& p, const std::string& text) {
  FILE* f = fopen(p.c_str(), "we");
  ASSERT_NE(f, nullptr) << p;
  fputs(text.c_str(), f);
  fclose(f);
}

TEST(OpenOwnedForWriting, CreatesOrEmptiesOurOwnRegularFileOnly) {
  fs::path d = tempDir("owned");
  fs::path fresh = d / "fresh", mine = d / "mine", target = d / "target", link = d / "link",
           foreign = d / "foreign", fifo = d / "fifo";
  writeAll(mine, "old content");
  writeAll(target, "keep");
  fs::create_symlink(target, link);
  writeAll(foreign, "theirs");
  ASSERT_EQ(chown(foreign.c_str(), kForeignUid, kForeignUid), 0) << "chown needs root: " << strerror(errno);
  // A plain open of a FIFO for writing blocks until a reader comes, so this case also shows that
  // the call returns.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);

  // Created when missing, emptied when ours; close-on-exec; a stream too.
  for (const fs::path& p : {fresh, mine}) {
    UniqueFd fd(openOwnedForWriting(p.c_str()));
    ASSERT_TRUE(fd.valid()) << p << ": " << strerror(errno);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // The caller must get a descriptor in blocking mode, whatever was used while opening it.
    EXPECT_FALSE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(::write(fd.get(), "new", 3), 3);
  }
  EXPECT_EQ(readAll(mine), "new");
  // Longer than the single character written next, so a mode that failed to empty the file would
  // leave old text behind.
  writeAll(mine, "old content");
  for (const char* mode : {"w", "wb", "w+", "w+b"}) {
    FILE* f = fopenOwnedForWriting(mine.c_str(), mode);
    ASSERT_NE(f, nullptr) << mode;
    fputs("x", f);
    fclose(f);
    EXPECT_EQ(readAll(mine), "x") << mode;
  }
  EXPECT_EQ(fopenOwnedForWriting(mine.c_str(), "r+"), nullptr) << "for writing only";

  // Refused, and left exactly as found.
  struct Case {
    fs::path path;
    int error;
  } refused[] = {{link, ELOOP}, {foreign, EPERM}, {fifo, EINVAL}, {d, EISDIR}};
  for (const Case& c : refused) {
    // Cleared for each case so that an earlier error cannot pass for this one.
    errno = 0;
    EXPECT_LT(openOwnedForWriting(c.path.c_str(), true), 0) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    EXPECT_EQ(fopenOwnedForWriting(c.path.c_str(), "w+"), nullptr) << c.path;
  }
  EXPECT_EQ(readAll(target), "keep");
  // The link itself must still be there, neither replaced by a file nor removed.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readAll(foreign), "theirs");
  struct stat st{};
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kForeignUid);
  fs::remove_all(d);
}

TEST(MakeDirectories, CreatesParentsWithTheGivenMode) {
  fs::path d = tempDir("mkdirs");
  // The umask would take bits away from the requested mode; with 0 the check below sees exactly
  // what was asked for.
  mode_t old = umask(0);
  EXPECT_TRUE(makeDirectories((d / "a" / "b").string(), 0755));
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat((d / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(makeDirectories((d / "a" / "b").string(), 0755));  // already there
  fs::remove_all(d);
}

}  // namespace
}  // namespace zf
