/*
 * Keeps status values in one sorted map and publishes them as a key=value file, quoted text or
 * JSON. A setter stores its value under lock_ and marks the map dirty, which wakes the follower
 * thread; that thread waits one period and rewrites the file. Independently, setText writes at
 * once when the automatic interval has run out. Both paths end in writeLocked, which expects lock_
 * to be held and clears the dirty mark.
 */
#include "frame/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/thread.h"
#include "common/util.h"

namespace zf {
namespace {

constexpr size_t kKeyShown = 4;
constexpr const char* kMaskedKey = "zeltkey";
constexpr const char* kFollowerThreadName = "th_monitor";

int64_t monoSeconds() { return monoMicros() / 1000000; }

// Line-oriented forms cannot carry line breaks inside a value: they would
// read as further keys.
std::string oneLine(const std::string& v) {
  if (v.find_first_of("\r\n") == std::string::npos) return v;
  std::string s = v;
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

std::string maskKey(std::string_view key) {
  // A ten-character key shows four characters and six stars; one of four or fewer stays whole.
  std::string s(key.substr(0, kKeyShown));
  if (key.size() > kKeyShown) s.append(key.size() - kKeyShown, '*');
  return s;
}

Monitor::~Monitor() {
  // The thread uses the file and the map, so it is joined before either goes away.
  stopFollower();
  close();
}

bool Monitor::startFollower(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> g(followMutex_);
  if (follower_.joinable()) return true;
  followStop_ = false;
  // Without the thread the file is written on events only.
  return startThread(follower_, [this, period] { follow(period); });
}

void Monitor::stopFollower() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(followMutex_);
    followStop_ = true;
    // The handle is taken out under the mutex but joined after its release, because follow() needs
    // that mutex to see the stop flag and leave. A second call finds no thread to join.
    t.swap(follower_);
  }
  followWake_.notify_all();
  if (t.joinable()) t.join();
}

void Monitor::follow(std::chrono::milliseconds period) {
  setThreadName(kFollowerThreadName);
  std::unique_lock<std::mutex> l(followMutex_);
  while (!followStop_) {
    // Asleep while nothing changes; changes come in runs and are written
    // one period after the first of them.
    followWake_.wait(l, [this] { return followStop_ || followDirty_; });
    if (followStop_) break;
    // Only a stop ends this wait early; further changes just join the coming write.
    followWake_.wait_for(l, period, [this] { return followStop_; });
    if (followStop_) break;
    followDirty_ = false;
    // Setters take followMutex_ while holding lock_, so taking lock_ with followMutex_ still held
    // could deadlock.
    l.unlock();
    {
      LockGuard g(lock_);
      // A due write in setText may have written the changes already.
      if (dirty_) writeLocked();
    }
    l.lock();
  }
}

void Monitor::setRelativeBase(std::string dir) {
  LockGuard g(lock_);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  relativeBase_ = std::move(dir);
}

bool Monitor::open(const std::string& path) {
  LockGuard g(lock_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::string full = path;
  if (!path.empty() && path[0] != '/') {
    full = relativeBase_ + path;
    std::string dir = relativeBase_;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 && makeDirectories(dir, 0755)) {
      std::printf("[i]Monitor::open() - created base directory for %s\n", full.c_str());
    }
  }
  file_ = fopenOwnedForWriting(full.c_str(), "w+");
  if (file_ == nullptr) {
    std::perror("Monitor::open() - fopen");
    return false;
  }
  if (interval_ != 0) nextWriteMono_ = monoSeconds() + interval_;
  return true;
}

bool Monitor::close() {
  LockGuard g(lock_);
  if (file_ == nullptr) return false;
  std::fclose(file_);
  file_ = nullptr;
  return true;
}

bool Monitor::isOpen() {
  LockGuard g(lock_);
  return file_ != nullptr;
}

void Monitor::setWriteInterval(unsigned seconds) {
  LockGuard g(lock_);
  interval_ = seconds;
  if (seconds != 0) nextWriteMono_ = monoSeconds() + seconds;
}

void Monitor::setText(std::string_view key, std::string value) {
  // Masked before it is stored, so get() and the outputs see only the masked form.
  if (key == kMaskedKey) value = maskKey(value);
  LockGuard g(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
  markDirtyLocked();
  // Under the same lock: two threads that set keys at the moment the write
  // falls due write the file once.
  if (writeDueLocked()) writeLocked();
}

uint64_t Monitor::addToCounter(std::string_view key, uint64_t n) {
  LockGuard g(lock_);
  auto it = values_.find(key);
  // A new key, or text that does not start with a number, counts from 0; "12" plus 3 is stored as
  // "15".
  uint64_t cur = it == values_.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  uint64_t sum = cur + n;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(sum));
  if (it == values_.end()) {
    values_.emplace(std::string(key), buf);
  } else {
    it->second = buf;
  }
  markDirtyLocked();
  return sum;
}

void Monitor::markDirtyLocked() {
  if (dirty_) return;  // the follower was told, or writes it anyway
  dirty_ = true;
  {
    std::lock_guard<std::mutex> g(followMutex_);
    followDirty_ = true;
  }
  followWake_.notify_one();
}

// Clock readings are whole seconds, so the strict comparison lets at least the full interval pass:
// set at 100 with interval 10, a write falls due at 111.
bool Monitor::writeDueLocked() const { return interval_ != 0 && monoSeconds() > nextWriteMono_; }

bool Monitor::writeDue() {
  LockGuard g(lock_);
  return writeDueLocked();
}

void Monitor::writeIfDue() {
  LockGuard g(lock_);
  if (writeDueLocked()) writeLocked();
}

bool Monitor::writeFile() {
  LockGuard g(lock_);
  return writeLocked();
}

bool Monitor::writeLocked() {
  if (file_ == nullptr) return false;
  dirty_ = false;
  std::rewind(file_);
  for (const auto& [k, v] : values_) std::fprintf(file_, "%s=%s\n", k.c_str(), oneLine(v).c_str());
  std::fflush(file_);
  long pos = std::ftell(file_);
  // Writing in place leaves the old tail when the text shrinks: after 120 bytes, a new 100-byte
  // text needs the file cut at 100.
  bool ok = pos >= 0 && ftruncate(fileno(file_), off_t(pos)) == 0;
  // Any write, the follower's too, restarts the interval.
  if (interval_ != 0) nextWriteMono_ = monoSeconds() + interval_;
  return ok;
}

std::string Monitor::asText() {
  LockGuard g(lock_);
  std::string out;
  for (const auto& [k, v] : values_) {
    out += k;
    out += "=\"";
    out += oneLine(v);
    out += "\"\r\n";
  }
  return out;
}

std::string Monitor::asJson() {
  LockGuard g(lock_);
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : values_) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k);
    out += ':';
    appendJsonString(out, v);
  }
  out += '}';
  return out;
}

std::optional<std::string> Monitor::get(std::string_view key) {
  LockGuard g(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Monitor::clearValues() {
  LockGuard g(lock_);
  // Sets no dirty mark, so the file keeps the old lines until a later write.
  values_.clear();
}

}  // namespace zf
