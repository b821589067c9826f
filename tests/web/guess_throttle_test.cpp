/*
 * Checks the guess throttle with times passed in as milliseconds, so waits of several seconds need
 * no sleeping. A caller asks waitMs() how long an address must hold back and reports the outcome
 * with failed() or succeeded(). Failures beyond the free ones lengthen the wait, while a success
 * or a long quiet spell resets it.
 */
#include "web/guess_throttle.h"

#include <gtest/gtest.h>

namespace zf::web {
namespace {

constexpr uint32_t kA = 0x0A000001, kB = 0x0A000002;

// An attacker who always waits exactly as long as told: the time twenty
// evaluated wrong guesses take.
int64_t timeForGuesses(GuessThrottle& t, uint32_t address, int guesses) {
  int64_t now = 0;
  for (int i = 0; i < guesses; ++i) {
    now += t.waitMs(address, now);
    t.failed(address, now);
  }
  return now;
}

TEST(GuessThrottle, WaitsGrowPerAddressAndARightPasswordClearsThem) {
  GuessThrottle t;
  int64_t now = 1000;
  for (int i = 0; i < GuessThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(t.waitMs(kA, now), 0);
    t.failed(kA, now);
  }
  EXPECT_EQ(t.waitMs(kA, now), 0);
  // The wait doubles from 250 ms up to a ceiling of 4000, which the repeated last value confirms.
  const int64_t expected[] = {250, 500, 1000, 2000, 4000, 4000};
  for (int64_t want : expected) {
    t.failed(kA, now);
    EXPECT_EQ(t.waitMs(kA, now), want);
    EXPECT_EQ(t.waitMs(kB, now), 0) << "another address is not held up";
    now += want;
    EXPECT_EQ(t.waitMs(kA, now), 0);
  }
  t.succeeded(kA);
  t.failed(kA, now);
  EXPECT_EQ(t.waitMs(kA, now), 0) << "a right password starts the count afresh";
}

TEST(GuessThrottle, TwentyWrongGuessesTakeAtLeastFiveSeconds) {
  GuessThrottle t;
  int64_t took = timeForGuesses(t, kA, 20);
  EXPECT_GE(took, 5000) << took;
  // Quiet for long enough, the address starts afresh.
  EXPECT_EQ(t.waitMs(kA, took + GuessThrottle::kForgetMs), 0);
  t.failed(kA, took + GuessThrottle::kForgetMs);
  EXPECT_EQ(t.waitMs(kA, took + GuessThrottle::kForgetMs), 0);
}

TEST(GuessThrottle, TheTableIsBounded) {
  GuessThrottle t;
  // Three times as many addresses as fit fail once each, one per millisecond.
  for (uint32_t a = 0; a < GuessThrottle::kMaxAddresses * 3; ++a) t.failed(a, int64_t(a));
  EXPECT_EQ(t.size(), GuessThrottle::kMaxAddresses);
}

}  // namespace
}  // namespace zf::web
