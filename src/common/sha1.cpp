#include "common/sha1.h"

// libcrypto's SHA1_* routines compute the digest directly. They are marked
// deprecated in favour of EVP, but EVP starts the library's provider
// machinery on its first call (reading openssl.cnf and faulting in about
// 3 MB of the shared library on a station that feeds), all for one hash.
// The build links these routines from the static libcrypto, so that the
// shared one is not mapped at all.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

namespace zf {

Sha1Digest sha1(const void* data, size_t size) {
  static_assert(SHA_DIGEST_LENGTH == std::tuple_size_v<Sha1Digest>);
  Sha1Digest digest{};
  SHA_CTX ctx;
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, data, size) != 1 || SHA1_Final(digest.data(), &ctx) != 1)
    throw std::runtime_error("SHA-1 failed");
  return digest;
}

std::string sha1Hex(const void* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * std::tuple_size_v<Sha1Digest>);
  for (uint8_t b : sha1(data, size)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace zf
