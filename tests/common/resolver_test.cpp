/*
 * Checks how a host name becomes an IPv4 address, through the system resolver, through the output
 * of ping, or by choosing between them. The fixture replaces both sources: a hook returns a
 * prepared list, and a shell script placed first on PATH prints prepared text and records its
 * arguments. A test sets the two answers, makes a lookup, then reads the call count and the
 * recorded arguments to see which source was asked. PATH, the hook and the DNS mode outlast a
 * single call, so they are set before each fixture test and put back after it. The last tests run
 * the system's real ping.
 */
#include "common/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zf {
namespace {

// inet_addr gives network byte order, so the result compares directly with what the resolver
// returns. Text that is no address gives INADDR_NONE, the resolver's "no address", so a typing
// error in an expected address would look like a failed lookup.
uint32_t ip(const char* text) { return ::inet_addr(text); }

// A stand-in for the system ping on PATH: it records its arguments and
// prints what the test put in "out".
const char* kFakePing =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZF_FAKE_PING_DIR/args\"\n"
    "echo 'ping: noise on the error output' >&2\n"
    "cat \"$ZF_FAKE_PING_DIR/out\"\n"
    "if [ -f \"$ZF_FAKE_PING_DIR/close-and-hang\" ]; then exec >&-; exec sleep 30; fi\n"
    "if [ -f \"$ZF_FAKE_PING_DIR/hang\" ]; then exec sleep 30; fi\n";

// Each test gets a directory of its own, which the script finds through ZF_FAKE_PING_DIR. An "out"
// file there is what it prints; a "hang" file makes it linger with its output open,
// "close-and-hang" with its output closed.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zf-resolver-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable copy that ends in a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    // The stream creates the file without execute permission; the chmod that follows is what lets
    // a PATH search run it.
    write("ping", kFakePing);
    ::chmod((dir_ + "/ping").c_str(), 0755);
    // The old PATH stays behind the new directory because the script itself needs cat and sleep
    // from it.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    ::setenv("ZF_FAKE_PING_DIR", dir_.c_str(), 1);
    // The lambda uses members of this object, so TearDown must take it out before the fixture is
    // destroyed. An empty systemAnswer_ plays a system resolver that found nothing.
    setSystemResolverForTesting([this](const std::string& host) {
      systemCalls_++;
      lastSystemHost_ = host;
      return systemAnswer_;
    });
    setDnsMode(DnsMode::SystemThenPing);
  }
  void TearDown() override {
    setSystemResolverForTesting(nullptr);
    setDnsMode(DnsMode::SystemThenPing);
    ::setenv("PATH", oldPath_.c_str(), 1);
    // rmdir removes only an empty directory, so a file that a new test creates must be added to
    // this list. Names that were not created merely make unlink fail, which is ignored.
    for (const char* f : {"ping", "out", "args", "hang", "close-and-hang"}) ::unlink((dir_ + "/" + f).c_str());
    ::rmdir(dir_.c_str());
  }

  // The temporary stream is closed at the end of the statement, so a ping started afterwards reads
  // the whole text. Empty text still creates the file, which is all the "hang" switches need.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // Removing the old record first makes pingRan() speak only of runs after this call.
  void pingPrints(const std::string& text) {
    ::unlink((dir_ + "/args").c_str());
    write("out", text);
  }
  bool pingRan() { return ::access((dir_ + "/args").c_str(), F_OK) == 0; }
  // The script writes one argument per line, so an argument with a newline inside would come back
  // as two.
  std::vector<std::string> pingArgs() {
    std::ifstream in(dir_ + "/args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_, oldPath_;
  std::atomic<int> systemCalls_{0};
  std::string lastSystemHost_;
  std::vector<uint32_t> systemAnswer_;
};

TEST_F(ResolverTest, PingOutputTable) {
  const struct {
    const char* output;
    const char* expected;  // nullptr: no address
  } cases[] = {
      {"PING feed.example (10.1.2.3) 56(84) bytes of data.\n64 bytes from 10.1.2.3\n", "10.1.2.3"},
      {"PING feed.example (192.0.2.7): 56 data bytes\n", "192.0.2.7"},
      {"PING (198.51.100.1)\n", "198.51.100.1"},
      {"PING feed.example (10.1.2.3) 56(84)", "10.1.2.3"},  // no newline before the end
      {"ping: feed.example: Name or service not known\n", nullptr},
      {"PONG feed.example (10.1.2.3)\n", nullptr},
      {"PING feed.example 10.1.2.3\n", nullptr},
      {"PING feed.example (10.1.2.3\n", nullptr},
      {"PING feed.example )10.1.2.3(\n", nullptr},
      {"PING feed.example (999.1.2.3)\n", nullptr},
      {"PING feed.example (10.1.2)\n", nullptr},
      {"PING feed.example ()\n", nullptr},
      {"\nPING feed.example (10.1.2.3)\n", nullptr},  // only the first line counts
      {"PING\n", nullptr},
      {"", nullptr},
      {"PING feed.example (\x01\xff\x7f)\n", nullptr},
  };
  // With the system resolver left out, a row without an address cannot be filled in from
  // elsewhere.
  setDnsMode(DnsMode::PingOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    pingPrints(c.output);
    EXPECT_EQ(resolveHost("feed.example"), c.expected ? ip(c.expected) : INADDR_NONE);
    // Shows that INADDR_NONE came from reading the output and not from a ping that was never
    // started.
    EXPECT_TRUE(pingRan());
  }
}

TEST_F(ResolverTest, PingGetsTheNameAsOneArgumentAfterTheOptions) {
  pingPrints("PING a-b.example.net (10.9.8.7) 56(84) bytes of data.\n");
  EXPECT_EQ(resolveByPing("a-b.example.net"), ip("10.9.8.7"));
  // Comparing the whole list fixes the order too: "--" ends the options, so whatever follows it is
  // taken as a host name.
  EXPECT_EQ(pingArgs(), (std::vector<std::string>{"-4", "-c", "1", "--", "a-b.example.net"}));
}

TEST_F(ResolverTest, NamesThatCouldBeOptionsOrCommandsNeverReachPing) {
  pingPrints("PING x (10.0.0.1)\n");
  const char* refused[] = {"-c",       "-oProxyCommand=x", "--help", "a b",     "a;reboot", "$(id)",
                           "`id`",     "a|b",              "a\nb",   "a/b",     "h\xc3\xa4st", "",
                           "name\t",   "a\\b",             "*",      "a_b.example"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isPingableHostName(name));
    EXPECT_EQ(resolveByPing(name), INADDR_NONE);
    EXPECT_FALSE(pingRan());
  }
  // A hyphen is refused only at the front, where it could start an option: "host-" passes and "-c"
  // does not.
  for (const char* name : {"a", "feed.example.com", "x-1.y-2", "1host", "host-"}) EXPECT_TRUE(isPingableHostName(name));
}

