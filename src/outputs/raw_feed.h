// The raw-frame feed: the frame-forward callback of the Beast-family links
// hands every forwarded frame to the "raw" feed server, in the form the link
// gives it (the Beast frame as received, timestamp blurred, or for AVR text
// and library sources the AVR line "*<hex>;\n").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/avr_line.h"
#include "outputs/feed_server.h"

namespace zf {

// Ports start-up picks for the raw feed (30002 with a DVB-T stick).
inline constexpr uint16_t kRawFeedPort = 30334;
inline constexpr uint16_t kRawFeedPortDvbt = 30002;
inline constexpr uint16_t kBaseStationPort = 30003;

// The process-wide raw feed server the forwarders send to. Start-up sets it
// before the readers start and clears it (nullptr) only after they have
// been joined. Not owned.
void setRawFeedServer(FeedServer* server);
FeedServer* rawFeedServer();

// The frame-forward callback: sends the bytes as they are. Does nothing
// while no raw feed server is set or it has no client. Any thread.
void rawFeedForward(const uint8_t* bytes, uint32_t length);

// Forwards a message as its AVR line (formatAvrLine; sources without a
// Beast copy).
void rawFeedForwardAvr(const uint8_t* message, uint32_t length);

}  // namespace zf
