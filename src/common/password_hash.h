// Web interface passwords as the configuration file keeps them: a salted,
// slow hash "pbkdf2-sha256$ITERATIONS$SALT$HASH" (PBKDF2-HMAC-SHA256, salt
// and hash in Base64). A value without that prefix is a password the owner
// wrote into the file by hand; it is accepted as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zf {

inline constexpr const char* kPasswordHashScheme = "pbkdf2-sha256";
// One check costs about 2 ms on a desktop CPU with SHA instructions and an
// estimated 30-40 ms on a Raspberry Pi 3; the web interface pays it once per
// browser and per wrong password, not per request (PasswordCheck). The
// count is part of the stored value, so it can change without breaking a
// file.
inline constexpr uint32_t kPasswordIterations = 20000;
// A stored value asking for more is refused, not worked through for minutes.
inline constexpr uint32_t kMaxPasswordIterations = 1000000;

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// PBKDF2-HMAC-SHA256 with one output block (32 bytes).
Sha256Digest pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations);

// The stored form of plain, with a fresh random salt. Throws
// std::runtime_error when the system has no random bytes to give.
std::string hashPassword(std::string_view plain, uint32_t iterations = kPasswordIterations);
// Whether presented is the password stored (hashed or written by hand).
// A malformed hash (bad Base64, wrong lengths, iterations 0 or above the
// limit, missing fields) matches nothing. Constant time in the secret.
bool verifyPassword(std::string_view stored, std::string_view presented);
// The value has the hashed form's prefix (well formed or not).
bool isHashedPassword(std::string_view stored);

// verifyPassword for a server that is asked on every request: the password
// last found right is remembered as its SHA-256, so only a different
// password pays the slow hash again. Safe to call from several threads.
class PasswordCheck {
 public:
  explicit PasswordCheck(std::string stored = {}) : stored_(std::move(stored)) {}
  bool empty() const { return stored_.empty(); }
  bool matches(std::string_view presented);

 private:
  std::string stored_;
  std::mutex mutex_;
  bool remembered_ = false;
  Sha256Digest right_{};
};

}  // namespace zf
