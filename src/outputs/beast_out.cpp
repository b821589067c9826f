/*
 * Hands frames to the currently registered feed server's queue and keeps a running count.
 */
#include "outputs/beast_out.h"

#include <atomic>

#include "outputs/feed_target.h"

namespace zf {

namespace {
FeedTarget g_beastOut;
std::atomic<uint64_t> g_framesSent{0};
}  // namespace

void setBeastOutServer(FeedServer* server) { g_beastOut.set(server); }
FeedServer* beastOutServer() { return g_beastOut.get(); }

void beastOutForward(const uint8_t* frame, uint32_t length) {
  FeedServer* s = g_beastOut.receiving();
  if (s == nullptr || frame == nullptr || length == 0) return;
  s->queue(frame, length);
  // Adds one per frame, however many clients are connected; relaxed order suffices because no
  // other data depends on this count.
  g_framesSent.fetch_add(1, std::memory_order_relaxed);
}

uint64_t beastOutFramesSent() { return g_framesSent.load(std::memory_order_relaxed); }

}  // namespace zf
