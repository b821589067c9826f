/*
 * Checks how Mode S messages become AVR text lines and how forwarded frames travel through the
 * process-wide raw feed server to a connected client. The server must be listening and registered,
 * and the client counted, before a forwarded frame can arrive; the frame sent earlier is absent
 * from what the client reads.
 */
#include "outputs/raw_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_test_util.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;

TEST(AvrLine, UpperCaseHexBetweenStarAndSemicolon) {
  struct Case {
    std::vector<uint8_t> message;
    std::string line;
  };
  std::vector<Case> cases = {
      {{0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98},
       "*8D4840D6202CC371C32CE0576098;\n"},
      {{0x5D, 0x3C, 0x64, 0x9A, 0x00, 0x0f, 0xab}, "*5D3C649A000FAB;\n"},
  };
  for (const auto& c : cases) {
    char buf[kAvrLineMax];
    size_t n = formatAvrLine(c.message.data(), c.message.size(), buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), c.line);
  }
  // Too long for the buffer: nothing.
  std::vector<uint8_t> big(40, 0xAA);
  char buf[kAvrLineMax];
  // Forty bytes need 80 digits plus "*", ";" and a newline, 83 characters in all; the result is 0,
  // not a cut line.
  EXPECT_EQ(formatAvrLine(big.data(), big.size(), buf, sizeof(buf)), 0u);
  EXPECT_EQ(formatAvrLine(nullptr, 3, buf, sizeof(buf)), 0u);
}

TEST(RawFeed, ForwardedFramesReachTheRawClients) {
  // Without a server (or without clients) the forwarders do nothing.
  setRawFeedServer(nullptr);
  const uint8_t beast[] = {0x1A, 0x33, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x7F, 0x8D, 0x48,
                           0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
  rawFeedForward(beast, sizeof(beast));
  // Nine bytes precede the message: escape, type, six of timestamp and one of signal.
  rawFeedForwardAvr(beast + 9, 14);

  LogCollector logs;
  FeedServer server(testConfig(textServerConfig("raw", "127.0.0.1", 0)));
  server.setLog(logs.fn());
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(10s));
  setRawFeedServer(&server);
  rawFeedForward(beast, sizeof(beast));  // no client yet
  int fd = connectClient(server.boundPort());
  ASSERT_TRUE(waitFor([&] { return server.hasClients(); }));
  rawFeedForward(beast, sizeof(beast));
  rawFeedForwardAvr(beast + 9, 14);
  rawFeedForward(nullptr, 5);
  rawFeedForward(beast, 0);
  std::string expected(reinterpret_cast<const char*>(beast), sizeof(beast));
  expected += "*8D4840D6202CC371C32CE0576098;\n";
  EXPECT_EQ(readBytes(fd, expected.size()), expected);
  // Neither the null pointer nor the zero length may have sent anything.
  EXPECT_EQ(readBytes(fd, 1, 200ms), "");
  setRawFeedServer(nullptr);
  ::close(fd);
}

}  // namespace
}  // namespace zf
