// Frames per second of the decoder alone and of the master path (pop from the
// ring to cleared updateFlags) over a realistic mix: about half DF 17
// (airborne position, velocity, identification), the rest DF 4, 5, 11, 20
// and 21 (Comm-B 4,0 / 5,0 / 6,0), from a few hundred aircraft.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstring>
#include <random>
#include <vector>

#include "common/clock.h"
#include "decoder/cpr.h"
#include "decoder/master.h"
#include "decoder/mode_s.h"

// Every allocation of the process is counted, so the benchmarks can show
// that the per-frame paths allocate nothing once the aircraft are known.
static std::atomic<uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new above is malloc
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zf {
namespace {

constexpr int kAircraft = 300;
constexpr uint32_t kStart = 1700000000;

struct Bits56 {
  uint8_t b[7] = {};
  void set(int first, int last, uint32_t v) {
    for (int n = last; n >= first; --n, v >>= 1) {
      const int i = (n - 1) / 8, s = 7 - (n - 1) % 8;
      b[i] = static_cast<uint8_t>((b[i] & ~(1u << s)) | ((v & 1u) << s));
    }
  }
};

ModeSFrame frameOf(const uint8_t* msg, size_t n, uint32_t t, uint32_t micros) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  const int df = msg[0] >> 3;
  f.packet[2] = df >= 17 && df <= 19 ? 1 : (n == 14 ? 5 : 7);
  std::memcpy(f.packet + 7, msg, n);
  f.payloadLength = static_cast<uint32_t>(4 + n);
  f.packetLength = static_cast<uint8_t>(11 + n);
  f.packetChecksum = ModeSFrame::kNoChecksum;
  f.arrivalSeconds = t;
  f.arrivalMicros = micros;
  return f;
}

ModeSFrame squitter(uint32_t icao, const Bits56& me, uint32_t t, uint32_t us, uint32_t salt) {
  uint8_t m[14] = {0x8D, uint8_t(icao >> 16), uint8_t(icao >> 8), uint8_t(icao)};
  std::memcpy(m + 4, me.b, 7);
  m[11] = uint8_t(salt >> 16), m[12] = uint8_t(salt >> 8), m[13] = uint8_t(salt);
  return frameOf(m, 14, t, us);
}

ModeSFrame reply(int df, uint32_t icao, uint16_t field13, const Bits56* mb, uint32_t t, uint32_t us) {
  uint8_t m[14] = {uint8_t(df << 3), 0, uint8_t(field13 >> 8 & 0x1F), uint8_t(field13)};
  size_t n = 7;
  if (mb) {
    std::memcpy(m + 4, mb->b, 7);
    n = 14;
  }
  m[n - 3] = uint8_t(icao >> 16), m[n - 2] = uint8_t(icao >> 8), m[n - 1] = uint8_t(icao);
  return frameOf(m, n, t, us);
}

// One minute of traffic, in arrival order.
std::vector<ModeSFrame> makeTraffic() {
  std::mt19937 rng(1090);
  std::vector<ModeSFrame> out;
  const int kRounds = 60;
  for (int r = 0; r < kRounds; ++r) {
    const uint32_t t = kStart + static_cast<uint32_t>(r);
    for (int i = 0; i < kAircraft; ++i) {
      const uint32_t icao = 0x400000 + static_cast<uint32_t>(i) * 37;
      const double lat = 48.0 + (i % 20) * 0.3 + r * 0.002, lon = 2.0 + (i / 20) * 0.3;
      const uint32_t us = rng() % 1000000;
      // DF 17: position (alternating parity), velocity, identification now and then.
      for (int odd = 0; odd < 2; ++odd) {
        const cpr::CprFields c = cpr::encode(lat, lon, odd, false);
        Bits56 me;
        me.set(1, 5, 11);
        const uint32_t n = (35000 + 1000) / 25;
        me.set(9, 20, (n >> 4) << 5 | 1u << 4 | (n & 0xF));
        me.set(22, 22, odd);
        me.set(23, 39, c.lat17);
        me.set(40, 56, c.lon17);
        out.push_back(squitter(icao, me, t, us, rng()));
      }
      Bits56 v;
      v.set(1, 5, 19), v.set(6, 8, 1), v.set(14, 14, i & 1), v.set(15, 24, 200 + i % 50);
      v.set(25, 25, 0), v.set(26, 35, 300), v.set(37, 37, 1), v.set(38, 46, 10), v.set(50, 56, 4);
      out.push_back(squitter(icao, v, t, us + 1, rng()));
      if (r % 5 == 0) {
        Bits56 id;
        id.set(1, 5, 4), id.set(6, 8, 3);
        for (int k = 0; k < 8; ++k) id.set(9 + 6 * k, 14 + 6 * k, k < 3 ? 1 + (i + k) % 26 : 48 + k);
        out.push_back(squitter(icao, id, t, us + 2, rng()));
      }
      // Replies.
      out.push_back(reply(4, icao, 0x1718, nullptr, t, us + 3));
      out.push_back(reply(5, icao, 0x0808, nullptr, t, us + 4));
      uint8_t dl11[7] = {0x5D, uint8_t(icao >> 16), uint8_t(icao >> 8), uint8_t(icao), 0, 0, 0};
      out.push_back(frameOf(dl11, 7, t, us + 5));
      Bits56 b40;
      b40.set(1, 1, 1), b40.set(2, 13, 2000), b40.set(27, 27, 1), b40.set(28, 39, 2132);
      out.push_back(reply(20, icao, 0x1718, &b40, t, us + 6));
      Bits56 b50;
      b50.set(1, 1, 1), b50.set(12, 12, 1), b50.set(14, 23, 500), b50.set(24, 24, 1);
      b50.set(25, 34, 160), b50.set(35, 35, 1), b50.set(46, 46, 1), b50.set(47, 56, 230);
      out.push_back(reply(21, icao, 0x0808, &b50, t, us + 7));
      Bits56 b60;
      b60.set(1, 1, 1), b60.set(3, 12, 500), b60.set(13, 13, 1), b60.set(14, 23, 280);
      b60.set(24, 24, 1), b60.set(25, 34, 200), b60.set(35, 35, 1), b60.set(37, 45, 16);
      out.push_back(reply(20, icao, 0x1718, &b60, t, us + 8));
    }
  }
  return out;
}

const std::vector<ModeSFrame>& traffic() {
  static const std::vector<ModeSFrame> t = makeTraffic();
  return t;
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto& frames = traffic();
  CprContext cpr;
  DecoderContext ctx(&cpr);
  std::vector<AircraftState> records(kAircraft);
  for (auto& r : records) std::memset(&r, 0, sizeof r);
  // Frames reach the decoder through the 1024-frame ring, so they are decoded
  // from a ring-sized window refilled (timing paused) as the master's are.
  constexpr size_t kWindow = MessageRing::kCapacity;
  std::vector<ModeSFrame> window(kWindow);
  std::vector<uint32_t> slot(kWindow);
  size_t next = 0, at = kWindow;
  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    if (at == kWindow) {
      state.PauseTiming();
      for (size_t k = 0; k < kWindow; ++k) {
        window[k] = frames[next];
        slot[k] = ((frameAddress(window[k]) & 0xFFFFFF) - 0x400000) / 37;
        if (++next == frames.size()) next = 0;
      }
      at = 0;
      state.ResumeTiming();
    }
    AircraftState& a = records[slot[at]];
    benchmark::DoNotOptimize(decodeFrame(ctx, window[at], a));
    a.updateFlags = 0;
    ++at;
  }
  const auto allocations = static_cast<double>(g_allocations.load() - allocationsBefore);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocations"] = allocations;
}
BENCHMARK(BM_DecodeFrame);

