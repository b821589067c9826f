#include "outputs/feed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/lock.h"
#include "common/runstate.h"
#include "common/thread.h"

namespace zf {

namespace {

// The longest poll of a listener with nothing to do: a stop of the server
// (its wake descriptor) or of the station (the stop descriptor) ends it.
constexpr int kMaxPollMillis = 60000;
// While the emulation listener waits to restart it still sends held batches.
constexpr int64_t kRestartPollMillis = 50;
// After a failed accept (descriptor shortage, ...) the listener waits this
// long before it tries again, instead of spinning on a pending connection.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Bytes read (and thrown away) from a client per wake-up.
constexpr size_t kDiscardChunk = 4096;
// A drained backlog buffer larger than this gives its memory back.
constexpr size_t kBacklogKeepCapacity = 64 * 1024;

constexpr const char* kThreadText = "th_socket_server";
constexpr const char* kThreadEmulation = "th_basestation";

// Texts of the "bs" and "raw" listeners.
constexpr const char* kLogInit = "[%s][i]Initializing server\n";
constexpr const char* kLogStarting = "[%s][i]Starting server on %s:%d\n";
constexpr const char* kLogBindFailed = "[%s][e]Could not bind socket to *:%d, errno=%d\n";
constexpr const char* kLogAcceptFailed = "[%s][w]Accept failed errno=%d\n";
constexpr const char* kLogTooMany = "[%s][w]Too many connections!\n";
constexpr const char* kLogNewClient = "[%s][i]New client connected %s:%d\n";
constexpr const char* kLogClientGone = "[%s][i]Client disconnected, %d left\n";
// Shares one logf call with kLogEmuTerminating, so both must take the name as their only argument;
// kLogInit and kLogEmuStarted are paired the same way.
constexpr const char* kLogTerminated = "[%s][i]Server terminated!\n";

// Texts of the SBS-1 emulation listener.
constexpr const char* kLogEmuStarted = "[%s][i]Thread started\n";
constexpr const char* kLogEmuCreating = "[%s][i]Creating server socket\n";
constexpr const char* kLogEmuCreateFailed = "[%s][e]Could not create server socket\n";
constexpr const char* kLogEmuStarting = "[%s][i]Starting server on port %d\n";
constexpr const char* kLogEmuStartFailed = "[%s][e]Could not start server on port %d\n";
constexpr const char* kLogEmuWaiting = "[%s][i]Waiting for a connection\n";
// The number is the closed descriptor, while kLogClientGone prints how many clients remain.
constexpr const char* kLogEmuClientGone = "[%s][i]Basestation connection terminated: %d\n";
constexpr const char* kLogEmuTerminating = "[%s][i]Terminating on request\n";

std::string peerText(const sockaddr_in& a, int* port) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  *port = ntohs(a.sin_port);
  return buf;
}

}  // namespace

FeedServer::Config textServerConfig(std::string name, std::string bindAddress, uint16_t port) {
  FeedServer::Config c;
  c.name = std::move(name);
  c.bindAddress = std::move(bindAddress);
  c.port = port;
  c.flavor = FeedServer::Flavor::Text;
  c.maxClients = 6;
  c.listenBacklog = 1;
  return c;
}

FeedServer::FeedServer(Config config)
    : config_(std::move(config)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  batch_ = std::make_unique_for_overwrite<uint8_t[]>(batchCapacity());
  addBurstFlusher(&burstHook_);
}

FeedServer::~FeedServer() {
  removeBurstFlusher(&burstHook_);
  stop();
}

// dropLocked logs while mu_ is held, so a log callback must not call back into functions that take
// mu_, such as queue() or removeClient(): the mutex is not recursive.
void FeedServer::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

void FeedServer::logf(const char* fmt, ...) const {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  log(buf);
}

// A listener that ended by itself, for instance after a bind failure, is still joinable, so stop()
// must run before another start. Both flags are reset before the thread exists; otherwise it could
// see the old stop request, or waitListening() the old -1.
bool FeedServer::start() {
  if (thread_.joinable()) return false;
  stop_.store(false);
  listenState_.store(0);
  return startThread(thread_, [this] { run(); });
}

