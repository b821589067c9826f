/*
 * Drives a LocalFeeds object through configure, start, traffic and stop over real loopback
 * sockets, with the raw recorder writing real gzip files. Frames enter through free functions such
 * as rawFeedForward and beastOutForward, which find their target through process-wide pointers, so
 * the tests compare those pointers with the servers the object owns. Configuring must come before
 * starting, and a bound port is read only once the server is listening. The output registry is
 * shared by the whole process too, so a test that leaves an output behind would upset the counts
 * of another.
 */
#include "outputs/local_feeds.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "decoder/master_output_registry.h"
#include "feed_test_util.h"
#include "outputs/beast_out.h"
#include "outputs/raw_feed.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Compares addresses, so a different output of the same kind does not count as a match.
bool registered(MasterOutput* out) {
  for (size_t i = 0; i < registeredOutputCount(); ++i)
    if (registeredOutput(i) == out) return true;
  return false;
}

TEST(LocalFeeds, ConfigureStartAndStopEveryFeed) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/zf-localfeeds-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    // Lives in its own block so that its destructor has run before the registry and the capture
    // files are checked.
    LocalFeeds feeds;
    LocalFeedSettings s;
    s.bindAddress = "127.0.0.1";
    s.bs = s.raw = s.mpx = s.rawRecord = true;
    // Port 0 lets the kernel choose a free port; the clients below ask boundPort() for the number.
    s.bsPort = s.rawPort = s.mpxPort = 0;
    s.rawRecordDir = dir;
    feeds.configure(s);
    EXPECT_TRUE(registered(feeds.textOutput()));
    EXPECT_TRUE(registered(feeds.emulationOutput()));
    EXPECT_EQ(rawFeedServer(), feeds.rawServer());
    EXPECT_EQ(rawRecorder(), feeds.recorder());

    EXPECT_TRUE(feeds.startEmulation());
    EXPECT_TRUE(feeds.startBs());
    EXPECT_TRUE(feeds.startRaw());
    for (FeedServer* srv : {feeds.bsServer(), feeds.rawServer(), feeds.emulationServer()})
      EXPECT_TRUE(srv->waitListening(10s));
    EXPECT_EQ(feeds.bsServer()->config().maxClients, 6u);
    EXPECT_EQ(feeds.emulationServer()->config().maxClients, 16u);
    EXPECT_EQ(feeds.emulationClients(), 0);
    int emu = connectClient(feeds.emulationServer()->boundPort());
    // connect can return before the server thread has accepted, so the count is polled instead of
    // read once.
    EXPECT_TRUE(waitFor([&] { return feeds.emulationClients() == 1; }));
    ::close(emu);

    // What a reader's callbacks hand over reaches the raw client and the file.
    int fd = connectClient(feeds.rawServer()->boundPort());
    ASSERT_TRUE(waitFor([&] { return feeds.rawServer()->hasClients(); }));
    // Sixteen bytes: 0x1A, the type 0x32, six timestamp bytes, a signal byte and a seven-byte
    // message.
    const uint8_t frame[] = {0x1A, 0x32, 1, 2, 3, 0, 0, 0, 0x55, 0x5D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3};
    rawFeedForward(frame, sizeof(frame));
    rawCaptureWrite(frame, sizeof(frame));
    EXPECT_EQ(readBytes(fd, sizeof(frame)), std::string(reinterpret_cast<const char*>(frame), sizeof(frame)));
    ::close(fd);

    feeds.flushCapture();
    closeRawCapture();  // a reader that ends finishes the file
    rawCaptureWrite(frame, sizeof(frame));  // the next block starts another
    feeds.stopEmulation();
    feeds.stopBs();
    feeds.stopRaw();
    feeds.closeFiles();
    EXPECT_EQ(rawFeedServer(), nullptr);
    EXPECT_EQ(rawRecorder(), nullptr);
  }
  // The destructor took the consumers off the master.
  EXPECT_EQ(registeredOutputCount(), 0u);
  // One finished capture file holding the block.
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // The block before closeRawCapture is in the first file; the block after it opened a second,
  // which closeFiles finished.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    gzFile gz = gzopen(file.c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    char buf[64];
    // The buffer is larger than the 16 bytes expected, so surplus data in the file would show in
    // the count.
    int n = gzread(gz, buf, sizeof(buf));
    gzclose(gz);
    EXPECT_EQ(n, 16);
    // gzread can hand out data from a file that was cut short; gzip -t also checks the closing CRC
    // and length.
    EXPECT_EQ(std::system(("gzip -t '" + file.string() + "'").c_str()), 0);
  }
  fs::remove_all(dir);
}

