// A small embedded HTTP/1.1 server for the station's web interface.
//
// One master thread accepts connections and hands each to a pool of handler
// threads through a queue of one. A handler reads up to two requests per
// connection, offers each to the application's request handler and, when
// that does not answer it, serves a file: from the in-memory table (the live
// aircraft files live there), else from the home directory (files of up to
// 128 KiB are cached in the table, which is bounded; a cached copy is used
// only while the file on disk is still the one it was read from, so a file
// that changes or goes is never served stale).
//
// Only GET requests are processed; a POST gets 501, any other method is
// dropped. A request whose Host is not an IP address or one of the
// station's own names gets 403 before anything else happens (another site
// re-pointing its own name at the station reads and changes nothing).
// Every request is bounded: the head must fit a 4 KiB buffer, a slow sender
// is dropped after 4 s without progress and 10 s in all; a slow reader
// after 4 s without progress and 7 s for the whole answer. While another
// connection waits for a handler, a client that made no progress for a
// second is dropped, so clients that stop reading cannot lock others out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/lock.h"
#include "common/password_hash.h"
#include "web/guess_throttle.h"
#include "web/http_request.h"

namespace zf::web {

// Returns true when it answered the request (the connection then ends).
using RequestHandler = std::function<bool(int fd, const Request& request)>;

struct HttpServerConfig {
  uint16_t port = 8754;  // 0 picks a free port (tests)
  std::string bindAddress = "0.0.0.0";
  std::string logPrefix = "[httpd]";
  bool quiet = true;        // no per-connection messages
  bool serveFiles = false;  // files not in memory may be read from homeDir
  bool memoryFiles = true;  // the in-memory table is consulted (and caches files)
  std::string homeDir;      // "" is the working directory
  RequestHandler handler;
  // The station's own log files: a name ending in one of their file names
  // is served from that path; no other ".log" name is served.
  std::vector<std::string> logFiles;
  // Host names the server answers to besides IP addresses ("localhost",
  // the machine's name, the owner's httpd-hosts).
  std::vector<std::string> hostNames;
  // HTTP Basic authentication for every request when not empty (any user
  // name, this password, stored as hashPassword writes it or plain). Wrong
  // passwords from one address are slowed down (GuessThrottle).
  std::string password;
  // Labelled coordinates in the log files served are cut to two decimals.
  bool blurLogCoordinates = false;
  // Called about once a second from the master thread.
  std::function<void()> tick;

  std::chrono::milliseconds ioTimeout{4000};        // without progress
  std::chrono::milliseconds requestDeadline{10000};  // for one request head
  std::chrono::milliseconds responseDeadline{7000};  // for sending one answer
  // A client without progress for this long is dropped while another
  // connection waits for a handler.
  std::chrono::milliseconds yieldAfter{1000};
  // How long an accepted connection may wait for a free handler before it
  // is closed unanswered.
  std::chrono::milliseconds queueWait{1000};
  int listenBacklog = 5;
  size_t maxCachedFiles = 64;
  size_t maxCachedBytes = 4u << 20;
};

// Limits of the file path.
inline constexpr size_t kMaxCachedFileBytes = 131072;
inline constexpr size_t kFileBlockBytes = 131584;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void configure(HttpServerConfig config);
  // Binds, then starts the master thread and handlerCount handler threads.
  // Returns handlerCount, or -1 when already running or a thread cannot be
  // created (errno set). A bind failure is printed; the server then runs
  // without a listener.
  int start(int handlerCount);
  // Stops and joins every thread, closes the listener and queued
  // connections. 0, or -1 when not running.
  int stop();
  bool running() const { return running_.load(); }
  // The port listened on (after start), 0 without a listener.
  uint16_t port() const { return boundPort_.load(); }

  // In-memory files: name is the request path without its leading '/'.
  bool putFile(std::string_view name, std::string_view content);
  void freeFiles();
  // Tests: entries in the table, and how often one was served.
  size_t fileCount();
  std::optional<uint64_t> fileHits(std::string_view name);

 private:
  // What identifies the version of a file on disk.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    std::string content;
    uint64_t hits = 0;
    bool fromDisk = false;  // a cached home file (else put by the station)
    FileStamp stamp;
  };
  enum class Read { Ok, Closed };

  void masterLoop();
  void handlerLoop();
  void handleConnection(int fd);
  // Sends 401 or 429 and returns false unless the request may go on.
  bool authorised(int fd, const Request& request, uint32_t peer);
  void serveFile(int fd, const std::string& path, bool keepAlive);
  bool serveLogFile(int fd, std::string_view name, bool keepAlive);
  // A file the station put into the table.
  std::optional<std::string> memoryFile(const std::string& name);
  // The cached copy of a home file while it is still the version on disk.
  std::optional<std::string> cachedCopy(const std::string& name, const FileStamp& stamp);
  void cacheFile(const std::string& name, const std::string& content, const FileStamp& stamp);

  HttpServerConfig config_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<int> waiting_{0};  // accepted connections no handler has taken yet
  GuessThrottle guesses_;
  std::unique_ptr<PasswordCheck> password_ = std::make_unique<PasswordCheck>();
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: written by stop()
  std::atomic<int> liveHandlers_{0};  // handler threads still in their loop
  cfifo queue_;
  std::thread master_;
  std::vector<std::thread> handlers_;
  std::mutex filesMutex_;
  std::map<std::string, Entry, std::less<>> files_;
  size_t cachedBytes_ = 0;
  size_t cachedCount_ = 0;  // entries added by the file cache
};

// Response helpers for request handlers. Each sends one complete response.
bool sendAll(int fd, std::string_view data);
// 200 text/plain.
void sendText(int fd, std::string_view body);
// 200 with the content type; extraHeaders are whole "Name: value\r\n" lines.
void sendTyped(int fd, std::string_view body, std::string_view contentType,
               std::string_view extraHeaders = {});
// 302 to location.
void sendRedirect(int fd, std::string_view location);
// Fixed responses: 400, 401, 403, 404, 414, 500, 501.
void sendStatus(int fd, int status);
std::string_view fixedResponse(int status);
// A status other than 200 with a plain-text explanation.
void sendStatusText(int fd, int status, std::string_view body);

}  // namespace zf::web
