/*
 * Runs the thread that regularly closes the active statistics collection and posts it over HTTP.
 * run() wakes at short intervals and, once the upload interval has passed, hands the closed
 * collection to upload(), which builds document and query once and repeats postDocument() with
 * growing pauses. Waiting is done in pause(), which stop() can cut short through wake_. The mutex
 * is not held during network calls, so reconfigure() need not wait for them.
 */
#include "stats/upload.h"

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/lock.h"
#include "common/runstate.h"
#include "common/sha1.h"
#include "common/thread.h"
#include "common/util.h"

namespace zf::stats {
namespace {

constexpr const char* kThreadName = "stats_thread";
constexpr const char* kLogStarted = "[stats][i]Stats thread started\n";
constexpr const char* kLogSent = "[stats][i]sent %u bytes\n";
constexpr const char* kLogReplyLine = "[stats][e]%s\n";
constexpr const char* kLogRefused = "[stats][e]upload refused by %s\n";
constexpr const char* kLogDropped = "[stats][e]upload failed %d times, %u bytes dropped\n";
constexpr long kClassBoundary = 5000;
constexpr int kConnectTimeoutSeconds = 10;
constexpr size_t kReplyLineBytes = 511;  // lines of up to 510 bytes
// A reply is a line or two; a longer one is not read to its end.
constexpr int kMaxReplyLines = 64;

}  // namespace

// Text that does not start with a number reads as 0 and gives 'F'; "4999" gives 'F' and "5000"
// gives 'T'.
char classLetterFor(const std::string& stationText) {
  return std::strtol(stationText.c_str(), nullptr, 10) < kClassBoundary ? 'F' : 'T';
}

std::string uploadQuery(const std::string& path, const std::string& stationText, char classLetter,
                        uint32_t uploadTime, const std::vector<uint8_t>& document) {
  uint32_t word = 0;
  // Packs up to four leading characters, first one lowest; missing ones stay 0. "1234" gives
  // 0x34333231, which with upload time 4096 makes i1=34332231.
  for (size_t i = 0; i < 4 && i < stationText.size(); ++i) word |= uint32_t(uint8_t(stationText[i])) << (8 * i);
  char head[64];
  std::snprintf(head, sizeof head, "?i1=%x&i2=%u&i3=", unsigned(uploadTime ^ word), unsigned(uploadTime));
  std::string q = path + head + sha1Hex(document.data(), document.size());
  q += "&i4=" + percentEncode(base64Encode(stationText));
  q += "&i5=";
  q += classLetter;
  q += "&v=3";
  return q;
}

bool postDocument(const std::string& host, uint16_t port, const std::string& pathAndQuery,
                  const std::vector<uint8_t>& document) {
  nPP::cHTTPReader reader;
  if (reader.request(host.c_str(), pathAndQuery.c_str(), nullptr, document.data(),
                     uint32_t(document.size()), port, kConnectTimeoutSeconds) != 0) {
    return false;
  }
  // A status other than 200 is a failure whatever the body says.
  if (!reader.statusOk()) {
    std::printf(kLogRefused, logSafe(host).c_str());
    return false;
  }
  char line[kReplyLineBytes];
  for (int i = 0; i < kMaxReplyLines; ++i) {
    int r = reader.readLine(line, sizeof line);
    if (r != nPP::kReadData && r != nPP::kReadEnd) return false;
    // Tested before the end check, so an "OK" that comes together with kReadEnd still counts.
    if (std::string_view(line) == kReplyOk) return true;
    if (line[0] != '\0') std::printf(kLogReplyLine, logSafe(line).c_str());
    if (r == nPP::kReadEnd) return false;
  }
  return false;
}

bool StatsThread::start(const StatsSettings& settings, Collector& collector) {
  if (thread_.joinable()) return false;
  // Set before the thread exists, so run() finds both in place. Only a pointer to the collector is
  // kept, so it must outlive the thread.
  settings_ = settings;
  collector_ = &collector;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = false;
  }
  return startThread(thread_, [this] { run(); });
}

void StatsThread::stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under the mutex, so that pause() cannot miss the wake-up between testing stop_ and going
    // to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, which pause() needs to return. stop_ is not looked at during an HTTP
  // attempt, so the join waits for that to finish.
  if (thread_.joinable()) thread_.join();
}

bool StatsThread::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(mutex_);
  wake_.wait_for(g, d, [this] { return stop_; });
  return !stop_ && running();
}

void StatsThread::reconfigure(const StatsSettings& settings) {
  std::lock_guard<std::mutex> g(mutex_);
  settings_ = settings;
}

StatsSettings StatsThread::settings() const {
  std::lock_guard<std::mutex> g(mutex_);
  return settings_;
}

void StatsThread::upload(const Collection& closed, uint32_t uploadTime) {
  // The settings of the latest configuration (a later answer may change the
  // station text or class).
  const StatsSettings settings = this->settings();
  std::vector<uint8_t> doc = buildDocument(closed, uploadTime);
  // Built once, so every attempt sends the same time, hash and station text even if reconfigure()
  // is called in between.
  std::string query = uploadQuery(settings.path, settings.stationText, settings.classLetter, uploadTime, doc);
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    if (postDocument(settings.host, settings.port, query, doc)) {
      std::printf(kLogSent, unsigned(doc.size()));
      ++delivered_;
      return;
    }
    // The pause also follows the last failed attempt. A stop during it returns without counting
    // the document as dropped.
    if (!pause(settings.retryStep * attempt)) return;
  }
  std::printf(kLogDropped, kUploadAttempts, unsigned(doc.size()));
  ++dropped_;
}

void StatsThread::run() {
  setThreadName(kThreadName);
  std::printf("%s", kLogStarted);
  int64_t lastSwitch = monoMicros();
  while (pause(settings().checkPeriod)) {
    const int64_t interval = std::chrono::duration_cast<std::chrono::microseconds>(settings().interval).count();
    if (monoMicros() - lastSwitch < interval) continue;
    // Taken before the upload, so time spent on retries counts towards the next interval.
    lastSwitch = monoMicros();
    const Collection& closed = collector_->take();
    upload(closed, uint32_t(utcSeconds()));
  }
}

}  // namespace zf::stats
