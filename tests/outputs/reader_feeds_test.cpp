// The reader's callbacks wired to the raw feed and raw capture, with the
// real reader and Beast/AVR links on a loopback receiver: what a raw-feed
// client receives and what the capture file holds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/runstate.h"
#include "decoder/message_ring.h"
#include "feed_test_util.h"
#include "outputs/raw_capture.h"
#include "outputs/raw_feed.h"
#include "receivers/reader.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A receiver on loopback: accepts one connection and sends `bytes`.
class FakeReceiver {
 public:
  explicit FakeReceiver(std::string bytes) : bytes_(std::move(bytes)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) return;
      // In pieces, as a receiver's stream arrives.
      for (size_t off = 0; off < bytes_.size(); off += 7) {
        ssize_t r = ::send(conn_, bytes_.data() + off, std::min<size_t>(7, bytes_.size() - off),
                           MSG_NOSIGNAL);
        (void)r;
      }
    });
  }
  ~FakeReceiver() {
    th_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string bytes_;
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
};

std::string gunzipAll(const std::vector<std::string>& files) {
  std::string all;
  for (const auto& f : files) {
    gzFile gz = gzopen(f.c_str(), "rb");
    if (gz == nullptr) continue;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
    gzclose(gz);
  }
  return all;
}

struct ReaderRun {
  std::string rawClientGot;
  std::string captured;
};

// Runs a reader on `source` against a receiver sending `stream` until the
// raw client got `expectBytes`.
ReaderRun runReader(const std::string& scheme, const std::string& stream, size_t expectBytes) {
  ReaderRun out;
  char tmpl[] = "/tmp/zf-readerfeeds-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  FeedServer server(testConfig(textServerConfig("raw", "127.0.0.1", 0)));
  server.setLog([](const std::string&) {});
  EXPECT_TRUE(server.start());
  EXPECT_TRUE(server.waitListening(10s));
  setRawFeedServer(&server);
  RawRecorder::Config rc;
  rc.directory = dir;
  RawRecorder recorder(rc);
  setRawRecorder(&recorder);
  int client = connectClient(server.boundPort());
  EXPECT_TRUE(waitFor([&] { return server.hasClients(); }));

  FakeReceiver receiver(stream);
  ReaderSettings settings;
  settings.kind = ReceiverKind::Beast;
  settings.source = scheme + "127.0.0.1:" + std::to_string(receiver.port());
  ReaderOptions options;
  options.rawFeed = true;
  options.rawCapture = true;
  ReaderHooks hooks;
  hooks.rawForward = rawFeedForward;
  hooks.rawForwardAvr = rawFeedForwardAvr;
  hooks.rawCapture = rawCaptureWrite;
  hooks.closeRawCapture = closeRawCapture;
  MessageRing ring(256);
  std::thread reader([&] {
    Reader r(0, settings, options, ring, hooks);
    r.run();
  });
  out.rawClientGot = readBytes(client, expectBytes, 20s);
  clearRunning();
  reader.join();
  resetRunning();
  setRawFeedServer(nullptr);
  setRawRecorder(nullptr);
  recorder.close();
  out.captured = gunzipAll(recorder.captureFiles());
  ::close(client);
  server.stop();
  fs::remove_all(dir);
  return out;
}

TEST(ReaderFeeds, BeastFramesReachTheRawFeedBlurredAndTheCaptureExactly) {
  const std::string longMsg = "\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98";
  const std::string shortMsg = std::string("\x5D\x48\x40\xD6\x20\x2C\xC3", 7);
  std::string stream = std::string("\x1A\x33\x01\x02\x03\x04\x05\x06\x40", 9) + longMsg +
                       std::string("\x1A\x32\x11\x12\x13\x14\x15\x16\x41", 9) + shortMsg +
                       std::string("\x1A\x33\x21\x22\x23\x24\x25\x26\x42", 9) + longMsg;
  ReaderRun r = runReader("tcp://", stream, stream.size());
  ASSERT_EQ(r.rawClientGot.size(), stream.size());
  // Frame by frame: type and first three timestamp bytes kept, the last
  // three zero, the signal byte some value, the message as received.
  size_t off = 0;
  for (size_t msgLen : {14u, 7u, 14u}) {
    const std::string in = stream.substr(off, 9 + msgLen), got = r.rawClientGot.substr(off, 9 + msgLen);
    EXPECT_EQ(got.substr(0, 5), in.substr(0, 5));
    EXPECT_EQ(got.substr(5, 3), std::string(3, '\0'));
    EXPECT_NE(static_cast<uint8_t>(got[8]), 0x1A);
    EXPECT_EQ(got.substr(9), in.substr(9));
    off += 9 + msgLen;
  }
  // The capture holds the receiver's bytes exactly (the link's settings
  // sent to the receiver are not part of it).
  EXPECT_TRUE(r.captured == stream);
}

TEST(ReaderFeeds, AvrSourcesSendAvrLinesToTheRawFeed) {
  const std::string stream = "*8D4840D6202CC371C32CE0576098;\r\n*5D4840D6202CC3;\r\n";
  const std::string expected = "*8D4840D6202CC371C32CE0576098;\n*5D4840D6202CC3;\n";
  ReaderRun r = runReader("avr-tcp://", stream, expected.size());
  EXPECT_EQ(r.rawClientGot, expected);
  EXPECT_EQ(r.captured, stream);
}

}  // namespace
}  // namespace zf
