#include "decoder/lpmap.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/clock.h"

namespace zf {

namespace {

bool plausible(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 &&
         std::fabs(lon) <= 180.0;
}

}  // namespace

void LocalPositionMap::load(const std::string& path) {
  inUse_ = true;
  path_ = path;

  // Never through a symbolic link, and never blocking on something that is
  // not a plain file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }

  uint8_t buf[kRecordSize * 256];
  size_t have = 0;
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf + have, sizeof(buf) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file; a torn last record is dropped
    have += static_cast<size_t>(n);
    size_t off = 0;
    for (; off + kRecordSize <= have; off += kRecordSize) {
      uint32_t address;
      LpmapEntry e;
      std::memcpy(&address, buf + off, 4);
      std::memcpy(&e.latitude, buf + off + 4, 4);
      std::memcpy(&e.longitude, buf + off + 8, 4);
      std::memcpy(&e.altitude, buf + off + 12, 4);
      std::memcpy(&e.timeWord, buf + off + 16, 4);
      if (address > kMaxAddress) {
        done = true;
        break;
      }
      if (!plausible(e.latitude, e.longitude)) continue;
      entries_[address] = e;
    }
    std::memmove(buf, buf + off, have - off);
    have -= off;
  }
  ::close(fd);
}

const LpmapEntry* LocalPositionMap::find(uint32_t address) const {
  auto it = entries_.find(address);
  return it == entries_.end() ? nullptr : &it->second;
}

void LocalPositionMap::update(uint32_t address, double lat, double lon, int32_t altitude,
                              uint32_t positionTime) {
  if (!inUse_ || !plausible(lat, lon)) return;
  LpmapEntry& e = entries_.try_emplace(address, LpmapEntry{0, 0, 0, 0}).first->second;
  e.latitude = static_cast<float>(lat);
  e.longitude = static_cast<float>(lon);
  e.altitude = altitude;
  if (static_cast<int64_t>(positionTime) - lastSave_ >= kSaveIntervalSeconds) {
    // Set before the attempt: a file that cannot be written is retried at
    // the next interval, not at every fix.
    lastSave_ = utcSeconds();
    save();
  }
}

bool LocalPositionMap::save() {
  std::vector<uint8_t> image(entries_.size() * kRecordSize);
  uint8_t* p = image.data();
  for (const auto& [address, e] : entries_) {
    std::memcpy(p, &address, 4);
    std::memcpy(p + 4, &e.latitude, 4);
    std::memcpy(p + 8, &e.longitude, 4);
    std::memcpy(p + 12, &e.altitude, 4);
    std::memcpy(p + 16, &e.timeWord, 4);
    p += kRecordSize;
  }

  // A fresh, exclusively created file next to the map, renamed over it when
  // complete: a reader never sees half a map, and a link planted at either
  // name is never followed.
  std::string tmp = path_ + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t off = 0;
  while (ok && off < image.size()) {
    const ssize_t n = ::write(fd, image.data() + off, image.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace zf
