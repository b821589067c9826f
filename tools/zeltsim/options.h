// Command line of zeltsim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outputs.h"
#include "traffic.h"

namespace zf::sim {

struct Options {
  TrafficConfig traffic;
  std::optional<double> startUtc;      // Unix seconds; now when absent
  std::optional<double> duration;      // simulated seconds
  std::optional<uint64_t> frames;
  double speed = 1.0;                  // live pacing: simulated seconds per wall second
  double corrupt = 0.0;
  BeastClock beastClock = BeastClock::Counter12MHz;
  std::string beastOut, avrOut, recordsOut, truthOut;
  bool avrCounter = false;
  double truthEvery = 0.0;             // 0: a line per position report
  std::optional<uint16_t> listenPort;
  std::string pushTo;
  bool quiet = false;

  bool live() const { return listenPort.has_value() || !pushTo.empty(); }
};

enum class ParseResult { Ok, Help, Version, Error };

ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);
// "2026-12-18T17:00:00Z", "2026-12-18T17:00:00.250Z", "2026-12-18 17:00:00"
// or Unix seconds.
std::optional<double> parseUtc(const std::string& text);
extern const char* const kUsage;

}  // namespace zf::sim
