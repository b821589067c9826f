/*
 * Drives one simulation from start to finish: opens the wanted outputs, then pulls frames from
 * Traffic in time order and writes each one to every open output. In a live run each frame is
 * first held until its wall-clock moment, and the live stream is serviced during that wait. One
 * Frame and one WireFrame feed all the encoders, so the outputs agree on time, counter and damage.
 * The run ends at a frame limit, a simulated duration or the stop flag, whichever comes first.
 */
#include "run.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "live.h"

namespace zf::sim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFlushInterval{5};
constexpr std::chrono::milliseconds kMaxWait{50};
constexpr double kDefaultFileDuration = 60.0;
constexpr double kTicksPerSecond = 12e6;

}  // namespace

// The summary is counted up, not reset, and its frame count also drives the frame limit and the
// truth index, so the caller must pass a fresh one. A run ended by stop still returns 0.
int runGenerator(const Options& opt, const std::atomic<bool>& stop, RunSummary& sum, std::string& error) {
  const auto wallStart = Clock::now();
  // Now to the microsecond: a live stream's frames carry the time they are
  // sent at (whole seconds would stamp them up to a second early).
  const double startUtc =
      opt.startUtc ? *opt.startUtc
                   : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  OutFile beast, avr, records, truth;
  // An empty path means the output is not wanted and counts as success.
  auto openOut = [&](OutFile& f, const std::string& path) {
    if (path.empty() || f.open(path)) return true;
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  };
  if (!openOut(beast, opt.beastOut) || !openOut(avr, opt.avrOut) || !openOut(records, opt.recordsOut) ||
      !openOut(truth, opt.truthOut))
    return 1;
  if (records.isOpen()) {
    uint8_t marker[4];
    recordFileMarker(marker);
    records.write(marker, 4);
  }

  LiveBeast live;
  if (opt.listenPort) {
    if (!live.listen(*opt.listenPort)) {
      error = "cannot listen on 127.0.0.1:" + std::to_string(*opt.listenPort) + ": " + std::strerror(errno);
      return 1;
    }
    if (!opt.quiet) {
      std::fprintf(stderr, "zeltsim: Beast server listening on 127.0.0.1:%u\n", live.port());
      std::fflush(stderr);
    }
  }
  if (!opt.pushTo.empty() && !live.pushTo(opt.pushTo)) {
    error = "bad --beast-connect address " + opt.pushTo + " (want IPv4-ADDRESS:PORT)";
    return 1;
  }

  Traffic traffic(opt.traffic);
  if (!opt.quiet)
    for (const auto& ap : traffic.airports())
      std::fprintf(stderr, "zeltsim: airport %s at %.5f %.5f\n", ap.name.c_str(), ap.lat, ap.lon);

  Corruptor corruptor(opt.corrupt, opt.traffic.seed);
  const bool isLive = opt.live();
  // An explicit duration always applies. Without one, a frame limit or a live stream removes the
  // time limit, and a plain file run ends after 60 simulated seconds.
  const double duration = opt.duration ? *opt.duration : (opt.frames || isLive ? INFINITY : kDefaultFileDuration);
  const uint64_t maxFrames = opt.frames ? *opt.frames : UINT64_MAX;
  // The counter free-runs from a seeded point, as a receiver's does from power-up.
  Rng tickRng(opt.traffic.seed ^ 0x7117ULL);
  const uint64_t tick0 = tickRng.below(uint64_t{1} << 40);
  uint64_t lastTick = 0;
  std::unordered_map<uint32_t, double> lastTruth;

  auto lastFlush = Clock::now();
  Frame f;
  uint8_t buf[kMaxBeastBytes];
  while (!stop.load(std::memory_order_relaxed) && sum.frames < maxFrames) {
    traffic.next(f);
    if (f.t > duration) break;
    if (isLive) {
      // Counted from wallStart, not from the previous frame, so delays do not add up: at speed 2,
      // a frame at 10 s is due 5 s into the run.
      const auto due = wallStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.t / opt.speed));
      for (;;) {
        const auto now = Clock::now();
        if (now >= due || stop.load(std::memory_order_relaxed)) break;
        // Long gaps are waited out in slices of at most 50 ms so that stop is noticed soon.
        const auto wait = std::min<Clock::duration>(due - now, kMaxWait);
        // Whole milliseconds, rounded up: a frame may leave up to 1 ms late
        // rather than the loop spinning.
        live.service(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        lastFlush = Clock::now();
      }
      if (stop.load(std::memory_order_relaxed)) break;
    }

    WireFrame w;
    w.frame = &f;
    w.utc = startUtc + f.t;
    uint64_t tick = tick0 + static_cast<uint64_t>(std::llround(f.t * kTicksPerSecond));
    // Frames closer than one tick (1/12 microsecond) can round to the same count; the later one
    // then takes lastTick + 1.
    if (sum.frames > 0 && tick <= lastTick) tick = lastTick + 1;  // strictly monotonic
    lastTick = tick;
    w.ticks = tick;
    // Must precede the encoders, since bit errors change f.msg itself.
    w.damage = corruptor.apply(f.msg, &w.damageSeed);
    if (w.damage != Damage::None) ++sum.damaged;

    if (beast.isOpen() || isLive) {
      const size_t n = encodeBeast(w, opt.beastClock, buf);
      beast.write(buf, n);
      if (isLive) {
        const uint64_t dropped = live.clientsDropped();
        live.send(buf, n);
        if (live.clientsDropped() != dropped && !opt.quiet) {
          std::fprintf(stderr, "zeltsim: dropped a client that fell %zu bytes behind\n", LiveBeast::kMaxBacklog);
          std::fflush(stderr);
        }
      }
    }
    if (avr.isOpen()) {
      const std::string line = encodeAvr(w, opt.avrCounter);
      avr.write(line.data(), line.size());
    }
    if (records.isOpen()) {
      uint8_t rec[64];
      const size_t n = encodeRecord(w, rec);
      records.write(rec, n);
    }
    if (truth.isOpen() && f.hasTruth) {
      // Zero-based, as the count is raised only further down; damaged frames count too.
      f.truth.frame = sum.frames;
      bool write = true;
      if (opt.truthEvery > 0) {
        auto [it, fresh] = lastTruth.try_emplace(f.truth.ac->addr, f.t);
        if (!fresh) {
          // Measured from the aircraft's last written line: with 10 s, reports at 0, 4 and 10.5
          // give lines at 0 and 10.5, the next from 20.5.
          write = f.t - it->second >= opt.truthEvery;
          if (write) it->second = f.t;
        }
      }
      if (write) {
        const std::string line = truthLine(f.truth, startUtc);
        truth.write(line.data(), line.size());
        ++sum.truthLines;
      }
    }
    ++sum.frames;
    sum.simulatedSeconds = f.t;
    // When frames are already due the wait loop never services the stream, so this does it at
    // least 5 ms apart.
    if (isLive && Clock::now() - lastFlush >= kFlushInterval) {
      live.service(0);
      lastFlush = Clock::now();
    }
  }
  if (isLive) live.service(0);

  bool ok = true;
  // close() stands first so that an earlier failure does not skip the remaining files.
  for (auto* out : {&beast, &avr, &records, &truth}) ok = out->close() && ok;
  sum.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
  if (!ok) {
    error = "writing an output failed";
    return 1;
  }
  return 0;
}

}  // namespace zf::sim
