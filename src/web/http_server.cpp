/*
 * Accepts TCP connections and answers GET requests from a pool of handler threads. The accepting
 * thread puts each descriptor into queue_; a handler takes it out, reads a head, checks host name
 * and password, and answers through the configured handler or from log files, memory or disk.
 * Everything sent to a client passes through sendAll, which finds the time limits of the current
 * exchange through a thread-local pointer. configure() has to come before start(), since the
 * threads read config_ without a lock; stop() waits for the threads before it closes what they
 * share.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/clock.h"
#include "common/coarse_position.h"
#include "common/util.h"

namespace zf::web {
namespace {

using std::chrono::milliseconds;

// Stop requests are noticed within this slice by every wait of the server.
constexpr milliseconds kStopSlice{200};
constexpr milliseconds kTickInterval{1000};
// The longest wait of the accepting thread and of a handler with nothing
// to do: a stop wakes them (the wake descriptor, a message per handler).
constexpr milliseconds kIdleWait{60000};
// With 2, only the first answer on a connection can offer keep-alive; the second is sent with
// "Connection: close".
constexpr int kRequestsPerConnection = 2;
constexpr const char* kIndexName = "index.html";
// Looked for anywhere in the name, so "a.log.txt" is also treated as a log file and never reaches
// the memory or disk files.
constexpr std::string_view kLogMarker = ".log";

// Content-Length must equal the number of bytes after the empty line, here 14 for "BAD REQUEST
// :>". Whoever changes one of these texts has to change its number too, or the client cuts the
// body or waits for more.
constexpr std::string_view kResponse400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 14\r\nConnection: close\r\n\r\nBAD REQUEST :>";
constexpr std::string_view kResponse401 =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"zeltfeed\", charset=\"UTF-8\"\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\nUNAUTHORIZED :>";
constexpr std::string_view kResponse403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nFORBIDDEN :>";
constexpr std::string_view kResponse404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nConnection: close\r\n\r\nNOT FOUND :>";
constexpr std::string_view kResponse414 =
    "HTTP/1.1 414 URI Too Long\r\nContent-Length: 15\r\nConnection: close\r\n\r\nURI TOO LONG :>";
constexpr std::string_view kResponse500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\nConnection: close\r\n\r\nOops :/";
constexpr std::string_view kResponse501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 18\r\nConnection: close\r\n\r\nNOT IMPLEMENTED :(";

// The arguments are type, length and connection, in this order; sendFileHeader casts the size to
// match %lu.
constexpr const char* kFileHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\nConnection: %s\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
    "Expires:Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma:no-cache\r\n\r\n";

// Limits, ticks and password waits are all measured on this clock, so a stored time may only be
// compared with another value from here.
int64_t monoMs() { return monoMicros() / 1000; }

constexpr std::string_view kUnknownHost =
    "FORBIDDEN :> This station does not answer to that host name. Use its address, or add the name "
    "to the httpd-hosts setting.\n";

std::string_view statusLine(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 414: return "414 URI Too Long";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    // A status without a case above goes out as 200, so a new error code needs its own line here.
    default: return "200 OK";
  }
}

// Client waits are cut into slices this long, so a stop or a connection
// waiting for a handler is noticed quickly.
constexpr int64_t kClientSliceMs = 100;

// The limits of the exchange a handler thread is in. Outside a handler
// there are none, and the response helpers block as the socket allows.
struct ClientLimits {
  // A point in time on the monoMs() clock, like lastProgressMs; ioTimeoutMs and yieldMs are
  // durations counted from lastProgressMs.
  int64_t deadlineMs = 0;      // the whole answer (or request head)
  int64_t ioTimeoutMs = 0;     // without progress
  int64_t yieldMs = 0;         // without progress while another connection waits
  int64_t lastProgressMs = 0;
  // Makes every later sendAll of this exchange fail at once, and tells handlerLoop to reset the
  // connection instead of shutting it down.
  bool dropped = false;        // the client was given up: send nothing more
  const std::atomic<int>* waiting = nullptr;
  const std::atomic<bool>* running = nullptr;
};
// Points at a local of handlerLoop and is set only while handleConnection runs. In other threads
// it stays null, and sendAll then blocks.
thread_local ClientLimits* tLimits = nullptr;

// Waits until fd is ready for events; false (and the client dropped) on
// a stop, an error or when a limit passes.
bool waitClient(int fd, short events, ClientLimits& l) {
  for (;;) {
    if (!l.running->load()) break;
    int64_t now = monoMs();
    int64_t limit = std::min(l.deadlineMs, l.lastProgressMs + l.ioTimeoutMs);
    // With a deadline at 10000, progress at 2000 and an ioTimeoutMs of 5000 the limit is 7000. If
    // another connection waits and yieldMs is 1000, it falls to 3000. It is worked out anew in
    // each round because waiting changes meanwhile.
    if (l.waiting->load() > 0) limit = std::min(limit, l.lastProgressMs + l.yieldMs);
    if (now >= limit) break;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(limit - now, kClientSliceMs)));
    // An error or hang-up on the socket also makes poll return more than 0; the caller's next recv
    // or send then reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) break;
  }
  l.dropped = true;
  return false;
}

// The answer to a password while its address must wait.
void sendTooManyGuesses(int fd, int64_t waitMs) {
  // Rounds up, so that a client obeying Retry-After does not come back too early: 1000 ms gives 1,
  // 1001 ms gives 2.
  int64_t seconds = (waitMs + 999) / 1000;
  std::string body = "Too many wrong passwords from this address, try again in " + std::to_string(seconds) +
                     " s.\n";
  std::string r = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: " + std::to_string(seconds) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
  sendAll(fd, r);
}

// The name of a request path, or none when it must not be served: it must
// start with "/", and the rest must not start with "/" or hold "..", "//",
// a backslash or NUL. "." segments are dropped; an empty name is the index.
std::optional<std::string> fileName(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string_view rest = std::string_view(path).substr(1);
  // ".." is refused wherever it stands, so a name such as "a..b" is turned down as well.
  if (rest.starts_with('/') || rest.find("..") != std::string_view::npos ||
      rest.find("//") != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string name;
  size_t pos = 0;
  // "/./a/./b.html" becomes "a/b.html". As "//" is already refused, an empty segment can only be
  // the last one: "/docs/" stays "docs/", while "/" and "/./" leave the name empty and become the
  // index.
  for (;;) {
    size_t slash = rest.find('/', pos);
    std::string_view seg = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg != ".") {
      if (!name.empty()) name += '/';
      name += seg;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (name.empty()) name = kIndexName;
  return name;
}

// Reads a whole regular file of at most maxBytes; none on failure.
std::optional<std::string> readSmallFile(int fd, size_t size) {
  // The whole size is allocated at once, so the caller has to limit it first, as serveFile does
  // with kMaxCachedFileBytes.
  std::string content(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, content.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file before size bytes means it shrank after its size was taken; none is
    // returned rather than a text padded with NULs.
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  return content;
}

bool sendFileHeader(int fd, const std::string& name, size_t size, bool keepAlive) {
  char header[512];
  int n = std::snprintf(header, sizeof header, kFileHeader, contentTypeFor(name),
                        static_cast<unsigned long>(size), keepAlive ? "keep-alive" : "close");
  // snprintf returns the length it would have needed, so 512 or more means the header was cut.
  // Nothing is sent then, and the callers leave out the body too.
  if (n <= 0 || size_t(n) >= sizeof header) return false;
  return sendAll(fd, std::string_view(header, size_t(n)));
}

// Bytes held back between blocks when coordinates are blurred, so a
// label and its number never fall apart at a block boundary.
constexpr size_t kBlurContextBytes = 256;

// Streams an open file in blocks; with blur, labelled coordinates are cut
// to two decimals on the way (the length stays).
void streamFile(int fd, int file, const std::string& name, size_t size, bool keepAlive, bool blur = false) {
  if (!sendFileHeader(fd, name, size, keepAlive)) return;
  std::unique_ptr<char[]> block(new char[kFileBlockBytes]);
  std::string pending;
  size_t sent = 0;
  while (sent < size) {
    // Never reads past the announced size, so a log that grows during the transfer still matches
    // its Content-Length.
    ssize_t n = ::read(file, block.get(), std::min(kFileBlockBytes, size - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += size_t(n);
    if (!blur) {
      if (!sendAll(fd, std::string_view(block.get(), size_t(n)))) return;
      continue;
    }
    pending.append(block.get(), size_t(n));
    // The tail held back in the last round is looked at again together with the new bytes. The
    // length must not change here, because the header with the size has already gone out.
    blurLabelledCoordinates(pending);
    // With 1000 bytes pending, 744 are sent and 256 wait for the next block. After the last block
    // nothing is held back, so the rest goes out.
    size_t keep = sent == size ? 0 : std::min(pending.size(), kBlurContextBytes);
    size_t now = pending.size() - keep;
    if (now > 0 && !sendAll(fd, std::string_view(pending).substr(0, now))) return;
    pending.erase(0, now);
  }
}

}  // namespace

// Sends all of data or returns false. Inside a handler the socket is used without blocking and
// waitClient does the waiting, so the limits and a stop take effect; elsewhere send blocks as the
// socket allows. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
// end the process.
bool sendAll(int fd, std::string_view data) {
  ClientLimits* l = tLimits;
  if (l && l->dropped) return false;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (l ? MSG_DONTWAIT : 0));
    if (n > 0) {
      data.remove_prefix(size_t(n));
      // Progress moves the ioTimeoutMs and yieldMs limits on but not deadlineMs, so a client that
      // takes a few bytes at a time still runs out of time.
      if (l) l->lastProgressMs = monoMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (l && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitClient(fd, POLLOUT, *l)) return false;
      continue;
    }
    if (l) l->dropped = true;
    return false;
  }
  return true;
}

// extraHeaders is put in as it is, directly before the Connection line, so it must be empty or
// consist of whole lines that each end with CR LF.
void sendTyped(int fd, std::string_view body, std::string_view contentType,
               std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += contentType;
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += extraHeaders;
  head += "Connection: close\r\n\r\n";
  if (sendAll(fd, head)) sendAll(fd, body);
}

void sendText(int fd, std::string_view body) { sendTyped(fd, body, "text/plain"); }

void sendRedirect(int fd, std::string_view location) {
  std::string r = "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nLocation: ";
  r += location;
  r += "\r\nConnection: close\r\n\r\n";
  sendAll(fd, r);
}

// Statuses without a text of their own fall back to the 500 answer, unlike statusLine, which falls
// back to 200. 429 is not among them because its text depends on the waiting time.
std::string_view fixedResponse(int status) {
  switch (status) {
    case 400: return kResponse400;
    case 401: return kResponse401;
    case 403: return kResponse403;
    case 404: return kResponse404;
    case 414: return kResponse414;
    case 501: return kResponse501;
    default: return kResponse500;
  }
}

void sendStatus(int fd, int status) { sendAll(fd, fixedResponse(status)); }

void sendStatusText(int fd, int status, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += statusLine(status);
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n";
  r += body;
  sendAll(fd, r);
}

HttpServer::HttpServer() : queue_(true, 1) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// at the latest. After an earlier stop() this call does nothing.
HttpServer::~HttpServer() { stop(); }

// The password is read from config_, since the parameter has been moved from by then.
void HttpServer::configure(HttpServerConfig config) {
  config_ = std::move(config);
  password_ = std::make_unique<PasswordCheck>(config_.password);
}

// Returns handlerCount, or -1 when the server already runs, the count is below 1 or a thread
// cannot be created. A failed socket or bind call does not count as failure: the threads start
// anyway, and the accepting thread then only runs the tick.
int HttpServer::start(int handlerCount) {
  if (running_.load() || handlerCount < 1) return -1;
  const char* prefix = config_.logPrefix.c_str();
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    if (!config_.quiet) std::fprintf(stderr, "%s[e]socket function failed, errno: %d\n", prefix, errno);
  } else {
    int one = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(config_.port);
    // A text that is not a dotted IPv4 address, a host name for instance, makes the server listen
    // on all interfaces.
    if (inet_pton(AF_INET, config_.bindAddress.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "%s[e]bind function failed, errno: %d\n", prefix, errno);
      ::close(listenFd_);
      listenFd_ = -1;
    } else {
      if (::listen(listenFd_, config_.listenBacklog) != 0 && !config_.quiet) {
        std::fprintf(stderr, "%s[e]listen function failed, errno: %d\n", prefix, errno);
      }
      socklen_t len = sizeof a;
      // With port 0 the system picks a free one, so the real port is read back from the socket.
      if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) boundPort_ = ntohs(a.sin_port);
      std::printf("%s[i]Server started, listening on %s:%u\n", prefix, config_.bindAddress.c_str(),
                  unsigned(boundPort_.load()));
      std::fflush(stdout);
    }
  }

  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Must be set before the threads start, since their loops end as soon as they see it false.
  running_ = true;
  try {
    master_ = std::thread([this] { masterLoop(); });
  } catch (const std::system_error& e) {
    int err = e.code().value();
    std::fprintf(stderr, "%s[e]Could not create main httpd thread: %d\n", prefix, err);
    running_ = false;
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    // Set last, because the output and close calls above may change errno.
    errno = err;
    return -1;
  }
  for (int i = 0; i < handlerCount; ++i) {
    try {
      // Counted before the thread exists, so stop() cannot see 0 while a new handler has yet to
      // enter its loop.
      ++liveHandlers_;
      handlers_.emplace_back([this] { handlerLoop(); });
    } catch (const std::system_error& e) {
      --liveHandlers_;  // this one never ran
      int err = e.code().value();
      std::fprintf(stderr, "%s[e]Could not create http server thread %d/%d: %d\n", prefix, i + 1,
                   handlerCount, err);
      // Also ends the accepting thread and the handlers created so far, so a failed start leaves
      // none of them running.
      stop();
      errno = err;
      return -1;
    }
  }
  return handlerCount;
}

int HttpServer::stop() {
  // Returns -1 when there is nothing to stop. If the flag is already down but the accepting thread
  // was not joined yet, the cleanup still runs.
  if (!running_.exchange(false) && !master_.joinable()) return -1;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable and the accepting thread
    // cannot miss the wake-up, even if it was not in poll yet.
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;  // a counter that is already set says the same
  }
  // A handler that was about to wait when the flag changed waits after this
  // wake-up: it is woken again until every handler has left its loop.
  while (liveHandlers_.load() > 0) {
    queue_.wakeAll();
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (master_.joinable()) master_.join();
  for (std::thread& t : handlers_) {
    if (t.joinable()) t.join();
  }
  handlers_.clear();
  cfifomsg* m = nullptr;
  // All threads are gone, so what is left are wake-ups and connections no handler took. Only the
  // latter carry a descriptor to close.
  while (queue_.pop(m, std::chrono::microseconds(0))) {
    if (auto* c = dynamic_cast<cfifofd*>(m)) ::close(c->fd);
    delete m;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  boundPort_ = 0;
  // Connections thrown away above were counted by masterLoop but never taken off by a handler.
  waiting_ = 0;
  return 0;
}

void HttpServer::masterLoop() {
  setThreadName("server_master_thread");
  const char* prefix = config_.logPrefix.c_str();
  // Starts at now, so the first tick runs at once.
  int64_t nextTick = monoMs();
  while (running_.load()) {
    if (config_.tick && monoMs() >= nextTick) {
      config_.tick();
      // Counted from the end of the tick: one that takes 300 ms is repeated about every 1300 ms.
      nextTick = monoMs() + kTickInterval.count();
    }
    if (listenFd_ < 0) {
      sleepFor(kStopSlice);
      continue;
    }
    // Until the next tick, a connection or a stop.
    const int64_t wait = config_.tick ? std::max<int64_t>(nextTick - monoMs(), 0) : kIdleWait.count();
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Without a wake descriptor only the listening socket is polled, and a stop is then noticed
    // when the wait runs out.
    int r = ::poll(p, wakeFd_ >= 0 ? 2 : 1, int(std::min<int64_t>(wait, kIdleWait.count())));
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;  // the stop
    if (r < 0) {
      if (!config_.quiet) std::fprintf(stderr, "%s[e]select function failed, errno: %d\n", prefix, errno);
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!config_.quiet) std::fprintf(stderr, "%s[e]accept function failed, errno: %d\n", prefix, errno);
      // Out of descriptors: give the handlers a moment to free some.
      if (errno == EMFILE || errno == ENFILE) sleepFor(kStopSlice);
      continue;
    }
    if (!config_.quiet) {
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::printf("%s[i]new connection accepted from %s:%d\n", prefix, ip, ntohs(peer.sin_port));
    }
    // The queue owns the message once push succeeds; until then it belongs to this loop. Deleting
    // a message does not close its descriptor, which is why both are released separately.
    auto* msg = new cfifofd(fd);
    // Raised before the push, so that a handler cannot lower it first, and so that handlers stuck
    // with a silent client see that someone is waiting and apply yieldMs.
    ++waiting_;
    // A browser opens several connections for one page at once: give the
    // handlers a moment before a connection is turned away.
    int64_t until = monoMs() + config_.queueWait.count();
    bool queued = queue_.push(msg);
    // Tries again every 5 ms until queueWait is over; no other connection is accepted during that
    // time.
    while (!queued && running_.load() && monoMs() < until) {
      sleepFor(milliseconds(5));
      queued = queue_.push(msg);
    }
    if (!queued) {
      --waiting_;
      delete msg;
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      if (!config_.quiet) std::fprintf(stderr, "%s[e]accept function failed, errno: %d\n", prefix, errno);
    }
  }
  std::printf("%s[d]Master thread terminated\n", prefix);
}

void HttpServer::handlerLoop() {
  setThreadName("client_handler_thread");
  while (running_.load()) {
    cfifomsg* m = nullptr;
    if (!queue_.pop(m, std::chrono::duration_cast<std::chrono::microseconds>(kIdleWait))) continue;
    auto* c = dynamic_cast<cfifofd*>(m);
    int fd = c ? c->fd : -1;
    delete m;
    if (fd < 0) continue;  // stop()'s wake-up
    --waiting_;
    timeval tv{};
    tv.tv_sec = config_.ioTimeout.count() / 1000;
    // An ioTimeout of 2500 ms gives 2 s and 500000 µs.
    tv.tv_usec = (config_.ioTimeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ClientLimits limits;
    limits.ioTimeoutMs = config_.ioTimeout.count();
    limits.yieldMs = config_.yieldAfter.count();
    limits.waiting = &waiting_;
    limits.running = &running_;
    tLimits = &limits;
    handleConnection(fd);
    tLimits = nullptr;
    if (limits.dropped) {
      // What is still queued for a client given up is thrown away, not
      // sent on after the close.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
  }
  std::printf("%s[d]Client handler thread terminated\n", config_.logPrefix.c_str());
  // Comes after the last pop, because stop() keeps waking the queue only until this count is 0 and
  // then joins.
  --liveHandlers_;
}

// When it returns false the answer has already been sent, so the caller only has to end the
// connection. An empty configured password lets every request pass.
bool HttpServer::authorised(int fd, const Request& request, uint32_t peer) {
  if (config_.password.empty()) return true;
  std::optional<std::string> h = request.header("Authorization");
  // Not counted as a wrong guess, because browsers send their first request without the header and
  // ask for the password after the 401.
  if (!h) {
    sendStatus(fd, 401);
    return false;
  }
  // An address that guessed wrong too often waits, whatever it sends now.
  if (int64_t wait = guesses_.waitMs(peer, monoMs()); wait > 0) {
    sendTooManyGuesses(fd, wait);
    return false;
  }
  bool right = false;
  if (h->size() >= 6) {
    std::string scheme = h->substr(0, 6);
    for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view token = std::string_view(*h).substr(6);
    while (token.starts_with(' ')) token.remove_prefix(1);
    // "Basic dTpwOnE=" decodes to "u:p:q". The split is at the first colon, so the password is
    // "p:q" and may hold colons itself; the user name is ignored.
    std::optional<std::string> decoded = scheme == "basic " ? base64Decode(token) : std::nullopt;
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    right = colon != std::string::npos && password_->matches(std::string_view(*decoded).substr(colon + 1));
  }
  if (!right) {
    guesses_.failed(peer, monoMs());
    sendStatus(fd, 401);
    return false;
  }
  guesses_.succeeded(peer);
  return true;
}

// Serves up to kRequestsPerConnection requests. The descriptor stays open on return, since
// handlerLoop closes it.
void HttpServer::handleConnection(int fd) {
  ClientLimits* limits = tLimits;
  sockaddr_in peerAddress{};
  socklen_t peerLength = sizeof peerAddress;
  // The IPv4 address in host byte order, under which wrong passwords are counted; clients whose
  // address cannot be read share the entry 0.
  uint32_t peer = getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength) == 0
                      ? ntohl(peerAddress.sin_addr.s_addr)
                      : 0;
  std::unique_ptr<HeadReader> reader(new HeadReader());
  std::string carry;  // bytes of a next request that came with the previous one
  for (int i = 0; i < kRequestsPerConnection && running_.load(); ++i) {
    reader->reset();
    // The carried bytes may already hold a whole head; the receive loop is then skipped.
    reader->feed(carry);
    carry.clear();
    if (limits) {
      limits->deadlineMs = monoMs() + config_.requestDeadline.count();
      limits->lastProgressMs = monoMs();
    }
    while (reader->state() == HeadReader::State::Reading) {
      if (limits && !waitClient(fd, POLLIN, *limits)) break;
      ssize_t n = ::recv(fd, reader->writePointer(), reader->room(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader->commit(size_t(n));
      if (limits) limits->lastProgressMs = monoMs();
    }
    if (limits) {
      // The answer gets a fresh deadline of its own. Clearing dropped means that a client that was
      // too slow with its head is shut down normally, not reset.
      limits->deadlineMs = monoMs() + config_.responseDeadline.count();
      limits->lastProgressMs = monoMs();
      limits->dropped = false;
    }
    switch (reader->state()) {
      case HeadReader::State::Complete: break;
      case HeadReader::State::NotGet:
        if (reader->startsWith("POST ")) sendStatus(fd, 501);
        return;
      case HeadReader::State::Full:
        // A full buffer that holds a request line has too many headers, which gives 400; without a
        // CR LF the URI itself is too long, which gives 414.
        sendStatus(fd, reader->hasRequestLine() ? 400 : 414);
        return;
      case HeadReader::State::Reading: return;  // closed, silent or too slow
    }

    std::string_view text = reader->text();
    // Complete guarantees that the empty line is there, so find succeeds. If a head of 100 bytes
    // came with 30 more, end is 100 and the 30 go to carry. They have to be copied, since text
    // points into the reader's buffer, which the next round fills again.
    size_t end = text.find("\r\n\r\n") + 4;
    carry.assign(text.substr(end));
    Request req;
    ParseResult pr = parseRequest(text.substr(0, end), req);
    if (pr != ParseResult::Ok) {
      sendStatus(fd, pr == ParseResult::UriTooLong ? 414 : 400);
      return;
    }
    // Comes before the password check, so a request under an unknown name gets 403 and no password
    // prompt.
    if (!hostAllowed(req.host, config_.hostNames)) {
      sendStatusText(fd, 403, kUnknownHost);
      return;
    }
    bool last = !req.keepAlive || i == kRequestsPerConnection - 1;
    if (!req.keepAlive) ::shutdown(fd, SHUT_RD);
    if (!authorised(fd, req, peer)) return;
    if (req.path == "/json2") {
      sendText(fd, req.path);
      return;
    }
    // A request the handler has taken ends the connection even if the client asked for keep-alive;
    // sendTyped, sendRedirect and sendStatusText announce "Connection: close" accordingly.
    if (config_.handler && config_.handler(fd, req)) return;
    serveFile(fd, req.path, !last);
    if (last) return;
  }
}

// Returns a copy, so the lock is not held while a slow client receives it. Copies of disk files
// are left out here, because they are valid only after cachedCopy has compared their stamp.
std::optional<std::string> HttpServer::memoryFile(const std::string& name) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(name);
  if (it == files_.end() || it->second.fromDisk) return std::nullopt;
  ++it->second.hits;
  return it->second.content;
}

std::optional<std::string> HttpServer::cachedCopy(const std::string& name, const FileStamp& stamp) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(name);
  if (it == files_.end() || !it->second.fromDisk || !(it->second.stamp == stamp)) return std::nullopt;
  ++it->second.hits;
  return it->second.content;
}

// Called after a read from disk. Two handlers may read the same file at once; the later one then
// simply replaces the entry of the first.
void HttpServer::cacheFile(const std::string& name, const std::string& content, const FileStamp& stamp) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(name);
  uint64_t hits = 1;
  if (it != files_.end()) {
    if (!it->second.fromDisk) return;  // the station's own file stays
    // A newer version replaces the old copy (which gives its room back).
    hits += it->second.hits;
    cachedBytes_ -= it->second.content.size();
    --cachedCount_;
    files_.erase(it);
  }
  // Nothing else is evicted to make room. A file that does not fit is read from disk on each
  // request, and its older copy is gone already.
  if (cachedCount_ >= config_.maxCachedFiles || cachedBytes_ + content.size() > config_.maxCachedBytes) return;
  files_[name] = Entry{content, hits, true, stamp};
  cachedBytes_ += content.size();
  ++cachedCount_;
}

// Returns true when a configured log has that name, even if the answer was 404, and false when
// nothing was sent. Only the last part of each path is compared, so a requested name with a slash
// never matches.
bool HttpServer::serveLogFile(int fd, std::string_view name, bool keepAlive) {
  for (const std::string& path : config_.logFiles) {
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (base.empty() || base != name) continue;
    // O_NOFOLLOW makes the open fail if the last part of the path is a link; O_NONBLOCK keeps a
    // FIFO from blocking the handler before fstat can turn it down.
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st{};
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) ::close(file);
      sendStatus(fd, 404);
      return true;
    }
    streamFile(fd, file, path, size_t(st.st_size), keepAlive, config_.blurLogCoordinates);
    ::close(file);
    return true;
  }
  return false;
}

// The order decides who answers: log names first, then files held in memory, then the disk. A file
// in memory therefore hides one of the same name in the home directory.
void HttpServer::serveFile(int fd, const std::string& path, bool keepAlive) {
  std::optional<std::string> maybeName = fileName(path);
  if (!maybeName) {
    sendStatus(fd, 403);
    return;
  }
  const std::string& name = *maybeName;
  if (name.find(kLogMarker) != std::string::npos) {
    if (!serveLogFile(fd, name, keepAlive)) sendStatus(fd, 403);
    return;
  }
  if (config_.memoryFiles) {
    if (std::optional<std::string> content = memoryFile(name)) {
      if (sendFileHeader(fd, name, content->size(), keepAlive)) sendAll(fd, *content);
      return;
    }
  }
  if (!config_.serveFiles) {
    sendStatus(fd, config_.memoryFiles ? 403 : 404);
    return;
  }

  // Only files inside the home directory, after every link is resolved.
  const std::string home = config_.homeDir.empty() ? "." : config_.homeDir;
  char realHome[PATH_MAX];
  char realFile[PATH_MAX];
  if (realpath(home.c_str(), realHome) == nullptr) {
    sendStatus(fd, 404);
    return;
  }
  std::string full = home + "/" + name;
  if (realpath(full.c_str(), realFile) == nullptr) {
    sendStatus(fd, 404);
    return;
  }
  std::string_view inside(realFile);
  // The closing slash keeps "/srv/web2/x" from passing as inside "/srv/web". For the root it must
  // not be doubled, as no resolved path starts with "//".
  std::string homePrefix = std::string(realHome) == "/" ? "/" : std::string(realHome) + "/";
  if (!inside.starts_with(homePrefix)) {
    sendStatus(fd, 403);
    return;
  }
  int file = ::open(realFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Taken from the open descriptor, so type, size and stamp belong to the very file that is read
  // below, even if its name is given to another one meanwhile.
  struct stat st{};
  if (file < 0 || fstat(file, &st) != 0) {
    if (file >= 0) ::close(file);
    sendStatus(fd, 404);
    return;
  }
  // In this mode files are streamed in blocks, so the size limit and the refusal of empty files
  // below do not apply.
  if (!config_.memoryFiles) {
    if (!S_ISREG(st.st_mode)) {
      sendStatus(fd, 403);
    } else {
      streamFile(fd, file, name, size_t(st.st_size), keepAlive);
    }
    ::close(file);
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || size_t(st.st_size) > kMaxCachedFileBytes) {
    ::close(file);
    sendStatus(fd, 500);
    return;
  }
  // The times are in nanoseconds, 2 s and 5 ns being 2000000005, so two changes within one second
  // can be told apart. Device and inode reveal a file that was replaced by another of equal size.
  const FileStamp stamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  std::optional<std::string> content = cachedCopy(name, stamp);
  if (!content) {
    content = readSmallFile(file, size_t(st.st_size));
    if (content) cacheFile(name, *content, stamp);
  }
  ::close(file);
  if (!content) {
    sendStatus(fd, 500);
    return;
  }
  if (sendFileHeader(fd, name, content->size(), keepAlive)) sendAll(fd, *content);
}

bool HttpServer::putFile(std::string_view name, std::string_view content) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.emplace(std::string(name), Entry{}).first;
  // A replaced file keeps its hit count. Answers under way are not affected, as they send the copy
  // memoryFile returned.
  it->second.content.assign(content);
  return true;
}

// Drops the station's own files as well as the disk copies; the two totals have to be reset under
// the same lock, or cacheFile would count room that is free again.
void HttpServer::freeFiles() {
  std::lock_guard<std::mutex> g(filesMutex_);
  files_.clear();
  cachedBytes_ = 0;
  cachedCount_ = 0;
}

size_t HttpServer::fileCount() {
  std::lock_guard<std::mutex> g(filesMutex_);
  return files_.size();
}

std::optional<uint64_t> HttpServer::fileHits(std::string_view name) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(name);
  // None means the name is not held, which differs from a file with 0 hits. Asking does not count
  // as a hit.
  if (it == files_.end()) return std::nullopt;
  return it->second.hits;
}

}  // namespace zf::web
