#include "frame/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/clock.h"
#include "common/lock.h"

namespace zf {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kThreadName = "log_capture";
constexpr const char* kErrOpen = "Could not open %s for writing!\n";
constexpr size_t kReadChunk = 4096;
constexpr mode_t kLogFileMode = 0644;

FILE* openStream(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, kLogFileMode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, truncate ? "w" : "a");
  if (f == nullptr) ::close(fd);
  return f;
}

// The console is written with plain writes on the descriptor the standard
// stream used before the capture (no copy of it is kept open).
void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that is gone is not worth a retry
    data += n;
    len -= size_t(n);
  }
}

}  // namespace

int64_t logDay(int64_t epochSeconds) {
  int64_t d = epochSeconds / kSecondsPerDay;
  return (epochSeconds % kSecondsPerDay < 0) ? d - 1 : d;
}

size_t logTimeStamp(int64_t micros, bool milliseconds, char* out, size_t room) {
  time_t secs = time_t(micros / 1000000);
  long sub = long(micros % 1000000);
  if (sub < 0) {
    sub += 1000000;
    --secs;
  }
  struct tm tm{};
  localtime_r(&secs, &tm);
  int n = std::snprintf(out, room, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0) return 0;
  if (milliseconds && size_t(n) < room) {
    int m = std::snprintf(out + n, room - size_t(n), ".%03li", sub / 1000);
    if (m > 0) n += m;
  }
  return std::min(size_t(n), room > 0 ? room - 1 : 0);
}

std::string logTimeStamp(int64_t micros, bool milliseconds) {
  char buf[kLogStampRoom];
  size_t n = logTimeStamp(micros, milliseconds, buf, sizeof buf);
  return std::string(buf, n);
}

// ---------------------------------------------------------------- LogFile

bool LogFile::open(const std::string& base, long mode, int64_t nowSeconds, int errorFd) {
  close();
  base_ = base;
  mode_ = mode;
  errorFd_ = errorFd;
  bool rotate = false;
  struct stat st{};
  if (mode_ != 0 && stat(name(kLogSuffix).c_str(), &st) == 0) {
    rotate = logDay(int64_t(st.st_mtime)) < logDay(nowSeconds);
  }
  return reopen(rotate, nowSeconds);
}

bool LogFile::reopen(bool rotate, int64_t nowSeconds) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  const std::string current = name(kLogSuffix);
  if (rotate) {
    const std::string old1 = name(kLogSuffixOld1);
    const std::string old2 = name(kLogSuffixOld2);
    if (mode_ == 1) {
      std::rename(current.c_str(), old1.c_str());
    } else if (mode_ == 2) {
      std::remove(old2.c_str());
      std::rename(old1.c_str(), old2.c_str());
      std::remove(old1.c_str());
      std::rename(current.c_str(), old1.c_str());
    }
  }
  day_ = logDay(nowSeconds);
  file_ = openStream(current, rotate);
  if (file_ == nullptr) {
    if (errorFd_ >= 0) dprintf(errorFd_, kErrOpen, current.c_str());
    return false;
  }
  setvbuf(file_, buffer_, _IOLBF, sizeof buffer_);
  return true;
}

void LogFile::write(std::string_view text, int64_t nowSeconds) {
  int64_t day = logDay(nowSeconds);
  // The first line of a later day starts the new file (a clock stepped
  // back does not rotate). A file that could not be reopened is tried
  // again on the next day, not on every line.
  if (mode_ != 0 && !base_.empty() && day > day_) reopen(true, nowSeconds);
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
}

void LogFile::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

// ----------------------------------------------------------- OutputFilter

OutputFilter& OutputFilter::instance() {
  // Never destroyed: a thread still printing while the process exits must
  // not find the streams gone. stop() is called by the owner instead.
  static OutputFilter* inst = new OutputFilter();
  return *inst;
}

bool OutputFilter::capturing() const {
  std::lock_guard<std::mutex> g(mutex_);
  return pipeWriter_ != nullptr;
}

