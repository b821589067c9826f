#include "common/password_hash.h"

// The digest routines are libcrypto's low-level SHA256_*, as for SHA-1
// (common/sha1.cpp): PKCS5_PBKDF2_HMAC and SHA256() go through EVP, which
// starts the library's provider machinery in the long-running station for
// one password check. HMAC and PBKDF2 on top of them are a few lines.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/util.h"

namespace zf {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMaxSaltBytes = 64;
constexpr size_t kBlock = 64;  // SHA-256's block size

// SHA-256 states after the HMAC key's inner and outer pads: each HMAC of
// the iteration then costs two compressions, not four.
struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 failed");
}

HmacKey hmacKey(std::string_view key) {
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Sha256Digest d = sha256(key);
    std::memcpy(k, d.data(), d.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = uint8_t(k[i] ^ 0x36);
    opad[i] = uint8_t(k[i] ^ 0x5c);
  }
  HmacKey h;
  check(SHA256_Init(&h.inner));
  check(SHA256_Update(&h.inner, ipad, kBlock));
  check(SHA256_Init(&h.outer));
  check(SHA256_Update(&h.outer, opad, kBlock));
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return h;
}

void hmac(const HmacKey& key, const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t* out) {
  SHA256_CTX c = key.inner;
  check(SHA256_Update(&c, a, an));
  if (bn > 0) check(SHA256_Update(&c, b, bn));
  check(SHA256_Final(out, &c));
  c = key.outer;
  check(SHA256_Update(&c, out, SHA256_DIGEST_LENGTH));
  check(SHA256_Final(out, &c));
}

// Decimal digits only, 1 to kMaxPasswordIterations.
bool parseIterations(std::string_view s, uint32_t& n) {
  if (s.empty() || s.size() > 7 || s[0] == '0') return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < 1 || v > kMaxPasswordIterations) return false;
  n = uint32_t(v);
  return true;
}

// Base64 as hashPassword writes it: decodes and encodes back to the same text.
bool parseBase64(std::string_view s, std::string& out) {
  std::optional<std::string> d = base64Decode(s);
  if (!d || base64Encode(*d) != s) return false;
  out = std::move(*d);
  return true;
}

std::string_view nextField(std::string_view& rest, bool& present) {
  size_t cut = rest.find('$');
  present = cut != std::string_view::npos;
  std::string_view field = rest.substr(0, cut);
  rest = present ? rest.substr(cut + 1) : std::string_view();
  return field;
}

bool sameBytes(std::string_view a, std::string_view b) {
  // Both sides hashed first: the comparison's time tells neither the
  // length nor how much of a guess was right.
  Sha256Digest x = sha256(a), y = sha256(b);
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
  Sha256Digest d{};
  SHA256_CTX c;
  check(SHA256_Init(&c));
  check(SHA256_Update(&c, data.data(), data.size()));
  check(SHA256_Final(d.data(), &c));
  return d;
}

Sha256Digest pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations) {
  HmacKey key = hmacKey(password);
  static constexpr uint8_t kBlockIndex[4] = {0, 0, 0, 1};
  uint8_t u[SHA256_DIGEST_LENGTH];
  hmac(key, reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), kBlockIndex, sizeof kBlockIndex, u);
  Sha256Digest t{};
  std::memcpy(t.data(), u, t.size());
  for (uint32_t i = 1; i < iterations; ++i) {
    hmac(key, u, sizeof u, nullptr, 0, u);
    for (size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(&key, sizeof key);
  return t;
}

std::string hashPassword(std::string_view plain, uint32_t iterations) {
  if (iterations < 1 || iterations > kMaxPasswordIterations) throw std::invalid_argument("iterations");
  uint8_t salt[kSaltBytes];
  size_t got = 0;
  while (got < sizeof salt) {
    ssize_t n = getrandom(salt + got, sizeof salt - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    got += size_t(n);
  }
  std::string_view s(reinterpret_cast<const char*>(salt), sizeof salt);
  Sha256Digest h = pbkdf2Sha256(plain, s, iterations);
  return std::string(kPasswordHashScheme) + '$' + std::to_string(iterations) + '$' + base64Encode(s) + '$' +
         base64Encode(h.data(), h.size());
}

bool isHashedPassword(std::string_view stored) {
  std::string prefix = std::string(kPasswordHashScheme) + '$';
  return stored.starts_with(prefix);
}

bool verifyPassword(std::string_view stored, std::string_view presented) {
  if (!isHashedPassword(stored)) return !stored.empty() && sameBytes(stored, presented);
  std::string_view rest = stored.substr(std::strlen(kPasswordHashScheme) + 1);
  bool more = false;
  std::string_view iterField = nextField(rest, more);
  if (!more) return false;
  std::string_view saltField = nextField(rest, more);
  if (!more) return false;
  std::string_view hashField = nextField(rest, more);
  if (more) return false;  // a field too many
  uint32_t iterations = 0;
  std::string salt, hash;
  if (!parseIterations(iterField, iterations) || !parseBase64(saltField, salt) || !parseBase64(hashField, hash))
    return false;
  if (salt.size() < kMinSaltBytes || salt.size() > kMaxSaltBytes || hash.size() != SHA256_DIGEST_LENGTH) return false;
  Sha256Digest got = pbkdf2Sha256(presented, salt, iterations);
  return CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

bool PasswordCheck::matches(std::string_view presented) {
  if (stored_.empty()) return false;
  Sha256Digest d = sha256(presented);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remembered_ && CRYPTO_memcmp(d.data(), right_.data(), d.size()) == 0) return true;
  }
  // The slow check runs without the lock: other handlers are not held up.
  if (!verifyPassword(stored_, presented)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  right_ = d;
  remembered_ = true;
  return true;
}

}  // namespace zf
