/*
 * Runs the feed thread's two nested loops. The outer one obtains a plan through the configure
 * callback, and the inner one runs one connection after another against the plan's servers, with a
 * wait after each, until the station stops, a login asks for a new configuration or quick failures
 * pile up. The thread writes its history under logMutex_ and its counters as atomics, so other
 * threads can read both while it runs. The run flag must be cleared before join(), since waking
 * the hand-over alone does not end the loops.
 */
#include "feed/feed_thread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

#include "common/clock.h"
#include "common/lock.h"
#include "common/runstate.h"

#include <unistd.h>

namespace zf {
namespace {

constexpr const char* kPrefix = "[feed]";
constexpr const char* kTerminatedLine = "[feed][x]Feeding thread terminated\n";
constexpr const char* kFailedOnStartLine = "[feed][i]Failed on start, Sleeping 120 seconds\n";
constexpr const char* kFailedLine = "[feed][i]Failed, Sleeping 30 seconds\n";
constexpr const char* kWaitingLine = "[feed][n]waiting %lu seconds\n";
constexpr const char* kLoginErrorLine = "[feed][e]%s\n";

}  // namespace

unsigned feedJitter() {
  // Guards the draws only; the language already makes the generator's one-time seeding
  // thread-safe.
  static std::mutex m;
  static std::minstd_rand generator = [] {
    std::random_device::result_type seed = 0;
    try {
      std::random_device rd;
      seed = rd();
    } catch (const std::exception&) {
    }
    // Without a random source, the process id and the clock still differ.
    seed ^= std::random_device::result_type(::getpid()) * 2654435761u ^
            std::random_device::result_type(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::minstd_rand(seed == 0 ? 1 : seed);
  }();
  std::lock_guard<std::mutex> lock(m);
  return unsigned(generator());
}

// connection_ is built from settings_, not from the moved-from parameter, which relies on
// settings_ being declared before connection_.
FeedThread::FeedThread(FeedHandOver& handOver, FeedThreadSettings settings)
    : handOver_(handOver), settings_(std::move(settings)), connection_(handOver, settings_.connection) {}

// Destroying a std::thread that is still joinable would terminate the process.
FeedThread::~FeedThread() { join(); }

bool FeedThread::start() {
  // A thread whose body has ended stays joinable, so a restart is refused until join() was called.
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] {
      setThreadName(kThreadName);
      run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FeedThread::join() {
  handOver_.wakeAll();
  if (thread_.joinable()) thread_.join();
}

// value is read as text for the login message only; context is the FeedThread that run() passed
// along.
void FeedThread::onEvent(int event, const void* value, void* context) {
  auto* self = static_cast<FeedThread*>(context);
  if (event == kFeedEventConnected) self->connected_ = true;
  if (event == kFeedEventDisconnected) self->connected_ = false;
  if (event == kFeedEventLoginMessage && value != nullptr)
    std::printf(kLoginErrorLine, static_cast<const char*>(value));  // already made safe
}

bool FeedThread::sleepSeconds(uint32_t seconds) {
  // One wait: a stop ends it at once, so it needs no slices.
  return sleepWhileRunning(settings_.waitUnit * int64_t(seconds));
}

std::vector<std::string> FeedThread::attempts() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return {attempts_.begin(), attempts_.end()};
}

std::vector<uint32_t> FeedThread::waits() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return {waits_.begin(), waits_.end()};
}

void FeedThread::run() {
  if (settings_.onStart) settings_.onStart();
  bool everConfigured = false;
  while (running()) {
    // An empty configure callback counts as a failed download.
    std::optional<FeedPlan> plan = settings_.configure ? settings_.configure() : std::nullopt;
    // A stop during the download is a stop, not a failure.
    if (!running()) break;
    if (!plan) {
      std::printf(everConfigured ? kFailedLine : kFailedOnStartLine);
      std::fflush(stdout);
      sleepSeconds(everConfigured ? kFailureWaitSeconds : kFirstFailureWaitSeconds);
      continue;
    }
    everConfigured = true;
    ++configurations_;
    // Comes before the disabled check, so that waiting readers go on even when the feed is
    // switched off.
    if (settings_.onConfigured) settings_.onConfigured();
    if (plan->disabled) break;
    if (plan->servers.empty()) {
      // Applied (the readers go on), but with no server to feed: ask again
      // after the wait of a failed download.
      std::printf(kFailedLine);
      std::fflush(stdout);
      sleepSeconds(kFailureWaitSeconds);
      continue;
    }

    size_t index = 0;
    unsigned quickFailures = 0;
    while (running()) {
      const int64_t startedAt = utcSeconds();
      const FeedAttempt attempt = settings_.attempt ? settings_.attempt() : FeedAttempt{};
      const ServiceServer& server = plan->servers[index];
      {
        std::lock_guard<std::mutex> lock(logMutex_);
        attempts_.push_back(server.host + ":" + std::to_string(server.port));
        if (attempts_.size() > kKeptHistory) attempts_.pop_front();
      }
      ++attemptCount_;
      const int r = connection_.run(server.host, server.port, attempt.alias, attempt.key, attempt.mode,
                                    &FeedThread::onEvent, this, kPrefix);
      // Covers a run() that returned without a disconnect event.
      connected_ = false;
      // This path skips the failure count and the wait history; leaving the inner loop fetches a
      // new plan, which starts again at its first server.
      if (r == kLoginNeedsReconfigure) {
        if (running()) sleepSeconds(kReconfigureWaitSeconds);
        break;
      }
      if (!running()) break;
      const int64_t lasted = utcSeconds() - startedAt;
      // A connection of 30 to 299 seconds leaves the count as it is and stays on the same server.
      if (lasted < kQuickFailureSeconds) {
        ++quickFailures;
        if (!settings_.debug) index = (index + 1) % plan->servers.size();
      } else if (lasted >= kHealthyConnectionSeconds) {
        // Drops weeks apart are no run of failures.
        quickFailures = 0;
      }
      const unsigned jitter = settings_.random ? settings_.random() : feedJitter();
      // The first quick failure gives 2 x 5 + 0..4, so 10 to 14 seconds; the fifth gives 30 to 34.
      uint32_t wait = (quickFailures + 1) * kWaitStepSeconds + jitter % kWaitJitterSeconds;
      if (wait > kWaitMaxSeconds) wait = kWaitMaxSeconds;
      {
        std::lock_guard<std::mutex> lock(logMutex_);
        // Records the planned wait, even if a stop then cuts it short.
        waits_.push_back(wait);
        if (waits_.size() > kKeptHistory) waits_.pop_front();
      }
      std::printf(kWaitingLine, static_cast<unsigned long>(wait));
      std::fflush(stdout);
      if (!sleepSeconds(wait)) break;
      // Tested after the wait, so the configuration request is delayed too.
      if (quickFailures > kQuickFailuresBeforeReconfigure) break;
    }
    if (plan->disabled) break;
  }
  std::printf(kTerminatedLine);
  std::fflush(stdout);
}

}  // namespace zf