void FeedServer::stop() {
  stop_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  // A batch still held for the coalesce interval goes out before the
  // clients are closed (a replay's or a stopped station's last lines).
  flush();
  closeAllClients();
  boundPort_.store(0);
}

// Several wakes before the listener reads merge into one, because a read resets the counter to
// zero. A wake that arrives just before poll() is not lost: the descriptor stays readable.
void FeedServer::wake() {
  if (!wakeFd_) return;
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)r;  // a full counter already means "wake up"
}

bool FeedServer::waitListening(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = listenState_.load(std::memory_order_acquire);
    if (s == 1) return true;
    if (s < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Last look after the deadline; with a zero time-out this is the only check.
  return listenState_.load() == 1;
}

// ---------------------------------------------------------------------------
// Listener thread

void FeedServer::run() {
  const bool text = config_.flavor == Flavor::Text;
  const char* name = config_.name.c_str();
  setThreadName(text ? kThreadText : kThreadEmulation);
  logf(text ? kLogInit : kLogEmuStarted, name);

  // Each pass owns one listening socket. A text listener makes a single pass; the emulation
  // listener comes round again after its restart delay.
  while (!stop_.load() && running()) {
    if (!text) logf(kLogEmuCreating, name);
    // Non-blocking because a pending connection can vanish between poll() and accept4(), which
    // would otherwise block the thread that serves the clients.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener && !text) {
      logf(kLogEmuCreateFailed, name);
    }
    bool ok = listener.valid();
    if (ok) {
      int one = 1;
      // Lets a restarted listener bind while connections of the previous one still linger in
      // TIME_WAIT.
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (text)
        logf(kLogStarting, name, config_.bindAddress.c_str(), config_.port);
      else
        logf(kLogEmuStarting, name, config_.port);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(config_.port);
      // Takes numeric IPv4 addresses only. Malformed text makes inet_pton return 0 without setting
      // errno, so EINVAL is set for the log line.
      if (inet_pton(AF_INET, config_.bindAddress.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        ok = false;
      } else {
        ok = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             ::listen(listener.get(), config_.listenBacklog) == 0;
      }
      if (!ok) {
        // Saved first, since logging may change errno.
        int err = errno;
        if (text)
          logf(kLogBindFailed, name, config_.port, err);
        else
          logf(kLogEmuStartFailed, name, config_.port);
      }
    }
    if (ok) {
      // With port 0 the kernel picks the port, so it is read back. It is stored before
      // listenState_ becomes 1: a thread that has seen waitListening() succeed then also sees the
      // port.
      sockaddr_in bound{};
      socklen_t len = sizeof(bound);
      if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        boundPort_.store(ntohs(bound.sin_port), std::memory_order_release);
      listenState_.store(1, std::memory_order_release);
      if (!text) logf(kLogEmuWaiting, name);
      runListener(listener);
      listenState_.store(0, std::memory_order_release);
      boundPort_.store(0);
      // Closed before the restart wait, so connections are refused meanwhile instead of queueing
      // on a socket nobody accepts from.
      listener.reset();
      if (text) break;  // a text listener only ends on request
    } else if (text) {
      listenState_.store(-1, std::memory_order_release);
      return;  // the rest of the process goes on without this feed
    }
    // Emulation: try again after the restart delay (or stop).
    if (stop_.load() || !running()) break;
    pollfd w{wakeFd_.get(), POLLIN, 0};
    // With the default 5000 ms the wait runs in slices of at most 50 ms. A wake only cuts a slice
    // short; the wait itself ends on time, on stop or when the process stops running.
    int64_t until = monoMicros() + std::chrono::microseconds(config_.restartDelay).count();
    while (!stop_.load() && running()) {
      int64_t left = (until - monoMicros()) / 1000;
      if (left <= 0) break;
      if (::poll(&w, 1, static_cast<int>(std::min<int64_t>(left, kRestartPollMillis))) > 0) {
        uint64_t v;
        ssize_t r = ::read(wakeFd_.get(), &v, sizeof(v));
        (void)r;
      }
      // Clients stay connected meanwhile: their held batch still goes out.
      std::lock_guard<std::mutex> g(mu_);
      sendDueBatchLocked(monoMicros());
    }
  }
  logf(text ? kLogTerminated : kLogEmuTerminating, name);
}

int FeedServer::pollTimeoutMillis(int64_t now) const {
  int64_t timeout = kMaxPollMillis;
  const int64_t limit = std::chrono::microseconds(config_.sendTimeout).count();
  if (batchUsed_ > 0) {
    const int64_t due = lastBatchMicros_ + coalesceMicros();
    timeout = std::max<int64_t>((due - now + 999) / 1000, 0);
  }
  for (const Client& c : clients_) {
    if (c.pending() == 0) continue;
    int64_t left = (c.lastProgressMicros + limit - now) / 1000 + 1;
    timeout = std::min(timeout, std::max<int64_t>(left, 1));
  }
  return static_cast<int>(timeout);
}

void FeedServer::runListener(UniqueFd& listener) {
  std::vector<pollfd> fds;
  int64_t acceptResume = 0;
  while (!stop_.load() && running()) {
    int64_t now = monoMicros();
    fds.clear();
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    const bool accepting = now >= acceptResume;
    fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    fds.push_back({stopDescriptor(), POLLIN, 0});
    int timeout;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const Client& c : clients_) {
        short ev = POLLIN;
        if (c.pending() > 0) ev |= POLLOUT;
        fds.push_back({c.fd.get(), ev, 0});
      }
      timeout = pollTimeoutMillis(now);
    }
    if (!accepting)
      timeout = std::min<int64_t>(timeout, (acceptResume - now) / 1000 + 1);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The emulation listener starts afresh; a text listener waits a moment.
      if (config_.flavor == Flavor::Emulation) return;
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wakeFd_.get(), &v, sizeof(v));
      (void)r;
    }
    // Clients first: an accepted socket may reuse the number of a client the
    // producer dropped after the poll set was built.
    serviceClients(fds, 3);
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      acceptOne(listener.get());
      acceptResume = monoMicros() + std::chrono::microseconds(config_.acceptPause).count();
    }
  }
}

