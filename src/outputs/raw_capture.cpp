/*
 * Compresses blocks of received bytes into gzip files and keeps the number of files bounded.
 * recordRaw opens a file when the first block arrives and feeds blocks through deflateLocked,
 * which hands its output to writeCompressed; once enough compressed bytes are written, it finishes
 * the file and opens the next. Opening a file also prunes old ones, whose age is read from their
 * names. The methods ending in Locked, and writeCompressed, share zs_, out_, fd_ and written_ and
 * expect the caller to hold mu_. The free functions at the end reach one process-wide recorder
 * through an atomic pointer.
 */
#include "outputs/raw_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "common/clock.h"

namespace zf {

namespace {

constexpr const char* kFilePrefix = "raw_";
constexpr const char* kFileSuffix = ".bin.gz";
constexpr const char* kLogOpenFailed = "[raw][e]Could not create capture file %s, errno=%d\n";
// Extra names tried when a file of this second already exists.
constexpr unsigned kMaxNameSuffix = 999;

// "raw_<seconds>.bin.gz" or "raw_<seconds>-<n>.bin.gz" -> (seconds, n).
bool parseCaptureName(const char* name, uint64_t* seconds, unsigned* seq) {
  const size_t plen = std::strlen(kFilePrefix), slen = std::strlen(kFileSuffix);
  const size_t len = std::strlen(name);
  // The length test leaves at least one character between prefix and suffix and keeps the two from
  // overlapping in a short name.
  if (len <= plen + slen || std::strncmp(name, kFilePrefix, plen) != 0 ||
      std::strcmp(name + len - slen, kFileSuffix) != 0)
    return false;
  const char* p = name + plen;
  const char* end = name + len - slen;
  uint64_t s = 0;
  unsigned n = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') s = s * 10 + static_cast<unsigned>(*p++ - '0');
  // Nineteen digits always fit in uint64_t, so a longer run, which could wrap s, is refused.
  if (p == digits || p - digits > 19) return false;
  if (p < end) {
    if (*p++ != '-') return false;
    const char* d2 = p;
    while (p < end && *p >= '0' && *p <= '9') n = n * 10 + static_cast<unsigned>(*p++ - '0');
    if (p != end || p == d2 || p - d2 > 4) return false;
  }
  *seconds = s;
  *seq = n;
  return true;
}

struct CaptureFile {
  uint64_t seconds;
  unsigned seq;
  std::string name;
};

std::vector<CaptureFile> listCaptureFiles(const std::string& dir) {
  std::vector<CaptureFile> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    CaptureFile f;
    if (!parseCaptureName(e->d_name, &f.seconds, &f.seq)) continue;
    struct stat st {};
    // Only our regular files count (and are ever removed): a symbolic link
    // or anything else of that name is left alone.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    f.name = e->d_name;
    files.push_back(std::move(f));
  }
  closedir(d);
  // Sorting on the numbers puts raw_100-10 after raw_100-2, which plain name order would reverse;
  // pruneLocked relies on oldest first.
  std::sort(files.begin(), files.end(), [](const CaptureFile& a, const CaptureFile& b) {
    return std::tie(a.seconds, a.seq) < std::tie(b.seconds, b.seq);
  });
  return files;
}

std::atomic<RawRecorder*> g_recorder{nullptr};

}  // namespace

RawRecorder::RawRecorder(Config config) : config_(std::move(config)) {}

RawRecorder::~RawRecorder() { close(); }

std::string RawRecorder::currentFile() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

std::vector<std::string> RawRecorder::captureFiles() const {
  std::vector<std::string> out;
  for (const CaptureFile& f : listCaptureFiles(config_.directory))
    out.push_back(config_.directory + "/" + f.name);
  return out;
}

void RawRecorder::recordRaw(const uint8_t* bytes, size_t length) {
  if (!recording() || bytes == nullptr || length == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) {
    written_ = 0;
    if (!openFileLocked()) {
      setRecording(false);
      return;
    }
  }
  zs_.next_in = const_cast<Bytef*>(bytes);
  zs_.avail_in = static_cast<uInt>(length);
  deflateLocked(Z_NO_FLUSH);
  // The whole block is in this file; start the next one once this one is full.
  if (written_ >= config_.rotateBytes) {
    finishFileLocked();
    // Reset only after finishing, because Z_FINISH writes more bytes and adds them to written_.
    written_ = 0;
    if (!openFileLocked()) setRecording(false);
  }
}

