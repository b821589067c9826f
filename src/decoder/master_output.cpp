/*
 * Keeps the list of outputs the master calls, plus the output mode and the downlink format
 * counters, all in atomics. Changes to the list take a mutex; readers take none and go by the
 * count, which says how many slots are valid.
 */
#include "decoder/master_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "decoder/master_output_registry.h"

namespace zf {

namespace {

struct Registry {
  std::mutex writers;  // registration against registration
  std::array<std::atomic<MasterOutput*>, kMaxMasterOutputs> slots{};
  std::atomic<size_t> count{0};
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<uint32_t> g_outputMode{kOutputModeDefault};
std::array<std::atomic<uint32_t>, kDfCounterCount> g_dfCounters{};
std::atomic<bool> g_dfCounting{false};

}  // namespace

void registerMasterOutput(MasterOutput* output) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.writers);
  const size_t n = r.count.load(std::memory_order_relaxed);
  if (!output || n == kMaxMasterOutputs) return;
  for (size_t i = 0; i < n; ++i)
    if (r.slots[i].load(std::memory_order_relaxed) == output) return;
  // The slot is filled before the count is released. A reader that acquires the new count
  // therefore also sees the pointer behind it.
  r.slots[n].store(output, std::memory_order_relaxed);
  r.count.store(n + 1, std::memory_order_release);
}

void unregisterMasterOutput(MasterOutput* output) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.writers);
  size_t n = r.count.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (r.slots[i].load(std::memory_order_relaxed) != output) continue;
    // Later entries move down one slot, which keeps registration order without gaps: removing B
    // from A, B, C leaves A, C and a count of 2.
    for (size_t j = i + 1; j < n; ++j)
      r.slots[j - 1].store(r.slots[j].load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.count.store(--n, std::memory_order_release);
    return;
  }
}

void clearMasterOutputs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.writers);
  r.count.store(0, std::memory_order_release);
}

size_t registeredOutputCount() { return registry().count.load(std::memory_order_acquire); }

// The index is not checked: it must be below a count obtained from registeredOutputCount(), whose
// acquire load makes the relaxed load here sufficient.
MasterOutput* registeredOutput(size_t index) {
  return registry().slots[index].load(std::memory_order_relaxed);
}

uint32_t outputMode() { return g_outputMode.load(std::memory_order_relaxed); }
void setOutputMode(uint32_t mode) { g_outputMode.store(mode, std::memory_order_relaxed); }

uint32_t dfCounter(int df) {
  if (df < 0 || df >= kDfCounterCount) return 0;
  return g_dfCounters[df].load(std::memory_order_relaxed);
}

// Reading and zeroing are one exchange per counter, so an increment from another thread lands in
// this result or the next and is not lost.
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
