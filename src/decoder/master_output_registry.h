// The registered master outputs, for the master itself.
#pragma once

#include <vector>

#include "decoder/master_output.h"

namespace zf {

const std::vector<MasterOutput*>& registeredMasterOutputs();

}  // namespace zf
