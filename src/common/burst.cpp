/*
 * Keeps one process-wide list of flusher pointers under one mutex; endBurst() runs them in
 * registration order and does not check the per-thread burst mark.
 */
#include "common/burst.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zf {
namespace {

std::mutex& flushersMutex() {
  static std::mutex m;
  return m;
}

std::vector<BurstFlusher*>& flushers() {
  static std::vector<BurstFlusher*> v;
  return v;
}

thread_local bool t_burstThread = false;

}  // namespace

void addBurstFlusher(BurstFlusher* flusher) {
  std::lock_guard<std::mutex> lock(flushersMutex());
  auto& v = flushers();
  // A second registration adds nothing, so each flusher runs once per burst.
  if (std::find(v.begin(), v.end(), flusher) == v.end()) v.push_back(flusher);
}

void removeBurstFlusher(BurstFlusher* flusher) {
  // Under the lock: an endBurst() that runs this flusher finishes first.
  std::lock_guard<std::mutex> lock(flushersMutex());
  auto& v = flushers();
  v.erase(std::remove(v.begin(), v.end(), flusher), v.end());
}

void setBurstThread(bool on) { t_burstThread = on; }

bool burstThread() { return t_burstThread; }

void endBurst() {
  // Held across the callbacks: std::mutex is not recursive, so a flusher registering another here
  // would lock it twice.
  std::lock_guard<std::mutex> lock(flushersMutex());
  for (BurstFlusher* f : flushers()) f->onBurstEnd();
}

}  // namespace zf
