// Local feed costs: the BaseStation, raw and SBS-1 emulation feeds, each
// with 1 and 6 clients flat out and with 0, 1 and 6 clients at a steady
// 2000 frames/s ("clients" and "paced" in the benchmark names). The clients
// are loopback sockets drained by a child process, which counts what each
// really received; the rates reported (lines/s, bytes/s, frames/s per
// client) come from those counts, not from what was handed to the server.
// CPU is the whole process's (the server threads included, which on
// loopback includes the kernel's delivery work), so the paced runs with 0
// clients measure the pacing itself: subtract them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The child's work: one client connection read to its end; its byte and
// line counts go to the result pipe (one small write, so results of several
// children never interleave).
[[noreturn]] void drainOneClient(uint16_t port, const int ctl[2], const int res[2], int go) {
  ::close(ctl[1]);
  ::close(res[0]);
  char byte = 0;
  if (::read(go, &byte, 1) != 1) _exit(1);
  ::close(go);
  pollfd fds[2] = {{ctl[0], POLLIN, 0}, {connectTo(port), POLLIN, 0}};
  uint64_t counts[2] = {0, 0};  // bytes, lines
  static char buf[1 << 17];
  for (;;) {
    if (::poll(fds, 2, 1000) < 0) continue;
    if (fds[0].revents) _exit(0);  // the parent is gone
    if (fds[1].revents == 0) continue;
    ssize_t got = ::recv(fds[1].fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    counts[0] += uint64_t(got);
    counts[1] += uint64_t(std::count(buf, buf + got, '\n'));
  }
  _exit(::write(res[1], counts, sizeof counts) == ssize_t(sizeof counts) ? 0 : 1);
}

// What the clients of one run received, in all.
struct Received {
  uint64_t bytes = 0;
  uint64_t lines = 0;      // line feeds
  uint64_t minLines = 0;   // of the client that got the fewest
  int clients = 0;
};

// A server with n clients. The clients live in a child process that drains
// them and counts what arrives, so the process CPU time measured is the
// station's alone; finish() closes the server and collects the counts.
class Clients {
 public:
  Clients(zf::FeedServer::Config cfg, int n) : server_(prepare(std::move(cfg))), n_(n) {
    server_.setLog([](const std::string&) {});
    server_.start();
    server_.waitListening(10s);
    const uint16_t port = server_.boundPort();
    int ctl[2], res[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0) return;
    if (::pipe2(res, O_CLOEXEC) != 0) return;
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    // One child per client: a single reader of six flat-out streams would
    // fall behind, and the server rightly drops a client that does. They
    // connect once all are forked, so that none holds a copy of another's
    // accepted socket (its end of stream would never come).
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) drainOneClient(port, ctl, res, go[0]);
      children_.push_back(pid);
    }
    ::close(go[0]);
    for (int i = 0; i < n; ++i) {
      const char byte = 1;
      if (::write(go[1], &byte, 1) != 1) break;
    }
    ::close(go[1]);
    ::close(ctl[0]);
    ::close(res[1]);
    ctl_ = ctl[1];
    res_ = res[0];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_.clientCount() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  ~Clients() {
    finish();
    if (ctl_ >= 0) ::close(ctl_);
    if (res_ >= 0) ::close(res_);
    for (pid_t pid : children_)
      if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  zf::FeedServer& server() { return server_; }

  // Sends what is queued, closes every client (the child then sees the end
  // of each stream) and returns what the clients received.
  Received finish() {
    if (finished_) return received_;
    finished_ = true;
    server_.flush();
    std::this_thread::sleep_for(50ms);  // the last batch leaves the server's backlogs
    server_.stop();
    received_.clients = n_;
    for (int i = 0; i < n_; ++i) {
      uint64_t counts[2] = {0, 0};
      pollfd p{res_, POLLIN, 0};
      if (res_ < 0 || ::poll(&p, 1, 10000) != 1 || ::read(res_, counts, sizeof counts) != ssize_t(sizeof counts))
        break;
      received_.bytes += counts[0];
      received_.lines += counts[1];
      received_.minLines = i == 0 ? counts[1] : std::min(received_.minLines, counts[1]);
    }
    return received_;
  }

 private:
  static zf::FeedServer::Config prepare(zf::FeedServer::Config c) {
    c.bindAddress = "127.0.0.1";
    c.port = 0;
    c.acceptPause = 0ms;
    c.listenBacklog = 16;
    return c;
  }
  zf::FeedServer server_;
  int n_;
  std::vector<pid_t> children_;
  int ctl_ = -1;
  int res_ = -1;
  bool finished_ = false;
  Received received_;
};

// The rates of what one client received (the average of all clients) and
// the check that nobody was dropped or fell behind.
void reportReceived(benchmark::State& state, Clients& c, const char* unitName, uint64_t unitBytes) {
  const uint64_t clients = c.server().clientCount();
  const uint64_t dropped = c.server().droppedClients();
  Received r = c.finish();
  const double perClient = r.clients > 0 ? 1.0 / r.clients : 0.0;
  if (unitBytes == 0) {
    state.counters[unitName] =
        benchmark::Counter(static_cast<double>(r.lines) * perClient, benchmark::Counter::kIsRate);
  } else {
    state.counters[unitName] = benchmark::Counter(static_cast<double>(r.bytes / unitBytes) * perClient,
                                                  benchmark::Counter::kIsRate);
  }
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(r.bytes) * perClient, benchmark::Counter::kIsRate);
  state.counters["clients"] = static_cast<double>(clients);
  state.counters["dropped"] = static_cast<double>(dropped);
  if (r.clients > 0 && r.minLines * uint64_t(r.clients) != r.lines)
    state.SkipWithError(("the clients did not all receive the same lines: " + std::to_string(r.minLines) + " x " + std::to_string(r.clients) + " of " + std::to_string(r.lines) + ", dropped " + std::to_string(c.server().droppedClients())).c_str());
}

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
      ->MeasureProcessCPUTime();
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
  uint64_t frames = 0;
  for (auto _ : state) {
    zf::AircraftState& a = planes[frames % planes.size()];
    a.updateFlags = kChanges[frames % 4];
    a.lastSeen = 1700000000 + static_cast<uint32_t>(frames / 1000);
    a.lastSeenMicros = static_cast<uint32_t>((frames * 997) % 1000000);
    out.onDecoded(frame, a, true, 0);
    ++frames;
    pace(paced);
  }
  out.flush();
  zf::setOutputMode(zf::kOutputModeDefault);
  reportReceived(state, c, "lines/s", 0);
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
  reportReceived(state, c, "frames/s", sizeof(beast));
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
  // Each frame goes out as one SBS-1 packet of this size.
  uint8_t packet[zf::kSbs1PacketMax];
  const size_t packetBytes = zf::encodeSbs1(f, packet, sizeof(packet));
  for (auto _ : state) {
    out.onFrame(f);
    pace(paced);
  }
  reportReceived(state, c, "frames/s", packetBytes);
}
BENCHMARK(BM_Emulation)->Apply(feedCases);

}  // namespace

BENCHMARK_MAIN();
