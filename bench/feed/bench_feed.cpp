// Service feed costs at 3000 aircraft with a 1-s feed interval: the master
// thread's producer per changed aircraft, and one batch of 3000 records
// packed and sent over a logged-in TCP feed connection to a loopback server
// that drains it. Reported per uploaded record: the feed thread's CPU alone
// (feed_thread_ns/record) and the whole process's (process_ns/record, the
// draining server thread and the benchmark's own waiting included), and
// what the feed thread costs at 3000 records a second
// (feed_thread_percent/core). bench/feed/station_feed.py measures the same
// in the running station.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/runstate.h"
#include "common/status.h"
#include "feed/feed_connection.h"
#include "feed/feed_producer.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAircraft = 3000;

// Builds one record per simulated aircraft. Addresses step by 13 from 0x300000, so the last of the
// 3000 is 0x300000 + 2999 * 13 = 0x30984B: all are distinct and fit in 24 bits.
std::vector<zf::AircraftState> fleet(uint32_t now) {
  std::vector<zf::AircraftState> v(kAircraft);
  for (int i = 0; i < kAircraft; ++i) {
    zf::AircraftState& a = v[size_t(i)];
    std::memset(&a, 0, sizeof a);
    a.address = 0x300000u + uint32_t(i) * 13u;
    a.seenFlags = zf::FLAG_POSITION | zf::FLAG_ALTITUDE | zf::FLAG_SPEED | zf::FLAG_TRACK | zf::FLAG_SQUAWK |
                  zf::FLAG_CALLSIGN | zf::FLAG_VRATE | zf::FLAG_GROUND;
    // Many fields are marked as seen, but only the position as changed.
    a.updateFlags = zf::FLAG_POSITION;
    a.altitude = 30000 + i;
    a.latitude = 50 + i * 0.001;
    a.longitude = 8 + i * 0.001;
    a.groundSpeed = 420;
    a.track = 90;
    a.verticalRate = -640;
    std::strcpy(a.callsign, "BENCH1");
    a.lastSeen = a.positionTime = now;
  }
  return v;
}

// CPU time used so far by another thread; time it spends blocked is not counted. The thread must
// not have been joined yet. If its clock cannot be had the result is 0.
int64_t threadCpuNs(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Appends 16 bytes: the 12-byte head with the type at offset 8, then the value with its low byte
// first, so 1 goes out as 01 00 00 00.
void putPacket(std::vector<uint8_t>& b, uint8_t type, uint32_t value) {
  const uint8_t head[12] = {0x0A, 0x0B, 0, 0, 0, 0, 0, 0, type, 0, 4, 0};
  b.insert(b.end(), head, head + 12);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(value >> (8 * i)));
}

// A feed server that grants one session and then drains everything.
class DrainServer {
 public:
  DrainServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for port()
    // to hand out.
    sockaddr_in a = zf::makeAddress(htonl(INADDR_LOOPBACK), 0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
  }
  ~DrainServer() {
    // The flag has to be set before the join: the drain loop looks at it at least every 100 ms.
    // The listening socket is closed only after the join, since run() may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  uint64_t bytes() const { return bytes_; }

 private:
  // Serves a single connection: waits up to 10 s for it, sends the hello, answers the first bytes
  // that arrive and from then on only counts. It ends on stop_, on end of stream or on a receive
  // error.
  void run() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> hello;
    putPacket(hello, zf::PT_HELLO, 0);
    ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    char buf[65536];
    bool greeted = false;
    while (!stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes_ += uint64_t(n);
      // The login is not parsed; whatever the first receive returns is taken for it.
      if (!greeted) {  // the login: accept it and grant a session
        std::vector<uint8_t> answer;
        putPacket(answer, zf::PT_STATUS, 0);
        putPacket(answer, zf::PT_SESSION, 1);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        greeted = true;
      }
    }
    ::close(c);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the server thread and readable from others through bytes(), hence atomic.
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

void BM_ProducerPerChangedAircraft(benchmark::State& state) {
  zf::FeedHandOver handOver;
  zf::FeedProducer producer(handOver);
  std::vector<zf::AircraftState> v = fleet(uint32_t(zf::utcSeconds()));
  for (auto _ : state) {
    for (zf::AircraftState& a : v) producer.feedAircraft(a);
    // No feed connection runs in this benchmark, so a batch that is pending has to be finished
    // here.
    if (handOver.pending()) handOver.finishBatch();
  }
  state.SetItemsProcessed(state.iterations() * kAircraft);
}
BENCHMARK(BM_ProducerPerChangedAircraft)->Unit(benchmark::kMicrosecond);

void BM_BatchOf3000OverTcp(benchmark::State& state) {
  // Static, because the sink is registered by pointer; it is unregistered again at the end of the
  // benchmark.
  static zf::MemoryStatus status;
  zf::setStatusSink(&status);
  DrainServer server;
  zf::FeedHandOver handOver;
  handOver.setInterval(1);
  zf::FeedProducer producer(handOver);
  zf::FeedConnection connection(handOver, zf::FeedConnectionSettings{});
  // The thread uses the connection and the server by reference, so it must be joined before either
  // goes out of scope.
  std::thread runner([&] {
    connection.run("127.0.0.1", server.port(), "bench", "key", zf::FeedMode::Tcp, nullptr, nullptr, "[bench]");
  });
  while (status.get("feed_status") != "connected") std::this_thread::sleep_for(1ms);
  std::vector<zf::AircraftState> v = fleet(uint32_t(zf::utcSeconds()));
  int64_t feedNs = 0, processNs = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    const uint32_t now = uint32_t(zf::utcSeconds());
    for (zf::AircraftState& a : v) {
      a.lastSeen = a.positionTime = now;
      producer.feedAircraft(a);
    }
    // Both clocks are read after the producer loop, which keeps the producer's cost out of the
    // per-record figures.
    const int64_t f0 = threadCpuNs(runner.native_handle()), p0 = processCpuNs();
    // Puts the last batch two seconds into the past, beyond the 1-s interval, so the benchmark
    // need not wait for the next one to fall due.
    handOver.setLastBatchTime(zf::monoMicros() - 2000000);
    if (handOver.handOver(nullptr, nullptr) != 1) {
      state.SkipWithError("no hand-over");
      break;
    }
    while (handOver.pending()) std::this_thread::yield();
    // Read once pending() has turned false. The yielding wait above runs on the benchmark's
    // thread, so it adds to the process figure but not to this one.
    feedNs += threadCpuNs(runner.native_handle()) - f0;
    processNs += processCpuNs() - p0;
    records += handOver.lastBatchCount();
  }
  // The order matters: the run state is cleared to end the connection's loop, and set back only
  // after the join, or the thread could miss the stop.
  zf::clearRunning();
  runner.join();
  zf::resetRunning();
  zf::setStatusSink(nullptr);
  state.SetItemsProcessed(int64_t(records));
  // After a failed first hand-over there are no records to divide by.
  if (records > 0) {
    const double perRecord = double(feedNs) / double(records);
    state.counters["feed_thread_ns/record"] = perRecord;
    state.counters["process_ns/record"] = double(processNs) / double(records);
    // CPU time for 3000 records as a share of one second: 500 ns per record gives 500 * 3000 / 1e9
    // * 100 = 0.15 percent.
    state.counters["feed_thread_percent/core"] = perRecord * kAircraft / 1e9 * 100.0;
  }
}
BENCHMARK(BM_BatchOf3000OverTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
