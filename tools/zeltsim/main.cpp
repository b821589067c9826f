// zeltsim: simulated Mode S / ADS-B traffic for testing and demonstrating
// the station. See --help.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "run.h"

namespace {

// Written by the signal handler and passed by reference to runGenerator, which gets the stop
// request through it.
std::atomic<bool> gStop{false};
constexpr const char* kVersion = "zeltsim 1.0";

void onSignal(int) { gStop.store(true); }

}  // namespace

// Exit status is 0 after a run, help or version, 1 when the run fails and 2 for a bad command
// line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zf::sim::Options opt;
  std::string error;
  switch (zf::sim::parseOptions(args, opt, error)) {
    case zf::sim::ParseResult::Help: std::fputs(zf::sim::kUsage, stdout); return 0;
    case zf::sim::ParseResult::Version: std::puts(kVersion); return 0;
    case zf::sim::ParseResult::Error:
      std::fprintf(stderr, "zeltsim: %s (see --help)\n", error.c_str());
      return 2;
    case zf::sim::ParseResult::Ok: break;
  }
  // Zeroed flags leave SA_RESTART off, so a signal interrupts a blocking call rather than having
  // it resumed.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a closed pipe or socket now fails with EPIPE, which can be handled, instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  zf::sim::RunSummary sum;
  const int rc = zf::sim::runGenerator(opt, gStop, sum, error);
  if (rc != 0) {
    std::fprintf(stderr, "zeltsim: %s\n", error.c_str());
    return 1;
  }
  if (!opt.quiet)
    std::fprintf(stderr, "zeltsim: %llu frames (%llu damaged), %.1f s simulated, %llu truth lines, %.2f s wall\n",
                 static_cast<unsigned long long>(sum.frames), static_cast<unsigned long long>(sum.damaged),
                 sum.simulatedSeconds, static_cast<unsigned long long>(sum.truthLines), sum.wallSeconds);
  return 0;
}
