// Process-wide state of the station: written by the main thread during
// start-up (and by the set-up) before the workers run, read by everyone.
// Values a worker may change or read while others run are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace zf {

// The version text; the image carries it once more behind a marker so that
// tools can find the version of a binary without running it.
inline constexpr const char* kVersionText = "1.0.16-5";
extern const char kVersionMarked[];  // "QUORVAX-VER:" followed by the version

inline constexpr uint32_t kFeatureBits = 0x2117000;
inline constexpr int32_t kDefaultTimeJumpLimitMs = 120000;
inline constexpr uint32_t kMinResyncIntervalS = 600;
inline constexpr uint32_t kDefaultOutputMode = 2;
inline constexpr int kDfCount = 32;

struct ProcessState {
  std::atomic<bool> restart{false};                  // shutdown re-executes the program
  std::atomic<int32_t> timeJumpLimitMs{kDefaultTimeJumpLimitMs};
  std::atomic<uint32_t> resyncIntervalS{kMinResyncIntervalS};
  std::atomic<uint32_t> outputMode{kDefaultOutputMode};  // bit mask for the master thread
  std::atomic<FILE*> debugStream{nullptr};
  std::atomic<bool> debugEnabled{false};
  std::array<std::atomic<uint32_t>, kDfCount> dfCounters{};  // per downlink format
  std::atomic<int32_t> dfResetTime{0};                       // UTC seconds
  std::atomic<uint32_t> featureWord{0};
  std::atomic<bool> piawareInstalled{false};
  // Set by the receiver and service set-up.
  std::atomic<int> readerCount{0};
  std::atomic<bool> mlatEnabled{false};
};

ProcessState& process();

// The stop request: publishes shutdown=yes, writes the monitor file if its
// automatic write is due, clears the running flag. Any thread may call it
// (not a signal handler: signals reach it through the signal thread).
void requestStop();
// Asks for a restart by re-execution, then stops (the web interface).
void requestRestart();

}  // namespace zf
