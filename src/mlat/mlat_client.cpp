/*
 * One thread runs the whole client as a series of passes: wait for the configuration, then for GPS
 * readiness if a receiver is used, then connect and register, then exchange seen reports, wanted
 * lists and pings. Nearly all waiting goes through waitEvents(), which also sends queued uploads
 * and services the GPS link, so neither starves while a reply is awaited. As a result a session
 * can end in the middle of a wait; lost() records that in registered_, and code that has waited
 * must check its result or that flag before it goes on. The next pass registers again.
 */
#include "mlat/mlat_client.h"

#include <poll.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
// Waits are cut into slices so that a stop ends them soon.
constexpr std::chrono::milliseconds kWaitSlice{200};
// The kernel's send buffer of a TCP session. Frames older than a few
// seconds are of no use to the server: a server that stops reading shows
// as dropped uploads instead of megabytes of stale frames held here.
constexpr int kTcpSendBuffer = 16384;
// A mobile station registers again once its fix is this far (metres) from
// the registered position.
constexpr double kMobileMoveMetres = 100.0;
constexpr double kEarthRadiusMetres = 6371000.0;

int64_t toMicros(std::chrono::microseconds d) { return d.count(); }

// Flat-earth approximation, good for the short distances compared here. Longitude shrinks with the
// cosine of the mean latitude: 0.001 degrees is about 111 m along a meridian, but about 56 m along
// the parallel at 60 degrees.
double distanceMetres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = M_PI / 180.0;
  const double x = (lon2 - lon1) * kRad * std::cos((lat1 + lat2) * 0.5 * kRad);
  const double y = (lat2 - lat1) * kRad;
  return std::sqrt(x * x + y * y) * kEarthRadiusMetres;
}

}  // namespace

MlatClient::MlatClient(MlatClientOptions options, MlatConfigStore& config, MlatTimings timings)
    : options_(std::move(options)), config_(config), timings_(timings), upload_(seen_, session_) {}

MlatClient::~MlatClient() { stop(); }

bool MlatClient::start() {
  // A thread that has ended by itself, for instance because MLAT is disabled, stays joinable, so
  // stop() is needed before another start.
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
  // Without GPS, gps_ stays null, and every later use tests it first.
  if (!options_.withoutGps) {
    gps_ = std::make_unique<GpsDriver>(options_.gps, true, timings_.gps);
    // Runs on this thread, from within step() or service(), so the members are written without a
    // lock.
    gps_->setOnNewPosition([this](const GpsPosition& p) {
      latitude_ = p.latitude;
      longitude_ = p.longitude;
      altitude_ = p.altitude;
      status().set("mlat_problem", "trying-to-connect");
    });
    if (options_.onGpsFix) gps_->setOnFix(options_.onGpsFix);
  }
  std::printf("%s", kLogWaitingForConfig);
  status().set("mlat_problem", "no-config");
  while (!stopping()) {
    Pass p = pass();
    // Told after every pass, because a pass can both gain and lose the registration.
    session_.setActive(registered_);
    if (p == Pass::End) break;
  }
  status().set("mlat-started", "FINISHED");
  if (gps_) gps_->disconnect();
  session_.close();
  registered_ = false;
}

MlatClient::Pass MlatClient::pass() {
  // Reconnecting happens only here; waitEvents() merely leaves a closed GPS link out of its poll
  // set.
  if (gps_ && gps_->fd() < 0) {
    gps_->step();  // connects
  } else {
    // The pass's pause: GPS input and the master's uploads are served.
    idle(gps_ ? timings_.gps.pollWait : timings_.passPause);
  }
  if (stopping()) return Pass::End;
  if (!configured_) {
    std::optional<MlatConfig> c = config_.config();
    if (!c) return Pass::Continue;
    configured_ = true;
    return firstConfiguredPass(*c);
  }
  if (gps_ && !gps_->ready()) {
    // No fix or no valid time: no session, so no frame goes out with a bad
    // time stamp.
    if (registered_ || session_.link().fd() >= 0) session_.close();
    if (registered_) status().set("mlat-ok", "NO");
    // A fix without valid time: still waiting for the GPS.
    if (gps_->positionReady()) status().set("mlat_problem", "waiting-for-gps");
    registered_ = false;
    return Pass::Continue;
  }
  // A move ends the session and clears registered_, so the test below registers the new position
  // in this same pass.
  if (registered_ && config0_.mobile && gps_) followMobileFix();
  if (!registered_) {
    connectAndRegister();
    return Pass::Continue;
  }
  registeredPass();
  return Pass::Continue;
}

