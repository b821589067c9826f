/*
 * Sends received bytes, or a message turned into an AVR line, to a FeedServer held in one atomic
 * pointer, and does nothing without a server or clients.
 */
#include "outputs/raw_feed.h"

#include <atomic>

namespace zf {

namespace {
std::atomic<FeedServer*> g_rawFeed{nullptr};
}  // namespace

void setRawFeedServer(FeedServer* server) { g_rawFeed.store(server, std::memory_order_release); }
FeedServer* rawFeedServer() { return g_rawFeed.load(std::memory_order_acquire); }

void rawFeedForward(const uint8_t* bytes, uint32_t length) {
  FeedServer* s = rawFeedServer();
  if (s == nullptr || bytes == nullptr || length == 0 || !s->hasClients()) return;
  s->queue(bytes, length);
}

void rawFeedForwardAvr(const uint8_t* message, uint32_t length) {
  FeedServer* s = rawFeedServer();
  // Checked before formatting, so no line is built that nobody would get.
  if (s == nullptr || !s->hasClients()) return;
  char line[kAvrLineMax];
  const size_t n = formatAvrLine(message, length, line, sizeof(line));
  if (n > 0) s->queue(line, n);
}

}  // namespace zf
