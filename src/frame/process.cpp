#include "frame/process.h"

#include "common/runstate.h"
#include "frame/monitor.h"

namespace zf {

// Kept in the image as one text; `used` so the linker keeps it.
[[gnu::used]] const char kVersionMarked[] = "QUORVAX-VER:1.0.16-5";

ProcessState& process() {
  static ProcessState* p = new ProcessState;
  return *p;
}

void requestStop() {
  Monitor& m = monitor();
  m.set("shutdown", "yes");  // set() writes the file when its write is due
  clearRunning();
}

void requestRestart() {
  process().restart = true;
  requestStop();
}

}  // namespace zf
