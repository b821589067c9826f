// The statistics upload: every interval the statistics thread closes the
// active collection, builds its document and posts it to the service's
// statistics endpoint, with up to five attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stats/collector.h"

namespace zf::stats {

inline constexpr const char* kStatsPath = "/new-stats/new-stats.php";
inline constexpr std::chrono::seconds kStatsInterval{600};
inline constexpr int kUploadAttempts = 5;
inline constexpr std::chrono::seconds kRetryStep{5};  // 5, 10, 15, 20, 25 s
inline constexpr std::chrono::milliseconds kClockCheckPeriod{2000};
inline constexpr const char* kReplyOk = "OK";

struct StatsSettings {
  std::string host;  // the statistics host
  uint16_t port = 80;
  std::string path = kStatsPath;
  std::chrono::seconds interval = kStatsInterval;
  std::string stationText;  // the identifier from the feed configuration
  char classLetter = 'T';
  // Tests shorten these.
  std::chrono::milliseconds checkPeriod = kClockCheckPeriod;
  std::chrono::milliseconds retryStep = kRetryStep;
};

// "F" when the station text read as a decimal number is below 5000, else "T".
char classLetterFor(const std::string& stationText);

// path?i1=..&i2=..&i3=<SHA-1 of the document>&i4=<station text in
// Base64>&i5=<class>&v=3. The Base64 text is percent-encoded, so its '+'
// and '/' reach the service as they are.
std::string uploadQuery(const std::string& path, const std::string& stationText, char classLetter,
                        uint32_t uploadTime, const std::vector<uint8_t>& document);

// One attempt: posts the document and reads the reply lines. True only for
// a 200 answer with a line "OK"; other lines are logged as errors.
bool postDocument(const std::string& host, uint16_t port, const std::string& pathAndQuery,
                  const std::vector<uint8_t>& document);

// The statistics thread ("stats_thread").
class StatsThread {
 public:
  ~StatsThread() { stop(); }
  // Starts the thread once; false when it runs already or cannot start.
  bool start(const StatsSettings& settings, Collector& collector);
  // Ends the thread at once (also in the middle of a retry pause) and joins it.
  void stop();
  bool started() const { return thread_.joinable(); }
  // A later configuration's settings (station text, class, host): the next
  // upload uses them.
  void reconfigure(const StatsSettings& settings);
  StatsSettings settings() const;
  // Documents delivered and dropped after every attempt failed.
  uint32_t delivered() const { return delivered_.load(); }
  uint32_t dropped() const { return dropped_.load(); }

 private:
  void run();
  bool pause(std::chrono::milliseconds d);  // false when asked to stop
  void upload(const Collection& closed, uint32_t uploadTime);

  StatsSettings settings_;
  Collector* collector_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards settings_ and stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<uint32_t> delivered_{0};
  std::atomic<uint32_t> dropped_{0};
};

}  // namespace zf::stats
