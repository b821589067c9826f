#include "common/util.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace zf {
namespace {

constexpr int kMaxFractionDigits = 7;
constexpr size_t kReadBlock = 511;
// Output of a command beyond this is read and dropped.
constexpr size_t kMaxCommandOutput = 4u << 20;
constexpr float kDegToRad = 0.017453292f;
constexpr float kEarthRadiusNm = 3443.8984375f;
constexpr const char* kShell = "/bin/bash";

std::mutex g_dirMutex;
std::string g_programDir;  // empty: the executable's directory

void closeIf(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string executableDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string joinDir(const std::string& dir, std::string_view rest) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace

// Integer and fraction digits gather in one number while the divisor tracks the fraction: "-12.5"
// gives 125 / 10, then the sign is applied, so -12.5.
float parseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Unsigned arithmetic: absurd input wraps instead of overflowing.
  uint32_t acc = 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    acc = acc * 10u + uint32_t(uint8_t(text[i]) - uint8_t('0'));
  }
  float divisor = 1.0f;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int n = 0; i < text.size() && n < kMaxFractionDigits; ++i, ++n) {
      acc = acc * 10u + uint32_t(uint8_t(text[i]) - uint8_t('0'));
      divisor *= 10.0f;
    }
  }
  float v = float(int32_t(acc)) / divisor;
  return negative ? -v : v;
}

// The blocked mask and ignored signals survive exec, so both have to be reset before it.
void resetSignalsForChild() {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGUSR1, SIGUSR2}) signal(s, SIG_DFL);
}

bool placeFdForExec(int fd, int target) {
  if (fd == target) {
    // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand.
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return dup2(fd, target) == target;  // the copy is not close-on-exec
}

pid_t spawnShell(const std::string& command, int* stdinWriter, int* stdoutReader,
                 const char* directory) {
  if (stdinWriter) *stdinWriter = -1;
  if (stdoutReader) *stdoutReader = -1;
  int in[2], out[2];
  // Close-on-exec from the start keeps programs started by other threads from inheriting these
  // ends and holding the pipes open.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    closeIf(in[0]);
    closeIf(in[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) closeIf(fd);
    return -1;
  }
  if (pid == 0) {
    resetSignalsForChild();
    placeFdForExec(in[0], STDIN_FILENO);
    placeFdForExec(out[1], STDOUT_FILENO);
    if (directory && *directory && chdir(directory) != 0) {
      // Runs in the original directory, as a shell would after a failed cd.
    }
    execl(kShell, "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::perror("execl");
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(1);
  }
  // The parent must drop the child's ends: while it held out[1] itself, reading the output would
  // never reach end of file.
  closeIf(in[0]);
  closeIf(out[1]);
  // When no writer is wanted, closing this end lets the command read end of file instead of
  // waiting for input.
  if (stdinWriter) *stdinWriter = in[1]; else closeIf(in[1]);
  if (stdoutReader) *stdoutReader = out[0]; else closeIf(out[0]);
  return pid;
}

std::string runCommand(const std::string& command, int* status) {
  if (status) *status = -1;
  int reader = -1;
  pid_t pid = spawnShell(command, nullptr, &reader, nullptr);
  if (pid < 0) return {};
  std::string out;
  char buf[kReadBlock];
  for (;;) {
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit so that the child does not block on a full pipe. The size is
    // tested before appending, so the result can pass the limit by up to 510 bytes.
    if (out.size() < kMaxCommandOutput) out.append(buf, size_t(n));
  }
  ::close(reader);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // End of output does not mean the child has ended; the kill keeps the wait below from hanging on
  // one that runs on.
  kill(pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = (st >> 8) & 0xff;
  return out;
}

void setProgramDirectory(std::string dir) {
  std::lock_guard<std::mutex> g(g_dirMutex);
  g_programDir = std::move(dir);
}

std::string programDirectory() {
  {
    std::lock_guard<std::mutex> g(g_dirMutex);
    if (!g_programDir.empty()) return g_programDir;
  }
  return executableDirectory();
}

std::string resolvePath(std::string_view path) {
  if (!path.empty() && path[0] == '~') {
    std::string_view rest = path.substr(1);
    if (!rest.empty() && rest[0] == '/') rest = rest.substr(1);
    const char* home = getenv("HOME");
    // Without HOME the remainder is returned as it stands: "~/a" becomes the relative "a".
    if (home == nullptr || *home == '\0') return std::string(rest);
    return resolvePath(joinDir(home, rest));
  }
  if (path.size() >= 2 && path[0] == '.' && path[1] == '/') {
    return joinDir(programDirectory(), path.substr(2));
  }
  // Names such as "../x" fall through to realpath, which takes them from the working directory,
  // not the program's.
  if (!path.empty() && path[0] != '/' && path[0] != '.') {
    return joinDir(programDirectory(), path);
  }
  std::string p(path);
  if (!p.empty() && access(p.c_str(), F_OK) == 0) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf) != nullptr) return buf;
  }
  return p;
}

