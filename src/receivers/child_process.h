// A child program whose standard output a link reads (a dump1090 process).
//
// The command is split into words and the program is executed directly with
// that argument list: no shell ever sees it, so words from the settings can
// add arguments but never run other commands. The child dies with the thread
// that started it (PR_SET_PDEATHSIG), so a killed station leaves no orphan
// holding the receiver; once reaped its process id is never signalled again.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zf {

// Splits a command line into words at blanks; '...' and "..." group words
// with blanks inside (the quotes are removed). Nothing else is interpreted.
std::vector<std::string> splitCommandWords(const std::string& command);

// The working directory of a command: its first word (up to the first blank)
// cut back to and including its last '/' or '\'; empty when it has none.
std::string commandWorkingDirectory(const std::string& command);

class ChildProcess {
 public:
  // Waits of the termination sequence.
  static constexpr std::chrono::milliseconds kFirstWait{500};
  static constexpr std::chrono::milliseconds kStepWait{250};
  static constexpr int kWaitSteps = 10;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the command with standard input at end of file and standard output
  // on a pipe whose read end (close-on-exec) is returned in *outputFd.
  // Returns 0, or -1 when the program cannot be found or started.
  int start(const std::string& command, const std::string& workingDirectory, int* outputFd);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // Reaps the child if it has exited; true once it is gone.
  bool poll();
  // SIGTERM, then SIGKILL, waiting between; always ends with the child reaped.
  void terminate();
  // Exit status of a reaped child (as from waitpid), -1 before.
  int status() const { return status_; }

 private:
  bool waitGone(std::chrono::milliseconds total);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace zf
