#include "common/web_files.h"

#include <cstdint>
#include <mutex>

#include "common/clock.h"

namespace zf {
namespace {

// Half the minimum, so subtracting it from the clock does not overflow.
constexpr int64_t kNever = INT64_MIN / 2;

std::mutex g_mutex;
WebFileSink g_sink;
int64_t g_feedPublishedMono = kNever;

bool store(std::string_view text) {
  if (!g_sink) return false;
  if (text.size() < kJsonpOpen.size() + kJsonpClose.size() || !text.starts_with(kJsonpOpen) ||
      !text.ends_with(kJsonpClose)) {
    return false;
  }
  g_sink(kWebFlightsJs, text);
  // "zelt_callback({});" leaves "{}".
  g_sink(kWebFlightsJson, text.substr(kJsonpOpen.size(),
                                      text.size() - kJsonpOpen.size() - kJsonpClose.size()));
  return true;
}

}  // namespace

void setWebFileSink(WebFileSink sink) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_sink = std::move(sink);
}

bool publishWebJson(std::string_view text) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_feedPublishedMono = monoMicros();
  return store(text);
}

bool publishMasterWebJson(std::string_view text) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (monoMicros() - g_feedPublishedMono < int64_t(kFeedCopiesHoldSeconds) * 1000000) return false;
  return store(text);
}

bool publishWebFile(std::string_view name, std::string_view content) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!g_sink) return false;
  g_sink(name, content);
  return true;
}

void resetWebJsonSources() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_feedPublishedMono = kNever;
}

}  // namespace zf