std::string logSafe(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string base64Encode(const void* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need 8.
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indices: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t left = len - i; left > 0) {
    // The missing bytes count as zero bits, and '=' replaces the characters that would hold
    // nothing else: "M" becomes "TQ==".
    uint32_t v = uint32_t(p[i]) << 16 | (left == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = base64Value(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return std::nullopt;
  }
  return out;
}

// Uses the spherical law of cosines. Only the longitude difference matters, and its sign does not;
// one degree along the equator gives about 60.1.
float distanceNm(float lat1, float lat2, float dLon) {
  float p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad, dl = dLon * kDegToRad;
  float c = std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dl);
  // Rounding can push the cosine just past 1 for (nearly) equal points.
  if (c > 1.0f) c = 1.0f;
  // acos returns NaN outside -1 to 1; this end concerns nearly opposite points.
  if (c < -1.0f) c = -1.0f;
  return std::acos(c) * kEarthRadiusNm;
}

uint16_t toBigEndian16(uint16_t value) {
  const uint16_t probe = 0x1234;
  uint8_t b[2];
  std::memcpy(b, &probe, 2);
  if (b[0] == 0x12 && b[1] == 0x34) return value;
  // The shift is done in int, and the cast drops the excess high byte: 0xABCD gives 0xABCDAB, cut
  // to 0xCDAB.
  if (b[0] == 0x34 && b[1] == 0x12) return uint16_t((value >> 8) | (value << 8));
  throw std::runtime_error(kErrBadEndian);
}

int openNoFollow(const char* path, int flags, mode_t mode) {
  return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

FILE* fopenNoFollow(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = openNoFollow(path, flags, 0644);
  if (fd < 0) return nullptr;
  // Rebuilt from the first letter and the plus alone, so "rb+" becomes "r+".
  char fm[4] = {mode[0], plus ? '+' : '\0', '\0', '\0'};
  FILE* f = fdopen(fd, fm);
  if (f == nullptr) ::close(fd);
  return f;
}

int openOwnedForWriting(const char* path, bool alsoRead) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // No O_TRUNC: whatever is found there is checked before anything changes.
  // O_NONBLOCK keeps a planted FIFO from holding the open.
  int fd = openNoFollow(path, (alsoRead ? O_RDWR : O_WRONLY) | O_CREAT | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  // The checks use the open descriptor, so replacing the path meanwhile does not change what was
  // checked. The chain stops at the first failure: truncation comes only after type and owner have
  // passed, and O_NONBLOCK is cleared last.
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_uid != geteuid()) {
    err = EPERM;
  } else if (ftruncate(fd, 0) != 0) {
    err = errno;
  } else if (int fl = fcntl(fd, F_GETFL); fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

FILE* fopenOwnedForWriting(const char* path, const char* mode) {
  if (mode == nullptr || mode[0] != 'w') {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int fd = openOwnedForWriting(path, plus);
  if (fd < 0) return nullptr;
  // fdopen does not truncate, even with "w"; openOwnedForWriting has already emptied the file.
  FILE* f = fdopen(fd, plus ? "w+" : "w");
  if (f == nullptr) {
    // close may change errno, so the cause of the failure is saved first.
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

bool makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting one past the last slash skips a leading one: "/a/b" creates "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zf
