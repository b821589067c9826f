/*
 * Bytes read by poll() or drain() go through feed() to the framer, and each complete packet goes
 * to dispatch(), which updates the shared state, sends the requests that fall due and reports
 * timing packets. The mutex covers the decoded state and the connection flag, while reading and
 * framing stay on the driving thread without it. Silence adds up in idle_ across calls and input
 * clears it, so short waits still reach the idle limit together.
 */
#include "mlat/gps_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "common/clock.h"
#include "common/socket.h"

namespace zf::mlat {

bool GpsLink::connect(const std::string& host, uint16_t port, std::chrono::seconds timeout) {
  disconnect();
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  Socket s;
  if (s.openTcp() != 0) return false;
  if (s.connect(a.s_addr, port, int(timeout.count())) != 0) return false;
  timeval tv{};
  tv.tv_sec = kSocketTimeout.count();
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Locked only now, so that readers on other threads do not wait out the blocking connect.
  std::lock_guard<std::mutex> g(mutex_);
  fd_.reset(s.detach());
  connected_ = true;
  // What an earlier connection reported is no fix and no time for this one.
  state_.positionValid = false;
  state_.timeValid = false;
  idle_ = std::chrono::milliseconds(0);
  // Drops a half-received packet, whose bytes would otherwise run into the first ones of the new
  // connection.
  framer_.reset();
  return true;
}

int GpsLink::disconnect() {
  std::lock_guard<std::mutex> g(mutex_);
  // The decoded state is left as it was, so position() and timeValid() can still answer from it
  // until the next connect().
  connected_ = false;
  if (!fd_.valid()) return -1;
  fd_.reset();
  return 0;
}

bool GpsLink::connected() const {
  std::lock_guard<std::mutex> g(mutex_);
  return connected_;
}

void GpsLink::poll(std::chrono::milliseconds wait) {
  const bool closeAtEnd = wait.count() == 0;
  if (closeAtEnd) wait = kDefaultPollWait;
  const int64_t deadline = monoMicros() + int64_t(wait.count()) * 1000;
  // The descriptor changes only on this thread, so it is read without the lock.
  while (fd_.valid()) {
    // Each round waits the full time again: with a wait of 1000 ms and input at 900 ms, the call
    // can last until 1900 ms.
    int r = waitForFd(fd_.get(), POLLIN, wait);
    if (r == 0) {
      idle_ += wait;
      // With waits of 1000 ms and the default limit, the eleventh silent one in a row drops the
      // link.
      if (idle_ >= idleLimit_) disconnect();
      break;
    }
    uint8_t buf[kReadChunk];
    // A failed wait is handled like a failed read; a result of 0 means that the peer has closed
    // the connection.
    ssize_t n = r < 0 ? -1 : ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      disconnect();
      break;
    }
    idle_ = std::chrono::milliseconds(0);
    feed(buf, size_t(n));
    if (monoMicros() >= deadline) break;
  }
  if (closeAtEnd) disconnect();
}

void GpsLink::drain() {
  // Bounded, so that a receiver that floods the link cannot hold the thread.
  constexpr int kMaxReads = 64;
  // At most 64 reads of 16 bytes, 1024 bytes a call; the rest stays in the socket for the next
  // call.
  for (int i = 0; i < kMaxReads && fd_.valid(); ++i) {
    int r = waitForFd(fd_.get(), POLLIN, std::chrono::milliseconds(0));
    if (r == 0) return;
    uint8_t buf[kReadChunk];
    ssize_t n = r < 0 ? -1 : ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      disconnect();
      return;
    }
    idle_ = std::chrono::milliseconds(0);
    feed(buf, size_t(n));
  }
}

void GpsLink::addIdle(std::chrono::milliseconds waited) {
  if (!fd_.valid()) return;
  idle_ += waited;
  if (idle_ >= idleLimit_) disconnect();
}

void GpsLink::feed(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (framer_.feed(data[i])) dispatch(framer_.packet(), framer_.size());
  }
}

void GpsLink::dispatch(const uint8_t* packet, size_t size) {
  bool timing = false;
  TsipRequests req;
  std::tm when{};
  {
    std::lock_guard<std::mutex> g(mutex_);
    req = state_.apply(packet, size, wallSeconds(), timing);
    if (timing) when = state_.calendarTime();
  }
  // Sending and the callback come after the unlock: the callback may call timeValid() or
  // position(), which lock the same non-recursive mutex and would deadlock.
  if (req.pps) sendRequest(kPpsRequest, sizeof kPpsRequest);
  if (req.signalLevels) sendRequest(kSignalLevelRequest, sizeof kSignalLevelRequest);
  if (timing && callback_) callback_(when, *this);
}

void GpsLink::sendRequest(const uint8_t* bytes, size_t size) {
  if (!fd_.valid()) return;
  // A request that cannot be sent is asked again later; the read side
  // notices a dead link.
  (void)::send(fd_.get(), bytes, size, MSG_NOSIGNAL);
}

bool GpsLink::timeValid() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.gpsTimeValid();
}

int GpsLink::utcOffset() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.utcOffset();
}

bool GpsLink::gpsTimeBase() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.gpsTimeBase();
}

std::optional<GpsPosition> GpsLink::position() const {
  std::lock_guard<std::mutex> g(mutex_);
  if (!state_.positionValid) return std::nullopt;
  return GpsPosition{state_.latitude, state_.longitude, state_.altitude};
}

std::string GpsLink::timeText() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.timeText();
}

std::string GpsLink::statusText(const char* separator) const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.text(separator);
}

bool GpsLink::antennaPresent() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.antennaPresent;
}

bool GpsLink::antennaShorted() const {
  std::lock_guard<std::mutex> g(mutex_);
  return state_.antennaShorted;
}

TsipState GpsLink::state() const {
  // One lock for the whole copy keeps its fields from the same moment; separate getters can
  // straddle a packet.
  std::lock_guard<std::mutex> g(mutex_);
  return state_;
}

// Takes no lock, so it belongs to the polling thread like the framer itself.
uint32_t GpsLink::abandonedPackets() const { return framer_.abandoned(); }

}  // namespace zf::mlat
