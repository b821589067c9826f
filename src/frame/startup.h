// The process entry of the station: start-up, supervision and shutdown.
#pragma once

#include <string>
#include <vector>

namespace zf {

inline constexpr int kFatalStatus = -1;  // exit status 255

// The whole life of the process; returns main's result, or does not
// return when it re-executes itself for a restart.
int runStation(int argc, char** argv);

// The arithmetic self-test: distance between LAX and KRK in whole
// nautical miles (5296), checked against 5290..5300.
int mathSelfTestValue();
bool mathSelfTest();

// The pieces of the station this build has not wired in (empty worker slots
// and hooks), by name. Start-up names each in a line so that an owner knows
// what the station does not do, instead of finding out from its silence.
std::vector<std::string> missingPieces();

// Prints the usage text with the program name.
void printUsage(const char* argv0);

// Re-executes the running program image (or `image`, for tests) with the
// same arguments. Returns only when that failed, after printing why.
void reexecute(char** argv, const char* image = nullptr);

}  // namespace zf
