#include "web/guess_throttle.h"

#include <algorithm>

namespace zf::web {

int64_t GuessThrottle::waitMs(uint32_t address, int64_t nowMs) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = records_.find(address);
  if (it == records_.end()) return 0;
  if (nowMs - it->second.lastFailureMs >= kForgetMs) {
    records_.erase(it);
    return 0;
  }
  return std::max<int64_t>(0, it->second.openAtMs - nowMs);
}

void GuessThrottle::failed(uint32_t address, int64_t nowMs) {
  std::lock_guard<std::mutex> g(mutex_);
  if (records_.size() >= kMaxAddresses && !records_.count(address)) {
    // Full: forget the address that failed longest ago.
    auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailureMs < b.second.lastFailureMs;
    });
    records_.erase(oldest);
  }
  Record& r = records_[address];
  if (r.failures > 0 && nowMs - r.lastFailureMs >= kForgetMs) r = Record{};
  ++r.failures;
  r.lastFailureMs = nowMs;
  int beyond = r.failures - kFreeFailures;
  if (beyond > 0) {
    int64_t wait = kFirstWaitMs;
    for (int i = 1; i < beyond && wait < kMaxWaitMs; ++i) wait *= 2;
    r.openAtMs = nowMs + std::min(wait, kMaxWaitMs);
  }
}

void GuessThrottle::succeeded(uint32_t address) {
  std::lock_guard<std::mutex> g(mutex_);
  records_.erase(address);
}

size_t GuessThrottle::size() {
  std::lock_guard<std::mutex> g(mutex_);
  return records_.size();
}

}  // namespace zf::web
