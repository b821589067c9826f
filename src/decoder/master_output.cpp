#include "decoder/master_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "decoder/master_output_registry.h"

namespace zf {

namespace {

std::vector<MasterOutput*>& registry() {
  static std::vector<MasterOutput*> outputs;
  return outputs;
}

std::atomic<uint32_t> g_outputMode{kOutputModeDefault};
std::array<std::atomic<uint32_t>, kDfCounterCount> g_dfCounters{};
std::atomic<bool> g_dfCounting{false};

}  // namespace

void registerMasterOutput(MasterOutput* output) {
  auto& r = registry();
  if (output && std::find(r.begin(), r.end(), output) == r.end()) r.push_back(output);
}

void unregisterMasterOutput(MasterOutput* output) {
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), output), r.end());
}

void clearMasterOutputs() { registry().clear(); }

const std::vector<MasterOutput*>& registeredMasterOutputs() { return registry(); }

uint32_t outputMode() { return g_outputMode.load(std::memory_order_relaxed); }
void setOutputMode(uint32_t mode) { g_outputMode.store(mode, std::memory_order_relaxed); }

uint32_t dfCounter(int df) {
  if (df < 0 || df >= kDfCounterCount) return 0;
  return g_dfCounters[df].load(std::memory_order_relaxed);
}

void takeDfCounters(uint32_t out[kDfCounterCount]) {
  for (int i = 0; i < kDfCounterCount; ++i)
    out[i] = g_dfCounters[i].exchange(0, std::memory_order_relaxed);
}

void countDownlinkFormat(int df) {
  if (df < 0 || df >= kDfCounterCount) return;
  g_dfCounters[df].fetch_add(1, std::memory_order_relaxed);
}

bool dfCountingEnabled() { return g_dfCounting.load(std::memory_order_relaxed); }
void setDfCountingEnabled(bool on) { g_dfCounting.store(on, std::memory_order_relaxed); }

}  // namespace zf