// Runs once, since pass() sets configured_ before the call: the values copied here stay in force
// for later reconnects. A disabled configuration ends the thread instead of waiting for another
// one.
MlatClient::Pass MlatClient::firstConfiguredPass(const MlatConfig& c) {
  std::printf(kLogConfigReceived, c.enabled ? "ENABLED" : "DISABLED");
  if (!c.enabled) {
    status().set("mlat-ok", "NOT-PERMITTED");
    status().set("mlat_problem", "mlat-disabled");
    return Pass::End;
  }
  config0_ = c;
  identity_ = config_.identity();
  // The fallback position: registerStation() replaces it with the receiver's fix when there is
  // one.
  latitude_ = c.latitude;
  longitude_ = c.longitude;
  altitude_ = c.altitude;
  std::printf(kLogPreconfiguredPosition, latitude_, longitude_, altitude_);
  if (c.reduceFlow != 0) std::printf(kLogReduction, unsigned(c.reduceFlow));
  upload_.setReduction(c.reduceFlow);
  // The condition groups as (serverGiven or no configured server), which selects the option. The
  // port has its own rule: a non-zero configured port wins, and 0 falls back to the option.
  host_ = options_.serverGiven || c.server.empty() ? options_.server : c.server;
  port_ = c.serverPort != 0 ? c.serverPort : options_.serverPort;
  const std::string& mode = options_.mode.empty() ? c.mode : options_.mode;
  // Only the exact text "tcp" selects TCP; everything else, an empty mode included, means UDP.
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
    // May block for up to connectTimeoutSeconds, and neither uploads nor GPS input are served
    // during that time.
    if (link.openTcp(host_, port_, timings_.connectTimeoutSeconds) != 0) {
      status().set("mlat_problem", "tcp-firewall");
      std::printf(kLogConnectFailed, link.lastError());
      session_.close();
      status().set("mlat-ok", "NO");
      return false;
    }
    std::printf("%s", kLogConnected);
    status().set("mlat-mode", "TCP");
    int size = kTcpSendBuffer;
    ::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return true;
  }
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
    // The pause is an idle(), not a plain sleep, so the GPS link is still read and a stop is
    // noticed.
    idle(timings_.retryPause);
    return;
  }
  if (gps_) std::printf(kLogTimebase, gps_->link().gpsTimeBase() ? "GPS" : "UTC");
  std::printf("%s", kLogRegistering);
  if (registerStation()) {
    status().set("mlat-ok", "YES");
    status().set("mlat_problem", "");
    std::printf("%s", kLogRegisterSuccess);
    pingErrors_ = 0;
    registered_ = true;
    // Due at once, so the first registered pass sends a seen report; the first ping waits a full
    // interval.
    nextSeenMono_ = monoMicros();
    nextPingMono_ = monoMicros() + toMicros(timings_.pingEvery);
    return;
  }
  std::printf("%s", kLogRegisterFailure);
  session_.close();
  // Opening a UDP socket does not show that the server can be reached, so a blocked path appears
  // only as a missing reply to the registration. Over TCP the problem text is left unchanged.
  if (udpTried_) status().set("mlat_problem", "udp-firewall");
  status().set("mlat-ok", "NO");
  idle(timings_.retryPause);
}

