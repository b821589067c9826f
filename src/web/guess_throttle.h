// Slows down password guessing: per client address, the first few wrong
// passwords are answered at once, after that each wrong one closes the
// address for a growing while (up to a few seconds), during which its
// requests with a password are answered "429 Too Many Requests" without
// looking at the password. No thread ever waits for it. A right password
// once the address may try again clears its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace zf::web {

class GuessThrottle {
 public:
  static constexpr int kFreeFailures = 2;      // answered without a wait
  static constexpr int64_t kFirstWaitMs = 250;  // doubled with every further one
  static constexpr int64_t kMaxWaitMs = 4000;
  static constexpr int64_t kForgetMs = 10 * 60 * 1000;  // a quiet address starts afresh
  static constexpr size_t kMaxAddresses = 1024;

  // Milliseconds until address may try a password again (0: now).
  int64_t waitMs(uint32_t address, int64_t nowMs);
  void failed(uint32_t address, int64_t nowMs);
  void succeeded(uint32_t address);
  size_t size();

 private:
  struct Record {
    int failures = 0;
    int64_t lastFailureMs = 0;
    int64_t openAtMs = 0;
  };
  std::mutex mutex_;
  std::map<uint32_t, Record> records_;
};

}  // namespace zf::web
