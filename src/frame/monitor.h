// The status monitor: named status values (status keys) from every part of
// the station, kept in key order, written to a small file other programs
// poll ("/dev/shm/decoder.txt" by default) and handed to the web interface
// as text or JSON.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "common/lock.h"
#include "common/status.h"

namespace zf {

inline constexpr const char* kDefaultMonitorDir = "/dev/shm/monitor/";

// The sharing key as shown by the monitor: its first four characters, the
// rest replaced by '*'.
std::string maskKey(std::string_view key);

class Monitor : public StatusSink, public Singleton<Monitor> {
 public:
  Monitor() = default;
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Closes the current file and opens `path`: created when missing, else
  // used only when it is a regular file of our own user (a symbolic link or
  // a file planted by someone else is refused and left alone), then
  // emptied. A relative name is taken below the relative base directory,
  // created with mode 0755 if missing.
  bool open(const std::string& path);
  bool close();
  bool isOpen();
  // Directory for relative names (default "/dev/shm/monitor/").
  void setRelativeBase(std::string dir);

  // 0 = no automatic write (the default until the feed starts).
  void setWriteInterval(unsigned seconds);

  // The follower: a thread that writes the file every `period` while keys
  // changed since the last write, so that the file follows the station
  // within a second or two whether or not an automatic write interval is
  // set or keys happen to be set when a write falls due. Started after the
  // file is opened, stopped (and joined) before the last write.
  static constexpr std::chrono::milliseconds kFollowPeriod{1000};
  bool startFollower(std::chrono::milliseconds period = kFollowPeriod);
  void stopFollower();

  using StatusSink::set;
  void setText(std::string_view key, std::string value) override;
  // No automatic write.
  uint64_t addToCounter(std::string_view key, uint64_t n) override;

  // Writes every key as "key=value\n" in place; true when the file was
  // truncated to its new length.
  bool writeFile();
  // Writes when an automatic write is due.
  void writeIfDue();
  bool writeDue();

  std::string asText();  // key="value" CR LF per key
  std::string asJson();  // {"key":"value",...}, valid JSON whatever a value holds

  std::optional<std::string> get(std::string_view key);
  // Tests: forget every key.
  void clearValues();

 private:
  bool writeLocked();
  bool writeDueLocked() const;
  // Marks the keys changed and, the first time since the last write, wakes
  // the follower.
  void markDirtyLocked();

  void follow(std::chrono::milliseconds period);

  FILE* file_ = nullptr;
  Lock lock_;
  bool dirty_ = false;  // keys changed since the last write (under lock_)
  std::thread follower_;
  std::mutex followMutex_;
  std::condition_variable followWake_;
  bool followStop_ = false;
  bool followDirty_ = false;  // a key changed since the follower last wrote (under followMutex_)
  int64_t nextWriteMono_ = 0;  // monotonic seconds: a clock step never stalls writes
  unsigned interval_ = 0;
  std::map<std::string, std::string, std::less<>> values_;
  std::string relativeBase_ = kDefaultMonitorDir;
};

inline Monitor& monitor() { return Monitor::instance(); }

}  // namespace zf
