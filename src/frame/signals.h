// Signal handling. The handlers only record the signal number in a pipe;
// a dedicated thread reads it and carries out the action, so no lock or
// stream is ever entered from a handler.
#pragma once

namespace zf {

inline constexpr int kForcedExitStatus = 245;  // a second stop request while stopping

// Installs the handlers for SIGUSR1, SIGUSR2, SIGTERM, SIGABRT, SIGINT,
// SIGHUP, ignores SIGPIPE and starts the signal thread (once). False when
// the pipe or the thread failed.
bool startSignalHandling();
// Ends and joins the signal thread. The handlers stay installed: a signal
// that arrives later is recorded in the pipe and never acted on.
void stopSignalHandling();

// The action for one signal, as the signal thread runs it (tests).
void handleSignal(int signo);

// SIGUSR1: writes and publishes the DF statistics, zeroes the counters.
void publishDfStatistics();

}  // namespace zf
