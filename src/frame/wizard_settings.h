// The sign-up wizard as the station runs it: settings from the options,
// the service's self-service endpoint, the station's configuration writer.
#pragma once

namespace zf {

// Runs the wizard on the console; returns its result (0, -1 or -2).
int runStationWizard(const char* argv0, bool reconfigure);

}  // namespace zf
