/*
 * Checks the locks, the thread names, the singleton and the message queue against real threads.
 * Helper threads meet the test body through atomic flags, a shared start time or a join, and
 * results kept in plain variables are read after the join or under the lock. Lower time bounds sit
 * a little under the requested wait, and upper bounds add kMargin so that a slow machine does not
 * fail them. Queued messages are mostly stack objects, so a queue has to give them back or leave
 * them undeleted.
 */
#include "common/lock.h"

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zf {
namespace {

using namespace std::chrono_literals;

// Margin of the timed checks for a loaded machine, larger in the sanitizer
// build.
constexpr auto kMargin = ZF_SANITIZED ? 1500ms : 500ms;

// Makes destruction visible by raising a counter that the test owns, so the counter must outlive
// each message. The del flag goes to the base class and decides whether clearing a queue deletes
// the message.
struct CountedMsg : cfifomsg {
  explicit CountedMsg(std::atomic<int>* deaths, bool del = true) : cfifomsg(del), deaths(deaths) {}
  ~CountedMsg() override { ++*deaths; }
  const char* typeName() const override { return "CountedMsg"; }
  std::atomic<int>* deaths;
};

TEST(Lock, IsRecursiveForItsOwner) {
  Lock l;
  l.lock();
  l.lock();
  // The owner's own attempt succeeds and counts as a third hold, so three unlocks must follow.
  EXPECT_TRUE(l.tryLock(0));
  l.unlock();
  l.unlock();
  l.unlock();
}

TEST(Lock, TryLockOnAMutexHeldElsewhereFailsAfterItsAttempts) {
  Lock l;
  std::atomic<bool> held{false}, release{false};
  std::thread owner([&] {
    l.lock();
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    l.unlock();
  });
  while (!held) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.tryLock(0));
  EXPECT_FALSE(l.tryLock(3));
  // One attempt, then four: each failed attempt pauses about 1 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
  // The owner spins until this is set, so joining first would hang.
  release = true;
  owner.join();
  EXPECT_TRUE(l.tryLock(0));
  l.unlock();
}

TEST(Lock, TimedWaitTimesOutAndIsWokenBySignal) {
  Lock l;
  l.lock();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.timedWait(std::chrono::milliseconds(50)));
  // Allows 5 ms less than the requested 50 ms for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  l.unlock();

  std::atomic<bool> woken{false};
  // A plain bool is enough because both threads touch it only while they hold the lock.
  bool flag = false;
  std::thread waiter([&] {
    LockGuard g(l);
    // Testing the flag before each wait covers a signal sent before this thread got the lock, and
    // a wake-up without a signal. On a timeout the loop ends with the flag still false, so the
    // test fails instead of hanging.
    while (!flag) {
      if (!l.timedWait(30)) break;
    }
    woken = flag;
  });
  // Gives the waiter time to enter its wait. The result does not depend on it, because the flag is
  // checked first.
  std::this_thread::sleep_for(20ms);
  {
    LockGuard g(l);
    flag = true;
    l.signal();
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(Lock, ErrorsCarryTheirFixedText) {
  LockError e(kErrMutex);
  EXPECT_STREQ(e.what(), "Mutex exception!");
  EXPECT_STREQ(kErrCondWait, "Unexpected conditional variable error");
  EXPECT_STREQ(kErrCondSignal, "Conditional variable exception!");
  EXPECT_STREQ(kErrMutexInit, "Could not initialize mutex");
  EXPECT_STREQ(kErrCondInit, "Could not initialize conditional variable");
}

TEST(SemLock, ExcludesASecondHolder) {
  SemLock s;
  // Deliberately not atomic: if two threads were ever inside together, increments could be lost
  // and the total could fall below 4 * 1000.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        s.wait();
        ++counter;
        s.post();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 4000);
}

TEST(ThreadNames, AreCutTo15AndUnknownReadsQuestionMarks) {
  // Each thread is joined before its string is read, so these need no lock.
  std::string unnamed, named;
  std::thread([&] { unnamed = threadName(); }).join();
  EXPECT_EQ(unnamed, "???");
  std::thread([&] {
    setThreadName("a_twenty_char_name_x");
    named = threadName();
  }).join();
  // The name given has 20 characters and the first 15 remain.
  EXPECT_EQ(named, "a_twenty_char_n");
  // A later thread (which may get the same thread id) starts without a name.
  std::thread([&] { unnamed = threadName(); }).join();
  EXPECT_EQ(unnamed, "???");
  std::thread([&] {
    setThreadName("th_reader");
    // PR_GET_NAME writes at most 16 bytes with the terminator, so 32 is ample. This reads the name
    // back from the kernel, not from threadName().
    char kernel[32] = "";
    prctl(PR_GET_NAME, kernel, 0, 0, 0);
    named = kernel;
  }).join();
  EXPECT_EQ(named, "th_reader");
}

// Counts constructions for the whole process, so the check for exactly one holds only while
// nothing but the singleton creates a Counted.
struct Counted {
  Counted() { ++made; }
  static inline std::atomic<int> made{0};
};

TEST(Singleton, ConcurrentFirstUseMakesOneInstance) {
  std::vector<std::thread> ts;
  std::atomic<Counted*> seen[8];
  // The index is captured by value because the loop goes on changing it; each thread then writes a
  // slot of its own.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &Singleton<Counted>::instance(); });
  for (auto& t : ts) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
  EXPECT_EQ(Counted::made.load(), 1);
}

TEST(Cfifo, PushIntoAFullQueueLeavesTheMessageWithTheCaller) {
  // The second argument is the capacity. With room for one, the push of b fails and its sequence
  // stays 0, so b still belongs to the caller.
  cfifo q(true, 1);
  cfifomsg a, b;
  EXPECT_TRUE(q.push(&a));
  EXPECT_FALSE(q.push(&b));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(a.sequence, 1u);
  EXPECT_EQ(b.sequence, 0u);
  cfifomsg* out = nullptr;
  EXPECT_TRUE(q.pop(out, 0));
  EXPECT_EQ(out, &a);
  EXPECT_TRUE(q.empty());
}

TEST(Cfifo, PopsOldestFirstWithRisingSequence) {
  cfifo q(false);
  cfifomsg m[3];
  for (auto& x : m) ASSERT_TRUE(q.push(&x));
  for (uint32_t i = 0; i < 3; ++i) {
    cfifomsg* out = nullptr;
    ASSERT_TRUE(q.pop(out, 5));
    EXPECT_EQ(out, &m[i]);
    // Numbering starts at 1, so m[0] carries 1 and m[2] carries 3.
    EXPECT_EQ(out->sequence, i + 1);
  }
}

TEST(Cfifo, UnlockedEmptyQueueReturnsAtOnceWhateverTheTimeout) {
  cfifo q(false);
  cfifomsg dummy;
  // Starts non-null to show that a failed pop resets it to null.
  cfifomsg* out = &dummy;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.pop(out, 5));
  EXPECT_EQ(out, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kMargin) << "an unlocked queue never waits";
}

