// Threads, locks and queues shared by every subsystem.
//
// Lock is a recursive mutex with its own condition variable; its timed wait
// runs on the monotonic clock, so a stepped wall clock never stretches or
// cuts short a wait. Failures of the threading calls are printed with perror
// and thrown as LockError carrying a fixed text.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zf {

// Texts thrown by the lock class.
inline constexpr const char* kErrMutexInit = "Could not initialize mutex";
inline constexpr const char* kErrCondInit = "Could not initialize conditional variable";
inline constexpr const char* kErrMutex = "Mutex exception!";
inline constexpr const char* kErrCondWait = "Unexpected conditional variable error";
inline constexpr const char* kErrCondSignal = "Conditional variable exception!";

class LockError : public std::runtime_error {
 public:
  explicit LockError(const char* text) : std::runtime_error(text) {}
};

// Recursive mutex plus condition. Satisfies BasicLockable, so
// std::lock_guard<Lock> and std::unique_lock<Lock> work.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock();
  void unlock();
  // Tries to take the mutex; while it is busy sleeps 1 ms and retries, at
  // most `retries` more times. True when locked.
  bool try_lock(unsigned retries = 0);
  bool tryLock(unsigned retries = 0) { return try_lock(retries); }

  // Waits on the condition; the caller holds the mutex exactly once.
  bool wait();
  // Waits at most `d` (monotonic deadline). True when woken, false on time-out.
  bool timedWait(std::chrono::microseconds d);
  bool timedWait(int seconds) { return timedWait(std::chrono::seconds(seconds)); }
  // Wakes one waiter / every waiter.
  void signal();
  void broadcast();

 private:
  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
};

// RAII holder of a Lock.
using LockGuard = std::lock_guard<Lock>;

// Binary semaphore used as a lock: one unnamed, process-private semaphore,
// initial value 1. Never copied or moved.
class SemLock {
 public:
  SemLock();
  ~SemLock();
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;
  void wait();  // acquire
  void post();  // release
  // BasicLockable spelling.
  void lock() { wait(); }
  void unlock() { post(); }

 private:
  sem_t sem_;
};

// Thread-name registry. Names are cut to 15 characters (the kernel limit)
// and also set as the kernel thread name, so ps and top show them.
void setThreadName(std::string_view name);
// The calling thread's registered name, or "???" if it never set one.
std::string threadName();

// The process-wide instance of T, created on first use (one instance even
// when first used by several threads at once). Use either as a base class
// (class Monitor : public Singleton<Monitor>) or as Singleton<T>::instance().
// The instance is deliberately never destroyed: it is used to the very end
// of the process (the station's own destructor, the forced exit of a second
// stop request), and the order in which statics of different files are
// destroyed is not defined.
template <class T>
class Singleton {
 public:
  static T& instance() {
    static T* inst = new T();
    return *inst;
  }

 protected:
  Singleton() = default;
};

// Base of every queued message. The producer allocates, the consumer that
// pops a message deletes it.
class cfifomsg {
 public:
  cfifomsg() = default;
  explicit cfifomsg(bool deleteWhenCleared) : deleteWhenCleared(deleteWhenCleared) {}
  virtual ~cfifomsg() = default;
  virtual const char* typeName() const { return "cfifomsg"; }

  bool deleteWhenCleared = false;  // clear() destroys the message
  uint32_t reserved = 0;
  uint32_t sequence = 0;  // set by cfifo::push
};

// An accepted connection handed from a listener to a handler thread.
class cfifofd : public cfifomsg {
 public:
  explicit cfifofd(int fd = -1, bool deleteWhenCleared = true) : cfifomsg(deleteWhenCleared), fd(fd) {}
  const char* typeName() const override { return "cfifofd"; }
  int32_t fd;
};

// Bounded FIFO of message pointers. A locked queue may be shared between
// threads and pop may wait; an unlocked one neither locks nor waits.
class cfifo {
 public:
  static constexpr uint32_t kUnbounded = 0x7fffffff;

  explicit cfifo(bool locked, uint32_t capacity = kUnbounded);
  ~cfifo();
  cfifo(const cfifo&) = delete;
  cfifo& operator=(const cfifo&) = delete;

  // False when full; the message then stays with the caller.
  bool push(cfifomsg* msg);
  // Takes the oldest message. On an empty locked queue waits once, at most
  // `timeout` (a wake-up that finds the queue empty again returns false).
  bool pop(cfifomsg*& out, std::chrono::microseconds timeout);
  bool pop(cfifomsg*& out, int timeoutSeconds) {
    return pop(out, std::chrono::microseconds(int64_t(timeoutSeconds) * 1000000));
  }
  uint32_t size();
  bool empty() const { return count_ == 0; }
  // Ends every pop that waits now (each returns false on an empty queue).
  void wakeAll();
  // Removes every message; destroys those marked deleteWhenCleared.
  void clear();
  uint32_t capacity() const { return capacity_; }
  bool locked() const { return lock_ != nullptr; }

 private:
  Lock* lock_;
  uint32_t capacity_;
  std::deque<cfifomsg*> items_;
  std::atomic<uint32_t> count_{0};  // read without the lock by empty()
  uint32_t sequence_ = 0;
};

}  // namespace zf