void FeedServer::acceptOne(int listenFd) {
  const bool text = config_.flavor == Flavor::Text;
  const char* name = config_.name.c_str();
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // The connection went away or a signal came in; neither is worth a log line.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    logf(kLogAcceptFailed, name, err);
    // Keep the listener from spinning on a connection it cannot take.
    std::this_thread::sleep_for(kAcceptErrorPause);
    return;
  }
  if (config_.sendBufferBytes > 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &config_.sendBufferBytes,
               sizeof(config_.sendBufferBytes));
  int port = 0;
  std::string address = peerText(peer, &port);
  // The table owns the descriptor from here, and a producer may already have dropped it, so only
  // the address and port are used afterwards.
  if (addClient(fd, address + ":" + std::to_string(port)) < 0) {
    logf(kLogTooMany, name);
  } else {
    logf(kLogNewClient, name, address.c_str(), port);
    if (!text) logf(kLogEmuWaiting, name);
  }
}

// Handles socket events first, then the due batch, then the time-outs, so a client that has just
// made progress is not judged by its old timestamp.
void FeedServer::serviceClients(const std::vector<pollfd>& fds, size_t first) {
  std::lock_guard<std::mutex> g(mu_);
  const int64_t now = monoMicros();
  const int64_t limit = std::chrono::microseconds(config_.sendTimeout).count();
  for (size_t k = first; k < fds.size(); ++k) {
    const short rev = fds[k].revents;
    if (rev == 0) continue;
    // The producer may have dropped (and reordered) clients since the poll
    // set was built: find the client by its descriptor.
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Client& c) { return c.fd.get() == fds[k].fd; });
    if (it == clients_.end()) continue;
    size_t index = static_cast<size_t>(it - clients_.begin());
    Client& c = *it;
    bool drop = (rev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (!drop && (rev & POLLIN)) {
      // Clients have nothing to say on a feed: throw it away, and take an
      // end of stream as the client leaving.
      char sink[kDiscardChunk];
      // One read per wake-up is enough: poll() is level-triggered and reports the rest again, so a
      // chatty client cannot keep the others waiting.
      ssize_t r = ::recv(c.fd.get(), sink, sizeof(sink), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        drop = true;
    }
    if (!drop && (rev & POLLOUT) && c.pending() > 0) drop = !drainBacklog(c, now);
    if (drop) dropLocked(index);
  }
  sendDueBatchLocked(now);
  // Stalled clients are dropped even when nothing new is being sent.
  for (size_t i = 0; i < clients_.size();) {
    Client& c = clients_[i];
    // Catches clients whose socket never reports room and which drainBacklog() therefore never
    // sees. With a 2 s limit, a client that last progressed at 10.0 s goes on the first pass at or
    // after 12.0 s.
    if (c.pending() > 0 && now - c.lastProgressMicros >= limit) {
      dropLocked(i);
      continue;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Client table

int FeedServer::addClient(int fd, std::string peer) {
  // Taking ownership before the size check means that a refused socket is closed too. A client
  // added by another thread joins the poll set on the listener's next pass.
  UniqueFd owned(fd);
  std::lock_guard<std::mutex> g(mu_);
  if (clients_.size() >= config_.maxClients) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return -1;  // owned closes the socket
  }
  Client c;
  c.fd = std::move(owned);
  c.peer = std::move(peer);
  clients_.push_back(std::move(c));
  count_.store(clients_.size(), std::memory_order_release);
  return static_cast<int>(clients_.size());
}

void FeedServer::removeClient(size_t index) {
  std::lock_guard<std::mutex> g(mu_);
  if (index < clients_.size()) dropLocked(index);
}

// Discards the held batch and all backlogs unsent, and does not count these clients in dropped_.
void FeedServer::closeAllClients() {
  std::lock_guard<std::mutex> g(mu_);
  clients_.clear();
  batchUsed_ = 0;
  count_.store(0, std::memory_order_release);
}

// Fills the gap with the last client: dropping slot 1 of four moves slot 3 there. Order is not
// kept, and a loop must look at the same index again. References into clients_ are stale
// afterwards.
void FeedServer::dropLocked(size_t index) {
  const int fd = clients_[index].fd.get();
  if (index + 1 != clients_.size()) clients_[index] = std::move(clients_.back());
  clients_.pop_back();  // closes the dropped client's socket
  count_.store(clients_.size(), std::memory_order_release);
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (config_.flavor == Flavor::Text)
    logf(kLogClientGone, config_.name.c_str(), static_cast<int>(clients_.size()));
  else
    logf(kLogEmuClientGone, config_.name.c_str(), fd);
}

// ---------------------------------------------------------------------------
// Sending

bool FeedServer::drainBacklog(Client& c, int64_t now) {
  // Sends until the backlog is empty or the socket is full. A false result leaves the removal to
  // the caller, which knows the index.
  while (c.pending() > 0) {
    ssize_t n = ::send(c.fd.get(), c.backlog.data() + c.backlogStart, c.pending(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.backlogStart += static_cast<size_t>(n);
      // Any accepted byte restarts the stall clock, so a slow but steady reader is kept as long as
      // it stays under the cap.
      c.lastProgressMicros = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;  // reset, broken pipe, ...
  }
  if (c.pending() == 0) {
    c.backlog.clear();
    c.backlogStart = 0;
    if (c.backlog.capacity() > kBacklogKeepCapacity) c.backlog.shrink_to_fit();
    return true;
  }
  if (now - c.lastProgressMicros >= std::chrono::microseconds(config_.sendTimeout).count())
    return false;
  // Sent bytes are cut off only once they exceed half the buffer. With 60,000 of 100,000 bytes
  // sent, 40,000 are moved, so a move never copies more than it frees.
  if (c.backlogStart > c.backlog.size() / 2) {
    c.backlog.erase(c.backlog.begin(), c.backlog.begin() + static_cast<ptrdiff_t>(c.backlogStart));
    c.backlogStart = 0;
  }
  return true;
}

FeedServer::SendResult FeedServer::sendTo(Client& c, const uint8_t* data, size_t length,
                                          int64_t now) {
  // Older bytes must leave first, so new data goes straight to the socket only when no backlog
  // remains.
  if (c.pending() > 0) {
    if (!drainBacklog(c, now)) return SendResult::Drop;
    if (c.pending() > 0) {
      // Dropping the client avoids a hole in its stream. With the default cap of 262,144 bytes,
      // 200,000 pending plus 70,000 new is too much.
      if (c.pending() + length > config_.maxBacklogBytes) return SendResult::Drop;
      c.backlog.insert(c.backlog.end(), data, data + length);
      return SendResult::Backlogged;
    }
  }
  size_t off = 0;
  while (off < length) {
    ssize_t n = ::send(c.fd.get(), data + off, length - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return SendResult::Drop;
  }
  if (off == length) return SendResult::Done;
  if (length - off > config_.maxBacklogBytes) return SendResult::Drop;
  c.backlog.assign(data + off, data + length);
  c.backlogStart = 0;
  // The stall clock starts with the backlog; a stale value, or the initial 0, would get the client
  // dropped at once.
  c.lastProgressMicros = now;
  wake();  // the listener now watches this client for room
  return SendResult::Backlogged;
}

// Bytes a client cannot take are copied into its backlog, so the caller may reuse the buffer on
// return.
void FeedServer::sendLocked(const uint8_t* data, size_t length, int64_t now) {
  for (size_t i = 0; i < clients_.size();) {
    if (sendTo(clients_[i], data, length, now) == SendResult::Drop) {
      dropLocked(i);  // slot i now holds the former last client
      continue;
    }
    ++i;
  }
}

void FeedServer::sendBatchLocked(int64_t now) {
  batchTimerSet_ = false;
  if (batchUsed_ == 0) return;
  const size_t n = batchUsed_;
  batchUsed_ = 0;
  lastBatchMicros_ = now;
  if (!clients_.empty()) sendLocked(batch_.get(), n, now);
}

void FeedServer::sendDueBatchLocked(int64_t now) {
  // A held batch whose interval ran out goes now.
  if (batchUsed_ > 0 && now - lastBatchMicros_ >= coalesceMicros())
    sendBatchLocked(now);
}

size_t FeedServer::queuedBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return batchUsed_;
}

void FeedServer::sendToAll(const void* data, size_t length) {
  // Lock-free shortcut for an idle feed. The table is checked again under the lock, since sending
  // the batch may drop the last client.
  if (clientCount() == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  const int64_t now = monoMicros();
  sendBatchLocked(now);  // what was queued before goes first
  if (length > 0 && !clients_.empty()) sendLocked(static_cast<const uint8_t*>(data), length, now);
}

void FeedServer::queue(const void* data, size_t length) {
  if (clientCount() == 0 || length == 0) return;  // nobody reads: nothing is kept
  std::lock_guard<std::mutex> g(mu_);
  const int64_t now = monoMicros();
  if (batchUsed_ + length > batchCapacity()) sendBatchLocked(now);
  if (length > batchCapacity()) {
    if (!clients_.empty()) sendLocked(static_cast<const uint8_t*>(data), length, now);
    lastBatchMicros_ = now;
    return;
  }
  if (batchUsed_ == 0) batchStartMicros_ = now;
  std::memcpy(batch_.get() + batchUsed_, data, length);
  batchUsed_ += length;
  const int64_t interval = coalesceMicros();
  if (burstThread()) {
    // Handed over at the end of the burst (onBurstEnd).
    if (now - batchStartMicros_ >= interval && now - lastBatchMicros_ >= interval) {
      sendBatchLocked(now);
      lastBurstBatchMicros_ = now;
    }
    return;
  }
  if (now - lastBatchMicros_ >= interval) {
    sendBatchLocked(now);
  } else if (!batchTimerSet_) {
    batchTimerSet_ = true;
    wake();  // the listener sends it when the interval runs out
  }
}

void FeedServer::onBurstEnd() {
  std::lock_guard<std::mutex> g(mu_);
  if (batchUsed_ == 0) return;
  const int64_t now = monoMicros();
  // Measured from the last batch a burst sent: were the listener's sends
  // counted, a burst that ends a little after one would hand its batch to
  // the listener's timer again, and so every burst after it.
  if (now - lastBurstBatchMicros_ >= coalesceMicros() / 2) {
    sendBatchLocked(now);
    lastBurstBatchMicros_ = now;
  } else if (!batchTimerSet_) {
    batchTimerSet_ = true;
    wake();  // back-to-back bursts: the listener sends it when the interval runs out
  }
}

void FeedServer::flush() {
  std::lock_guard<std::mutex> g(mu_);
  sendBatchLocked(monoMicros());
}

}  // namespace zf