bool OutputFilter::start(const LogSettings& settings) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (pipeWriter_ != nullptr) return false;
    settings_ = settings;
    if (settings_.baseName.size() > kLogBaseMax) settings_.baseName.resize(kLogBaseMax);
    logToFile_ = !settings_.baseName.empty() && settings_.mode > 0;
    if (logToFile_ &&
        !file_.open(settings_.baseName, settings_.mode, wallSeconds(), fileno(stderr))) {
      return false;
    }
  }
  if (capture([this](std::string_view line) { writeLine(line); })) return true;
  std::lock_guard<std::mutex> g(mutex_);
  file_.close();
  return false;
}

bool OutputFilter::capture(Handler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  if (pipeWriter_ != nullptr) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd reader(fds[0]);
  UniqueFd writerFd(fds[1]);

  std::fflush(stdout);
  std::fflush(stderr);
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  FILE* writer = fdopen(writerFd.get(), "w");
  if (writer == nullptr) return false;
  writerFd.release();
  // One stream for both: a printf is one locked write into its buffer, so
  // lines of different threads never mix. It stays fully buffered until
  // start-up makes the standard streams line-buffered.

  savedOut_ = stdout;
  savedErr_ = stderr;
  consoleOutFd_ = fileno(savedOut_);
  // While capturing, stderr is the pipe: the capture thread's own
  // complaints go to the console directly.
  file_.setErrorFd(fileno(savedErr_));
  handler_ = std::move(handler);
  pipeReader_ = std::move(reader);
  pipeWriter_ = writer;
  stdout = writer;
  stderr = writer;
  try {
    thread_ = std::thread([this] { captureLoop(); });
  } catch (const std::system_error&) {
    stdout = savedOut_;
    stderr = savedErr_;
    std::fclose(pipeWriter_);  // nobody printed into it yet
    pipeWriter_ = nullptr;
    pipeReader_.reset();
    return false;
  }
  return true;
}

void OutputFilter::stop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (pipeWriter_ == nullptr) return;
  stdout = savedOut_;
  stderr = savedErr_;
  std::fflush(pipeWriter_);
  // The write end is replaced by /dev/null: the capture thread reads to the
  // end of what was printed and then sees the end of the pipe. The stream
  // itself is parked, never closed, so a thread that still holds it (one
  // that prints while the process ends, or the signal thread's forced
  // exit) writes into nothing instead of into freed memory.
  int writerFd = fileno(pipeWriter_);
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull || dup3(devNull.get(), writerFd, O_CLOEXEC) < 0) ::close(writerFd);
  parked_.push_back(pipeWriter_);
  pipeWriter_ = nullptr;
  if (thread_.joinable()) thread_.join();
  pipeReader_.reset();
  file_.close();
  file_.setErrorFd(fileno(stderr));
  handler_ = nullptr;
}

// Bytes to lines: a line ends at its line feed, or after kMaxLogLine
// characters (the rest follows as the next piece), or at the end of the
// pipe. Each is handed out with one line feed at its end.
void OutputFilter::captureLoop() {
  setThreadName(kThreadName);
  char chunk[kReadChunk];
  char line[kMaxLogLine + 1];
  size_t used = 0;
  auto emit = [&] {
    line[used++] = '\n';
    handler_(std::string_view(line, used));
    used = 0;
  };
  for (;;) {
    ssize_t n = ::read(pipeReader_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        emit();
        continue;
      }
      line[used++] = c;
      if (used == kMaxLogLine) emit();
    }
  }
  if (used > 0) emit();
}

void OutputFilter::writeLine(std::string_view text) {
  // A fixed buffer: a stamped piece is at most the stamp, " | " and one
  // captured piece with its line feed.
  char out[kLogStampRoom + 3 + kMaxLogLine + 1];
  int64_t now = wallMicros();
  size_t n = logTimeStamp(now, settings_.milliseconds, out, kLogStampRoom);
  std::memcpy(out + n, " | ", 3);
  n += 3;
  size_t len = std::min(text.size(), sizeof out - n);
  std::memcpy(out + n, text.data(), len);
  n += len;
  if (logToFile_) file_.write(std::string_view(out, n), now / 1000000);
  if (settings_.echo && consoleOutFd_ >= 0) writeAll(consoleOutFd_, out, n);
}

}  // namespace zf