// The Beast output is one more feed of the common server: the same client
// limit, send time-out and bind address as the raw feed, its own port.
TEST(LocalFeeds, BeastOutputFeedServesFramesAndCountsThem) {
  LocalFeeds feeds;
  LocalFeedSettings s;
  s.bindAddress = "127.0.0.1";
  s.beastOut = true;
  s.beastOutPort = 0;
  feeds.configure(s);
  ASSERT_NE(feeds.beastOutServer(), nullptr);
  EXPECT_EQ(beastOutServer(), feeds.beastOutServer());
  const FeedServer::Config& c = feeds.beastOutServer()->config();
  // The limits are compared with a freshly built raw configuration instead of literals, so the
  // test keeps holding when the common values change.
  const FeedServer::Config raw = textServerConfig("raw", "127.0.0.1", 0);
  EXPECT_EQ(c.name, "beast");
  EXPECT_EQ(c.bindAddress, "127.0.0.1");
  EXPECT_EQ(c.maxClients, raw.maxClients);
  EXPECT_EQ(c.sendTimeout, raw.sendTimeout);
  EXPECT_EQ(c.maxBacklogBytes, raw.maxBacklogBytes);

  const uint8_t frame[] = {0x1A, '2', 0, 0, 0, 0x12, 0xD6, 0x87, 0x80, 0x5D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3};
  // The counter belongs to the process, not to this object, so only differences from this value
  // mean anything.
  const uint64_t before = beastOutFramesSent();
  beastOutForward(frame, sizeof frame);  // not listening, no client: nothing counted
  EXPECT_EQ(beastOutFramesSent(), before);
  ASSERT_TRUE(feeds.startBeastOut());
  ASSERT_TRUE(feeds.beastOutServer()->waitListening(10s));
  int fd = connectClient(feeds.beastOutServer()->boundPort());
  ASSERT_TRUE(waitFor([&] { return feeds.beastOutServer()->hasClients(); }));
  beastOutForward(frame, sizeof frame);
  beastOutForward(frame, sizeof frame);
  EXPECT_EQ(readBytes(fd, 2 * sizeof frame),
            std::string(reinterpret_cast<const char*>(frame), sizeof frame) +
                std::string(reinterpret_cast<const char*>(frame), sizeof frame));
  EXPECT_EQ(beastOutFramesSent(), before + 2);
  ::close(fd);
  feeds.stopBeastOut();
  feeds.closeFiles();
  EXPECT_EQ(beastOutServer(), nullptr);
}

TEST(LocalFeeds, NothingEnabledStartsNothing) {
  LocalFeeds feeds;
  feeds.configure(LocalFeedSettings{});
  EXPECT_FALSE(feeds.startEmulation());
  EXPECT_FALSE(feeds.startBs());
  EXPECT_FALSE(feeds.startRaw());
  EXPECT_FALSE(feeds.startBeastOut());
  EXPECT_EQ(beastOutServer(), nullptr);
  // Stopping, closing and flushing feeds that were never started has to work without effect.
  feeds.stopEmulation();
  feeds.stopBs();
  feeds.stopRaw();
  feeds.closeFiles();
  feeds.flushCapture();
  EXPECT_EQ(registeredOutputCount(), 0u);
}

}  // namespace
}  // namespace zf
