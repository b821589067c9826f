/*
 * Runs pushes and pops against MessageRing, several tests with a second thread as the consumer or
 * the blocked producer. Each numbered frame carries its number in arrivalSeconds, so the popped
 * sequence shows both order and loss. Blocking is judged by the clock: a lower bound on elapsed
 * time proves that a call waited, and an upper bound well under its time-out proves that something
 * else ended the wait. Threads borrow the test's locals by reference and are joined before those
 * go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/runstate.h"
#include "decoder/message_ring.h"

namespace zf {
namespace {

ModeSFrame numbered(uint32_t n) {
  ModeSFrame f;
  f.clear();
  f.packet[ModeSFrame::kTypeOffset] = ModeSFrame::kTypeShortReply;
  f.arrivalSeconds = n;
  f.payloadLength = 11;
  return f;
}

TEST(MessageRing, HoldsTheFrameImageUnchanged) {
  MessageRing ring;
  ModeSFrame in;
  // Fills every byte, padding included, because the memcmp below compares padding too. The values
  // run 1, 8, 15 and so on, repeating only after 256 bytes, so shifted or swapped bytes would
  // show.
  for (size_t i = 0; i < sizeof in; ++i) reinterpret_cast<uint8_t*>(&in)[i] = static_cast<uint8_t>(i * 7 + 1);
  ring.push(in);
  ModeSFrame out;
  ASSERT_TRUE(ring.pop(out, 1));
  EXPECT_EQ(0, std::memcmp(&in, &out, sizeof in));
}

TEST(MessageRing, A1025thPushDropsTheOldestFrame) {
  MessageRing ring;
  for (uint32_t i = 1; i <= 1025; ++i) ring.push(numbered(i));
  EXPECT_EQ(ring.count(), 1024u);
  EXPECT_TRUE(ring.full());
  ModeSFrame out;
  // Frame 1 gave way to frame 1025, so the sequence starts at 2. The zero time-out suffices
  // because all 1024 frames are already stored.
  for (uint32_t i = 2; i <= 1025; ++i) {
    ASSERT_TRUE(ring.pop(out, 0));
    ASSERT_EQ(out.arrivalSeconds, i);
  }
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_FALSE(ring.full());
}

TEST(MessageRing, FullExactlyAt1024Frames) {
  MessageRing ring;
  // Numbers 0 to 1022 are 1023 frames, one short of full; the next push crosses the boundary.
  for (uint32_t i = 0; i < 1023; ++i) ring.push(numbered(i));
  EXPECT_FALSE(ring.full());
  ring.push(numbered(1023));
  EXPECT_TRUE(ring.full());
}

TEST(MessageRing, PopOnAnEmptyRingTimesOut) {
  MessageRing ring;
  ModeSFrame out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.popFor(out, std::chrono::milliseconds(200)));
  // The bound is 50 ms below the requested 200 ms to tolerate coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_FALSE(ring.pop(out, 0));
}

TEST(MessageRing, PushFromAnotherThreadEndsTheWait) {
  MessageRing ring;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.push(numbered(42));
  });
  ModeSFrame out;
  EXPECT_TRUE(ring.pop(out, 30));
  EXPECT_EQ(out.arrivalSeconds, 42u);
  producer.join();
}

// A read's frames in chunks: the chunks that more of the same read follows
// leave the waiting master asleep (until the ring is half full); the last
// push wakes it, and it takes them all at once.
TEST(MessageRing, OnlyTheWakingPushOfAReadEndsTheMastersWait) {
  // With 64 slots, the first chunk of 3 stays well below the half-full mark of 32.
  MessageRing ring(64);
  std::atomic<uint32_t> taken{0};
  std::vector<ModeSFrame> out(64);
  std::thread master([&] { taken = ring.popMany(out.data(), 64, std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting now
  std::vector<ModeSFrame> chunk{numbered(1), numbered(2), numbered(3)};
  EXPECT_EQ(ring.pushWithin(chunk.data(), 3, std::chrono::milliseconds(250), /*wake=*/false), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // taken is assigned only when popMany returns, so zero means the master is still inside its
  // wait.
  EXPECT_EQ(taken.load(), 0u) << "a chunk without the wake ended the wait";
  const auto t0 = std::chrono::steady_clock::now();
  // Leaves wake at its default, which ends the wait; the master then collects 3 + 1 = 4 frames.
  EXPECT_EQ(ring.pushWithin(chunk.data(), 1, std::chrono::milliseconds(250)), 0u);
  master.join();
  // Five seconds separates a real wake from the master's own 20 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(taken.load(), 4u);
  // Half full: a chunk wakes the master even without the wake.
  std::thread master2([&] { taken = ring.popMany(out.data(), 64, std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<ModeSFrame> half(32, numbered(7));
  const auto t1 = std::chrono::steady_clock::now();
  // The first master emptied the ring, so these 32 frames alone reach exactly half of 64.
  ring.pushWithin(half.data(), 32, std::chrono::milliseconds(250), /*wake=*/false);
  master2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
  EXPECT_EQ(taken.load(), 32u);
}

// The master waits its whole time-out unsliced; a stop interrupts the wait
// at once, and later pops do not wait until the ring is resumed.
TEST(MessageRing, InterruptEndsTheWaitAtOnce) {
  MessageRing ring;
  ModeSFrame f;
  std::atomic<bool> returned{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread master([&] {
    EXPECT_FALSE(ring.popFor(f, std::chrono::seconds(30)));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  ring.interrupt();
  master.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  const auto t1 = std::chrono::steady_clock::now();
  // The interrupt is a lasting state, not a single wake: this call starts after it and must still
  // return without waiting 30 s.
  EXPECT_FALSE(ring.popFor(f, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5)) << "waited while interrupted";
  ring.resume();
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.popFor(f, std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - t2, std::chrono::milliseconds(150));
}

TEST(MessageRing, HeartbeatFrameTravelsLikeAnyOther) {
  MessageRing ring;
  ModeSFrame hb;
  hb.clear();
  hb.packet[ModeSFrame::kTypeOffset] = ModeSFrame::kTypeHeartbeat;
  hb.packet[3] = 1;
  hb.payloadLength = 1;
  ring.push(hb);
  ModeSFrame out;
  ASSERT_TRUE(ring.pop(out, 1));
  EXPECT_EQ(out.packetType(), ModeSFrame::kTypeHeartbeat);
  EXPECT_EQ(out.payloadLength, 1u);
}

TEST(MessageRing, PushWaitWaitsForRoomInsteadOfOverwriting) {
  MessageRing ring;
  for (uint32_t i = 1; i <= 1024; ++i) ring.push(numbered(i));
  std::atomic<bool> stored{false};
  std::thread replay([&] {
    EXPECT_TRUE(ring.pushWait(numbered(1025)));
    stored = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The ring is full and nobody has popped, so the producer must still be blocked, with the count
  // unchanged.
  EXPECT_FALSE(stored.load());
  EXPECT_EQ(ring.count(), 1024u);
  ModeSFrame out;
  ASSERT_TRUE(ring.pop(out, 1));
  EXPECT_EQ(out.arrivalSeconds, 1u);  // the oldest frame was kept
  // Joining first guarantees that frame 1025 is stored before the loop, whose zero time-out would
  // not wait for it.
  replay.join();
  EXPECT_TRUE(stored.load());
  for (uint32_t i = 2; i <= 1025; ++i) {
    ASSERT_TRUE(ring.pop(out, 0));
    ASSERT_EQ(out.arrivalSeconds, i);
  }
}

TEST(MessageRing, PushWaitGivesUpWhenTheStationStops) {
  MessageRing ring(2);
  ring.push(numbered(1));
  ring.push(numbered(2));
  std::thread replay([&] { EXPECT_FALSE(ring.pushWait(numbered(3))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clearRunning();
  replay.join();
  // Restored only after the join, or the producer could miss the cleared state and keep waiting.
  // It must be restored at all because the running state outlives this test.
  resetRunning();
  ModeSFrame out;
  ASSERT_TRUE(ring.pop(out, 0));
  // Frame 1 is still the oldest, so giving up overwrote nothing.
  EXPECT_EQ(out.arrivalSeconds, 1u);
}

TEST(MessageRing, OverwritesAreCounted) {
  MessageRing ring(4);
  for (uint32_t i = 1; i <= 4; ++i) ring.push(numbered(i));
  EXPECT_EQ(ring.dropped(), 0u);
  // Four frames filled the ring exactly without loss; 5 and 6 now replace 1 and 2.
  ring.push(numbered(5));
  ring.push(numbered(6));
  EXPECT_EQ(ring.dropped(), 2u);
}

TEST(MessageRing, ALiveBurstWaitsForTheMasterInsteadOfDropping) {
  // A burst four times the ring's size while the master takes frames
  // slowly: every frame arrives, in order, and nothing is counted lost.
  MessageRing ring(8);
  constexpr uint32_t kBurst = 32;
  std::vector<ModeSFrame> burst;
  for (uint32_t i = 1; i <= kBurst; ++i) burst.push_back(numbered(i));
  std::thread master([&] {
    ModeSFrame out;
    for (uint32_t i = 1; i <= kBurst; ++i) {
      ASSERT_TRUE(ring.popFor(out, std::chrono::seconds(5)));
      ASSERT_EQ(out.arrivalSeconds, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Eight frames fit at once and the other 24 need the master to free slots. At about 1 ms a frame
  // it keeps moving well inside the 250 ms allowance. The return value is the number of frames
  // dropped.
  EXPECT_EQ(ring.pushWithin(burst.data(), kBurst, std::chrono::milliseconds(250)), 0u);
  master.join();
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(MessageRing, AStalledMasterCostsALiveReaderOneWaitThenTheOldestGo) {
  MessageRing ring(4);
  std::vector<ModeSFrame> frames;
  for (uint32_t i = 1; i <= 6; ++i) frames.push_back(numbered(i));
  const auto t0 = std::chrono::steady_clock::now();
  // Frames 1 to 4 fit, and the fifth waits 100 ms for a pop that never comes. Then 5 and 6 replace
  // 1 and 2, leaving 3, 4, 5, 6. The wait is spent once, not once per frame.
  EXPECT_EQ(ring.pushWithin(frames.data(), 6, std::chrono::milliseconds(100)), 2u);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(ring.dropped(), 2u);
  // Still stalled: the next push drops at once (5 s is far beyond the claim).
  const auto t1 = std::chrono::steady_clock::now();
  // Sends frame 1 again, which replaces 3 and leaves 4, 5, 6, 1.
  EXPECT_EQ(ring.pushWithin(frames.data(), 1, std::chrono::seconds(5)), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
  ModeSFrame out;
  ASSERT_TRUE(ring.pop(out, 0));
  EXPECT_EQ(out.arrivalSeconds, 4u);  // 1, 2 and 3 were the oldest
  // The master took a frame: a full ring makes the reader wait again.
  ring.push(numbered(7));
  const auto t2 = std::chrono::steady_clock::now();
  // The pop left three frames and the push of 7 refilled the ring; without that push there would
  // be room and no wait. The pop also renewed the reader's patience, so it waits the full 100 ms
  // before dropping one frame.
  EXPECT_EQ(ring.pushWithin(frames.data(), 1, std::chrono::milliseconds(100)), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t2, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zf
