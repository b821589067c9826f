// A small listening TCP server that copies whatever a producer hands it to
// every connected client: the BaseStation text feed ("bs"), the raw-frame
// feed ("raw") and the SBS-1 emulation feed all use it.
//
// The server never reads a protocol from its clients and never makes the
// producer wait for one: sends are non-blocking, and what a client's socket
// cannot take at once is kept for it (in order) and written as the socket
// drains. A client that takes nothing of its backlog for the send time-out
// (2 s), or whose backlog grows past its cap, is dropped and its socket
// closed, so one stalled or broken client never holds up the station or the
// other clients. The listener thread also notices clients that hang up or
// reset, and throws away anything a client sends.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/socket.h"
#include <thread>
#include <vector>

#include "common/burst.h"
#include "common/fd.h"

namespace zf {

class FeedServer {
 public:
  // Which log texts and failure rules the listener follows.
  enum class Flavor {
    Text,       // "bs" / "raw": a bind failure ends the listener
    Emulation,  // SBS-1 emulation: socket errors restart the listener after 5 s
  };

  struct Config {
    std::string name = "bs";  // log prefix
    std::string bindAddress = kAnyAddress;
    uint16_t port = 30003;  // 0 picks a free port (tests)
    Flavor flavor = Flavor::Text;
    size_t maxClients = 6;
    int listenBacklog = 1;
    // A client whose backlog made no progress for this long is dropped.
    std::chrono::milliseconds sendTimeout{2000};
    // Bytes kept for one client beyond what its socket holds.
    size_t maxBacklogBytes = 256 * 1024;
    // After each accepted connection the listener takes no new one for this
    // long (connection floods are slowed down; clients keep being served).
    std::chrono::milliseconds acceptPause{1000};
    // Wait before the emulation listener tries again after a socket error.
    std::chrono::milliseconds restartDelay{5000};
    // SO_SNDBUF for client sockets; 0 keeps the system's (tests shrink it).
    int sendBufferBytes = 0;
    // Queued bytes go out together: at most one send per client per
    // coalesce interval (0: every queue call sends), and at once when the
    // batch would pass batchBytes.
    std::chrono::milliseconds coalesce{20};
    size_t batchBytes = 64 * 1024;
  };

  // Where log lines go (stdout by default); tests collect them.
  using LogFn = std::function<void(const std::string&)>;

  explicit FeedServer(Config config);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // Starts the listener thread. False when it is already running or the
  // thread cannot be created.
  bool start();
  // Stops and joins the listener, closes the listening socket and every
  // client. Safe to call twice and from the destructor.
  void stop();
  bool started() const { return thread_.joinable(); }

  // Writes the buffer to every client (after anything queued before it).
  // Returns at once when there is no client; never blocks on a client.
  void sendToAll(const void* data, size_t length);
  void sendToAll(std::string_view text) { sendToAll(text.data(), text.size()); }

  // Coalesced sending: the bytes join the batch, which goes out in one send
  // per client when the coalesce interval has passed since the last batch
  // (at once when it has already passed, else by the listener thread when it
  // runs out), when it would pass batchBytes, or with the next flush or
  // sendToAll. A lone line on a quiet feed therefore goes out at once, and
  // a busy feed costs one send per client per interval. Any thread.
  //
  // A burst thread (common/burst.h: the reader, the master) keeps the batch
  // until its burst ends instead, and wakes nobody meanwhile: at the end of
  // the burst the batch goes out when half an interval or more has passed
  // since the last one a burst sent (bursts at a site's rates are that far
  // apart), else
  // the listener is told once to send it when the interval runs out. Only
  // a batch held for a whole interval, by a burst that does not end, goes
  // from queue itself.
  void queue(const void* data, size_t length);
  void queue(std::string_view text) { queue(text.data(), text.size()); }
  // Sends the batch now.
  void flush();
  size_t queuedBytes() const;

  size_t clientCount() const { return count_.load(std::memory_order_acquire); }
  bool hasClients() const { return clientCount() > 0; }

  // Adds an accepted socket (the server owns it from here on, also when it
  // is refused). Returns the new count, or -1 when the table is full (the
  // socket is then closed).
  int addClient(int fd, std::string peer = std::string());
  // Drops the client in slot index (closed, logged like a failed send).
  void removeClient(size_t index);
  // Closes every client connection (shutdown of the emulation server).
  void closeAllClients();

  const Config& config() const { return config_; }
  // The port actually bound, 0 until the listener is up (tests with port 0).
  uint16_t boundPort() const { return boundPort_.load(std::memory_order_acquire); }
  // Waits until the listener is up; false on time-out or when it gave up.
  bool waitListening(std::chrono::milliseconds timeout) const;

  void setLog(LogFn log) { log_ = std::move(log); }

  // Counters for tests and status.
  uint64_t droppedClients() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t refusedClients() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Client {
    UniqueFd fd;
    std::string peer;
    std::vector<uint8_t> backlog;  // bytes the socket did not take yet
    size_t backlogStart = 0;       // first unsent byte in backlog
    int64_t lastProgressMicros = 0;  // monotonic; meaningful while backlog is non-empty
    size_t pending() const { return backlog.size() - backlogStart; }
  };
  enum class SendResult { Done, Backlogged, Drop };

  void run();
  void runListener(UniqueFd& listener);
  void serviceClients(const std::vector<pollfd>& fds, size_t first);
  void acceptOne(int listenFd);
  SendResult sendTo(Client& c, const uint8_t* data, size_t length, int64_t now);
  bool drainBacklog(Client& c, int64_t now);  // false: drop
  void dropLocked(size_t index);  // closes the socket, logs
  void wake();
  void log(const std::string& line) const;
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int pollTimeoutMillis(int64_t now) const;
  void sendLocked(const uint8_t* data, size_t length, int64_t now);
  void sendBatchLocked(int64_t now);
  void sendDueBatchLocked(int64_t now);  // when the coalesce interval has passed
  int64_t coalesceMicros() const { return std::chrono::microseconds(config_.coalesce).count(); }
  void onBurstEnd();
  // Registered for the life of the server (common/burst.h).
  struct BurstHook final : BurstFlusher {
    explicit BurstHook(FeedServer* s) : server(s) {}
    void onBurstEnd() override { server->onBurstEnd(); }
    FeedServer* server;
  };
  BurstHook burstHook_{this};

  const Config config_;
  LogFn log_;

  mutable std::mutex mu_;  // guards clients_ and the batch
  std::vector<Client> clients_;
  std::atomic<size_t> count_{0};

  // Left uninitialised: a feed nobody reads never touches its pages.
  std::unique_ptr<uint8_t[]> batch_;  // batchCapacity() bytes
  size_t batchCapacity() const { return config_.batchBytes > 0 ? config_.batchBytes : 1; }
  size_t batchUsed_ = 0;
  int64_t lastBatchMicros_ = INT64_MIN / 2;  // monotonic time of the last batch sent
  int64_t batchStartMicros_ = 0;             // when the held batch got its first bytes
  int64_t lastBurstBatchMicros_ = INT64_MIN / 2;  // the last batch sent at a burst's end
  bool batchTimerSet_ = false;              // the listener was told about a held batch

  UniqueFd wakeFd_;  // eventfd: stop requests and new backlogs
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<int> listenState_{0};  // 0 starting, 1 listening, -1 gave up
  std::thread thread_;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};
};

// Settings of a "bs" or "raw" listener (six clients, backlog 1).
FeedServer::Config textServerConfig(std::string name, std::string bindAddress, uint16_t port);

}  // namespace zf