TEST_F(ResolverTest, Ipv4LiteralIsUsedAsItStands) {
  // Ping is ready with a different address, so a literal that went through it would come back
  // wrong.
  pingPrints("PING x (10.0.0.1)\n");
  for (DnsMode mode : {DnsMode::SystemThenPing, DnsMode::PingOnly}) {
    setDnsMode(mode);
    EXPECT_EQ(resolveHost("192.0.2.44"), ip("192.0.2.44"));
    EXPECT_EQ(resolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
  }
  EXPECT_EQ(systemCalls_, 0);
  EXPECT_FALSE(pingRan());
}

TEST_F(ResolverTest, PingOnlyModeNeverAsksTheSystemResolver) {
  setDnsMode(DnsMode::PingOnly);
  // The two sources hold different addresses, so the result itself tells which one answered.
  systemAnswer_ = {ip("10.0.0.9")};
  pingPrints("PING feed.example (10.0.0.1) 56(84) bytes of data.\n");
  EXPECT_EQ(resolveHost("feed.example"), ip("10.0.0.1"));
  EXPECT_EQ(systemCalls_, 0);
  EXPECT_TRUE(pingRan());
}

TEST_F(ResolverTest, SystemResolverFirstThenPing) {
  systemAnswer_ = {ip("10.0.0.9")};
  pingPrints("PING feed.example (10.0.0.1)\n");
  EXPECT_EQ(resolveHost("feed.example"), ip("10.0.0.9"));
  EXPECT_EQ(lastSystemHost_, "feed.example");
  EXPECT_FALSE(pingRan());

  systemAnswer_.clear();
  EXPECT_EQ(resolveHost("feed.example"), ip("10.0.0.1"));
  // The count of 2 shows that the second lookup asked the system again before it turned to ping.
  EXPECT_EQ(systemCalls_, 2);
  EXPECT_TRUE(pingRan());
}

TEST_F(ResolverTest, SeveralAddressesSpreadAcrossCalls) {
  systemAnswer_ = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3"), ip("10.0.0.4")};
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint32_t a = resolveHost("multi.example");
    ASSERT_TRUE(a == systemAnswer_[0] || a == systemAnswer_[1] || a == systemAnswer_[2] || a == systemAnswer_[3]);
    seen.insert(a);
  }
  // Asks only that the choice varies, not that all four turn up. With even, independent picks, 200
  // calls would all give one address with a chance of 4 * (1/4)^200, so a chance failure is not a
  // concern.
  EXPECT_GE(seen.size(), 2u);
  EXPECT_FALSE(pingRan());
}