TEST(Cfifo, TimedPopTimesOutOnAnEmptyLockedQueue) {
  cfifo q(true);
  cfifomsg* out = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.pop(out, std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST(Cfifo, PushDuringAWaitWakesThePop) {
  cfifo q(true);
  cfifofd msg(7, false);
  constexpr auto kPushAt = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  std::thread producer([&] {
    // Counting from t0 rather than from the thread's start keeps thread creation out of the
    // measured time.
    std::this_thread::sleep_until(t0 + kPushAt);
    q.push(&msg);
  });
  cfifomsg* out = nullptr;
  EXPECT_TRUE(q.pop(out, 30));
  // The limit is 550 ms, or 1550 ms in the sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPushAt + kMargin) << "the push wakes the waiting pop";
  producer.join();
  ASSERT_EQ(out, &msg);
  EXPECT_STREQ(out->typeName(), "cfifofd");
  EXPECT_EQ(static_cast<cfifofd*>(out)->fd, 7);
}

TEST(Cfifo, ClearDestroysOnlyMessagesMarkedForIt) {
  std::atomic<int> deaths{0};
  // Declared outside the block so that it outlives the queue, and its own destruction comes after
  // the last count is checked.
  CountedMsg keep(&deaths, false);
  {
    cfifo q(true);
    q.push(new CountedMsg(&deaths, true));
    q.push(new CountedMsg(&deaths, true));
    q.push(&keep);
    q.clear();
    EXPECT_EQ(deaths.load(), 2);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.empty());
    q.push(new CountedMsg(&deaths, true));
  }  // destroying the queue clears it
  // Two deaths came from clear() and the third from the queue's destructor.
  EXPECT_EQ(deaths.load(), 3);
}

TEST(Cfifo, BaseMessageNamesItself) {
  cfifomsg m;
  EXPECT_STREQ(m.typeName(), "cfifomsg");
  // This default is what lets other tests queue messages that live on the stack.
  EXPECT_FALSE(m.deleteWhenCleared);
  EXPECT_EQ(m.reserved, 0u);
}

}  // namespace
}  // namespace zf
