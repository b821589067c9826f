// A minimal HTTP/1.x client for the few plain-HTTP exchanges with the
// service (feed configuration, HTTP data sink, statistics upload, sign-up)
// and for fetching auxiliary data by URL.
//
// One GET or POST per connection ("Connection: close"); only a status line
// of code 200 (whatever its reason phrase) counts as accepted (statusOk()
// tells the caller); header names have no case; the body is framed by
// Content-Length, by chunked transfer encoding or by the server closing the
// connection, and handed out byte by byte, by line or in blocks. Built on a small buffered reader family in namespace nPP.
//
// Status codes of every read operation (kept as plain ints, the callers of
// the whole station share them):
//   0 data delivered, 1 time-out, 2 end of stream or of body,
//  -1 error or connection closed.
//
// Every wait (connect, each receive) is bounded and ends early when the
// station stops (common/runstate.h); a wait ended by a stop reads as a
// time-out. Nothing is thrown; the only output is the error lines on
// standard error below, which name the host or address but never the path
// (paths carry keys).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zf {
namespace nPP {

enum : int {
  kReadData = 0,
  kReadTimeout = 1,
  kReadEnd = 2,
  kReadError = -1,
};

// Error lines (standard error).
inline constexpr const char* kErrSocketInvalid = "[e]Socket is not valid, errno: %u\n";
inline constexpr const char* kErrConnect = "[e]Could not connect to %s, errno: %u\n";
inline constexpr const char* kErrSend = "[e]Could not sent request to %s, errno: %u\n";
inline constexpr const char* kErrSendPost = "[e]Could not sent POST data to %s, errno: %u\n";
inline constexpr const char* kErrResponse = "[e]HTTP Response: [%s]\n";
inline constexpr const char* kErrRequestTooLong =
    "[e]HTTP request to %s does not fit the %u-byte request buffer, not sent\n";
inline constexpr const char* kErrBadRequestText =
    "[e]HTTP request to %s refused: host or path holds a blank or control character\n";

// The abstract reader.
class cReader {
 public:
  virtual ~cReader() = default;
  virtual int readByte(uint8_t& out) = 0;
  // Copies up to count bytes; delivered says how many. Returns the status
  // of the last refill (0 when count bytes were delivered).
  virtual int read(void* destination, size_t count, size_t& delivered) = 0;
  virtual int close() = 0;
  virtual int setTimeout(uint32_t seconds, uint32_t microseconds) = 0;
};

// Buffered reads from a connected TCP descriptor (owned).
class cTcpReader : public cReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr uint32_t kDefaultTimeoutSeconds = 5;
  static constexpr uint32_t kNoBudgetLimit = 0xFFFFFFFFu;

  // Takes ownership of fd (-1: none yet).
  explicit cTcpReader(int fd = -1) : descriptor_(fd) {}
  ~cTcpReader() override;
  cTcpReader(const cTcpReader&) = delete;
  cTcpReader& operator=(const cTcpReader&) = delete;

  int readByte(uint8_t& out) override;
  int read(void* destination, size_t count, size_t& delivered) override;
  int close() override;
  int setTimeout(uint32_t seconds, uint32_t microseconds) override;
  // Up to a line feed (not stored; carriage returns dropped), NUL-terminated.
  // At capacity - 1 bytes the text so far is returned with status 0; at the
  // end of the stream (of the body, for the HTTP reader) the text so far is
  // the last line and the status is 2. On any other non-zero status the
  // text is not to be used.
  virtual int readLine(char* destination, size_t capacity);

  int descriptor() const { return descriptor_; }
  // Bytes that may still be received (0: the stream counts as ended).
  void setBudget(uint32_t bytes) { budget_ = bytes; }
  uint32_t budget() const { return budget_; }
  // Tests and fuzzers: receive at most this many bytes per refill (0: the
  // whole buffer), so that a response is cut at every possible place.
  void setReceiveLimitForTesting(size_t bytes) { receiveLimit_ = bytes; }

 protected:
  int refill();
  std::chrono::milliseconds timeout() const;
  char* buffer() { return buffer_; }

  uint32_t buffered_ = 0;
  char buffer_[kBufferSize];
  char* position_ = buffer_;
  int descriptor_ = -1;
  uint32_t timeoutSeconds_ = kDefaultTimeoutSeconds;
  uint32_t timeoutMicros_ = 0;
  uint32_t budget_ = kNoBudgetLimit;
  size_t receiveLimit_ = 0;
};

