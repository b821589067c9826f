// Local feed costs: BaseStation lines formatted and sent per second to one
// connected client, and the sending thread's CPU per frame with 1 and with 6
// clients (BaseStation, raw and SBS-1 emulation feeds). Clients are loopback
// sockets drained by their own threads; the CPU figure is the producer
// thread's alone, which on loopback includes the kernel's delivery work.
//
// "waiting" is the number of frames the ring holds behind each one: 0 is an
// idle station (every frame's lines go out at once), 31 a busy one (lines
// of 32 frames go out in one send per client).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "decoder/mode_s_frame.h"
#include "outputs/basestation.h"
#include "outputs/feed_server.h"
#include "outputs/raw_feed.h"
#include "outputs/sbs1_emulation.h"

namespace {

using namespace std::chrono_literals;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server with n clients. The clients live in a child process that drains
// them, so the process CPU time measured is the station's alone.
class Clients {
 public:
  Clients(zf::FeedServer::Config cfg, int n) : server_(prepare(std::move(cfg))) {
    server_.setLog([](const std::string&) {});
    server_.start();
    server_.waitListening(10s);
    const uint16_t port = server_.boundPort();
    int ctl[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ctl[1]);
      std::vector<pollfd> fds;
      fds.push_back({ctl[0], POLLIN, 0});
      for (int i = 0; i < n; ++i) fds.push_back({connectTo(port), POLLIN, 0});
      static char buf[1 << 16];
      for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents) _exit(0);  // the parent closed the control pipe
        for (size_t i = 1; i < fds.size(); ++i)
          if (fds[i].revents && ::recv(fds[i].fd, buf, sizeof(buf), 0) <= 0) fds[i].fd = -1;
      }
    }
    ::close(ctl[0]);
    ctl_ = ctl[1];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_.clientCount() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  ~Clients() {
    server_.flush();
    std::this_thread::sleep_for(50ms);
    if (ctl_ >= 0) ::close(ctl_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    server_.stop();
  }
  zf::FeedServer& server() { return server_; }

 private:
  static zf::FeedServer::Config prepare(zf::FeedServer::Config c) {
    c.bindAddress = "127.0.0.1";
    c.port = 0;
    c.acceptPause = 0ms;
    c.listenBacklog = 16;
    return c;
  }
  zf::FeedServer server_;
  pid_t child_ = -1;
  int ctl_ = -1;
};

// A station at a steady 2000 frames/s: a frame every 500 us. The sleep
// itself costs CPU; the clients:0 runs measure it, subtract them.
void pace(bool paced) {
  if (paced) std::this_thread::sleep_for(500us);
}

zf::AircraftState aircraft(uint32_t address) {
  zf::AircraftState a;
  std::memset(&a, 0, sizeof(a));
  a.address = address;
  a.lastSeen = 1700000000;
  a.altitude = 37000;
  a.latitude = 52.3;
  a.longitude = 4.7;
  a.groundSpeed = 440;
  a.track = 271.5f;
  a.verticalRate = -64;
  a.squawk = 0x1234;
  std::strcpy(a.callsign, "KLM1023");
  a.seenFlags = zf::FLAG_ALTITUDE | zf::FLAG_POSITION | zf::FLAG_VELOCITY | zf::FLAG_SQUAWK |
                zf::FLAG_CALLSIGN;
  a.reportedFlags = a.seenFlags;
  a.baseStationId = 1;
  return a;
}

// The changes a busy receiver's frames bring, in rotation: position,
// velocity, altitude, altitude + squawk.
constexpr uint32_t kChanges[] = {zf::FLAG_POSITION | zf::FLAG_ALTITUDE,
                                 zf::FLAG_VELOCITY | zf::FLAG_TRACK | zf::FLAG_VRATE,
                                 zf::FLAG_ALTITUDE, zf::FLAG_ALTITUDE | zf::FLAG_SQUAWK};

