// Work that comes in bursts: the reader thread hands over what one read
// brought, the master thread what one round took off the message ring.
// Such a thread marks itself (setBurstThread) and calls endBurst() when a
// burst is done; whatever it queued meanwhile for another thread to send
// (a feed server's held batch) is handed over then, by the registered
// flushers, instead of waking that other thread for every queued piece.
#pragma once

namespace zf {

class BurstFlusher {
 public:
  // Called on the thread that ends a burst. Must not register or remove a
  // flusher.
  virtual void onBurstEnd() = 0;

 protected:
  ~BurstFlusher() = default;
};

// Flushers live between these two calls (any thread).
void addBurstFlusher(BurstFlusher* flusher);
void removeBurstFlusher(BurstFlusher* flusher);

// Marks the calling thread as one that calls endBurst() after each burst.
void setBurstThread(bool on);
bool burstThread();

// Runs every registered flusher on the calling thread.
void endBurst();

}  // namespace zf
