// Status keys: named status values that every part of the station publishes
// (receiver state, counters, the clock, the feed). The parts publish through
// this small interface; the station's status monitor implements it and
// installs itself at start-up, so a subsystem never needs to know where its
// keys end up (a file, the web interface, a test's map).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zf {

class StatusSink {
 public:
  virtual ~StatusSink() = default;

  // Sets the key's value (created when missing).
  virtual void setText(std::string_view key, std::string value) = 0;
  // Adds n to the key's decimal value (missing counts as 0); returns the sum.
  virtual uint64_t addToCounter(std::string_view key, uint64_t n) = 0;

  void set(std::string_view key, bool value) { setText(key, value ? "1" : "0"); }
  void set(std::string_view key, const char* value) { setText(key, value ? value : ""); }
  void set(std::string_view key, std::string_view value) { setText(key, std::string(value)); }
  void set(std::string_view key, const std::string& value) { setText(key, value); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void set(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) {
      setText(key, std::to_string(static_cast<long long>(value)));
    } else {
      setText(key, std::to_string(static_cast<unsigned long long>(value)));
    }
  }
  // UTC seconds as "%Y-%m-%d %H:%M:%S" (asText) or as a number.
  void setTime(std::string_view key, int64_t utcSeconds, bool asText);
};

// The installed sink; before anything is installed, one that keeps nothing.
StatusSink& status();
// Installs `sink` (nullptr: back to the one that keeps nothing). The sink
// must outlive every thread that publishes.
void setStatusSink(StatusSink* sink);

// A sink that keeps the values in memory: for tests, and for tools that
// want to read back what a component published.
class MemoryStatus : public StatusSink {
 public:
  void setText(std::string_view key, std::string value) override;
  uint64_t addToCounter(std::string_view key, uint64_t n) override;
  std::optional<std::string> get(std::string_view key) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace zf
