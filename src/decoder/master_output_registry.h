// The registered master outputs, for the master itself. Registration only
// appends (up to kMaxMasterOutputs) and publishes the new count last, so the
// master can walk the list on every frame without a lock even if an output
// registers after the master thread started.
#pragma once

#include <cstddef>

#include "decoder/master_output.h"

namespace zf {

inline constexpr size_t kMaxMasterOutputs = 16;

// The number of registered outputs and each one (index below the count).
size_t registeredOutputCount();
MasterOutput* registeredOutput(size_t index);

}  // namespace zf
