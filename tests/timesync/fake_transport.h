// A scripted NTP transport for tests under a ManualClock: every host is a
// little server with its own offset and behaviour, answers move the test
// clock by the round trip, and silence moves it by the wait.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "timesync/ntp_client.h"
#include "timesync/ntp_packet.h"

namespace zf::timesync::testing {

// What a host does with a query. plan() turns each value into zero, one or two queued answers;
// apart from the one named fault, such an answer is well formed, so a test shows which check
// refused it.
enum class Behaviour {
  kAnswer,
  kSilent,
  kStratum0,
  kWrongMode,
  kShort,
  kWrongOriginate,  // answers with another originate timestamp only
  kLateThenAnswer,  // first a stale answer to another request, then the real one
  kForeignSender,   // the answer comes from another address only
  kZeroTransmit,
};

struct FakeHost {
  double offsetSeconds = 0;
  // Offset carried by the stale or forged answers.
  double forgedOffsetSeconds = 1000;
  Behaviour behaviour = Behaviour::kAnswer;
  // Answers until this many queries were answered, then silent (-1: always).
  int answerLimit = -1;
  // Counts every query sent to the host, including those it leaves unanswered. It is raised before
  // the comparison with answerLimit, so a limit of 2 answers the first and second query and not
  // the third.
  int queries = 0;
};

// sendTo() queues the answers and receive() hands them out one per call, oldest first. Time passes
// on the manual clock alone, so a test covering many seconds of time-outs runs without real
// waiting.
class FakeNtpTransport : public NtpTransport {
 public:
  explicit FakeNtpTransport(ManualClock& clock) : clock_(clock) {}

  std::map<std::string, FakeHost> hosts;
  int sends = 0;
  std::vector<std::string> queried;  // hosts in query order
  std::function<void()> onReceive;   // called at every receive (e.g. to stop)
  bool openFails = false;
  std::chrono::microseconds halfTrip{10000};

  // The index is the host's place in the name-sorted map. Adding a host later can shift the
  // addresses of the others, so the map should be filled before the first resolve().
  static uint32_t addressOf(size_t index) { return 0x0A000001u + uint32_t(index); }

  bool open() override { return !openFails; }

  int resolves = 0;
  std::optional<uint32_t> resolve(const std::string& host) override {
    // Failed lookups count too, which lets a test see whether a client repeats them.
    ++resolves;
    size_t i = 0;
    for (auto& [name, h] : hosts) {
      if (name == host) return addressOf(i);
      ++i;
    }
    return std::nullopt;
  }

  bool sendTo(uint32_t addr, uint16_t port, std::span<const uint8_t> data) override {
    ++sends;
    size_t i = 0;
    for (auto& [name, h] : hosts) {
      // The increment sits in the condition so that it also happens for the hosts that are
      // skipped.
      if (addressOf(i++) != addr) continue;
      queried.push_back(name);
      ++h.queries;
      // A silent host still accepts the datagram: as with UDP, a successful send says nothing
      // about an answer.
      if (h.answerLimit >= 0 && h.queries > h.answerLimit) return true;
      NtpPacket req{};
      // Copies no more than either side holds; the rest of a shorter request stays zero.
      std::copy_n(data.begin(), std::min(data.size(), req.size()), req.begin());
      plan(h, addr, port, req);
    }
    return true;
  }

  std::optional<Datagram> receive(std::span<uint8_t> buf, std::chrono::microseconds wait) override {
    // Runs before the queue is looked at, so a stop requested here takes effect even when nothing
    // is pending.
    if (onReceive) onReceive();
    if (pending_.empty()) {
      clock_.sleepFor(wait);
      return std::nullopt;
    }
    Pending p = pending_.front();
    pending_.pop_front();
    // The server stamps its answer halfway through the round trip. With 10 ms each way the offset
    // formula gives ((10 ms + offset) + (offset - 10 ms)) / 2 = offset, exactly. The trip is
    // charged in full even if wait is shorter, so a caller can overrun its time limit by one round
    // trip.
    clock_.advance(halfTrip);
    std::vector<uint8_t> bytes = p.build(clock_.wallMicros());
    clock_.advance(halfTrip);
    size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    return Datagram{n, p.addr, p.port};
  }

 private:
  struct Pending {
    uint32_t addr;
    uint16_t port;
    // The answer is built on receipt, because the server's time is not known yet when the query is
    // sent.
    std::function<std::vector<uint8_t>(int64_t wallNow)> build;
  };

  void plan(const FakeHost& h, uint32_t addr, uint16_t port, const NtpPacket& req) {
    const int64_t trueOffset = int64_t(h.offsetSeconds * 1e6);
    const int64_t forgedOffset = int64_t(h.forgedOffsetSeconds * 1e6);
    // Both lambdas capture by value, and that includes the packet behind the reference req. This
    // is required: the answer is built after sendTo() has returned and its local request is gone.
    auto reply = [=](uint8_t header, uint8_t stratum, bool wrongOriginate, bool zeroTx) {
      const int64_t offset = wrongOriginate ? forgedOffset : trueOffset;
      return [=](int64_t now) {
        std::vector<uint8_t> p(kNtpPacketSize, 0);
        p[0] = header;
        p[kNtpStratumAt] = stratum;
        std::copy_n(req.begin() + kNtpTransmitAt, 8, p.begin() + kNtpOriginateAt);
        // Flips one bit in the fraction part, so the echoed timestamp differs from the request by
        // a few microseconds and its seconds stay equal.
        if (wrongOriginate) p[kNtpOriginateAt + 6] ^= 0x40;
        writeTimestamp(p.data() + kNtpReceiveAt, toNtpTimestamp(now + offset));
        if (!zeroTx) writeTimestamp(p.data() + kNtpTransmitAt, toNtpTimestamp(now + offset));
        return p;
      };
    };
    switch (h.behaviour) {
      case Behaviour::kAnswer:
        // 0x1C is leap 0, version 3, mode 4 (server); the 0x1B of kWrongMode differs in the mode
        // alone, which is 3 (client).
        pending_.push_back({addr, port, reply(0x1C, 2, false, false)});
        break;
      case Behaviour::kSilent:
        break;
      case Behaviour::kStratum0:
        pending_.push_back({addr, port, reply(0x1C, 0, false, false)});
        break;
      case Behaviour::kWrongMode:
        pending_.push_back({addr, port, reply(0x1B, 2, false, false)});
        break;
      case Behaviour::kShort:
        pending_.push_back({addr, port, [r = reply(0x1C, 2, false, false)](int64_t now) {
                              std::vector<uint8_t> p = r(now);
                              p.resize(40);
                              return p;
                            }});
        break;
      case Behaviour::kWrongOriginate:
        pending_.push_back({addr, port, reply(0x1C, 2, true, false)});
        break;
      case Behaviour::kLateThenAnswer:
        // The order matters: the client has to read past the stale answer to reach the real one,
        // which costs it a second round trip.
        pending_.push_back({addr, port, reply(0x1C, 2, true, false)});
        pending_.push_back({addr, port, reply(0x1C, 2, false, false)});
        break;
      case Behaviour::kForeignSender:
        pending_.push_back({addr + 100, port, reply(0x1C, 2, false, false)});
        break;
      case Behaviour::kZeroTransmit:
        pending_.push_back({addr, port, reply(0x1C, 2, false, true)});
        break;
    }
  }

  ManualClock& clock_;
  std::deque<Pending> pending_;
};

}  // namespace zf::timesync::testing
