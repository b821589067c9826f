// Where a reader-side producer (the raw feed, the Beast output feed) sends:
// a feed server start-up sets before the readers start and clears only
// after they have been joined. Not owned; any thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "outputs/feed_server.h"

namespace zf {

class FeedTarget {
 public:
  void set(FeedServer* server) { server_.store(server, std::memory_order_release); }
  FeedServer* get() const { return server_.load(std::memory_order_acquire); }
  // The server to send to, or null while none is set or it has no client
  // (the producer then skips its formatting).
  FeedServer* receiving() const {
    FeedServer* s = get();
    return s != nullptr && s->hasClients() ? s : nullptr;
  }

 private:
  std::atomic<FeedServer*> server_{nullptr};
};

}  // namespace zf
