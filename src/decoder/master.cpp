#include "decoder/master.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/burst.h"
#include "common/clock.h"
#include "common/runstate.h"
#include "decoder/cpr.h"
#include "decoder/master_output_registry.h"
#include "decoder/position.h"

namespace zf {

namespace {

bool isModeSType(uint8_t type) {
  return type == ModeSFrame::kTypeExtendedSquitter || type == ModeSFrame::kTypeLongReply ||
         type == ModeSFrame::kTypeShortReply;
}

int64_t monoSeconds() { return monoMicros() / 1000000; }

// Widened to signed 64 bits so that a "then" later than "now" gives a small negative age: 100
// against 101 is -1, not 4294967295, which would expire the entry at once.
inline int64_t secondsSince(uint32_t now, uint32_t then) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(then);
}

}  // namespace

Master::Master(MessageRing& ring, AircraftTable& table, AddressMap& addresses,
               DecoderContext& decoder, MasterSettings settings)
    : ring_(ring),
      table_(table),
      addresses_(addresses),
      decoder_(decoder),
      settings_(std::move(settings)),
      useRegistry_(true),
      lastSweepMono_(monoSeconds()) {
  chunk_.reset(new ModeSFrame[kPopChunk]());
}

Master::Master(MessageRing& ring, AircraftTable& table, AddressMap& addresses,
               DecoderContext& decoder, MasterSettings settings, std::vector<MasterOutput*> outputs)
    : ring_(ring),
      table_(table),
      addresses_(addresses),
      decoder_(decoder),
      settings_(std::move(settings)),
      useRegistry_(false),
      outputs_(std::move(outputs)),
      lastSweepMono_(monoSeconds()) {
  chunk_.reset(new ModeSFrame[kPopChunk]());
}

template <typename F>
void Master::forEachOutput(F&& f) {
  if (useRegistry_) {
    const size_t n = registeredOutputCount();
    for (size_t i = 0; i < n; ++i) f(registeredOutput(i));
  } else {
    for (MasterOutput* out : outputs_) f(out);
  }
}

void Master::start() {
  if (settings_.receiverPosition && decoder_.cpr != nullptr)
    decoder_.cpr->setReceiverPosition(settings_.receiverLat, settings_.receiverLon, settings_.receiverAlt);
  std::fputs(kStartText, stdout);
  if (settings_.lpmap) {
    std::fputs(kLpmapText, stdout);
    loadPositionMap(decoder_, settings_.lpmapPath);
  }
}

ModeSFrame Master::heartbeatFrame(uint32_t now) {
  ModeSFrame f;
  f.clear();
  f.packet[0] = 0x10;
  f.packet[1] = 0x02;
  f.packet[ModeSFrame::kTypeOffset] = ModeSFrame::kTypeHeartbeat;
  f.packet[ModeSFrame::kTimestampOffset] = 1;
  f.packetLength = 4;
  f.payloadLength = 1;
  f.packetChecksum = ModeSFrame::kNoChecksum;
  f.arrivalSeconds = now;
  return f;
}

// Compares type, payload length and message bytes with the last Mode S frame that was not a
// duplicate, so only immediate repeats match: A, A, B, A drops just the second A. Arrival time
// plays no part.
bool Master::isDuplicate(const ModeSFrame& frame) {
  // Two receivers often deliver the same squitter back to back; only the
  // Mode S frames are compared (a heartbeat is never a duplicate: each one
  // is a keep-alive of its own).
  const size_t n = usableMessageLength(frame);
  const size_t len = n < sizeof prevMessage_ ? n : sizeof prevMessage_;
  if (havePrev_ && prevType_ == frame.packetType() && prevPayloadLength_ == frame.payloadLength &&
      std::memcmp(prevMessage_, frame.message(), len) == 0)
    return true;
  havePrev_ = true;
  prevType_ = frame.packetType();
  prevPayloadLength_ = frame.payloadLength;
  std::memset(prevMessage_, 0, sizeof prevMessage_);
  std::memcpy(prevMessage_, frame.message(), len);
  return false;
}

