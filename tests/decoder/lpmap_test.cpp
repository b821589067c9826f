// The local position map and its file: load, update, save limits and what a
// damaged or planted file does.

#include "common/clock.h"
#include "decoder/aircraft.h"
#include "decoder/cpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zf {
namespace {

// Exercises the local position map through real files in a scratch directory. Tests either write
// raw records and load them into a CprContext, or feed aircraft states through lpmapUpdate and
// read the saved file back byte for byte. A context takes part only after lpmapLoad, which also
// fixes the path later saves use. Updates save by themselves on an interval, so tests that depend
// on save times install a manual clock first. This struct mirrors one 20-byte file record, apart
// from the map's own entry type.
struct Record {
  uint32_t address;
  float lat, lon;
  int32_t altitude;
  uint32_t timeWord;
};

// A scratch directory removed with everything in it.
class LpmapDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lpmap-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
    // terminating NUL.
    dir_.assign(tmpl.begin(), tmpl.end());
    dir_.push_back('\0');
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = std::string(dir_.data()) + "/lpmap.bin";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + std::string(dir_.data()) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string file(const char* name) const { return std::string(dir_.data()) + "/" + name; }

  // Writes the five 4-byte fields one after another in host byte order, 20 bytes a record. The
  // extra bytes follow the last record; fewer than 20 of them make a torn one.
  void writeRecords(const std::string& path, const std::vector<Record>& recs, size_t extra = 0) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const Record& r : recs) {
      fwrite(&r.address, 4, 1, f);
      fwrite(&r.lat, 4, 1, f);
      fwrite(&r.lon, 4, 1, f);
      fwrite(&r.altitude, 4, 1, f);
      fwrite(&r.timeWord, 4, 1, f);
    }
    for (size_t i = 0; i < extra; ++i) fputc(0x11, f);
    fclose(f);
  }
  // A file that cannot be opened gives an empty result, the same as an empty file, and a partial
  // record at the end is dropped. Tests that must tell these cases apart need their own stat.
  std::vector<Record> readRecords(const std::string& path) {
    std::vector<Record> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t b[20];
    while (fread(b, 1, 20, f) == 20) {
      Record r;
      memcpy(&r.address, b, 4);
      memcpy(&r.lat, b + 4, 4);
      memcpy(&r.lon, b + 8, 4);
      memcpy(&r.altitude, b + 12, 4);
      memcpy(&r.timeWord, b + 16, 4);
      out.push_back(r);
    }
    fclose(f);
    return out;
  }

  std::vector<char> dir_;
  std::string path_;
};

// Fields not set here are zero. positionTime matters most, because lpmapUpdate measures the save
// interval with it.
AircraftState aircraftAt(uint32_t address, double lat, double lon, int32_t altitude,
                         uint32_t positionTime) {
  AircraftState a{};
  a.address = address;
  a.latitude = lat;
  a.longitude = lon;
  a.altitude = altitude;
  a.positionTime = positionTime;
  return a;
}

TEST_F(LpmapDir, MissingFileGivesAnEmptyMapInUse) {
  CprContext ctx;
  EXPECT_FALSE(ctx.lpmapInUse());
  EXPECT_FALSE(lpmapContains(ctx, 0x4840D6));
  // Loading puts the map in use even when there is no file, so a station can start without one and
  // build it up.
  lpmapLoad(ctx, path_);
  EXPECT_TRUE(ctx.lpmapInUse());
  EXPECT_TRUE(ctx.lpmap().empty());
  EXPECT_EQ(ctx.lpmapPath(), path_);
}

TEST_F(LpmapDir, DefaultPathIsTheStationFile) {
  // Only the path is read here; nothing is loaded or saved, so a real file at that place is not
  // touched.
  CprContext ctx;
  EXPECT_EQ(ctx.lpmapPath(), "/tmp/lpmap.bin");
}

