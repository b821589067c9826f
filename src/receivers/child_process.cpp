#include "receivers/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/util.h"

namespace zf {
namespace {

constexpr char kTerminatingText[] = "[main][i]Terminating child process %u with SIGETERM\n";
constexpr char kKillText[] = "Could not terminate child process %u with SIGTERM, trying SIGKILL\n";
constexpr char kCouldNotKillText[] = "[main][e]Could not kill child process %u!\n";
constexpr char kExecFailedText[] = "[reader][e]Could not execute %s: %s\n";
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr std::chrono::milliseconds kReapPoll{10};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool executable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file to execute for a program word: a word with a '/' names a file
// (made absolute, since the child changes its directory first); a bare word
// is looked up in PATH.
std::string programPath(const std::string& word) {
  if (word.find('/') != std::string::npos) {
    if (word[0] == '/') return word;
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return word;
    return std::string(cwd) + "/" + word;
  }
  const char* env = getenv("PATH");
  std::string path = env != nullptr && *env != '\0' ? env : kDefaultPath;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate;
    if (end == start) {
      candidate.push_back('.');
    } else {
      candidate.append(path, start, end - start);
    }
    candidate.push_back('/');
    candidate.append(word);
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::string();
}

}  // namespace

std::vector<std::string> splitCommandWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
      continue;
    }
    if (isBlank(c)) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string commandWorkingDirectory(const std::string& command) {
  size_t blank = command.find(' ');
  std::string first = command.substr(0, blank);
  size_t cut = first.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return first.substr(0, cut + 1);
}

ChildProcess::~ChildProcess() { terminate(); }

int ChildProcess::start(const std::string& command, const std::string& workingDirectory,
                        int* outputFd) {
  if (running()) terminate();
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
  std::vector<std::string> words = splitCommandWords(command);
  if (words.empty()) return -1;
  std::string file = programPath(words[0]);
  if (file.empty()) {
    fprintf(stderr, "[reader][e]Program %s not found\n", words[0].c_str());
    return -1;
  }
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const char* dir = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

  int input[2];
  int output[2];
  int report[2];  // carries errno from a failed exec
  if (pipe2(input, O_CLOEXEC) != 0) return -1;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return -1;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    close(output[0]);
    close(output[1]);
    return -1;
  }
  // Keep the pipe ends clear of 0-2, so that moving them onto standard input
  // and output in the child never overwrites one with another (a station
  // started without standard input would otherwise be handed fd 0 here).
  for (int* end : {&input[0], &input[1], &output[0], &output[1], &report[0], &report[1]}) {
    if (*end > STDERR_FILENO) continue;
    int moved = fcntl(*end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved >= 0) {
      close(*end);
      *end = moved;
    }
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    if (!placeFdForExec(input[0], STDIN_FILENO) || !placeFdForExec(output[1], STDOUT_FILENO))
      _exit(1);
    if (dir != nullptr && chdir(dir) != 0) {
      // An unusable directory is ignored: the program runs where we are.
    }
    execv(file.c_str(), argv.data());
    // The parent reports the failure: it has the error and the program's
    // name, and the message cannot be lost with the child's output.
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof(err));
    (void)ignored;
    _exit(1);
  }
  close(input[0]);
  close(input[1]);  // nothing is sent to the child
  close(output[1]);
  close(report[1]);
  if (pid < 0) {
    close(output[0]);
    close(report[0]);
    return -1;
  }
  pid_ = pid;
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    // exec failed: the child never ran the program and exits at once, so it
    // is reaped without any termination sequence.
    close(output[0]);
    fprintf(stderr, kExecFailedText, file.c_str(), strerror(err));
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
    errno = err;
    return -1;
  }
  *outputFd = output[0];
  return 0;
}

bool ChildProcess::poll() {
  if (pid_ <= 0 || reaped_) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = r == pid_ ? st : -1;
    return true;
  }
  return false;
}

bool ChildProcess::waitGone(std::chrono::milliseconds total) {
  auto deadline = std::chrono::steady_clock::now() + total;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
  return true;
}

void ChildProcess::terminate() {
  if (pid_ <= 0 || poll()) return;
  const auto patience = kFirstWait + kStepWait * kWaitSteps;
  printf(kTerminatingText, unsigned(pid_));
  fflush(stdout);
  kill(pid_, SIGTERM);
  if (!waitGone(patience)) {
    fprintf(stderr, kKillText, unsigned(pid_));
    kill(pid_, SIGKILL);
    if (!waitGone(patience)) fprintf(stderr, kCouldNotKillText, unsigned(pid_));
  }
  if (!reaped_) {
    // Still ours (not reaped), so the id cannot belong to anyone else yet.
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
  }
}

}  // namespace zf
