#include "frame/process.h"

namespace zf {

// Kept in the image as one text; `used` so the linker keeps it.
[[gnu::used]] const char kVersionMarked[] = "QUORVAX-VER:1.0.16-5";

ProcessState& process() {
  // Never destroyed, like the singletons: read until the process ends.
  static ProcessState* p = new ProcessState;
  return *p;
}

}  // namespace zf
