// Connects the station's pieces to the start-up seams (frame/workers.h).
#pragma once

namespace zf {

// Installs every worker slot and hook of the pieces this build has.
void wireStation();

}  // namespace zf
