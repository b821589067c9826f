#include "common/resolver.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/clock.h"
#include "common/socket.h"

// Handed to the spawned ping unchanged, so it sees the station's own environment, PATH included.
extern char** environ;

namespace zf {
namespace {

// How long ping may take to print its first line (it resolves the name
// before printing it, so this covers a slow resolver behind it).
constexpr std::chrono::seconds kPingFirstLineTimeout{10};
// The first line is short; anything longer is cut (the address comes early).
constexpr size_t kPingLineMax = 512;
// The address the service's verification host resolves to.
constexpr const char* kVerifyAnswer = "8.8.8.8";

constexpr const char* kDnsModePingText = "[main][i]DNS mode: PING\n";
constexpr const char* kDnsModeLibcText = "[main][i]DNS mode: LIBC\n";
constexpr const char* kDnsModeBothText = "[main][i]DNS mode: LIBC/PING\n";

// Relaxed access is enough, since the mode stands alone and announces no other data.
std::atomic<DnsMode> g_dnsMode{DnsMode::SystemThenPing};

// gethostbyname is not re-entrant; every thread takes this around it.
std::mutex g_resolverMutex;

std::mutex g_seamMutex;
SystemResolverFn g_systemResolver;  // empty: the real one
std::string g_pingProgram;          // empty: "ping" on PATH

std::vector<uint32_t> systemResolve(const std::string& host) {
  std::vector<uint32_t> out;
  // Held until the addresses are copied out, because the next gethostbyname call may overwrite the
  // result it returned.
  std::lock_guard<std::mutex> lock(g_resolverMutex);
  hostent* he = ::gethostbyname(host.c_str());
  // A failed lookup and a non-IPv4 answer both give an empty list, which sends the caller on to
  // ping.
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 || he->h_addr_list == nullptr)
    return out;
  for (char** p = he->h_addr_list; *p != nullptr; ++p) {
    uint32_t a;
    // memcpy avoids assuming that the char pointer is aligned for a uint32_t; the bytes stay in
    // network order.
    std::memcpy(&a, *p, 4);
    out.push_back(a);
  }
  return out;
}

std::vector<uint32_t> callSystemResolver(const std::string& host) {
  SystemResolverFn fn;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    // The function is copied under the lock but called outside it, so a slow lookup does not block
    // the setters.
    fn = g_systemResolver;
  }
  return fn ? fn(host) : systemResolve(host);
}

size_t pickIndex(size_t count) {
  // One engine per thread needs no lock. The thread id is mixed into the seed so that threads
  // starting at the same moment tend to pick differently.
  thread_local std::minstd_rand engine(
      uint32_t(wallMicros()) ^ uint32_t(std::hash<std::thread::id>()(std::this_thread::get_id())));
  // count must not be zero; the caller asks only when it has more than one address.
  return size_t(engine() % count);
}

// Ends and reaps the ping child we started.
void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  // Reaping keeps the killed child from staying behind as a zombie; a wait interrupted by a signal
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs ping with an argv (no shell) and returns the first line of its
// standard output; its error output goes to /dev/null.
bool pingFirstLine(const std::string& host, std::string& line) {
  std::string program;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    program = g_pingProgram.empty() ? std::string("ping") : g_pingProgram;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The child starts with no blocked signals and default actions for the
  // ones the station blocks or ignores (ping times itself with SIGALRM).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // "-4": the answer must be an IPv4 address, even for a name whose first
  // address is IPv6 (a stock /etc/hosts lists localhost as ::1 too).
  // "--" ends the options: the name can never be taken for one.
  std::string a0 = program, a1 = "-4", a2 = "-c", a3 = "1", a4 = "--", a5 = host;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ)
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return false;
  }

  line.clear();
  bool gotLine = false;
  const int64_t deadline = monoMicros() + int64_t(kPingFirstLineTimeout.count()) * 1000000;
  char buf[256];
  while (!gotLine && line.size() < kPingLineMax) {
    int64_t remainingMs = (deadline - monoMicros()) / 1000;
    if (remainingMs <= 0) break;
    if (waitForFd(pipefd[0], POLLIN, std::chrono::milliseconds(remainingMs)) != 1) break;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && line.size() < kPingLineMax; ++i) {
      if (buf[i] == '\n') {
        gotLine = true;
        break;
      }
      line.push_back(buf[i]);
    }
  }
  ::close(pipefd[0]);
  endChild(pid);
  return !line.empty();
}

}  // namespace

