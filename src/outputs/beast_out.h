// The Beast output feed ("beast"): every frame the reader delivered after
// its filters, as the escaped Mode-S Beast binary frame with the receiver's
// own timestamp and signal byte (zeros from sources without them), for
// other decoders, MLAT clients and map programs on the network.
#pragma once

#include <cstdint>

#include "outputs/feed_server.h"

namespace zf {

inline constexpr uint16_t kBeastOutPort = 30005;

// The process-wide Beast output server the reader's hook sends to. Start-up
// sets it before the readers start and clears it (nullptr) only after they
// have been joined. Not owned.
void setBeastOutServer(FeedServer* server);
FeedServer* beastOutServer();

// The reader's hook: queues one escaped frame. Does nothing while no server
// is set or it has no client. Any thread.
void beastOutForward(const uint8_t* frame, uint32_t length);

// Frames queued to the feed's clients since start (for /metrics).
uint64_t beastOutFramesSent();

}  // namespace zf