// Every feed benchmark: 1 and 6 clients flat out, and 0, 1 and 6 clients at
// a steady pace; CPU of the whole process (the server threads included).
void feedCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "paced"})
      ->Args({1, 0})
      ->Args({6, 0})
      ->Args({0, 1})
      ->Args({1, 1})
      ->Args({6, 1})
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->MinTime(0.5);
}

void BM_BaseStation(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  Clients c(zf::textServerConfig("bs", "127.0.0.1", 0), clients);
  zf::BaseStationOutput::Config oc;
  oc.server = &c.server();
  zf::BaseStationOutput out(oc);
  zf::setOutputMode(zf::kOutputModeBaseStation);
  std::vector<zf::AircraftState> planes;
  for (uint32_t i = 0; i < 64; ++i) planes.push_back(aircraft(0x400000 + i * 977));
  zf::ModeSFrame frame;
  frame.clear();
  frame.packet[zf::ModeSFrame::kMessageOffset] = 17 << 3;
  uint64_t frames = 0, lines = 0;
  for (auto _ : state) {
    zf::AircraftState& a = planes[frames % planes.size()];
    a.updateFlags = kChanges[frames % 4];
    a.lastSeen = 1700000000 + static_cast<uint32_t>(frames / 1000);
    a.lastSeenMicros = static_cast<uint32_t>((frames * 997) % 1000000);
    out.onDecoded(frame, a, true, 0);
    lines += (frames % 4 == 3) ? 2 : 1;
    ++frames;
    pace(paced);
  }
  zf::setOutputMode(zf::kOutputModeDefault);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["clients"] = static_cast<double>(c.server().clientCount());
  state.counters["dropped"] = static_cast<double>(c.server().droppedClients());
}
BENCHMARK(BM_BaseStation)->Apply(feedCases);

// Formatting alone (no socket).
void BM_BaseStationFormatOnly(benchmark::State& state) {
  std::vector<zf::AircraftState> planes;
  for (uint32_t i = 0; i < 64; ++i) planes.push_back(aircraft(0x400000 + i * 977));
  char buf[zf::kBaseStationEventMax];
  uint32_t nextId = 1;
  uint64_t frames = 0;
  for (auto _ : state) {
    zf::AircraftState& a = planes[frames % planes.size()];
    a.updateFlags = kChanges[frames % 4];
    a.lastSeen = 1700000000 + static_cast<uint32_t>(frames / 1000);
    benchmark::DoNotOptimize(zf::formatBaseStation(a, 17, nextId, buf, sizeof(buf)));
    ++frames;
  }
}
BENCHMARK(BM_BaseStationFormatOnly);

// The raw feed: every forwarded frame of a reader.
void BM_RawFeed(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  Clients c(zf::textServerConfig("raw", "127.0.0.1", 0), clients);
  zf::setRawFeedServer(&c.server());
  const uint8_t beast[] = {0x1A, 0x33, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x7F, 0x8D, 0x48,
                           0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
  for (auto _ : state) {
    zf::rawFeedForward(beast, sizeof(beast));
    pace(paced);
  }
  zf::setRawFeedServer(nullptr);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["clients"] = static_cast<double>(c.server().clientCount());
}
BENCHMARK(BM_RawFeed)->Apply(feedCases);

// The SBS-1 emulation feed.
void BM_Emulation(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  Clients c(zf::emulationServerConfig("127.0.0.1", 0), clients);
  zf::EmulationOutput::Config oc;
  oc.server = &c.server();
  zf::EmulationOutput out(oc);
  zf::ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[2] = 1;
  const uint8_t msg[] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71,
                         0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
  std::memcpy(f.packet + 7, msg, sizeof(msg));
  f.payloadLength = 18;
  for (auto _ : state) {
    out.onFrame(f);
    pace(paced);
  }
  state.counters["clients"] = static_cast<double>(c.server().clientCount());
}
BENCHMARK(BM_Emulation)->Apply(feedCases);

}  // namespace

BENCHMARK_MAIN();
