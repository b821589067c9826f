#include "common/password_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "common/util.h"

namespace zf {
namespace {

// Few iterations keep the tests quick; the format is the same.
constexpr uint32_t kFew = 50;

std::string hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Published PBKDF2-HMAC-SHA256 vectors, a key longer than one block, and
// libcrypto's own PKCS5_PBKDF2_HMAC for odd lengths.
TEST(PasswordHash, Pbkdf2MatchesTheStandard) {
  EXPECT_EQ(hex(pbkdf2Sha256("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(hex(pbkdf2Sha256("Password", "NaCl", 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (std::string password : {std::string(), std::string("x"), std::string(64, 'k'), std::string(65, 'k'),
                               std::string(200, '\xff')}) {
    for (std::string salt : {std::string("s"), std::string(16, '\0'), std::string(100, 'y')}) {
      for (uint32_t n : {1u, 2u, 777u}) {
        Sha256Digest want{};
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                                    int(n), EVP_sha256(), int(want.size()), want.data()),
                  1);
        EXPECT_EQ(hex(pbkdf2Sha256(password, salt, n)), hex(want))
            << password.size() << " " << salt.size() << " " << n;
      }
    }
  }
}

// A hash holds its own password and no other; each hash has its own salt.
TEST(PasswordHash, RoundTripWithAFreshSalt) {
  std::string a = hashPassword("Open-Sesame7", kFew);
  std::string b = hashPassword("Open-Sesame7", kFew);
  EXPECT_NE(a, b) << "two hashes of one password share their salt";
  for (const std::string& h : {a, b}) {
    EXPECT_TRUE(h.starts_with("pbkdf2-sha256$50$")) << h;
    EXPECT_EQ(h.find("Sesame"), std::string::npos) << h;
    EXPECT_TRUE(isHashedPassword(h));
    EXPECT_TRUE(verifyPassword(h, "Open-Sesame7"));
    for (const char* wrong : {"Open-Sesame8", "open-sesame7", "Open-Sesame", "Open-Sesame77", "", h.c_str()})
      EXPECT_FALSE(verifyPassword(h, wrong)) << wrong;
  }
  EXPECT_FALSE(verifyPassword(hashPassword("another one", kFew), "Open-Sesame7"));
  // The stored default: salt of 16 bytes, hash of 32, the default work.
  std::string d = hashPassword("pa$$:word \"'");
  EXPECT_TRUE(d.starts_with("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$")) << d;
  EXPECT_EQ(d.size(), std::string("pbkdf2-sha256$").size() + std::to_string(kPasswordIterations).size() + 1 +
                          24 + 1 + 44);
  EXPECT_TRUE(verifyPassword(d, "pa$$:word \"'"));
  EXPECT_THROW(hashPassword("x", 0), std::invalid_argument);
}

// A value the owner wrote by hand is the password itself.
TEST(PasswordHash, PlainValueWrittenByHand) {
  EXPECT_TRUE(verifyPassword("secret", "secret"));
  EXPECT_TRUE(verifyPassword("pbkdf2-sha256", "pbkdf2-sha256"));  // no '$': not the hashed form
  for (const char* wrong : {"Secret", "secre", "secrets", "", "secret\n"})
    EXPECT_FALSE(verifyPassword("secret", wrong)) << wrong;
  EXPECT_FALSE(verifyPassword("", ""));
  EXPECT_FALSE(isHashedPassword("secret"));
}

// Broken hashed values match nothing, not even what they spell, and
// nothing is worked through for long.
TEST(PasswordHash, MalformedStoredValuesAreRefused) {
  std::string good = hashPassword("right-one", kFew);
  ASSERT_TRUE(verifyPassword(good, "right-one"));
  std::string salt = base64Encode(std::string(16, 's')), hash = good.substr(good.rfind('$') + 1);
  const std::string p = "pbkdf2-sha256$";
  const std::vector<std::string> bad = {
      p,
      p + "50",
      p + "50$" + salt,
      p + "50$" + salt + "$",
      p + "50$$" + hash,
      p + "$" + salt + "$" + hash,
      p + "0$" + salt + "$" + hash,
      p + "050$" + salt + "$" + hash,
      p + "-5$" + salt + "$" + hash,
      p + "5x$" + salt + "$" + hash,
      p + "1000001$" + salt + "$" + hash,
      p + "99999999999999999999$" + salt + "$" + hash,
      p + "50$" + salt + "$" + hash + "$",
      p + "50$" + salt + "$" + hash + "$extra",
      p + "50$c2FsdA!!$" + hash,
      p + "50$" + salt + "$" + hash.substr(0, 40),
      p + "50$" + salt + "$" + hash + "AAAA",
      p + "50$" + salt + "$" + hash.substr(0, 43),
      p + "50$" + salt + "$=" + hash,
      p + "50$" + base64Encode("short") + "$" + hash,
      p + "50$" + base64Encode(std::string(65, 's')) + "$" + hash,
      p + "50$" + salt + "$" + hash + "\n",
  };
  for (const std::string& b : bad) {
    EXPECT_TRUE(isHashedPassword(b)) << b;
    EXPECT_FALSE(verifyPassword(b, "right-one")) << b;
    EXPECT_FALSE(verifyPassword(b, b)) << b;
    EXPECT_FALSE(verifyPassword(b, "")) << b;
  }
  // The largest work still allowed works.
  EXPECT_TRUE(verifyPassword(hashPassword("x", 1), "x"));
}

// The server's check: the right password is remembered, wrong ones and a
// different right one are each looked at afresh, also from many threads.
TEST(PasswordHash, CheckRemembersOnlyTheRightPassword) {
  PasswordCheck none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.matches(""));
  PasswordCheck hashed(hashPassword("Open-Sesame7", kFew));
  PasswordCheck plain("by-hand-1");
  EXPECT_FALSE(hashed.empty());
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(hashed.matches("Open-Sesame8"));
    EXPECT_TRUE(hashed.matches("Open-Sesame7"));
    EXPECT_FALSE(hashed.matches("Open-Sesame8"));
    EXPECT_FALSE(hashed.matches(""));
    EXPECT_TRUE(plain.matches("by-hand-1"));
    EXPECT_FALSE(plain.matches("by-hand-2"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!hashed.matches("Open-Sesame7")) ++faults;
        if (hashed.matches("wrong-" + std::to_string(t))) ++faults;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace zf
