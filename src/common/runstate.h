// The process-wide running flag, polled by every loop, and an interruptible
// sleep: a stop request wakes every sleeper at once, so that the station
// never makes its owner wait for a pass that can no longer matter.
#pragma once

#include <chrono>

namespace zf {

bool running();
// Clears the running flag and wakes every sleepWhileRunning(). Safe from any
// thread (not from a signal handler: signals go through the signal thread).
void clearRunning();
// Sets the flag again (tests only; the process sets it once at start).
void resetRunning();

// The stop request: publishes shutdown=yes (see common/status.h) and clears
// the running flag. Any thread may call it (not a signal handler: signals
// reach it through the signal thread).
void requestStop();
// The stop request of a part that ends the station on purpose (the feed's
// self-kill): the orderly shutdown runs as for any stop, and the process
// then ends with `status`. The first non-zero status asked for is kept.
void requestStopWithStatus(int status);
// The status the process ends with after an orderly shutdown (0 unless a
// part asked for another).
int stopExitStatus();
// Asks for a restart by re-execution, then stops (the web interface, a
// large clock step).
void requestRestart();
bool restartRequested();
// Tests: forget a restart request.
void clearRestartRequest();

// A descriptor that polls readable (POLLIN) from the moment the running
// flag is cleared until it is set again: a thread that waits in poll() on
// its own descriptors adds it and needs no time-out to notice a stop.
// -1 when the system gave none (the waits then need their time-out).
int stopDescriptor();

// Sleeps for d or until the running flag is cleared; returns running().
// Goes through the clock seam: a test clock advances instead of sleeping.
bool sleepWhileRunning(std::chrono::microseconds d);

}  // namespace zf