TEST_F(ResolverTest, PingThatLingersIsEndedOnceTheLineIsRead) {
  pingPrints("PING slow.example (10.3.3.3) 56(84) bytes of data.\n");
  // The script now sleeps 30 seconds after its line with the output still open. The limit of 8
  // seconds holds only if the resolver does not wait for ping to finish by itself.
  write("hang", "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveByPing("slow.example"), ip("10.3.3.3"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(ResolverTest, PingThatClosesItsOutputWithoutALineGivesNothing) {
  pingPrints("");
  // Here the output ends at once but the process lives on for 30 seconds, so waiting for its exit
  // after the end of output would break the limit.
  write("close-and-hang", "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveByPing("quiet.example"), INADDR_NONE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(ResolverTest, MissingPingGivesNothing) {
  ::setenv("PATH", dir_.c_str(), 1);
  ::unlink((dir_ + "/ping").c_str());
  EXPECT_EQ(resolveByPing("feed.example"), INADDR_NONE);
  // First the PATH search found nothing; now a fixed path leads nowhere. TearDown does not reset
  // this setting, so the test does so itself at its end.
  setPingProgramForTesting(dir_ + "/no-such-ping");
  EXPECT_EQ(resolveByPing("feed.example"), INADDR_NONE);
  setPingProgramForTesting("");
}

TEST(AddressText, DottedOrEmpty) {
  EXPECT_EQ(addressText(ip("8.8.8.8")), "8.8.8.8");
  EXPECT_EQ(addressText(htonl(INADDR_LOOPBACK)), "127.0.0.1");
  // INADDR_NONE has all bits set and would otherwise read as 255.255.255.255.
  EXPECT_EQ(addressText(INADDR_NONE), "");
}

TEST(PingLine, ParsesOnlyTheStatedForm) {
  EXPECT_EQ(parsePingLine("PING h (1.2.3.4) 56(84) bytes"), ip("1.2.3.4"));
  EXPECT_EQ(parsePingLine("PING h(1.2.3.4)"), ip("1.2.3.4"));
  EXPECT_EQ(parsePingLine("ping h (1.2.3.4)"), INADDR_NONE);
  EXPECT_EQ(parsePingLine("PING"), INADDR_NONE);
  EXPECT_EQ(parsePingLine("PING (1.2.3.4"), INADDR_NONE);
  // A '(' before position 5 does not count.
  EXPECT_EQ(parsePingLine("PING(1.2.3.4)"), INADDR_NONE);
}

struct DnsChoiceCase {
  const char* name;
  std::string option;
  std::vector<uint32_t> system;
  const char* pingOutput;
  DnsMode mode;
  // Compared with the whole captured output, so one more printed line would fail the case.
  const char* line;
};

TEST_F(ResolverTest, StartUpChoosesTheDnsMode) {
  const DnsChoiceCase cases[] = {
      {"option ping", "ping", {ip("8.8.8.8")}, "PING v (8.8.8.8)\n", DnsMode::PingOnly, "[main][i]DNS mode: PING\n"},
      {"system answers right", "", {ip("8.8.8.8")}, "PING v (1.1.1.1)\n", DnsMode::SystemThenPing,
       "[main][i]DNS mode: LIBC\n"},
      {"system wrong, ping right", "", {ip("10.0.0.1")}, "PING v (8.8.8.8)\n", DnsMode::PingOnly,
       "[main][i]DNS mode: PING\n"},
      {"system silent, ping right", "libc", {}, "PING v (8.8.8.8)\n", DnsMode::SystemThenPing,
       "[main][i]DNS mode: LIBC\n"},  // the normal path falls back to ping and gets it right
      {"neither", "", {ip("10.0.0.1")}, "ping: unknown host\n", DnsMode::SystemThenPing,
       "[main][i]DNS mode: LIBC/PING\n"},
  };
  for (const DnsChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the opposite mode, so the later check of dnsMode() passes only if the choice
    // really set it.
    setDnsMode(c.mode == DnsMode::PingOnly ? DnsMode::SystemThenPing : DnsMode::PingOnly);
    systemAnswer_ = c.system;
    systemCalls_ = 0;
    pingPrints(c.pingOutput);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(chooseDnsMode("dnscheck.example", c.option), c.mode);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(dnsMode(), c.mode);
    // The option settles the mode alone, without a trial lookup through either source.
    if (c.option == "ping") {
      EXPECT_EQ(systemCalls_, 0);
      EXPECT_FALSE(pingRan());
    }
  }
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// The system's own ping (iputils-ping, which make deps installs): its
// first line must be read the same way.
TEST(ResolverSystemPing, LocalhostThroughTheRealPing) {
  ASSERT_TRUE(::access("/bin/ping", X_OK) == 0 || ::access("/usr/bin/ping", X_OK) == 0)
      << "ping is not installed";
  // A plain TEST without the fixture, so it relies on earlier tests having put PATH back;
  // otherwise the script would answer.
  auto t0 = std::chrono::steady_clock::now();
  uint32_t a = resolveByPing("localhost");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK)) << "ping gave no IPv4 first line for localhost";
}

// The real ping under both /etc/hosts layouts a system may have: the child
// process gets a private mount namespace in which the given hosts file is
// bind-mounted over /etc/hosts (needs root, as the suite runs), so the
// machine's own file is never touched. Exit status 0: localhost resolved to
// 127.0.0.1; 2: ping gave another answer; 3: no private namespace.
int resolveLocalhostWithHosts(const std::string& hostsText) {
  char path[] = "/tmp/zf-hosts-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 4;
  // A short write counts as failure, since half a hosts file could lack the very line under test.
  // Status 4 means the file could not be prepared.
  bool written = ::write(fd, hostsText.data(), hostsText.size()) == ssize_t(hostsText.size());
  ::close(fd);
  if (!written) return 4;
  ::chmod(path, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: unshare gives the child its own mounts, marking / private keeps later
    // mounts from spreading back to the machine, and only then is the file bound. The chain stops
    // at the first failure, so errno still belongs to the step named.
    const char* step = ::unshare(CLONE_NEWNS) != 0                                            ? "unshare"
                       : ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ? "private /"
                       : ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0       ? "bind /etc/hosts"
                                                                                            : nullptr;
    if (step) {
      std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
      ::_exit(3);
    }
    ::_exit(resolveByPing("localhost") == htonl(INADDR_LOOPBACK) ? 0 : 2);
  }
  // If waitpid fails for good, -1 stays here; its low seven bits are 0x7f and not 0, so WIFEXITED
  // is false and the result is 5, as for a failed fork or a child ended by a signal.
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(path);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST(ResolverSystemPing, LocalhostIsIPv4WhicheverAddressTheHostsFileListsFirst) {
  ASSERT_TRUE(::access("/bin/ping", X_OK) == 0 || ::access("/usr/bin/ping", X_OK) == 0)
      << "ping is not installed";
  const struct {
    const char* layout;
    const char* hosts;
  } cases[] = {
      {"IPv4 first", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"},
      {"IPv6 first", "::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tlocalhost\n"},
  };
  for (const auto& c : cases) {
    int rc = resolveLocalhostWithHosts(c.hosts);
    // Status 3 would fail the next check too; this one adds the likely cause to the report.
    EXPECT_NE(rc, 3) << "no private mount namespace for the hosts file (the test needs root)";
    EXPECT_EQ(rc, 0) << c.layout << ": ping did not give 127.0.0.1 for localhost";
  }
}

}  // namespace
}  // namespace zf
