// Process-wide state of the station: written by the main thread during
// start-up (and by the set-up) before the workers run, read by everyone.
// Values a worker may change or read while others run are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "common/runstate.h"

namespace zf {

// The version text; the image carries it once more behind a marker so that
// tools can find the version of a binary without running it.
inline constexpr const char* kVersionText = "1.0.16-5";
extern const char kVersionMarked[];  // "QUORVAX-VER:" followed by the version

inline constexpr uint32_t kFeatureBits = 0x2117000;
inline constexpr int32_t kDefaultTimeJumpLimitMs = 120000;
inline constexpr uint32_t kMinResyncIntervalS = 600;

struct ProcessState {
  std::atomic<int32_t> timeJumpLimitMs{kDefaultTimeJumpLimitMs};
  std::atomic<uint32_t> resyncIntervalS{kMinResyncIntervalS};
  std::atomic<FILE*> debugStream{nullptr};
  std::atomic<bool> debugEnabled{false};
  // The output mode and the DF counters live with the master thread
  // (decoder/master_output.h); this is when the counters were last published.
  std::atomic<int32_t> dfResetTime{0};  // UTC seconds
  std::atomic<uint32_t> featureWord{0};
  std::atomic<bool> piawareInstalled{false};
  // Set by the receiver and service set-up.
  std::atomic<int> readerCount{0};
  std::atomic<bool> mlatEnabled{false};
};

ProcessState& process();

}  // namespace zf
