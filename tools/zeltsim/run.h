// One run of the generator: traffic into every chosen output, paced in real
// time when a live stream is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "options.h"

namespace zf::sim {

struct RunSummary {
  uint64_t frames = 0;
  uint64_t damaged = 0;
  uint64_t truthLines = 0;
  double simulatedSeconds = 0;
  double wallSeconds = 0;
};

// Returns 0 on success, 1 when an output could not be opened or written
// (error holds the reason). stop ends a run early (signals).
int runGenerator(const Options& opt, const std::atomic<bool>& stop, RunSummary& summary, std::string& error);

}  // namespace zf::sim
