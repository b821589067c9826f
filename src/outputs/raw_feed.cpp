/*
 * Queues frames on one shared feed server, as given or as AVR text, looking the server up anew for
 * each frame.
 */
#include "outputs/raw_feed.h"

#include "outputs/feed_target.h"

namespace zf {

namespace {
FeedTarget g_rawFeed;
}  // namespace

void setRawFeedServer(FeedServer* server) { g_rawFeed.set(server); }
FeedServer* rawFeedServer() { return g_rawFeed.get(); }

void rawFeedForward(const uint8_t* bytes, uint32_t length) {
  FeedServer* s = g_rawFeed.receiving();
  if (s == nullptr || bytes == nullptr || length == 0) return;
  s->queue(bytes, length);
}

// Checks for a receiving server before formatting, so an idle feed costs no formatting; a zero
// length queues nothing.
void rawFeedForwardAvr(const uint8_t* message, uint32_t length) {
  FeedServer* s = g_rawFeed.receiving();
  if (s == nullptr) return;
  char line[kAvrLineMax];
  const size_t n = formatAvrLine(message, length, line, sizeof(line));
  if (n > 0) s->queue(line, n);
}

}  // namespace zf