void Master::process(const ModeSFrame& frame, uint32_t now) {
  const uint8_t type = frame.packetType();
  if (!isModeSType(type)) {
    forEachOutput([&](MasterOutput* out) { out->onFrame(frame); });
    return;
  }
  ++modeSFrames_;
  if (isDuplicate(frame)) {
    ++duplicates_;
    return;
  }
  const int df = frame.downlinkFormat();
  if (dfCountingEnabled()) countDownlinkFormat(df);

  const uint32_t key = frameAddress(frame);
  // A frame with address 0 ends here and reaches no output, while one that is merely unconfirmed
  // still goes to onFrame.
  if (key == 0) return;

  // Replies whose address is only derived from parity count for addresses
  // heard at least twice in DF 11/17/18.
  const bool allCall = df == 11 || df == 17 || df == 18;
  bool confirmed = false;
  // The first DF 11/17/18 frame inserts the address with count 1 and is not decoded; the second
  // raises it to 2 and is. A DF 4 reply between them finds 1 and stays unconfirmed, and it neither
  // adds to the count nor refreshes the time.
  if (AddressSeen* seen = addresses_.find(key)) {
    if (allCall) {
      ++seen->count;
      seen->time = frame.arrivalSeconds;
    }
    confirmed = seen->count >= 2;
  } else if (allCall) {
    addresses_.insert(key, AddressSeen{frame.arrivalSeconds, 1});
  }

  if (confirmed) {
    AircraftState* a = table_.find(key);
    if (!a) {
      a = table_.findOrCreate(key);
      if (!a) {
        ++mapFullDrops_;
        std::fprintf(stderr, kMapFullText, table_.capacity());
      }
    }
    if (a) {
      if (a->seenFlags == 0 && lpmapHolds(decoder_, key)) a->hadPosition = 1;
      a->gpsSecondsOfDay = frame.gpsSecondsOfDay;
      a->gpsMillis = frame.gpsNanos / 1000000;
      const bool decoded = decodeFrame(decoder_, frame, *a);
      forEachOutput([&](MasterOutput* out) { out->onDecoded(frame, *a, decoded, now); });
      a->updateFlags = 0;
    }
  }
  forEachOutput([&](MasterOutput* out) { out->onFrame(frame); });
}

void Master::publishCounters() {
  if (!settings_.publishStatus) return;
  settings_.publishStatus(kDecodedKey, std::to_string(modeSFrames_));
  settings_.publishStatus(kRingDroppedKey, std::to_string(ring_.dropped()));
}

void Master::publishStatusKeys() {
  if (settings_.publishStatus) {
    settings_.publishStatus("ac_map_size", std::to_string(table_.count()));
    settings_.publishStatus("d11_map_size", std::to_string(addresses_.count()));
  }
  publishCounters();
}

void Master::sweep(uint32_t now) {
  table_.rewind();
  while (AircraftState* a = table_.current()) {
    if (secondsSince(now, a->lastSeen) > kRemoveAfterSeconds) {
      forEachOutput([&](MasterOutput* out) { out->onRemoved(*a); });
      table_.advance(true);
      continue;
    }
    if ((a->seenFlags & FLAG_SQUAWK) && secondsSince(now, a->squawkTime) > kSquawkExpirySeconds) {
      a->squawk = 0;
      a->seenFlags &= ~FLAG_SQUAWK;
    }
    table_.advance(false);
  }
  ++sweeps_;
  if (sweeps_ % kAddressExpirySweeps == 0) addresses_.eraseOlderThan(now, kAddressExpirySeconds);
  publishStatusKeys();
  forEachOutput([&](MasterOutput* out) { out->onSwept(table_, now); });
}

int Master::round() {
  const uint32_t now = static_cast<uint32_t>(utcSeconds());
  // The counts go out with every round that starts in a new second too, not
  // only with the sweep: the status page shows them from the first second on.
  if (monoSeconds() != lastPublishMono_) {
    publishStatusKeys();
    lastPublishMono_ = monoSeconds();
  }
  if (monoSeconds() - lastSweepMono_ >= kSweepIntervalSeconds) {
    sweep(now);
    lastSweepMono_ = monoSeconds();
  }
  int taken = 0;
  // The round waits for its first frames only: it ends when the ring is
  // empty, so what a read brought is decoded and handed on at once.
  while (taken < kBatchSize) {
    uint32_t want = std::min<uint32_t>(kPopChunk, uint32_t(kBatchSize - taken));
    uint32_t n = ring_.popMany(chunk_.get(), want,
                               taken == 0 ? settings_.popTimeout : std::chrono::milliseconds(0));
    if (n == 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      const ModeSFrame& frame = chunk_[i];
      ++taken;
      process(frame, now);
    }
  }
  const int64_t mono = monoSeconds();
  forEachOutput([&](MasterOutput* out) { out->onRoundEnd(table_, now, mono); });
  // The ring is empty: the master is about to sleep, and what it queued for
  // the feeds goes to their clients now.
  if (ring_.count() == 0) endBurst();
  // After a round that waited out the pop time-out. (A round that took only
  // our own keep-alive ended at once, the ring then being empty: the next
  // one waits.) So idle clients hear one about every pop time-out.
  if (taken == 0 && ++idleRounds_ % std::max<uint32_t>(settings_.heartbeatRounds, 1) == 0) {
    bool wanted = false;
    forEachOutput([&](MasterOutput* out) { wanted = wanted || out->wantsHeartbeat(); });
    if (wanted) ring_.push(heartbeatFrame(static_cast<uint32_t>(utcSeconds())));
  }
  return taken;
}

void runMaster(MasterSettings settings) {
  static DecoderContext context(stationCprContext());
  setBurstThread(true);
  messageRing().resume();
  Master master(messageRing(), b_ac_map, b_addr_map, context, std::move(settings));
  master.start();
  while (running()) master.round();
  master.publishCounters();  // the final counts stay in the monitor file
  std::fputs(Master::kEndText, stdout);
}

}  // namespace zf
