/*
 * Asks NTP servers over a transport for their time and reduces the answers to one clock offset.
 * measureOffset() picks servers by region mask and makes passes over them, calling queryServer()
 * for each, then passes the collected offsets to trimmedMean(). The list of unresolved hosts and
 * the measuring flag are plain members shared by these two methods, so one client serves one
 * measurement at a time.
 */
#include "timesync/ntp_client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/clock.h"
#include "common/runstate.h"
#include "timesync/ntp_packet.h"

namespace zf::timesync {
namespace {

constexpr int kMinPasses = 2;
constexpr size_t kWantedSamples = 6;
constexpr int kMaxAttemptsBeforePass = 15;
constexpr size_t kMaxMaskBits = 32;

bool selected(unsigned mask, size_t index) {
  // The range test comes first because shifting a 32-bit mask by 32 or more is undefined. Mask
  // 0x05 selects indexes 0 and 2.
  return index < kMaxMaskBits && (mask >> index) & 1u;
}

}  // namespace

std::optional<NtpServer> parseNtpServer(std::string_view text) {
  NtpServer s;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    s.host = std::string(text);
  } else {
    std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Requiring the parse to reach the end rejects "host:12x", and "host:" fails because there are
    // no digits.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      return std::nullopt;
    }
    s.host = std::string(text.substr(0, colon));
    s.port = uint16_t(port);
  }
  if (s.host.empty()) return std::nullopt;
  return s;
}

NtpClient::NtpClient(NtpTransport& transport, std::vector<std::string> servers,
                     NtpClientSettings settings)
    : transport_(transport), servers_(std::move(servers)), settings_(settings) {}

std::optional<double> NtpClient::queryServer(const std::string& server) {
  std::optional<NtpServer> target = parseNtpServer(server);
  if (!target || !running()) return std::nullopt;
  if (!transport_.open()) return std::nullopt;
  // The list is consulted only inside measureOffset(); a direct queryServer() call always tries to
  // resolve.
  if (measuring_ && std::find(unresolved_.begin(), unresolved_.end(), target->host) != unresolved_.end()) {
    return std::nullopt;
  }
  std::optional<uint32_t> addr = transport_.resolve(target->host);
  if (!addr) {
    if (measuring_) unresolved_.push_back(target->host);
    return std::nullopt;
  }

  // Read after the name lookup, since a slow lookup counted between T1 and the send would distort
  // the offset.
  const int64_t t1 = wallMicros();
  const NtpPacket request = buildNtpRequest(t1);
  // T1 is the timestamp as sent, so it is read back from the request bytes.
  const NtpTimestamp sent = readTimestamp(request.data() + kNtpTransmitAt);
  if (!transport_.sendTo(*addr, target->port, request)) return std::nullopt;

  // The deadline uses the monotonic clock, so a step of the wall clock cannot stretch or shorten
  // the wait.
  const int64_t deadline = monoMicros() + settings_.answerTimeout.count();
  std::array<uint8_t, kNtpReceiveSize> buf{};
  while (running()) {
    const int64_t left = deadline - monoMicros();
    if (left <= 0) break;
    auto wait = std::chrono::microseconds(std::min<int64_t>(left, settings_.waitSlice.count()));
    std::optional<NtpTransport::Datagram> d = transport_.receive(buf, wait);
    if (!d) continue;
    // Taken before the datagram is examined, to keep T4 close to the arrival.
    const int64_t t4 = wallMicros();
    // A datagram from anyone but the server, or one that does not echo our
    // transmit timestamp (a late answer to an earlier query, or a forgery),
    // is not the answer: keep waiting for the real one.
    if (d->addr != *addr || d->port != target->port) continue;
    if (!isAnswerTo(buf.data(), d->length, sent)) continue;
    NtpCheck check = checkNtpAnswer(buf.data(), d->length, sent, t4);
    // This is the server's own answer to this request, so a bad stratum or missing timestamp ends
    // the query instead of waiting on.
    if (check.answer != NtpAnswer::kUsable) return std::nullopt;
    return check.offsetSeconds;
  }
  return std::nullopt;
}

std::optional<NtpMeasurement> NtpClient::measureOffset(unsigned regionMask) {
  last_ = NtpMeasurement{};
  std::vector<size_t> chosen;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (selected(regionMask, i) && parseNtpServer(servers_[i])) chosen.push_back(i);
  }
  // Without this return the loop below would never end, as an empty list adds neither attempts nor
  // samples.
  if (chosen.empty()) return std::nullopt;

  unresolved_.clear();
  measuring_ = true;
  // Clears the flag on every way out, including the early return on shutdown.
  struct Done {
    NtpClient* c;
    ~Done() { c->measuring_ = false; }
  } done{this};
  std::vector<double> samples;
  // With six servers that all answer, two passes give 12 samples. If none answers, the attempts go
  // 6, 12, 18 and the loop ends after the third pass.
  while ((last_.passes < kMinPasses || samples.size() < kWantedSamples) &&
         last_.attempts <= kMaxAttemptsBeforePass) {
    for (size_t i : chosen) {
      if (!running()) return std::nullopt;
      ++last_.attempts;
      if (std::optional<double> offset = queryServer(servers_[i])) samples.push_back(*offset);
    }
    ++last_.passes;
  }
  last_.samples = int(samples.size());
  std::optional<double> mean = trimmedMean(samples);
  // Fewer than four samples give no mean, but last_ keeps its counts for lastMeasurement().
  if (!mean) return std::nullopt;
  last_.offsetMicros = secondsToMicros(*mean);
  return last_;
}

}  // namespace zf::timesync