void BM_FrameAddress(benchmark::State& state) {
  // A ring's worth of frames, as the master sees them.
  const std::vector<ModeSFrame> window(traffic().begin(), traffic().begin() + MessageRing::kCapacity);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frameAddress(window[i]));
    if (++i == window.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAddress);

// The master path: pop, duplicate check, counting, key, confirmation, table
// lookup, decode, the (empty) output seam, cleared updateFlags. The ring is
// refilled with timing paused, 1024 frames at a time.
void BM_MasterPath(benchmark::State& state) {
  const auto& frames = traffic();
  MessageRing ring;
  AircraftTable table;
  AddressMap addresses;
  CprContext cpr;
  DecoderContext ctx(&cpr);
  MasterSettings settings;
  settings.popTimeout = std::chrono::milliseconds(0);
  Master master(ring, table, addresses, ctx, settings, {});
  // Warm up: every aircraft confirmed and tracked.
  for (const auto& f : frames) master.process(f, f.arrivalSeconds);
  size_t i = 0;
  ModeSFrame f;
  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    if (ring.count() == 0) {
      state.PauseTiming();
      for (uint32_t k = 0; k < ring.capacity(); ++k) {
        ring.push(frames[i]);
        if (++i == frames.size()) i = 0;
      }
      state.ResumeTiming();
    }
    ring.popFor(f, std::chrono::milliseconds(0));
    master.process(f, f.arrivalSeconds);
  }
  const auto allocations = static_cast<double>(g_allocations.load() - allocationsBefore);
  state.SetItemsProcessed(state.iterations());
  state.counters["aircraft"] = table.count();
  state.counters["allocations"] = allocations;
}
BENCHMARK(BM_MasterPath);

}  // namespace
}  // namespace zf

BENCHMARK_MAIN();
