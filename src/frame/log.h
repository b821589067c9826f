// Logging and the output filter.
//
// The station logs by printing to its standard streams. The output filter
// points the process's stdout and stderr streams at a pipe; a capture
// thread reads whole lines from it, stamps each with the local date and
// time, appends it to the log file and echoes it to the console (unless
// quiet). Descriptors 1 and 2 are left alone, so child processes still
// write to the console directly.
//
// Log files: "<base>.log" is the current one, "<base>.1.log" and
// "<base>.2.log" the older days. Mode 1 keeps one older day, mode 2 two,
// any other mode above 0 only the current day. A new day starts a new
// file, whether the station starts on it or runs into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace zf {

// A captured line is cut into pieces of at most this many characters; each
// piece is stamped on its own line.
inline constexpr size_t kMaxLogLine = 1999;
inline constexpr size_t kLogBaseMax = 1023;
inline constexpr const char* kLogSuffix = ".log";
inline constexpr const char* kLogSuffixOld1 = ".1.log";
inline constexpr const char* kLogSuffixOld2 = ".2.log";

struct LogSettings {
  bool milliseconds = false;  // time stamps with milliseconds
  bool echo = true;           // echo lines to the console
  std::string baseName;       // empty: no log file
  long mode = 0;              // 0: no log file; 1, 2, more: see above
};

// Day number of a time in seconds since the epoch: whole 86400-second days
// (UTC), the unit of the daily rotation.
int64_t logDay(int64_t epochSeconds);

// The time stamp of a line: "YYYY-MM-DD HH:MM:SS" in local time, with
// ".mmm" when asked for.
// Writes at most room - 1 characters and a NUL; returns the length.
inline constexpr size_t kLogStampRoom = 32;
size_t logTimeStamp(int64_t wallMicros, bool milliseconds, char* out, size_t room);
std::string logTimeStamp(int64_t wallMicros, bool milliseconds);

// The rotating log file. Written by one thread at a time (the capture
// thread, or a test).
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens "<base>.log" at start-up: a current log last modified on an
  // earlier day than `nowSeconds` is rotated first (modes other than 0),
  // else appended to. Failures are reported on descriptor `errorFd`
  // ("Could not open ... for writing!").
  bool open(const std::string& base, long mode, int64_t nowSeconds, int errorFd);
  // Appends one line; the first line of a later day rotates the files first.
  void write(std::string_view text, int64_t nowSeconds);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  void setErrorFd(int fd) { errorFd_ = fd; }

 private:
  bool reopen(bool rotate, int64_t nowSeconds);
  std::string name(const char* suffix) const { return base_ + suffix; }

  static constexpr size_t kBufferBytes = 1024;
  std::string base_;
  long mode_ = 0;
  FILE* file_ = nullptr;
  int errorFd_ = 2;
  int64_t day_ = 0;
  char buffer_[kBufferBytes];
};

class OutputFilter {
 public:
  using Handler = std::function<void(std::string_view line)>;

  static OutputFilter& instance();

  OutputFilter() = default;
  ~OutputFilter() { stop(); }
  OutputFilter(const OutputFilter&) = delete;
  OutputFilter& operator=(const OutputFilter&) = delete;

  // Stores the settings, opens the log file (when a base name is given and
  // the mode is above 0) and starts the capture with the line writer.
  // False when a capture runs already, the log file cannot be opened, or
  // the capture cannot start (output then goes to the console as before).
  bool start(const LogSettings& settings);
  // Points stdout and stderr at the capture pipe and hands every captured
  // line (with its line feed) to `handler` on the capture thread.
  bool capture(Handler handler);
  // Puts the standard streams back, hands out what is still in the pipe,
  // joins the capture thread and closes the pipe and the log file. Safe
  // while other threads still print (their lines may then be lost).
  void stop();
  bool capturing() const;

  // The default handler: stamps the line and writes it to the log file and
  // (with echo) to the console.
  void writeLine(std::string_view line);

 private:
  void captureLoop();

  mutable std::mutex mutex_;  // start/stop against each other
  LogSettings settings_;
  bool logToFile_ = false;
  LogFile file_;
  FILE* savedOut_ = nullptr;  // the standard streams before the capture
  FILE* savedErr_ = nullptr;
  int consoleOutFd_ = -1;  // the descriptor stdout wrote to before
  FILE* pipeWriter_ = nullptr;
  std::vector<FILE*> parked_;  // writers of earlier captures, on /dev/null
  UniqueFd pipeReader_;
  std::thread thread_;
  Handler handler_;
};

inline OutputFilter& outputFilter() { return OutputFilter::instance(); }

}  // namespace zf