TEST_F(LpmapDir, SaveAndLoadRoundTrip) {
  // The clock counts microseconds; the cast makes the product 64-bit, since it would overflow an
  // int.
  ManualClock clock(int64_t(1700000000) * 1000000);
  ScopedClock scope(&clock);
  CprContext ctx;
  lpmapLoad(ctx, path_);
  // Out of address order on purpose; the file is written in order.
  lpmapUpdate(ctx, aircraftAt(0x4CA2D1, 53.42, -6.27, 0, 1700000000));
  lpmapUpdate(ctx, aircraftAt(0x3C6586, 50.03, 8.56, 2500, 1700000000));
  lpmapUpdate(ctx, aircraftAt(0x800F2A, -33.94, 151.18, 0, 1700000000));
  // The first update has already saved one record, and the other two fall inside the interval, so
  // this explicit save is what puts all three in the file.
  ASSERT_TRUE(lpmapSave(ctx));

  auto recs = readRecords(path_);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].address, 0x3C6586u);
  EXPECT_EQ(recs[1].address, 0x4CA2D1u);
  EXPECT_EQ(recs[2].address, 0x800F2Au);
  // Exact comparison is right here: the file holds the raw bits of the float, with no rounding
  // through text.
  EXPECT_EQ(recs[0].lat, 50.03f);
  EXPECT_EQ(recs[0].lon, 8.56f);
  EXPECT_EQ(recs[0].altitude, 2500);
  EXPECT_EQ(recs[0].timeWord, 0u);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 60);

  CprContext back;
  lpmapLoad(back, path_);
  ASSERT_EQ(back.lpmap().size(), 3u);
  for (const auto& [address, e] : ctx.lpmap()) {
    const LpmapEntry* b = back.lpmapFind(address);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->latitude, e.latitude);
    EXPECT_EQ(b->longitude, e.longitude);
    EXPECT_EQ(b->altitude, e.altitude);
    EXPECT_TRUE(lpmapContains(back, address));
  }
  // No temporary file is left behind.
  std::string cmd = "test $(ls -A '" + std::string(dir_.data()) + "' | wc -l) -eq 1";
  // ls -A lists dot files too, so a count of one means that only the map file remains.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(LpmapDir, TimeWordOfLoadedEntriesIsKept) {
  writeRecords(path_, {{0x000010, 1.0f, 2.0f, 0, 123456789u}});
  CprContext ctx;
  lpmapLoad(ctx, path_);
  // An update replaces position and altitude but leaves the time word as it was loaded.
  lpmapUpdate(ctx, aircraftAt(0x000010, 1.5, 2.5, 300, 0));
  const LpmapEntry* e = ctx.lpmapFind(0x000010);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timeWord, 123456789u);
  EXPECT_EQ(e->latitude, 1.5f);
  EXPECT_EQ(e->altitude, 300);
  ASSERT_TRUE(lpmapSave(ctx));
  EXPECT_EQ(readRecords(path_).at(0).timeWord, 123456789u);
}

// 0xFFFFFF is the largest key accepted. The first larger key ends the load, so the valid record
// after it is lost too, while the ones before it stay.
TEST_F(LpmapDir, LoadStopsAtAKeyAboveTwentyFourBits) {
  writeRecords(path_, {{0x000001, 10.0f, 20.0f, 0, 0},
                       {0xFFFFFF, 11.0f, 21.0f, 0, 0},
                       {0x1000000, 12.0f, 22.0f, 0, 0},
                       {0x000002, 13.0f, 23.0f, 0, 0}});
  CprContext ctx;
  lpmapLoad(ctx, path_);
  EXPECT_EQ(ctx.lpmap().size(), 2u);
  EXPECT_TRUE(lpmapContains(ctx, 0x000001));
  EXPECT_TRUE(lpmapContains(ctx, 0xFFFFFF));
  EXPECT_FALSE(lpmapContains(ctx, 0x000002));
}

// Unlike a key that is too large, a bad coordinate drops only its own record. The limits
// themselves are valid: -90 and 180 are kept.
TEST_F(LpmapDir, ImpossibleRecordsAreSkipped) {
  writeRecords(path_, {{0x000001, 91.0f, 0.0f, 0, 0},
                       {0x000002, 0.0f, -180.5f, 0, 0},
                       {0x000003, NAN, 0.0f, 0, 0},
                       {0x000004, 0.0f, INFINITY, 0, 0},
                       {0x000005, -90.0f, 180.0f, 0, 0},
                       {0x000006, 45.0f, 7.0f, 100, 0}},
               7);  // and a torn record at the end
  CprContext ctx;
  lpmapLoad(ctx, path_);
  EXPECT_EQ(ctx.lpmap().size(), 2u);
  EXPECT_TRUE(lpmapContains(ctx, 0x000005));
  EXPECT_TRUE(lpmapContains(ctx, 0x000006));
}

TEST_F(LpmapDir, LaterRecordReplacesAnEarlierOne) {
  writeRecords(path_, {{0x000007, 1.0f, 1.0f, 0, 0}, {0x000007, 2.0f, 2.0f, 0, 0}});
  CprContext ctx;
  lpmapLoad(ctx, path_);
  ASSERT_EQ(ctx.lpmap().size(), 1u);
  EXPECT_EQ(ctx.lpmapFind(7)->latitude, 2.0f);
}

TEST_F(LpmapDir, ManyRecordsLoadAcrossReadBlocks) {
  std::vector<Record> recs;
  for (uint32_t i = 0; i < 2000; ++i) recs.push_back({i, float(i % 90), float(i % 180), 0, 0});
  writeRecords(path_, recs);
  CprContext ctx;
  lpmapLoad(ctx, path_);
  EXPECT_EQ(ctx.lpmap().size(), 2000u);
  // The last record shows that no bytes were lost or shifted between blocks: 1999 % 90 is 19.
  EXPECT_EQ(ctx.lpmapFind(1999)->latitude, float(1999 % 90));
}

TEST_F(LpmapDir, SymbolicLinkIsNotFollowedOnLoad) {
  const std::string real = file("real.bin");
  // The target holds a valid record, so an empty map can only mean that the link was refused.
  writeRecords(real, {{0x000001, 10.0f, 20.0f, 0, 0}});
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  CprContext ctx;
  lpmapLoad(ctx, path_);
  EXPECT_TRUE(ctx.lpmapInUse());
  EXPECT_TRUE(ctx.lpmap().empty());
}

