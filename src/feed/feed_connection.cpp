#include "feed/feed_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/clock.h"
#include "common/file_descriptors.h"
#include "common/runstate.h"
#include "common/sha1.h"
#include "common/status.h"
#include "feed/http_sink.h"

namespace zf {
namespace {

constexpr const char* kProtocolVersion = "250";
constexpr const char* kDigestFormat = "%08x%08x%08x%08x%08x:%s";
constexpr const char* kNoConnectText = "Could not connect!";

constexpr const char* kTargetLine = "%s[n]%s@%s:%u/%s\n";
constexpr const char* kConnectingLine = "%s[n]connecting\n";
constexpr const char* kErrorLine = "%s[n]Error: %s (fd %i)\n";
constexpr const char* kConnectedLine = "%s[n]connected via %s (fd %i)\n";
constexpr const char* kSwitchingLine = "%s[n]switching to UDP\n";
constexpr const char* kDeniedLine = "%s[n]switching to UDP denied\n";
constexpr const char* kWorkingLine = "%s[n]working\n";
constexpr const char* kPingLine = "%s[n]ping %u%s\n";
constexpr const char* kDisconnectedLine = "%s[n]disconnected\n";
constexpr const char* kSelfKillLine = "%s[n]No input data for %u minutes, terminating!";
constexpr const char* kSentLine = "%s[i]sent %u AC in %u packet%s\n";
constexpr const char* kQueuedLine = "%s[i]queued %u AC in %u packet%s\n";
constexpr const char* kPostedLine = "%s[i]Posted %.1fkB via HTTP\n";
constexpr const char* kPostFailedLine = "%s[i]Failed to post %.1fkB via HTTP\n";
constexpr const char* kSyncingLine = "%s[n]syncing stream: %d\n";

constexpr const char* kStatusKey = "feed_status";
constexpr const char* kStatusCode = "feed_status_code";
constexpr const char* kStatusMessage = "feed_status_message";
constexpr const char* kCurrentServer = "feed_current_server";
constexpr const char* kCurrentMode = "feed_current_mode";
constexpr const char* kLastAttempt = "feed_last_attempt_time";
constexpr const char* kLastConnected = "feed_last_connected_time";
constexpr const char* kLastDisconnected = "feed_last_disconnected_time";
constexpr const char* kLastSentNum = "feed_last_ac_sent_num";
constexpr const char* kLastSentTime = "feed_last_ac_sent_time";

constexpr uint32_t kSecondsPerDay = 86400;
constexpr int64_t kHundredthsPerOffsetUnit = 5;  // offset byte: 50 ms units

// Widening to 64 bits before multiplying keeps present-day epoch seconds from overflowing. The
// rest of the microseconds is cut off: 12 s and 345678 us give 1200 + 34 = 1234.
int64_t hundredths(uint32_t seconds, uint32_t micros) { return int64_t(seconds) * 100 + micros / 10000; }

// A null handler makes this a no-op. Callers pass pointers to their own locals as value, so a
// handler must copy what it wants to keep after it returns.
void raise(FeedEventHandler handler, void* context, int event, const void* value = nullptr) {
  if (handler != nullptr) handler(event, value, context);
}

// Reports the mode the link is in now, which can differ from the requested FeedMode, for example
// after a denied switch to UDP.
const char* linkModeName(const PacketLink& link) {
  switch (link.mode()) {
    case PacketLink::Mode::Http: return "HTTP";
    case PacketLink::Mode::Udp: return "UDP";
    default: return "TCP";
  }
}

}  // namespace

const char* feedModeName(FeedMode mode) {
  switch (mode) {
    case FeedMode::Tcp: return "TCP";
    case FeedMode::Udp: return "UDP";
    case FeedMode::Http: return "HTTP";
    default: return "ANY";
  }
}

std::string loginDigestText(std::string_view key) {
  const Sha1Digest md = sha1(key.data(), key.size());
  uint32_t h[5];
  for (int i = 0; i < 5; ++i)
    h[i] = uint32_t(md[4 * i]) << 24 | uint32_t(md[4 * i + 1]) << 16 | uint32_t(md[4 * i + 2]) << 8 | md[4 * i + 3];
  char text[64];
  std::snprintf(text, sizeof text, kDigestFormat, h[0], h[1], h[2], h[3], h[4], kProtocolVersion);
  return text;
}

FeedConnection::FeedConnection(FeedHandOver& handOver, FeedConnectionSettings settings)
    : handOver_(handOver), settings_(std::move(settings)) {}

int FeedConnection::run(const std::string& host, uint16_t port, const std::string& alias,
                        const std::string& key, FeedMode mode, FeedEventHandler handler, void* context,
                        const char* prefix) {
  handler_ = handler;
  context_ = context;
  const std::string digest = loginDigestText(key);
  const std::string safeHost = logSafe(host);
  std::printf(kTargetLine, prefix, logSafe(alias).c_str(), safeHost.c_str(), unsigned(port), feedModeName(mode));
  StatusSink& st = status();
  st.set(kStatusKey, "connecting");
  st.set(kCurrentServer, safeHost);
  st.set(kLastAttempt, uint64_t(utcSeconds()));

  PacketLink link;
  const bool http = mode == FeedMode::Http;
  if (http) {
    link.startHttp(key);
    {
      HttpPoster poster = settings_.httpPoster ? settings_.httpPoster : HttpPoster(postToHttpSink);
      const uint16_t sinkPort = settings_.httpPort;
      link.setHttpPoster([poster, sinkPort](const std::string& h, uint16_t, const std::string& path,
                                            const std::string& type, const std::vector<uint8_t>& body) {
        return poster(h, sinkPort, path, type, body);
      });
    }
    raise(handler, context, kFeedEventConnected);
  } else {
    std::printf(kConnectingLine, prefix);
    raise(handler, context, kFeedEventConnecting);
    char message[kLoginMessageSize];
    std::snprintf(message, sizeof message, "%s", kNoConnectText);
    const int r = link.login(host, port, alias, digest, message, sizeof message, mode == FeedMode::Tcp);
    if (r != 0) {
      const std::string safe = logSafe(message);
      raise(handler, context, kFeedEventDisconnected);
      raise(handler, context, kFeedEventLoginMessage, safe.c_str());
      std::printf(kErrorLine, prefix, safe.c_str(), link.fd());
      st.set(kStatusKey, "failure");
      st.set(kStatusCode, r);
      st.set(kStatusMessage, safe);
      return r;
    }
    std::printf(kConnectedLine, prefix, link.isUdp() ? "UDP" : "TCP", link.fd());
    raise(handler, context, kFeedEventConnected);
  }

  link.setReplyTimeout(settings_.syncReplyTimeout);
  syncPeriod_ = kSyncPeriodStart;
  if (mode != FeedMode::Tcp && !http && syncFailures_ < kSyncFailuresNoSwitch && !link.isUdp()) {
    std::printf(kSwitchingLine, prefix);
    if (link.switchToUdp() < 0) {
      link.close();
      return -1;
    }
    if (!link.isUdp()) {
      std::printf(kDeniedLine, prefix);
      syncPeriod_ = kSyncPeriodTcp;
    }
  }

  st.set(kCurrentMode, linkModeName(link));
  st.set(kStatusKey, "connected");
  st.set(kLastConnected, uint64_t(utcSeconds()));
  st.set(kStatusMessage, "");

  // Aircraft collected before this connection are not sent.
  if (handOver_.pending()) handOver_.finishBatch();

  std::printf(kWorkingLine, prefix);
  unsigned idle = 0;
  lastSyncMono_ = monoMicros();
  int64_t idleSince = lastSyncMono_;  // the last batch, or the start of work
  for (;;) {
    int result = 1;
    const FeedHandOver::WaitResult w = handOver_.waitForBatch(settings_.idleWait);
    if (w == FeedHandOver::WaitResult::Stopped) {
      result = 0;  // the station stops: an orderly disconnect
    } else if (w == FeedHandOver::WaitResult::TimedOut) {
      if (!http) {
        ++idle;
        std::string suffix;
        if (settings_.debugFileDescs) {
          try {
            suffix = " (file descs " + FileDescriptors().summary() + ")";
          } catch (const std::exception& e) {
            suffix = std::string(" (file descs ") + e.what() + ")";
          }
        }
        std::printf(kPingLine, prefix, idle, suffix.c_str());
        result = syncNow(link);
        // An idle station's syncs count as well: where UDP does not get
        // through, a station without aircraft would otherwise switch to UDP
        // and lose the session again and again.
        syncFailures_ = result < 1 ? syncFailures_ + 1 : 0;
      }
    } else {
      uint32_t sent = 0, stale = 0;
      result = sendBatch(link, http, prefix, sent, stale);
      idle = 0;
      idleSince = monoMicros();
    }
    if (result < 1 || !running()) {
      raise(handler, context, kFeedEventDisconnected);
      std::printf(kDisconnectedLine, prefix);
      st.set(kStatusKey, "disconnected");
      st.set(kLastDisconnected, uint64_t(utcSeconds()));
      link.close();
      return 0;
    }
    if (idle >= kSelfKillIdleWaits && settings_.selfKill) {
      const unsigned minutes = unsigned((monoMicros() - idleSince) / 60000000);
      std::printf(kSelfKillLine, prefix, minutes);
      std::printf("\n");
      std::fflush(stdout);
      handOver_.wakeAll();
      link.close();
      // The station ends through its orderly shutdown (the other threads
      // are stopped and joined), then exits with the self-kill status.
      if (settings_.exitProcess)
        settings_.exitProcess(kSelfKillStatus);
      else
        requestStopWithStatus(kSelfKillStatus);
      return 0;
    }
  }
}

// Restarts the sync clock whatever the result, so an idle ping also puts off the next periodic
// sync in sendBatch().
int FeedConnection::syncNow(PacketLink& link) {
  const int r = link.sync();
  lastSyncMono_ = monoMicros();
  return r;
}

int FeedConnection::flushPacket(PacketLink& link, bool extended, unsigned count, uint32_t& packets) {
  if (count == 0) return 1;
  for (unsigned i = 0; i < count; ++i) {
    const FeedRecord& r = packet_[i]->record;
    uint8_t* rec = records_ + i * kFeedRecordSize;
    std::memcpy(rec, r.wire, kFeedRecordSize);
    const int64_t offset = (hundredths(r.timeSeconds, r.timeMicros) - earliest_) / kHundredthsPerOffsetUnit;
    rec[wire::kTimeOffset] = uint8_t(std::clamp<int64_t>(offset, 0, 255));
    if (extended) std::memcpy(extensions_ + i * kFeedExtensionSize, r.extension, kFeedExtensionSize);
  }
  const FeedRecord& first = earliestEntry_->record;
  const uint32_t secondsOfDay = first.timeSeconds % kSecondsPerDay;
  const uint32_t millis = first.timeMicros / 1000;
  const int r = extended ? link.sendAircraftExtended(records_, extensions_, count, secondsOfDay, millis)
                         : link.sendAircraft(records_, count, secondsOfDay, millis);
  ++packets;
  if (r >= 1 && settings_.recordSent) {
    for (unsigned i = 0; i < count; ++i) {
      if (link.mode() == PacketLink::Mode::Http)
        queued_.push_back(packet_[i]);  // delivered only once the post is accepted
      else
        settings_.recordSent(packet_[i]->record);
    }
  }
  return r;
}

int FeedConnection::sendBatch(PacketLink& link, bool http, const char* prefix, uint32_t& sent, uint32_t& stale) {
  BatchMap& batch = handOver_.pendingMap();
  batch.sortByKey();
  const bool extended = handOver_.extended();
  const unsigned capacity = extended ? kExtendedRecordsPerPacket : kRecordsPerPacket;
  const int64_t cutoff = utcSeconds() - kStaleSeconds;
  uint32_t packets = 0;
  unsigned count = 0;
  int result = 1;
  sent = stale = 0;
  queued_.clear();
  for (const BatchMap::Entry& e : batch.entries()) {
    if (int64_t(e.record.timeSeconds) < cutoff) {
      ++stale;
      continue;
    }
    const int64_t t = hundredths(e.record.timeSeconds, e.record.timeMicros);
    if (count > 0 && std::max(latest_, t) - std::min(earliest_, t) > kPacketWindowHundredths) {
      result = flushPacket(link, extended, count, packets);
      if (result < 1) break;
      sent += count;
      count = 0;
    }
    if (count == 0) {
      earliest_ = latest_ = t;
      earliestEntry_ = &e;
    } else {
      if (t < earliest_) {
        earliest_ = t;
        earliestEntry_ = &e;
      }
      latest_ = std::max(latest_, t);
    }
    packet_[count++] = &e;
    if (count == capacity) {
      result = flushPacket(link, extended, count, packets);
      if (result < 1) break;
      sent += count;
      count = 0;
    }
  }
  if (result >= 1 && count > 0) {
    result = flushPacket(link, extended, count, packets);
    if (result >= 1) sent += count;
  }

  if (packets > 0) {
    if (http) {
      std::printf(kQueuedLine, prefix, sent, packets, packets == 1 ? "" : "s");
      const size_t size = link.httpBatch().size();
      const int posted = link.postHttpBatch(settings_.httpHost);
      if (posted > 0) {
        std::printf(kPostedLine, prefix, posted / 1024.0);
        if (settings_.recordSent)
          for (const BatchMap::Entry* e : queued_) settings_.recordSent(e->record);
      } else {
        std::printf(kPostFailedLine, prefix, double(size) / 1024.0);
        sent = 0;  // nothing of this batch reached the service
      }
      result = posted;
    } else {
      std::printf(kSentLine, prefix, sent, packets, packets == 1 ? "" : "s");
    }
  }
  queued_.clear();
  StatusSink& st = status();
  // What reached the service: a refused post delivered nothing.
  if (!http || result >= 1) {
    st.set(kLastSentNum, sent);
    st.set(kLastSentTime, uint64_t(utcSeconds()));
  }
  handOver_.setLastBatchTime(monoMicros());
  handOver_.setLastBatchCount(sent);

  if (!http && result >= 1 && (monoMicros() - lastSyncMono_) / 1000000 >= int64_t(syncPeriod_)) {
    const int r = syncNow(link);
    std::printf(kSyncingLine, prefix, r);
    if (r < 1) {
      ++syncFailures_;
      syncPeriod_ = kSyncPeriodStart;
    } else {
      syncFailures_ = 0;
      if (syncPeriod_ < kSyncPeriodMax) syncPeriod_ += kSyncPeriodStep;
    }
    float quality = 100.0f;
    if (link.haveSync())
      quality = link.dataPackets() == 0 ? 0.0f : 100.0f - 100.0f * float(link.syncA()) / float(link.dataPackets());
    raise(handler_, context_, kFeedEventLinkQuality, &quality);
    result = r;
  }
  const uint32_t received = link.bytesReceived();
  const uint32_t bytesSent = link.bytesSent();
  const float stalePercent = stale + sent == 0 ? 0.0f : float(stale) * 100.0f / float(stale + sent);
  raise(handler_, context_, kFeedEventBytesReceived, &received);
  raise(handler_, context_, kFeedEventBytesSent, &bytesSent);
  raise(handler_, context_, kFeedEventStalePercent, &stalePercent);
  handOver_.finishBatch();
  return result;
}

}  // namespace zf
