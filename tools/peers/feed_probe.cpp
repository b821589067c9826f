// zf_feed_probe HOST PORT MODE AIRCRAFT BATCHES [ext]
//
// Runs the station's feed producer and one feed connection against a feed
// server: AIRCRAFT made-up aircraft (known values) go through the producer
// into BATCHES batches, which the connection sends in MODE (tcp, udp, any).
// Prints one JSON object per aircraft fed ({"truth": ...}) and one at the
// end ({"result": ...}); the connection's own log lines go to standard
// output as well, so readers take the lines that start with '{'.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/runstate.h"
#include "feed/feed_connection.h"
#include "feed/feed_producer.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBatchWait = 20s;

zf::AircraftState aircraft(int i, uint32_t now, uint32_t micros) {
  zf::AircraftState a;
  std::memset(&a, 0, sizeof a);
  a.address = 0x400000u + uint32_t(i) * 7u;
  a.seenFlags = zf::FLAG_POSITION | zf::FLAG_ALTITUDE | zf::FLAG_SPEED | zf::FLAG_TRACK | zf::FLAG_SQUAWK |
                zf::FLAG_CALLSIGN | zf::FLAG_VRATE | zf::FLAG_GROUND | zf::FLAG_IAS;
  a.updateFlags = zf::FLAG_POSITION | zf::FLAG_ALTITUDE;
  a.altitude = 1000 + i * 475;
  a.latitude = 45.0 + i * 0.0123456;
  a.longitude = 7.0 - i * 0.0234567;
  a.groundSpeed = int16_t(100 + i * 3);
  a.track = float((i * 37) % 360) + 0.75f;
  a.squawk = uint16_t(0x1000 + (i % 8) * 0x111);
  a.verticalRate = int16_t((i % 2 ? -1 : 1) * i * 97);
  a.indicatedAirspeed = uint16_t(150 + i);
  std::snprintf(a.callsign, sizeof a.callsign, "TST%03d", i % 1000);
  a.lastSeen = a.positionTime = now;
  a.lastSeenMicros = micros;
  return a;
}

zf::FeedMode modeOf(const std::string& m) {
  if (m == "tcp") return zf::FeedMode::Tcp;
  if (m == "udp") return zf::FeedMode::Udp;
  return zf::FeedMode::Any;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: zf_feed_probe HOST PORT MODE AIRCRAFT BATCHES [ext]\n");
    return 2;
  }
  const std::string host = argv[1];
  const uint16_t port = uint16_t(std::atoi(argv[2]));
  const zf::FeedMode mode = modeOf(argv[3]);
  const int count = std::atoi(argv[4]);
  const int batches = std::atoi(argv[5]);
  const bool extended = argc > 6 && std::string(argv[6]) == "ext";

  zf::FeedHandOver handOver;
  handOver.setInterval(1);
  if (extended) handOver.setExtended(true);
  zf::FeedProducer producer(handOver);
  zf::FeedConnectionSettings settings;
  settings.idleWait = 1s;
  zf::FeedConnection connection(handOver, settings);
  std::atomic<int> result{99};
  std::atomic<bool> connected{false};
  std::thread runner([&] {
    result = connection.run(
        host, port, "probe", "probe-key", mode,
        [](int ev, const void*, void* ctx) {
          if (ev == zf::kFeedEventConnected) static_cast<std::atomic<bool>*>(ctx)->store(true);
        },
        &connected, "[feed]");
  });
  auto waitFor = [&](auto pred) {
    auto end = std::chrono::steady_clock::now() + kBatchWait;
    while (!pred() && std::chrono::steady_clock::now() < end && result == 99) std::this_thread::sleep_for(10ms);
    return pred();
  };
  bool ok = waitFor([&] { return connected.load(); });
  // Let the UDP switch finish before the first batch.
  std::this_thread::sleep_for(300ms);
  int fed = 0;
  for (int b = 0; ok && b < batches; ++b) {
    const int64_t now = zf::utcMicros();
    for (int i = 0; i < count; ++i) {
      zf::AircraftState a = aircraft(i, uint32_t(now / 1000000), uint32_t(now % 1000000));
      a.altitude += b * 25;
      producer.feedAircraft(a);
      ++fed;
      std::printf("{\"truth\":{\"batch\":%d,\"key\":%u,\"altitude\":%d,\"latitude\":%.9g,\"longitude\":%.9g,"
                  "\"speed\":%d,\"track\":%.3f,\"squawk\":\"%04x\",\"vertical_rate\":%d,\"callsign\":\"%s\","
                  "\"ias\":%u,\"seconds\":%u,\"micros\":%u}}\n",
                  b, a.address, a.altitude, a.latitude, a.longitude, a.groundSpeed, double(a.track), a.squawk,
                  a.verticalRate, a.callsign, a.indicatedAirspeed, a.lastSeen, a.lastSeenMicros);
    }
    handOver.setLastBatchTime(zf::monoMicros() - 2000000);
    ok = handOver.handOver(nullptr, nullptr) == 1 && waitFor([&] { return !handOver.pending(); });
  }
  std::fflush(stdout);
  zf::clearRunning();
  runner.join();
  std::printf("{\"result\":%d,\"ok\":%s,\"fed\":%d,\"sync_failures\":%u}\n", result.load(), ok ? "true" : "false",
              fed, connection.syncFailures());
  return ok ? 0 : 1;
}