TEST_F(LpmapDir, SaveReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = file("victim.txt");
  {
    FILE* f = fopen(victim.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
  }
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  CprContext ctx;
  lpmapLoad(ctx, path_);
  lpmapUpdate(ctx, aircraftAt(0x000001, 1.0, 2.0, 0, 0));
  ASSERT_TRUE(lpmapSave(ctx));
  struct stat st;
  // lstat looks at the path itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readRecords(path_).size(), 1u);
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  // Seven bytes is the length of the text written above, so the target was neither truncated nor
  // overwritten.
  EXPECT_EQ(st.st_size, 7);
}

TEST_F(LpmapDir, FifoIsNotWaitedOn) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a load that waited would
  // hang this test.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  CprContext ctx;
  lpmapLoad(ctx, path_);  // returns at once, nothing loaded
  EXPECT_TRUE(ctx.lpmap().empty());
}

// The file is rewritten when the aircraft's position time is 120 s or more
// past the last save; the save time is the corrected clock.
TEST_F(LpmapDir, SavesAtMostEvery120Seconds) {
  ManualClock clock(int64_t(1700000000) * 1000000);
  ScopedClock scope(&clock);
  const uint32_t t0 = 1700000000;
  CprContext ctx;
  lpmapLoad(ctx, path_);
  lpmapUpdate(ctx, aircraftAt(1, 1.0, 1.0, 0, t0));  // first update saves
  EXPECT_EQ(ctx.lpmapLastSave(), int64_t(t0));
  EXPECT_EQ(readRecords(path_).size(), 1u);

  clock.advance(std::chrono::seconds(119));
  lpmapUpdate(ctx, aircraftAt(2, 2.0, 2.0, 0, t0 + 119));
  // At 119 s the second aircraft is in the map but not yet in the file.
  EXPECT_EQ(readRecords(path_).size(), 1u);
  EXPECT_TRUE(lpmapContains(ctx, 2));

  clock.advance(std::chrono::seconds(1));
  lpmapUpdate(ctx, aircraftAt(3, 3.0, 3.0, 0, t0 + 120));
  // The save writes the whole map, so the aircraft held back at 119 s arrives together with the
  // third.
  EXPECT_EQ(readRecords(path_).size(), 3u);
  EXPECT_EQ(ctx.lpmapLastSave(), int64_t(t0 + 120));
}

TEST_F(LpmapDir, UnwritableFileIsRetriedAtTheNextInterval) {
  ManualClock clock(int64_t(1700000000) * 1000000);
  ScopedClock scope(&clock);
  const std::string bad = file("missing-dir/lpmap.bin");
  CprContext ctx;
  lpmapLoad(ctx, bad);
  lpmapUpdate(ctx, aircraftAt(1, 1.0, 1.0, 0, 1700000000));
  // The save time moves on even when the save fails, so an unwritable path is not tried again on
  // each update.
  EXPECT_EQ(ctx.lpmapLastSave(), 1700000000);  // attempted, failed quietly
  EXPECT_TRUE(lpmapContains(ctx, 1));
  EXPECT_FALSE(lpmapSave(ctx));
}

TEST_F(LpmapDir, UpdateWithoutMapOrWithImpossiblePositionDoesNothing) {
  CprContext ctx;
  lpmapUpdate(ctx, aircraftAt(1, 1.0, 1.0, 0, 0));
  EXPECT_TRUE(ctx.lpmap().empty());
  lpmapLoad(ctx, path_);
  lpmapUpdate(ctx, aircraftAt(2, NAN, 1.0, 0, 0));
  lpmapUpdate(ctx, aircraftAt(3, 1.0, 200.0, 0, 0));
  EXPECT_TRUE(ctx.lpmap().empty());
}

// Garbage of any length: loading never reads past its buffer and keeps only
// plausible records.
TEST_F(LpmapDir, GarbageFilesLoadSafely) {
  // Lengths sit just around one record (20 bytes) and around 256 records (5120 bytes), where an
  // off-by-one in block handling would show.
  for (size_t len : {1u, 19u, 20u, 21u, 5119u, 5120u, 5121u, 40000u}) {
    SCOPED_TRACE(len);
    FILE* f = fopen(path_.c_str(), "wb");
    // The generator restarts from the same value for each length, so a failure repeats exactly and
    // shorter files are prefixes of longer ones.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < len; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Keep many keys below 2^24 so that loading goes on for a while.
      fputc((i % 20 == 3) ? 0 : int(x & 0xFF), f);
    }
    fclose(f);
    CprContext ctx;
    lpmapLoad(ctx, path_);
    for (const auto& [address, e] : ctx.lpmap()) {
      EXPECT_LE(address, 0xFFFFFFu);
      EXPECT_TRUE(std::isfinite(e.latitude) && std::fabs(e.latitude) <= 90.0f);
      EXPECT_TRUE(std::isfinite(e.longitude) && std::fabs(e.longitude) <= 180.0f);
    }
  }
}

}  // namespace
}  // namespace zf
