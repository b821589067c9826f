/*
 * Drives the receive byte ring through its order, its overwriting when full, its wrap and its
 * reset. The tests each build their own ring, so no state passes between them. The last one feeds
 * the same chunks to two rings, one by the bulk put and one byte by byte, and requires equal
 * counts, positions and bytes.
 */
#include "receivers/input_ring.h"

#include <gtest/gtest.h>

#include <random>

namespace zf {
namespace {

TEST(InputRing, TakesBytesInTheOrderTheyWereAppended) {
  InputRing ring;
  ring.put(1);
  ring.put(2);
  uint8_t b = 0;
  ASSERT_TRUE(ring.take(b));
  EXPECT_EQ(b, 1);
  ASSERT_TRUE(ring.take(b));
  EXPECT_EQ(b, 2);
  EXPECT_FALSE(ring.take(b));
  EXPECT_EQ(b, 2) << "an empty ring leaves the output alone";
}

TEST(InputRing, The2049thByteOverwritesTheOldest) {
  InputRing ring;
  // The values run 0 to 2048 cut to a byte, so the 2049th is 0 again and displaces the first 0.
  // Reading then starts at 1 and ends at 0.
  for (uint32_t i = 0; i < 2049; ++i) ring.put(uint8_t(i & 0xFF));
  EXPECT_EQ(ring.count(), 2048u);
  EXPECT_TRUE(ring.full());
  uint8_t b = 0;
  ASSERT_TRUE(ring.take(b));
  EXPECT_EQ(b, 1) << "the first byte taken is the second appended";
  uint32_t taken = 1;
  uint8_t last = b;
  while (ring.take(b)) {
    ++taken;
    last = b;
  }
  EXPECT_EQ(taken, 2048u);
  EXPECT_EQ(last, uint8_t(2048 & 0xFF));
}

TEST(InputRing, WrapsAroundTheEndOfItsArea) {
  InputRing ring;
  uint8_t b = 0;
  for (int round = 0; round < 5; ++round) {
    // Five rounds move 7500 bytes through 2048 places, so the positions wrap although no more than
    // 1500 bytes are held at once. Adding the round number makes a stale byte from the round
    // before differ from the expected one.
    for (int i = 0; i < 1500; ++i) ring.put(uint8_t(i * 7 + round));
    for (int i = 0; i < 1500; ++i) {
      ASSERT_TRUE(ring.take(b));
      ASSERT_EQ(b, uint8_t(i * 7 + round));
    }
  }
  EXPECT_TRUE(ring.empty());
}

TEST(InputRing, ResetEmptiesAndRewinds) {
  InputRing ring;
  for (int i = 0; i < 100; ++i) ring.put(uint8_t(i));
  ring.reset();
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_EQ(ring.readPosition(), 0u);
  EXPECT_EQ(ring.writePosition(), 0u);
  EXPECT_EQ(ring.room(), 2048u);
}

}  // namespace
TEST(InputRing, ManyBytesAtOnceBehaveAsOneByOne) {
  // Chunks of every size, across the wrap and past a full ring, against the
  // byte-at-a-time put as the model; takes in between.
  InputRing bulk, single;
  // The fixed seed repeats the same chunk and take sizes in each run.
  std::mt19937 rng(7);
  uint8_t chunk[5000];
  uint8_t next = 0;
  for (int round = 0; round < 2000; ++round) {
    size_t n = round % 50 == 0 ? 2048 + rng() % 3000 : rng() % 600;
    for (size_t i = 0; i < n; ++i) chunk[i] = next++;
    bulk.put(chunk, n);
    for (size_t i = 0; i < n; ++i) single.put(chunk[i]);
    ASSERT_EQ(bulk.count(), single.count()) << round;
    ASSERT_EQ(bulk.writePosition(), single.writePosition()) << round;
    ASSERT_EQ(bulk.readPosition(), single.readPosition()) << round;
    for (uint32_t take = rng() % 700; take > 0; --take) {
      uint8_t a = 0, b = 0;
      bool ta = bulk.take(a), tb = single.take(b);
      ASSERT_EQ(ta, tb);
      // Both rings gave the same answer on the line above, so one flag is enough to end the takes
      // when they run empty.
      if (!ta) break;
      ASSERT_EQ(a, b) << round;
    }
  }
}

}  // namespace zf
