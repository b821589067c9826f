// The master thread's work with the real decoder and the local feeds
// attached: frames in, BaseStation lines and SBS-1 packets out on sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "decoder/cpr.h"
#include "decoder/master.h"
#include "feed_test_util.h"
#include "outputs/basestation.h"
#include "outputs/sbs1_emulation.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;

// Builds a frame as a receiver would deliver it. hex must hold at least 28 digits; they become the
// 14 message bytes at packet[7] to packet[20], two digits each.
ModeSFrame squitter(const char* hex, uint32_t second, uint32_t micros) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[2] = ModeSFrame::kTypeExtendedSquitter;
  for (int i = 0; i < 14; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    f.packet[7 + i] = static_cast<uint8_t>(v);
  }
  f.payloadLength = 18;
  f.packetLength = 25;
  f.packetChecksum = ModeSFrame::kNoChecksum;
  f.arrivalSeconds = second;
  f.arrivalMicros = micros;
  return f;
}

// Splits at CR LF and drops the ends. Text after the last CR LF is left out, so "a\r\nb\r\nc"
// gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(MasterFeeds, FramesBecomeBaseStationLinesAndEmulationPackets) {
  // The expected date and time below are UTC, so the result must not depend on the machine's time
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
  LogCollector logs;
  FeedServer bs(testConfig(textServerConfig("bs", "127.0.0.1", 0)));
  FeedServer emu(testConfig(emulationServerConfig("127.0.0.1", 0)));
  bs.setLog(logs.fn());
  emu.setLog(logs.fn());
  ASSERT_TRUE(bs.start() && emu.start());
  ASSERT_TRUE(bs.waitListening(10s) && emu.waitListening(10s));
  int bsClient = connectClient(bs.boundPort());
  int emuClient = connectClient(emu.boundPort());
  ASSERT_TRUE(waitFor([&] { return bs.hasClients() && emu.hasClients(); }));

  // The outputs hold bare pointers to the servers, which are declared earlier and therefore
  // outlive them.
  BaseStationOutput::Config bc;
  bc.server = &bs;
  BaseStationOutput text(bc);
  EmulationOutput::Config ec;
  ec.server = &emu;
  EmulationOutput sbs(ec);
  // The mode is process-wide; it is set back to the default once the lines have been read.
  setOutputMode(kOutputModeBaseStation);

  MessageRing ring(64);
  AircraftTable table(64);
  AddressMap addresses;
  CprContext cpr;
  // Lies close to the position the frames encode, about 52.2 and 3.9 degrees.
  cpr.setReceiverPosition(52.0f, 4.0f, 0.0f);
  DecoderContext decoder(&cpr);
  Master master(ring, table, addresses, decoder, {}, {&text, &sbs});

  const uint32_t t0 = 1700000000;
  // An airborne position pair of 40621D (38000 ft) and its identification.
  std::vector<ModeSFrame> frames = {
      squitter("8D40621D58C382D690C8AC2863A7", t0, 100000),  // first DF 17: not yet confirmed
      squitter("8D40621D58C386435CC412692AD6", t0, 200000),  // confirmed: altitude
      squitter("8D40621D58C382D690C8AC2863A7", t0 + 1, 0),   // the pair: position
      squitter("8D40621D58C386435CC412692AD6", t0 + 1, 500000),
      squitter("8D40621D58C382D690C8AC2863A7", t0 + 2, 0),
      squitter("8D40621D58C386435CC412692AD6", t0 + 2, 500000),
  };
  for (auto& f : frames) {
    // process() is called directly on this thread, so the ring stays empty and the decoder's clock
    // is set by hand from each frame.
    decoder.now = f.arrivalSeconds;
    master.process(f, f.arrivalSeconds);
  }
  // The last frame came at t0 + 2, so the aircraft has been silent for 98 s.
  master.sweep(t0 + 100);  // silent for 46 s and more: removed
  EXPECT_EQ(table.count(), 0u);

  // Asks for far more than is sent, so the read runs its full 2 s and collects every line.
  std::string got = readBytes(bsClient, 1 << 20, 2s);
  setOutputMode(kOutputModeDefault);
  auto ls = lines(got);
  ASSERT_GE(ls.size(), 4u) << got;
  const std::string prefix = ",333,1,40621D,101,";
  // The prefix starts with a comma that "AIR,," already has, so substr(1) drops it. rfind() with
  // position 0 tests for a match at the start only.
  EXPECT_EQ(ls.front().rfind("AIR,," + prefix.substr(1), 0), 0u) << ls.front();
  // Each line type in a strict shape; the order: AIR first, removal last.
  std::regex air("^AIR,,333,1,40621D,101,2023/11/14,22:13:20\\.200,2023/11/14,22:13:20\\.200$");
  // 22:13:20 is 1700000000 in UTC, and .200 is the arrival of the second frame: the first one, not
  // yet confirmed, produced no line.
  EXPECT_TRUE(std::regex_match(ls[0], air)) << ls[0];
  bool sawAltitude = false, sawPosition = false;
  // Skips the AIR line at the front and the two STA lines at the end, which are checked on their
  // own.
  for (size_t i = 1; i + 2 < ls.size(); ++i) {
    if (ls[i].rfind("MSG,5" + prefix, 0) == 0 && ls[i].find(",,38000,") != std::string::npos)
      sawAltitude = true;
    // The whole line has to match: altitude 38000, then latitude and longitude with five decimals
    // each.
    if (std::regex_match(ls[i], std::regex("^MSG,3" + prefix +
                                           "[0-9/,:.]+,,38000,,,52\\.2\\d{4},3\\.9\\d{4},,,0,0,0,0$")))
      sawPosition = true;
  }
  EXPECT_TRUE(sawAltitude) << got;
  EXPECT_TRUE(sawPosition) << got;
  EXPECT_EQ(ls[ls.size() - 2].rfind("STA," + prefix, 0), 0u);
  EXPECT_EQ(ls.back().rfind("STA," + prefix, 0), 0u);
  // The aircraft is first reported with SL and then with RM, so the order of the last two lines
  // matters.
  EXPECT_EQ(ls[ls.size() - 2].substr(ls[ls.size() - 2].size() - 3), ",SL");
  EXPECT_EQ(ls.back().substr(ls.back().size() - 3), ",RM");

  // Every frame, the unconfirmed first one too, went to the emulation client.
  std::string expected;
  // Encodes the same six frames again and compares byte for byte, which proves the order as well
  // as the content.
  for (auto& f : frames) {
    uint8_t p[kSbs1PacketMax];
    size_t n = encodeSbs1(f, p, sizeof(p));
    expected.append(reinterpret_cast<char*>(p), n);
  }
  EXPECT_EQ(readBytes(emuClient, expected.size()), expected);
  ::close(bsClient);
  ::close(emuClient);
}

}  // namespace
}  // namespace zf