// The same with HTTP request and body framing. A reader serves exactly one
// request.
class cHTTPReader : public cTcpReader {
 public:
  static constexpr size_t kLineCapacity = 1024;
  static constexpr size_t kChunkLineCapacity = 64;
  // A connect time-out of 0 asks for this one: no connect waits forever.
  static constexpr int kDefaultConnectTimeoutSeconds = 10;

  // Opens a new TCP socket (check descriptor() >= 0).
  cHTTPReader();
  // Adopts an already connected descriptor (tests and fuzzers read a
  // response through readResponseHead() without a request).
  explicit cHTTPReader(int connectedFd);
  ~cHTTPReader() override;

  int readByte(uint8_t& out) override;
  int readLine(char* destination, size_t capacity) override;

  // Formats and sends one request, then reads the status line and headers.
  // host: the name sent in the Host header; connectAddress: where to
  // connect instead of the host (nullptr or "": the host); body: POST body
  // (nullptr: a GET). Returns -1 on a refused, failed or unsendable
  // request; otherwise the status of reading the response head: 0 when the
  // body may be read (also after a status line other than 200, which is
  // printed and makes statusOk() false; the rest of the response is then
  // body), or the non-zero status of the read that failed.
  int request(const char* host, const char* path, const char* connectAddress, const void* body,
              uint32_t bodyLength, uint16_t port, int connectTimeoutSeconds);
  // The response part of request(): status line, headers, first chunk size.
  int readResponseHead();
  // Fills destination with body bytes until a read returns non-zero or
  // capacity - 1 bytes are stored, then NUL-terminates; the count is in
  // stored (may be null). 2: the body is complete (also when it exactly
  // fills capacity - 1); 0: more body follows (the buffer is full).
  int readBody(char* destination, size_t capacity, size_t* stored = nullptr);

  // The status line read was "HTTP/1.1 200" or "HTTP/1.0 200", with any
  // reason phrase or none.
  bool statusOk() const { return statusOk_; }
  bool chunked() const { return chunked_; }
  bool hasLength() const { return hasLength_; }
  uint32_t contentLeft() const { return contentLeft_; }

 private:
  int readChunkSize();
  int readBodyByte(uint8_t& out);

  bool chunked_ = false;
  bool hasLength_ = false;
  uint32_t remaining_ = 0;
  uint32_t contentLeft_ = 0;
  // The zero chunk was read: the body is complete.
  bool lastChunk_ = false;
  bool statusOk_ = false;
  // One byte read past a full readBody buffer, handed out first next time.
  bool havePushback_ = false;
  uint8_t pushback_ = 0;
};

}  // namespace nPP

// httpGet caps the body it accumulates: a longer body gives the empty text.
inline constexpr size_t kHttpGetMaxBody = 64 * 1024;
inline constexpr const char* kErrHttpGetTooLong = "[e]HTTP body from %s is longer than %zu bytes, dropped\n";

// GET of an "http://host/path" URL (port 80, no port syntax): the body, or
// the empty text on any failure (another scheme, a refused request, a
// status other than 200, a body over kHttpGetMaxBody, a read error).
std::string httpGet(std::string_view url);
// The same against an explicit port (tests).
std::string httpGet(std::string_view url, uint16_t port);

// One POST of body (content type application/binary) to host:port at path
// ("/" is put in front when it has none), the answer drained in 4096-byte
// pieces. For the HTTP data sink and the statistics upload: accepted only
// with a 200 status line and a complete answer.
struct HttpPostResult {
  int request = -1;           // request(): -1 refused or failed
  bool statusOk = false;      // the status line was 200
  bool answerRead = false;    // the answer was read to its end
  bool accepted() const { return request == 0 && statusOk && answerRead; }
};
inline constexpr size_t kHttpPostDrainPiece = 4096;
HttpPostResult httpPost(const std::string& host, uint16_t port, const std::string& path, const void* body,
                        uint32_t length, uint32_t readTimeoutSeconds = nPP::cTcpReader::kDefaultTimeoutSeconds);

// RFC 3986 percent-encoding: everything but A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string percentEncode(std::string_view text);

// Bounded formatting: the text must fit (with its NUL) into capacity bytes.
// Returns the length written, or -1 (destination holds "" then) when it
// does not fit or formatting fails.
int formatBounded(char* destination, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zf