// Two replies are needed in order: an accepting answer, then a session packet with at least 4
// bytes of payload. Each has its own replyWait, so the call can take up to twice that. Other
// packets are skipped without extending the deadline; a refusal ends the attempt at once.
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
  // Keeps the position as sent, rounded to float, as the reference for followMobileFix(). The
  // rounding is at most a metre or so, far below the 100 m threshold.
  registeredLatitude_ = r.latitude;
  registeredLongitude_ = r.longitude;
  r.alias = config0_.alias;
  r.identity = identity_;
  r.withoutGps = options_.withoutGps;
  buildRegistration(out_, r);
  if (session_.send(out_) <= 0) return false;

  int64_t deadline = monoMicros() + toMicros(timings_.replyWait);
  for (;;) {
    int64_t left = deadline - monoMicros();
    if (left <= 0) return false;
    // Less than a millisecond left rounds down to 0, which receive() reports as a time-out.
    if (receive(in_, std::chrono::milliseconds(left / 1000)) <= 0) return false;
    int32_t code = 0;
    PacketLink::Answer a = session_.link().classifyAnswer(in_, code);
    if (a == PacketLink::Answer::Accepted) break;
    if (a == PacketLink::Answer::Refused) return false;
  }
  deadline = monoMicros() + toMicros(timings_.replyWait);
  for (;;) {
    int64_t left = deadline - monoMicros();
    if (left <= 0) return false;
    if (receive(in_, std::chrono::milliseconds(left / 1000)) <= 0) return false;
    if (in_.type() == PT_SESSION && in_.length() >= 4) {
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
  // The schedule uses the monotonic clock, so setting the wall clock neither delays nor bunches
  // reports and pings; the wall-clock second serves only the statistics and the report.
  const int64_t mono = monoMicros();
  if (mono >= nextSeenMono_) {
    nextSeenMono_ = mono + toMicros(timings_.seenEvery);
    if (!sendSeenReport(uint32_t(now))) {
      lost("connection-broken");
      return;
    }
    // Each wait takes at most one packet of either kind, and silence is fine. False means that the
    // session is gone, so the pass must end here.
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
  // Only a negative result counts as a broken link here; registration and uploads need a result
  // above 0.
  return session_.send(out_) >= 0;
}

bool MlatClient::waitAndHandle(std::chrono::milliseconds timeout) {
  int n = receive(in_, timeout);
  if (n < 0) {
    if (registered_) lost("connection-broken");
    return false;
  }
  if (n > 0) handleServerPacket(in_);
  return true;
}

// Returns whether the type is one the server may send unasked, which ping() uses to tell crossing
// packets from wrong answers. A time error with less than 4 bytes still counts as known, but
// nothing is printed.
bool MlatClient::handleServerPacket(const ServicePacket& p) {
  if (p.type() == PT_MLAT_DATA) {
    seen_.applyWanted(p.payload(), p.length(), uint32_t(utcSeconds()));
    return true;
  }
  if (p.type() == PT_MLAT_TIME_ERROR) {
    if (p.length() >= 4) std::printf(kLogTimestampError, int32_t(p.payloadU32(0)));
    return true;
  }
  return false;
}

void MlatClient::ping() {
  std::printf("%s", kLogPinging);
  out_.build(PT_SYNC, 0, 8);
  out_.setPayloadU32(0, session_.link().sequence());
  out_.setPayloadU32(4, session_.link().dataPackets());
  int result = session_.send(out_);
  if (result > 0) {
    // Preset for the break at the end of the loop, which a packet that is neither an acceptance
    // nor a known type reaches. Otherwise the result becomes 1 for success, 0 for a missed
    // deadline, or whatever receive() returned.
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
      PacketLink::Answer a = session_.link().classifyAnswer(in_, code);
      if (a == PacketLink::Answer::Accepted) {
        result = 1;
        break;
      }
      // A wanted list or a timestamp error that crossed the ping is still
      // taken; anything else is a wrong answer.
      if (!handleServerPacket(in_)) break;
    }
  }
  if (!registered_) return;  // an upload failed meanwhile and ended the session
  if (result == 1) {
    std::printf(kLogPingStats, session_.link().syncA(), session_.link().syncB());
    status().setTime("mlat-time-last-ping", utcSeconds(), false);
    pingErrors_ = 0;
    return;
  }
  // Counts failures in a row, since a successful ping sets it back to 0; only kMaxPingErrors of
  // them end the session.
  ++pingErrors_;
  std::printf(kLogPingFailed, result, pingErrors_);
  if (pingErrors_ >= kMaxPingErrors) {
    std::printf("%s", kLogTerminating);
    lost("connection-broken");
  }
}

void MlatClient::lost(const char* problem) {
  session_.close();
  registered_ = false;
  status().set("mlat_problem", problem);
  status().set("mlat-ok", "NO");
}

// Returns 1 when the server link has something to read, 0 at the deadline or on a stop, and -1
// when the link is closed or fails. Without forServer, the server link is not watched, and the
// call lasts until the deadline unless it is stopped or something fails.
int MlatClient::waitEvents(int64_t deadline, bool forServer) {
  for (;;) {
    // The descriptors change only on this thread.
    const int serverFd = forServer ? session_.link().fd() : -1;
    if (forServer && serverFd < 0) return -1;
    int64_t leftMs = (deadline - monoMicros()) / 1000;
    if (leftMs <= 0 || stopping()) return 0;
    // With 1000 ms left the poll gets 200 ms, so a stop is seen after about a fifth of a second
    // instead of a whole one.
    const int slice = int(std::min<int64_t>(leftMs, kWaitSlice.count()));
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{session_.queueFd(), POLLIN, 0};
    const int gpsFd = gps_ ? gps_->fd() : -1;
    const nfds_t gpsAt = n;
    if (gpsFd >= 0) fds[n++] = pollfd{gpsFd, POLLIN, 0};
    const nfds_t serverAt = n;
    if (serverFd >= 0) fds[n++] = pollfd{serverFd, POLLIN, 0};
    const int64_t began = monoMicros();
    int r = ::poll(fds, n, slice);
    // After EINTR r is still negative; the tests for r > 0 below keep the unfilled revents from
    // being used.
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && (fds[0].revents & POLLIN) && sendUploads() < 0) {
      lost("connection-broken");
      return -1;
    }
    if (gpsFd >= 0) {
      const auto waited = std::chrono::milliseconds((monoMicros() - began) / 1000);
      // Called even when another descriptor ended the poll: a wake-up by an upload after 30 ms
      // adds those 30 ms to the GPS idle time.
      gps_->service(waited, r > 0 && (fds[gpsAt].revents & (POLLIN | POLLHUP | POLLERR)));
    }
    // Any event counts, a hang-up or error too, so that the following read finds out that the link
    // has closed.
    if (serverFd >= 0 && r > 0 && fds[serverAt].revents != 0) return 1;
  }
}

