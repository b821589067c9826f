#include "frame/workers.h"

#include <array>

namespace zf {
namespace {

std::array<WorkerSlot, size_t(WorkerId::Count)>& slots() {
  static auto* s = new std::array<WorkerSlot, size_t(WorkerId::Count)>{{
      {"master", {}, {}},      {"readers", {}, {}},    {"basestation", {}, {}},
      {"bs-server", {}, {}},   {"beast-server", {}, {}}, {"mlat", {}, {}},       {"gps-only", {}, {}},
      {"feed", {}, {}},        {"raw-server", {}, {}}, {"stats", {}, {}},
      {"http", {}, {}},        {"files", {}, {}},
  }};
  return *s;
}

}  // namespace

WorkerSlot& worker(WorkerId id) { return slots()[size_t(id)]; }

void setWorker(WorkerId id, std::function<bool(int)> start, std::function<void()> stop) {
  WorkerSlot& w = worker(id);
  w.start = std::move(start);
  w.stop = std::move(stop);
  w.started = 0;
}

StationHooks& stationHooks() {
  static auto* h = new StationHooks;
  return *h;
}

// Dropping the functions also releases whatever they captured from their owner; the slot names
// stay.
void resetWorkers() {
  for (WorkerSlot& w : slots()) {
    w.start = nullptr;
    w.stop = nullptr;
    w.started = 0;
  }
  stationHooks() = StationHooks{};
}

}  // namespace zf
