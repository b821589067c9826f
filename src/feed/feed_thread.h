// The feed thread: gets the feed configuration, applies it, then runs
// connections to the feed servers one after another, with growing jittered
// waits and server rotation between them, until the station stops. The
// configuration download and its application are handed in (they belong
// to the configuration code), so the loop here can be driven by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed_connection.h"
#include "feed/hand_over.h"

namespace zf {

struct ServiceServer {
  std::string host;
  uint16_t port = 0;
};

// What an applied configuration gives the connection loop.
struct FeedPlan {
  bool disabled = false;  // net-host=disabled: the thread ends
  std::vector<ServiceServer> servers;  // 1 to 8 entries
};

// Worked out again before every connection attempt (an option change takes
// effect at the next attempt).
struct FeedAttempt {
  FeedMode mode = FeedMode::Any;
  std::string key;    // session key, or the HTTP key in HTTP mode
  std::string alias;
};

// A draw of this process's jitter generator (seeded once from the
// system's random source).
unsigned feedJitter();

struct FeedThreadSettings {
  // Downloads and applies the configuration (printing its own lines);
  // nullopt when the download failed (or had no feed object).
  std::function<std::optional<FeedPlan>()> configure;
  std::function<FeedAttempt()> attempt;
  bool debug = false;  // option debug=yes: no server rotation
  // Once when the thread starts (the monitor's 1-s write interval).
  std::function<void()> onStart;
  // After each applied configuration (readers waiting for it go on).
  std::function<void()> onConfigured;
  // The jitter source (when empty, a generator of this process seeded from
  // the system's random source, so that stations do not share a schedule).
  std::function<unsigned()> random;
  // How long one second of the waits between attempts lasts (tests
  // shorten it).
  std::chrono::milliseconds waitUnit{1000};
  FeedConnectionSettings connection;
};

class FeedThread {
 public:
  static constexpr uint32_t kFirstFailureWaitSeconds = 120;
  static constexpr uint32_t kFailureWaitSeconds = 30;
  static constexpr uint32_t kReconfigureWaitSeconds = 60;
  // A connection shorter than this counts as a quick failure.
  static constexpr int64_t kQuickFailureSeconds = 30;
  // A connection that stayed up this long was healthy: the quick-failure
  // count starts again.
  static constexpr int64_t kHealthyConnectionSeconds = 300;
  static constexpr unsigned kQuickFailuresBeforeReconfigure = 4;  // the fifth reconfigures
  static constexpr uint32_t kWaitStepSeconds = 5;
  static constexpr uint32_t kWaitJitterSeconds = 5;
  static constexpr uint32_t kWaitMaxSeconds = 90;
  static constexpr const char* kThreadName = "th_network_client_feed";

  FeedThread(FeedHandOver& handOver, FeedThreadSettings settings);
  ~FeedThread();
  FeedThread(const FeedThread&) = delete;
  FeedThread& operator=(const FeedThread&) = delete;

  // Starts the thread; false when no thread could be created.
  bool start();
  // Wakes the connection's wait and joins (the run flag must be cleared).
  void join();
  // The thread body (tests run it directly).
  void run();

  bool connected() const { return connected_.load(); }
  // Servers of the last connection attempts and the waits between
  // connections (seconds), oldest first, at most kKeptHistory of each.
  std::vector<std::string> attempts() const;
  std::vector<uint32_t> waits() const;
  uint64_t attemptCount() const { return attemptCount_.load(); }
  static constexpr size_t kKeptHistory = 128;
  unsigned configurations() const { return configurations_.load(); }

 private:
  static void onEvent(int event, const void* value, void* context);
  // Sleeps in short steps; false when the station stopped.
  bool sleepSeconds(uint32_t seconds);

  FeedHandOver& handOver_;
  FeedThreadSettings settings_;
  FeedConnection connection_;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<unsigned> configurations_{0};
  mutable std::mutex logMutex_;
  std::deque<std::string> attempts_;
  std::deque<uint32_t> waits_;
  std::atomic<uint64_t> attemptCount_{0};
};

}  // namespace zf