void setDnsMode(DnsMode mode) { g_dnsMode.store(mode, std::memory_order_relaxed); }
DnsMode dnsMode() { return g_dnsMode.load(std::memory_order_relaxed); }

std::string addressText(uint32_t address) {
  if (address == INADDR_NONE) return "";
  char text[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = address;
  if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "";
  return text;
}

bool isPingableHostName(const std::string& host) {
  if (host.empty() || host[0] == '-') return false;
  // Explicit ASCII ranges keep the result independent of the locale; underscores, colons and
  // non-ASCII bytes are refused.
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

uint32_t parsePingLine(const std::string& line) {
  if (line.compare(0, 5, "PING ") != 0) return INADDR_NONE;
  // For "PING name (a.b.c.d) 56(84) bytes" the search from 5 finds the brackets at 10 and 18, so
  // 18 - 10 - 1 = 7 characters are taken and the later "(84)" is ignored.
  size_t open = line.find('(', 5);
  if (open == std::string::npos) return INADDR_NONE;
  size_t close = line.find(')', open + 1);
  if (close == std::string::npos) return INADDR_NONE;
  std::string text = line.substr(open + 1, close - open - 1);
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return INADDR_NONE;
  return a.s_addr;
}

uint32_t resolveByPing(const std::string& host) {
  if (!isPingableHostName(host)) return INADDR_NONE;
  std::string line;
  if (!pingFirstLine(host, line)) return INADDR_NONE;
  return parsePingLine(line);
}

uint32_t resolveHostWithMode(const std::string& host, DnsMode mode) {
  if (host.empty()) return INADDR_NONE;
  // INADDR_NONE here means the text is not a usable literal, so it is treated as a name.
  uint32_t literal = ::inet_addr(host.c_str());
  if (literal != INADDR_NONE) return literal;
  if (mode == DnsMode::SystemThenPing) {
    std::vector<uint32_t> all = callSystemResolver(host);
    if (all.size() == 1) return all[0];
    if (all.size() > 1) return all[pickIndex(all.size())];
  }
  // Reached in ping-only mode, or when the system resolver returned no address. A wrong address
  // from it would not lead here.
  return resolveByPing(host);
}

uint32_t resolveHost(const std::string& host) { return resolveHostWithMode(host, dnsMode()); }

DnsMode chooseDnsMode(const std::string& verifyHost, const std::string& dnsModeOption) {
  DnsMode mode;
  const char* text;
  // The explicit option skips both trial lookups.
  if (dnsModeOption == "ping") {
    mode = DnsMode::PingOnly;
    text = kDnsModePingText;
  } else {
    const uint32_t expected = ::inet_addr(kVerifyAnswer);
    // This lookup itself falls back to ping when the system resolver finds nothing, so a match
    // shows that the combined route works, not which half answered.
    uint32_t normal = resolveHostWithMode(verifyHost, DnsMode::SystemThenPing);
    uint32_t byPing = resolveByPing(verifyHost);
    if (normal == expected) {
      mode = DnsMode::SystemThenPing;
      text = kDnsModeLibcText;
    } else if (byPing == expected) {
      // The combined route failed but ping alone was right, as when the system resolver returns a
      // wrong address and so keeps ping from being tried.
      mode = DnsMode::PingOnly;
      text = kDnsModePingText;
    } else {
      // Neither answer matched, for instance with no network at start-up; the mode that can try
      // both routes is kept.
      mode = DnsMode::SystemThenPing;
      text = kDnsModeBothText;
    }
  }
  setDnsMode(mode);
  std::fputs(text, stdout);
  return mode;
}

void setSystemResolverForTesting(SystemResolverFn fn) {
  // A lookup already under way keeps the copy it took; the change applies from the next one.
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_systemResolver = std::move(fn);
}

void setPingProgramForTesting(const std::string& program) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_pingProgram = program;
}

}  // namespace zf
