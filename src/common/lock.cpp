/*
 * Wraps pthread mutexes, condition variables and semaphores, and builds a bounded message queue on
 * top of them. The queue's lock is optional: with one, push signals the condition that pop waits
 * on, and the same mutex guards the items, their count and the sequence number; without one, the
 * caller must keep threads apart. Failed mutex and condition operations go through fail(), so they
 * surface as exceptions, while a busy mutex or a time-out is an ordinary false.
 */
#include "common/lock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace zf {
namespace {

constexpr auto kTryLockPause = std::chrono::milliseconds(1);
constexpr size_t kThreadNameMax = 15;

// The pthread calls return their error instead of setting errno, so it is stored there for perror
// to print.
[[noreturn]] void fail(int err, const char* call, const char* text) {
  errno = err;
  std::perror(call);
  throw LockError(text);
}

}  // namespace

Lock::Lock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  bool haveAttr = true;
  if (int e = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE); e != 0) {
    errno = e;
    std::perror("pthread_mutexattr_settype");
    haveAttr = false;
  }
  if (int e = pthread_mutex_init(&mutex_, haveAttr ? &attr : nullptr); e != 0) {
    pthread_mutexattr_destroy(&attr);
    fail(e, "pthread_mutex_init", kErrMutexInit);
  }
  pthread_mutexattr_destroy(&attr);

  // Deadlines of timedWait are taken on the monotonic clock.
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  int e = pthread_cond_init(&cond_, &cattr);
  pthread_condattr_destroy(&cattr);
  if (e != 0) {
    // The destructor does not run when a constructor throws, so the finished mutex is released
    // here.
    pthread_mutex_destroy(&mutex_);
    fail(e, "pthread_cond_init", kErrCondInit);
  }
}

Lock::~Lock() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void Lock::lock() {
  if (int e = pthread_mutex_lock(&mutex_); e != 0) fail(e, "pthread_mutex_lock", kErrMutex);
}

void Lock::unlock() {
  if (int e = pthread_mutex_unlock(&mutex_); e != 0) fail(e, "pthread_mutex_unlock", kErrMutex);
}

bool Lock::try_lock(unsigned retries) {
  for (unsigned attempt = 0;; ++attempt) {
    int e = pthread_mutex_trylock(&mutex_);
    if (e == 0) return true;
    // Every failed attempt is followed by the pause; anything but "busy"
    // gives up after it.
    std::this_thread::sleep_for(kTryLockPause);
    if (e != EBUSY || attempt >= retries) return false;
  }
}

// Wake-ups may be spurious, so callers must test their own condition again after the return.
bool Lock::wait() {
  if (int e = pthread_cond_wait(&cond_, &mutex_); e != 0) fail(e, "pthread_cond_wait", kErrCondWait);
  return true;
}

bool Lock::timedWait(std::chrono::microseconds d) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t us = d.count() < 0 ? 0 : d.count();
  timespec deadline{};
  // Nanoseconds may pass one second and must carry, since the wait rejects a tv_nsec of 1000000000
  // or more. From 10.9 s, a wait of 1.25 s sums to 1150000000 ns, giving a deadline of 12 s and
  // 150000000 ns.
  int64_t nsec = int64_t(now.tv_nsec) + (us % 1000000) * 1000;
  deadline.tv_sec = now.tv_sec + time_t(us / 1000000) + time_t(nsec / 1000000000);
  deadline.tv_nsec = long(nsec % 1000000000);
  int e = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
  if (e == 0) return true;
  if (e == ETIMEDOUT) return false;
  fail(e, "pthread_cond_timedwait", kErrCondWait);
}

void Lock::signal() {
  if (int e = pthread_cond_signal(&cond_); e != 0) fail(e, "pthread_cond_signal", kErrCondSignal);
}

void Lock::broadcast() {
  if (int e = pthread_cond_broadcast(&cond_); e != 0) fail(e, "pthread_cond_broadcast", kErrCondSignal);
}

SemLock::SemLock() { sem_init(&sem_, 0, 1); }
SemLock::~SemLock() { sem_destroy(&sem_); }

void SemLock::wait() {
  // A signal handler can interrupt the wait before the semaphore is taken, so EINTR means trying
  // again.
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

void SemLock::post() { sem_post(&sem_); }

namespace {

std::mutex& namesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Thread ids are reused once a thread has ended, so a registry keyed by id
// would hand a dead thread's name to a new one: each thread keeps its own
// entry, which ends with it.
thread_local std::string t_name;
thread_local bool t_named = false;

}  // namespace

void setThreadName(std::string_view name) {
  std::string cut(name.substr(0, kThreadNameMax));
  std::lock_guard<std::mutex> g(namesMutex());
  t_name = cut;
  t_named = true;
  prctl(PR_SET_NAME, cut.c_str(), 0, 0, 0);
}

std::string threadName() { return t_named ? t_name : std::string("???"); }

cfifo::cfifo(bool locked, uint32_t capacity)
    : lock_(locked ? new Lock : nullptr), capacity_(capacity) {}

cfifo::~cfifo() {
  clear();
  delete lock_;
}

bool cfifo::push(cfifomsg* msg) {
  if (msg == nullptr) return false;
  if (lock_) lock_->lock();
  bool ok = count_ < capacity_;
  if (ok) {
    // Numbering starts at 1, and a refused message uses up no number.
    msg->sequence = ++sequence_;
    items_.push_back(msg);
    ++count_;
    if (lock_) lock_->signal();
  }
  if (lock_) lock_->unlock();
  return ok;
}

bool cfifo::pop(cfifomsg*& out, std::chrono::microseconds timeout) {
  out = nullptr;
  if (lock_) lock_->lock();
  if (items_.empty() && lock_ && timeout.count() > 0) {
    // One wait only: consumers loop on pop.
    lock_->timedWait(timeout);
  }
  // The wait's result is ignored: the mutex was released meanwhile, so another consumer may have
  // emptied the queue, and only its present state counts.
  bool ok = !items_.empty();
  if (ok) {
    out = items_.front();
    items_.pop_front();
    --count_;
  }
  if (lock_) lock_->unlock();
  return ok;
}

void cfifo::wakeAll() {
  if (!lock_) return;
  // Holding the mutex keeps the broadcast from falling between a consumer's empty check and its
  // wait, where it would be lost.
  lock_->lock();
  lock_->broadcast();
  lock_->unlock();
}

uint32_t cfifo::size() {
  if (lock_) lock_->lock();
  auto n = uint32_t(items_.size());
  if (lock_) lock_->unlock();
  return n;
}

void cfifo::clear() {
  if (lock_) lock_->lock();
  for (cfifomsg* m : items_) {
    // Unmarked messages leave the queue without being freed.
    if (m->deleteWhenCleared) delete m;
  }
  items_.clear();
  count_ = 0;
  if (lock_) lock_->unlock();
}

}  // namespace zf
