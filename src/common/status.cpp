/*
 * Holds the process-wide pointer through which status values reach their sink, and defines two
 * sinks: one that discards values and one that keeps them as text in a map. The pointer is never
 * null, because installing null selects the discarding sink. Times and counters also end up as
 * text under their key.
 */
#include "common/status.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace zf {
namespace {

class NullStatus : public StatusSink {
 public:
  void setText(std::string_view, std::string) override {}
  uint64_t addToCounter(std::string_view, uint64_t n) override { return n; }
};

NullStatus g_null;
std::atomic<StatusSink*> g_sink{&g_null};

}  // namespace

void StatusSink::setTime(std::string_view key, int64_t utcSeconds, bool asText) {
  if (!asText) {
    setText(key, std::to_string(utcSeconds));
    return;
  }
  time_t t = time_t(utcSeconds);
  struct tm tm{};
  char buf[64] = "";
  // When the conversion fails, buf is still empty and the key is set to an empty text.
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  setText(key, buf);
}

StatusSink& status() { return *g_sink.load(std::memory_order_acquire); }

void setStatusSink(StatusSink* sink) {
  // The release store pairs with the acquire load in status(), so a thread that sees the new
  // pointer also sees the sink fully constructed.
  g_sink.store(sink != nullptr ? sink : &g_null, std::memory_order_release);
}

void MemoryStatus::setText(std::string_view key, std::string value) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

uint64_t MemoryStatus::addToCounter(std::string_view key, uint64_t n) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = values_.find(key);
  // Lookup and update share one lock, so concurrent adds are not lost. Text without leading digits
  // counts as 0.
  uint64_t sum = n + (it == values_.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10));
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::to_string(sum));
  } else {
    it->second = std::to_string(sum);
  }
  return sum;
}

std::optional<std::string> MemoryStatus::get(std::string_view key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryStatus::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  values_.clear();
}

}  // namespace zf