void RawRecorder::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0 || !streamOpen_) return;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  deflateLocked(Z_SYNC_FLUSH);
}

void RawRecorder::close() {
  std::lock_guard<std::mutex> g(mu_);
  finishFileLocked();
}

void RawRecorder::deflateLocked(int flush) {
  // A completely filled out_ may mean zlib still holds output, so deflate is called again with an
  // empty buffer; stopping there would leave a flush or a finish incomplete.
  do {
    zs_.next_out = out_;
    zs_.avail_out = sizeof(out_);
    int r = deflate(&zs_, flush);
    if (r == Z_STREAM_ERROR || r == Z_BUF_ERROR) return;
    const size_t have = sizeof(out_) - zs_.avail_out;
    if (have > 0) writeCompressed(out_, have);
    if (r == Z_STREAM_END) return;
  } while (zs_.avail_out == 0 || zs_.avail_in > 0);
}

void RawRecorder::writeCompressed(const uint8_t* chunk, size_t length) {
  size_t off = 0;
  while (off < length) {
    ssize_t n = ::write(fd_, chunk + off, length - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // a failed write is ignored (a full disk drops data, not the station)
  }
  written_ += length;
}

bool RawRecorder::openFileLocked() {
  const uint64_t now = static_cast<uint64_t>(utcSeconds());
  char name[64];
  int fd = -1;
  std::string path;
  // Only a name already taken moves on to the next one: raw_100.bin.gz, then raw_100-1.bin.gz, up
  // to -999. Another error ends the search at once.
  for (unsigned seq = 0; seq <= kMaxNameSuffix && fd < 0; ++seq) {
    if (seq == 0)
      std::snprintf(name, sizeof(name), "%s%" PRIu64 "%s", kFilePrefix, now, kFileSuffix);
    else
      std::snprintf(name, sizeof(name), "%s%" PRIu64 "-%u%s", kFilePrefix, now, seq, kFileSuffix);
    path = config_.directory + "/" + name;
    // Never through a symbolic link, never over an existing file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    std::fprintf(stdout, kLogOpenFailed, path.c_str(), errno);
    std::fflush(stdout);
    return false;
  }
  zs_ = z_stream{};
  // 31 is zlib's largest window, 15 bits, plus 16, which selects a gzip header and trailer instead
  // of the zlib ones.
  if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  fd_ = fd;
  streamOpen_ = true;
  current_ = path;
  pruneLocked();
  return true;
}

void RawRecorder::finishFileLocked() {
  if (fd_ < 0) return;
  if (streamOpen_) {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    // The last data and the gzip trailer are written here, so fd_ must still be open.
    deflateLocked(Z_FINISH);
    deflateEnd(&zs_);
    streamOpen_ = false;
  }
  ::close(fd_);
  fd_ = -1;
  current_.clear();
}

void RawRecorder::pruneLocked() {
  const size_t keep = std::max<size_t>(config_.maxFiles, 1);
  std::vector<CaptureFile> files = listCaptureFiles(config_.directory);
  const std::string currentName = current_.substr(current_.find_last_of('/') + 1);
  size_t count = files.size();
  // Goes from oldest to newest. With a limit of 3 and 4 files, the new one included, one is
  // removed. The current file is skipped even if a clock set back makes it sort first, and a
  // failed unlink does not lower count, so the next oldest is tried.
  for (const CaptureFile& f : files) {
    if (count <= keep) break;
    if (f.name == currentName) continue;
    if (::unlinkat(AT_FDCWD, (config_.directory + "/" + f.name).c_str(), 0) == 0) --count;
  }
}

void setRawRecorder(RawRecorder* recorder) { g_recorder.store(recorder, std::memory_order_release); }
RawRecorder* rawRecorder() { return g_recorder.load(std::memory_order_acquire); }

void rawCaptureWrite(const uint8_t* bytes, uint32_t length) {
  // The pointer is loaded once, so the check and the call see the same recorder.
  if (RawRecorder* r = rawRecorder()) r->recordRaw(bytes, length);
}

void closeRawCapture() {
  if (RawRecorder* r = rawRecorder()) r->close();
}

}  // namespace zf
