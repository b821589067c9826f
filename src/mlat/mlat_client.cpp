/*
 * Runs the station's session with the MLAT server as a loop of passes. A pass steps the GPS, waits
 * for the configuration, then connects and registers, and once registered sends seen reports and
 * pings. A broken link, two failed pings in a row or a lost GPS fix closes the session, and a
 * later pass registers again. registered_ picks the branch, and run() hands it to the session
 * after the pass. The upload side shares the session, so packets are read and answers classified
 * under its mutex.
 */
#include "mlat/mlat_client.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "common/clock.h"
#include "common/lock.h"
#include "common/runstate.h"
#include "common/socket.h"
#include "common/status.h"
#include "common/thread.h"

namespace zf::mlat {
namespace {

constexpr const char* kModeTcp = "tcp";
// A packet that poll() found waiting is read with this bound.
constexpr int kReadyReadTimeoutS = 1;
// Waits for the server are cut into slices so that a stop ends them soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

int64_t toMicros(std::chrono::microseconds d) { return d.count(); }

}  // namespace

MlatClient::MlatClient(MlatClientOptions options, MlatConfigStore& config, MlatTimings timings)
    : options_(std::move(options)), config_(config), timings_(timings), upload_(seen_, session_) {}

MlatClient::~MlatClient() { stop(); }

bool MlatClient::start() {
  if (thread_.joinable()) return false;
  stop_ = false;
  return startThread(thread_, [this] { run(); });
}

void MlatClient::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool MlatClient::stopping() const { return !running() || stop_.load(); }

void MlatClient::run() {
  status().set("mlat-started", "YES");
  status().set("mlat-ok", "NO");
  setThreadName(kThreadName);
  if (!options_.withoutGps) {
    gps_ = std::make_unique<GpsDriver>(options_.gps, true, timings_.gps);
    gps_->setOnNewPosition([this](const GpsPosition& p) {
      latitude_ = p.latitude;
      longitude_ = p.longitude;
      altitude_ = p.altitude;
      status().set("mlat_problem", "trying-to-connect");
    });
  }
  std::printf("%s", kLogWaitingForConfig);
  status().set("mlat_problem", "no-config");
  while (!stopping()) {
    Pass p = pass();
    session_.setActive(registered_);
    if (p == Pass::End) break;
  }
  status().set("mlat-started", "FINISHED");
  if (gps_) gps_->disconnect();
  session_.close();
  registered_ = false;
}

MlatClient::Pass MlatClient::pass() {
  if (gps_) {
    gps_->step();
  } else {
    sleepWhileRunning(timings_.passPause);
  }
  // The step or pause may have taken seconds, so the stop is checked again before a server
  // exchange.
  if (stopping()) return Pass::End;
  if (!configured_) {
    std::optional<MlatConfig> c = config_.config();
    if (!c) return Pass::Continue;
    configured_ = true;
    return firstConfiguredPass(*c);
  }
  if (gps_ && !gps_->positionReady()) {
    // Registration needs a fix when GPS is in use, so a lost fix ends the session until the next
    // one.
    if (registered_ || session_.link().fd() >= 0) session_.close();
    registered_ = false;
    return Pass::Continue;
  }
  if (!registered_) {
    connectAndRegister();
    return Pass::Continue;
  }
  registeredPass();
  return Pass::Continue;
}

MlatClient::Pass MlatClient::firstConfiguredPass(const MlatConfig& c) {
  std::printf(kLogConfigReceived, c.enabled ? "ENABLED" : "DISABLED");
  if (!c.enabled) {
    status().set("mlat-ok", "NOT-PERMITTED");
    status().set("mlat_problem", "mlat-disabled");
    return Pass::End;
  }
  config0_ = c;
  identity_ = config_.identity();
  // This may overwrite a fix the GPS callback already stored; registerStation() asks the GPS
  // driver again, so a current fix still wins there.
  latitude_ = c.latitude;
  longitude_ = c.longitude;
  altitude_ = c.altitude;
  std::printf(kLogPreconfiguredPosition, latitude_, longitude_, altitude_);
  if (c.reduceFlow != 0) std::printf(kLogReduction, unsigned(c.reduceFlow));
  upload_.setReduction(c.reduceFlow);
  // A host given in the options wins. Otherwise the configured host is used, and the options'
  // default fills in when that is empty.
  host_ = options_.serverGiven || c.server.empty() ? options_.server : c.server;
  // The port goes the other way: a configured port other than 0 beats the option, and 0 leaves the
  // option's value, by default 19788.
  port_ = c.serverPort != 0 ? c.serverPort : options_.serverPort;
  const std::string& mode = options_.mode.empty() ? c.mode : options_.mode;
  // The match is exact, so other text, even "TCP" or none, selects UDP.
  tcp_ = mode == kModeTcp;
  if (gps_) {
    std::printf("%s", kLogWaitingForGps);
    status().set("mlat_problem", "waiting-for-gps");
  }
  return Pass::Continue;
}

bool MlatClient::openLink(bool tcp) {
  PacketLink& link = session_.link();
  if (tcp) {
    std::printf(kLogConnectingTcp, host_.c_str(), unsigned(port_));
    if (link.openTcp(host_, port_, timings_.connectTimeoutSeconds) != 0) {
      status().set("mlat_problem", "tcp-firewall");
      std::printf(kLogConnectFailed, link.lastError());
      session_.close();
      status().set("mlat-ok", "NO");
      return false;
    }
    std::printf("%s", kLogConnected);
    status().set("mlat-mode", "TCP");
    return true;
  }
  // Never cleared. Opening a UDP socket proves no contact with the server, so connectAndRegister()
  // uses this flag to name UDP as the problem when registration fails.
  udpTried_ = true;
  std::printf(kLogConfiguringUdp, host_.c_str(), unsigned(port_));
  if (link.openUdp(host_, port_) != 0) {
    std::printf(kLogUdpFailed, link.lastError());
    session_.close();
    status().set("mlat_problem", "udp-firewall");
    status().set("mlat-ok", "NO");
    return false;
  }
  status().set("mlat-mode", "UDP");
  return true;
}

void MlatClient::connectAndRegister() {
  if (!openLink(tcp_)) {
    sleepWhileRunning(timings_.retryPause);
    return;
  }
  if (gps_) std::printf(kLogTimebase, gps_->link().gpsTimeBase() ? "GPS" : "UTC");
  std::printf("%s", kLogRegistering);
  if (registerStation()) {
    status().set("mlat-ok", "YES");
    std::printf("%s", kLogRegisterSuccess);
    pingErrors_ = 0;
    registered_ = true;
    // The first seen report is due in the next pass, the first ping a full interval later.
    nextSeenMono_ = monoMicros();
    nextPingMono_ = monoMicros() + toMicros(timings_.pingEvery);
    return;
  }
  std::printf("%s", kLogRegisterFailure);
  session_.close();
  if (udpTried_) status().set("mlat_problem", "udp-firewall");
  status().set("mlat-ok", "NO");
  sleepWhileRunning(timings_.retryPause);
}

bool MlatClient::registerStation() {
  Registration r;
  r.latitude = float(latitude_);
  r.longitude = float(longitude_);
  r.altitude = altitude_;
  if (gps_) {
    // A fix of the station's own receiver beats the configured position.
    if (std::optional<GpsPosition> p = gps_->position()) {
      r.latitude = float(p->latitude);
      r.longitude = float(p->longitude);
      r.altitude = p->altitude;
    }
  }
  r.alias = config0_.alias;
  r.identity = identity_;
  r.withoutGps = options_.withoutGps;
  buildRegistration(out_, r);
  if (session_.send(out_) <= 0) return false;

  // One deadline covers all packets of this stage, so unrelated ones cannot stretch the wait.
  int64_t deadline = monoMicros() + toMicros(timings_.replyWait);
  for (;;) {
    int64_t left = deadline - monoMicros();
    if (left <= 0) return false;
    if (receive(in_, std::chrono::milliseconds(left / 1000)) <= 0) return false;
    int32_t code = 0;
    PacketLink::Answer a;
    {
      std::lock_guard<std::mutex> g(session_.mutex());
      a = session_.link().classifyAnswer(in_, code);
    }
    if (a == PacketLink::Answer::Accepted) break;
    if (a == PacketLink::Answer::Refused) return false;
  }
  // The session packet gets a fresh deadline, so with the default 20 s the two stages together can
  // take about 40 s.
  deadline = monoMicros() + toMicros(timings_.replyWait);
  for (;;) {
    int64_t left = deadline - monoMicros();
    if (left <= 0) return false;
    if (receive(in_, std::chrono::milliseconds(left / 1000)) <= 0) return false;
    // The length is checked because the session value is read from the first four payload bytes.
    if (in_.type() == PT_SESSION && in_.length() >= 4) {
      std::lock_guard<std::mutex> g(session_.mutex());
      session_.link().setSession(in_.payloadU32(0));
      return true;
    }
  }
}

void MlatClient::registeredPass() {
  const int64_t now = utcSeconds();
  if (now != lastStatsSecond_) {
    status().set("mlat-uplink-stats", 0);
    status().setTime("mlat-time-stats", now, false);
    lastStatsSecond_ = now;
  }
  const int64_t mono = monoMicros();
  if (mono >= nextSeenMono_) {
    // Set before the waits below, which can take 10 + 1 s by default. With a silent server the
    // next report is then due as soon as they end, although the interval is 5 s.
    nextSeenMono_ = mono + toMicros(timings_.seenEvery);
    if (!sendSeenReport(uint32_t(now))) {
      lost("connection-broken");
      return;
    }
    if (!waitAndHandle(timings_.wantedWait)) return;
    if (!waitAndHandle(timings_.errorWait)) return;
  }
  if (registered_ && monoMicros() >= nextPingMono_) {
    nextPingMono_ = monoMicros() + toMicros(timings_.pingEvery);
    ping();
  }
}

bool MlatClient::sendSeenReport(uint32_t now) {
  uint32_t words[SeenTable::kMaxWords];
  size_t n = seen_.buildReport(now, words);
  status().set("mlat-number-seen", n);
  status().setTime("mlat-time-last-seen", now, false);
  buildSeenReport(out_, words, n);
  // Here 0 is no failure, while registerStation() and ping() need a result above 0.
  return session_.send(out_) >= 0;
}

bool MlatClient::waitAndHandle(std::chrono::milliseconds timeout) {
  int n = receive(in_, timeout);
  if (n < 0) {
    lost("connection-broken");
    return false;
  }
  if (n > 0) handleServerPacket(in_);
  return true;
}

bool MlatClient::handleServerPacket(const ServicePacket& p) {
  if (p.type() == PT_MLAT_DATA) {
    seen_.applyWanted(p.payload(), p.length(), uint32_t(utcSeconds()));
    return true;
  }
  if (p.type() == PT_MLAT_TIME_ERROR) {
    // The value is signed: a word of 0xFFFFFFFD prints as -3. A payload under 4 bytes gives no log
    // line but still counts as handled.
    if (p.length() >= 4) std::printf(kLogTimestampError, int32_t(p.payloadU32(0)));
    return true;
  }
  return false;
}

void MlatClient::ping() {
  std::printf("%s", kLogPinging);
  {
    std::lock_guard<std::mutex> g(session_.mutex());
    out_.build(PT_SYNC, 0, 8);
    out_.setPayloadU32(0, session_.link().sequence());
    out_.setPayloadU32(4, session_.link().dataPackets());
  }
  int result = session_.send(out_);
  if (result > 0) {
    // Set in advance for the break on an unexpected packet; the other exits overwrite it.
    result = kSyncUnexpectedAnswer;
    int64_t deadline = monoMicros() + toMicros(timings_.replyWait);
    for (;;) {
      int64_t left = deadline - monoMicros();
      if (left <= 0) {
        result = 0;
        break;
      }
      int n = receive(in_, std::chrono::milliseconds(left / 1000));
      if (n <= 0) {
        result = n;
        break;
      }
      int32_t code = 0;
      PacketLink::Answer a;
      {
        std::lock_guard<std::mutex> g(session_.mutex());
        a = session_.link().classifyAnswer(in_, code);
      }
      if (a == PacketLink::Answer::Accepted) {
        result = 1;
        break;
      }
      // A wanted list or a timestamp error that crossed the ping is still
      // taken; anything else is a wrong answer.
      if (!handleServerPacket(in_)) break;
    }
  }
  if (result == 1) {
    uint32_t a, b;
    {
      std::lock_guard<std::mutex> g(session_.mutex());
      a = session_.link().syncA();
      b = session_.link().syncB();
    }
    std::printf(kLogPingStats, a, b);
    status().setTime("mlat-time-last-ping", utcSeconds(), false);
    pingErrors_ = 0;
    return;
  }
  // With a limit of 2, one failed ping is logged and the session stays open. A success in the next
  // ping clears the count, a second failure closes the session.
  ++pingErrors_;
  std::printf(kLogPingFailed, result, pingErrors_);
  if (pingErrors_ >= kMaxPingErrors) {
    std::printf("%s", kLogTerminating);
    lost("connection-broken");
  }
}

void MlatClient::lost(const char* problem) {
  session_.close();
  // Makes a later pass connect again, without the retry pause that a failed connect or
  // registration gets.
  registered_ = false;
  status().set("mlat_problem", problem);
  status().set("mlat-ok", "NO");
}

int MlatClient::receive(ServicePacket& packet, std::chrono::milliseconds timeout) {
  const int64_t deadline = monoMicros() + int64_t(timeout.count()) * 1000;
  for (;;) {
    // The descriptor changes only on this thread.
    const int fd = session_.link().fd();
    if (fd < 0) return kRecvError;
    int64_t leftMs = (deadline - monoMicros()) / 1000;
    if (leftMs < 0) leftMs = 0;
    // A 10000-ms wait runs in slices of at most 200 ms, so a stop is noticed after the current
    // slice.
    int r = waitForFd(fd, POLLIN, std::min(std::chrono::milliseconds(leftMs), kWaitSlice));
    if (r < 0) return kRecvError;
    if (r == 0) {
      // leftMs was taken before the wait: at 150 that slice was the last one, at 350 another
      // follows.
      if (stopping() || leftMs <= kWaitSlice.count()) return kRecvTimeout;
      continue;
    }
    int n;
    {
      // Locked just for the read, so the upload side is not blocked through the long wait above.
      std::lock_guard<std::mutex> g(session_.mutex());
      n = session_.link().receive(packet, kReadyReadTimeoutS);
    }
    if (n == kRecvForeignSender || n == kRecvTimeout) {
      if (stopping() || monoMicros() >= deadline) return kRecvTimeout;
      continue;
    }
    return n;
  }
}

}  // namespace zf::mlat
