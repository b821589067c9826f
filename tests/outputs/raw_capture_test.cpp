/*
 * Drives a raw capture recorder over real temporary directories and reads the resulting gzip files
 * back with zlib. A test feeds seeded random bytes in 512-byte blocks, often moving a manual clock
 * that decides the file names, then closes the recorder or lets its destructor finish the last
 * file. The files are then inflated one at a time and joined in order, and the result must equal
 * the input or, after pruning, its tail. Finishing comes before inflating, because an open file
 * lacks the gzip trailer. Other tests cover name clashes, symbolic links, an unopenable directory
 * and flushing.
 */
#include "outputs/raw_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. Declared before the recorder, it is destroyed after it, so
// the recorder can still finish its file before the directory goes.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array, not a pointer to a literal.
    char tmpl[] = "/tmp/zf-rawcap-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path, ec);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inflates one file on its own; false unless it is one complete gzip stream.
bool gunzipWhole(const std::string& path, std::string* out) {
  std::string in = readFile(path);
  z_stream zs{};
  // 15 selects the largest 32 KB window and the added 16 makes zlib accept only a gzip header, so
  // raw deflate or zlib data fails.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int r;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    r = inflate(&zs, Z_NO_FLUSH);
    // A truncated file ends here: once the input is used up, inflate can make no progress and
    // returns Z_BUF_ERROR. Output gathered so far stays in *out although the result is false.
    if (r != Z_OK && r != Z_STREAM_END) break;
    out->append(buf, sizeof(buf) - zs.avail_out);
  } while (r != Z_STREAM_END);
  // Leftover input means something follows the first gzip stream, such as a second member, and
  // also counts as not whole.
  const bool whole = r == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

bool gzipTest(const std::string& path) {
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) return true;  // no tool: inflate checked it
  std::string cmd = "gzip -t '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The same seed gives the same bytes on each run. Random bytes barely compress, so the compressed
// size follows the input size and the rotation points can be estimated from it.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Feeds data in reader-sized blocks.
void feed(RawRecorder& r, const std::string& data, size_t block = 512) {
  // The last block may be short. 50 KiB makes exactly 100 calls of 512 bytes; a block of zero
  // would never advance.
  for (size_t off = 0; off < data.size(); off += block)
    r.recordRaw(reinterpret_cast<const uint8_t*>(data.data()) + off,
                std::min(block, data.size() - off));
}

// Joins the files in the order given, so a wrong order fails just like missing bytes. The
// comparison through EXPECT_TRUE keeps a mismatch from dumping the whole binary content.
void expectFilesHold(const std::vector<std::string>& files, const std::string& data) {
  std::string all;
  for (const auto& f : files) {
    std::string part;
    EXPECT_TRUE(gunzipWhole(f, &part)) << f;
    EXPECT_TRUE(gzipTest(f)) << f;
    all += part;
  }
  EXPECT_EQ(all.size(), data.size());
  EXPECT_TRUE(all == data);
}

TEST(RawCapture, RotatesAfterTheCompressedLimitAndEachFileStandsAlone) {
  TempDir dir;
  ManualClock clock;
  ScopedClock scoped(&clock);
  RawRecorder::Config c;
  c.directory = dir.path;
  c.rotateBytes = 64 * 1024;
  c.maxFiles = 100;
  std::string data = randomBytes(300 * 1024, 1);
  {
    RawRecorder r(c);
    for (size_t off = 0; off < data.size(); off += 50 * 1024) {
      feed(r, data.substr(off, 50 * 1024));
      clock.advance(std::chrono::seconds(1));
    }
    r.close();  // the last file is finished too
    // Closing finishes the file but does not switch recording off, unlike a failed open.
    EXPECT_TRUE(r.recording());
  }
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir.path)) files.push_back(e.path());
  // Directory iteration has no set order. Sorting by name is oldest first here because 50 KiB per
  // second stays under the 64 KiB limit, so no two files open in the same second and none needs a
  // suffix.
  std::sort(files.begin(), files.end());
  // With finished files below 97 KiB, three could hold at most 291 KiB of the 300 KiB.
  ASSERT_GE(files.size(), 4u);
  // Named after the corrected second at which each was opened.
  EXPECT_EQ(fs::path(files[0]).filename(), "raw_1700000000.bin.gz");
  for (const auto& f : files) {
    // The last file holds whatever remained, so it may be smaller than the limit.
    if (f == files.back()) continue;
    EXPECT_GE(fs::file_size(f), c.rotateBytes);  // rotation only past the limit
    EXPECT_LT(fs::file_size(f), c.rotateBytes + 32 * 1024 + 1024);
  }
  // A new recorder on the same directory has written nothing itself, so its list has to come from
  // what is on disk.
  expectFilesHold(RawRecorder(c).captureFiles(), data);
}