void MlatClient::idle(std::chrono::milliseconds timeout) {
  // The result can be ignored, because a failed upload has already gone through lost().
  waitEvents(monoMicros() + toMicros(timeout), false);
}

int MlatClient::sendUploads() {
  int sent = 0;
  while (session_.take(uploadOut_)) {
    const uint32_t entries = uploadOut_.payloadU32(0);
    int r = session_.send(uploadOut_);
    // The packet has left the queue and is not put back; waitEvents() ends the session on this
    // result.
    if (r <= 0) return -1;
    status().setTime("mlat-time-last-push", utcSeconds(), false);
    status().set("mlat-time-last-push_count", entries);
    session_.uploadedBytes += uint64_t(r);
    ++sent;
  }
  return sent;
}

void MlatClient::followMobileFix() {
  std::optional<GpsPosition> p = gps_->position();
  if (!p) return;
  const double moved = distanceMetres(registeredLatitude_, registeredLongitude_, p->latitude, p->longitude);
  // Exactly 100 m is not yet a move. A shift of 0.001 degrees in latitude, about 111 m, is.
  if (moved <= kMobileMoveMetres) return;
  std::printf(kLogStationMoved, moved);
  lost("trying-to-connect");
}

int MlatClient::receive(ServicePacket& packet, std::chrono::milliseconds timeout) {
  // Fixed once, so datagrams from foreign senders, which are skipped below, cannot stretch the
  // wait.
  const int64_t deadline = monoMicros() + int64_t(timeout.count()) * 1000;
  for (;;) {
    int r = waitEvents(deadline, true);
    if (r < 0) return kRecvError;
    if (r == 0) return kRecvTimeout;
    // Only this thread uses the link: no lock is held while it reads.
    int n = session_.link().receive(packet, kReadyReadTimeoutS);
    if (n == kRecvForeignSender || n == kRecvTimeout) {
      if (stopping() || monoMicros() >= deadline) return kRecvTimeout;
      continue;
    }
    return n;
  }
}

}  // namespace zf::mlat