TEST(RawCapture, RealSizeRotationMakesASecondFile) {
  TempDir dir;
  RawRecorder::Config c;
  c.directory = dir.path;
  // Random bytes do not compress: a little over 5 MB of input passes the limit.
  std::string data = randomBytes(RawRecorder::kRotateBytes + 512 * 1024, 2);
  std::vector<std::string> files;
  {
    RawRecorder r(c);
    feed(r, data, 512);
    // The list is taken while the second file is still open; the recorder's destructor finishes it
    // before the contents are checked.
    files = r.captureFiles();
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GE(fs::file_size(files[0]), RawRecorder::kRotateBytes);
  expectFilesHold(files, data);
}

TEST(RawCapture, KeepsOnlyTheNewestFiles) {
  TempDir dir;
  ManualClock clock;
  ScopedClock scoped(&clock);
  // Someone else's files and an older capture that must go first.
  std::ofstream(dir.path / "raw_1600000000.bin.gz") << "old";
  std::ofstream(dir.path / "notes.txt") << "keep";
  std::ofstream(dir.path / "raw_abc.bin.gz") << "keep";
  RawRecorder::Config c;
  c.directory = dir.path;
  c.rotateBytes = 16 * 1024;
  c.maxFiles = 3;
  std::string data = randomBytes(200 * 1024, 3);
  // Ten rounds of 20 KiB against a 16 KiB limit make far more than three files, so pruning has to
  // run during the recording.
  RawRecorder r(c);
  for (size_t off = 0; off < data.size(); off += 20 * 1024) {
    feed(r, data.substr(off, 20 * 1024));
    clock.advance(std::chrono::seconds(1));
  }
  r.close();
  auto files = r.captureFiles();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(fs::exists(dir.path / "raw_1600000000.bin.gz"));
  EXPECT_TRUE(fs::exists(dir.path / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path / "raw_abc.bin.gz"));
  // The newest three hold the tail of the stream, each complete.
  std::string tail;
  for (const auto& f : files) {
    std::string part;
    EXPECT_TRUE(gunzipWhole(f, &part)) << f;
    tail += part;
  }
  // Guards the subtraction below, which would wrap around if the tail were longer than the data.
  ASSERT_LE(tail.size(), data.size());
  EXPECT_TRUE(data.compare(data.size() - tail.size(), tail.size(), tail) == 0);
}

TEST(RawCapture, SameSecondRotationsGetTheirOwnNames) {
  TempDir dir;
  ManualClock clock;  // time stands still
  ScopedClock scoped(&clock);
  RawRecorder::Config c;
  c.directory = dir.path;
  c.rotateBytes = 8 * 1024;
  c.maxFiles = 50;
  std::string data = randomBytes(64 * 1024, 4);
  RawRecorder r(c);
  feed(r, data);
  r.close();
  // The list must be in writing order, not plain name order: '-' sorts before '.', which would put
  // the "-1" file ahead of the first one.
  auto files = r.captureFiles();
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(fs::path(files[0]).filename(), "raw_1700000000.bin.gz");
  EXPECT_EQ(fs::path(files[1]).filename(), "raw_1700000000-1.bin.gz");
  expectFilesHold(files, data);
}

TEST(RawCapture, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  ManualClock clock;
  ScopedClock scoped(&clock);
  const fs::path target = dir.path / "victim";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, dir.path / "raw_1700000000.bin.gz");
  RawRecorder::Config c;
  c.directory = dir.path;
  // With room for one file, a link counted as a capture would be the older of two and would be
  // removed.
  c.maxFiles = 1;
  std::string data = randomBytes(4096, 5);
  {
    RawRecorder r(c);
    feed(r, data);
    EXPECT_EQ(fs::path(r.currentFile()).filename(), "raw_1700000000-1.bin.gz");
  }
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_TRUE(fs::is_symlink(dir.path / "raw_1700000000.bin.gz"));  // not pruned either
  std::string got;
  EXPECT_TRUE(gunzipWhole(dir.path / "raw_1700000000-1.bin.gz", &got));
  EXPECT_TRUE(got == data);
}

TEST(RawCapture, UnopenableDirectorySwitchesRecordingOff) {
  RawRecorder::Config c;
  c.directory = "/nonexistent/zf-raw-capture";
  RawRecorder r(c);
  std::string data = randomBytes(1024, 6);
  feed(r, data);
  EXPECT_FALSE(r.recording());
  // The first feed was already two 512-byte calls; this one shows that the off state lasts.
  feed(r, data);  // stays off, no crash
  EXPECT_EQ(r.currentFile(), "");
}

TEST(RawCapture, FlushMakesWhatWasRecordedReadable) {
  TempDir dir;
  RawRecorder::Config c;
  c.directory = dir.path;
  RawRecorder r(c);
  // The escape \x33 ends at 'h' because that is no hex digit; a letter from a to f would be
  // absorbed into it.
  std::string data = "\x1a\x33hello receiver bytes";
  feed(r, data);
  r.flush();
  // The open file is not finished, but everything so far inflates.
  std::string in = readFile(r.currentFile());
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[256];
  zs.next_out = reinterpret_cast<Bytef*>(buf);
  zs.avail_out = sizeof(buf);
  int rc = inflate(&zs, Z_SYNC_FLUSH);
  // Z_STREAM_END would mean the trailer had already been written, so it is not accepted here.
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR);
  EXPECT_EQ(std::string(buf, sizeof(buf) - zs.avail_out), data);
  inflateEnd(&zs);
  // Process-wide callback.
  setRawRecorder(&r);
  rawCaptureWrite(reinterpret_cast<const uint8_t*>("more"), 4);
  // The recorder is a local object, so the global pointer has to be cleared before it is
  // destroyed. The "lost" bytes after this must not show up in the file.
  setRawRecorder(nullptr);
  rawCaptureWrite(reinterpret_cast<const uint8_t*>("lost"), 4);
  const std::string file = r.currentFile();
  r.close();
  std::string all;
  EXPECT_TRUE(gunzipWhole(file, &all));
  EXPECT_EQ(all, data + "more");
  // Never writable by others.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask covers the write bits of group and others: 0644 gives 0, while 0664 would give 0020.
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

}  // namespace
}  // namespace zf
