#include "common/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/socket.h"
#include "common/util.h"

namespace zf {
namespace nPP {
namespace {

constexpr const char* kGetFormat = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
constexpr const char* kPostFormat =
    "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/binary\r\nContent-Length: %u\r\n"
    "Connection: close\r\n\r\n";
// The status line's version and code; the reason phrase after them carries
// no meaning (a proxy may put any text there, or none).
constexpr const char* kStatusOk11 = "HTTP/1.1 200";
constexpr const char* kStatusOk10 = "HTTP/1.0 200";
constexpr const char* kTransferEncoding = "Transfer-Encoding:";
constexpr const char* kContentLength = "Content-Length:";
// "Transfer-Encoding: chunked": the value is taken from the 20th character.
constexpr size_t kTransferEncodingValueAt = 19;
constexpr const char* kChunked = "chunked";
// More hex digits than this cannot be a chunk size of 32 bits.
constexpr int kMaxChunkSizeDigits = 8;

// Header field names, and transfer-coding names, are case-insensitive.
bool startsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool statusLineOk(const char* line) {
  for (const char* ok : {kStatusOk11, kStatusOk10}) {
    const size_t n = std::strlen(ok);
    if (std::strncmp(line, ok, n) == 0 && (line[n] == '\0' || line[n] == ' ')) return true;
  }
  return false;
}

// A host or path that would end the request line or a header early (a
// blank, CR, LF or another control character) is never sent.
bool safeRequestText(const char* text) {
  // Read as unsigned char, so bytes from 0x80 up compare above the blank; as negative chars they
  // would be refused.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p <= ' ' || *p == 0x7F) return false;
  }
  return true;
}

// The unsigned decimal number at the start of text (blanks skipped); a
// number beyond 32 bits saturates.
uint32_t parseUnsigned(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + uint64_t(*text - '0');
    // Tested after each digit, so v is at most 0xFFFFFFFF before the next step and v * 10 + 9
    // cannot overflow 64 bits. "4294967296" gives 0xFFFFFFFF; text without a digit gives 0.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return uint32_t(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line reading of both readers: bytes from next(byte) up to a line feed
// (not stored; carriage returns dropped), NUL-terminated. At the end of what
// next() reads, the text so far is the last line.
template <typename NextByte>
int collectLine(char* destination, size_t capacity, NextByte next) {
  if (capacity == 0) return kReadError;
  size_t n = 0;
  for (;;) {
    // Checked before a byte is taken, so nothing is lost when the text is full: with capacity 4,
    // "abcde" comes back as "abc" and the next call goes on with "de".
    if (n + 1 >= capacity) break;
    uint8_t c;
    int r = next(c);
    if (r == kReadEnd) {
      destination[n] = '\0';
      return kReadEnd;
    }
    if (r != kReadData) {
      destination[n] = '\0';
      return r;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    destination[n++] = char(c);
  }
  destination[n] = '\0';
  return kReadData;
}

}  // namespace

// ------------------------------------------------------------ cTcpReader

cTcpReader::~cTcpReader() { cTcpReader::close(); }

// Setting the descriptor to -1 makes a second call harmless, which the destructors rely on: the
// derived and the base one both close. Bytes already buffered stay readable.
int cTcpReader::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  return 0;
}

int cTcpReader::setTimeout(uint32_t seconds, uint32_t microseconds) {
  timeoutSeconds_ = seconds;
  timeoutMicros_ = microseconds;
  return 0;
}

std::chrono::milliseconds cTcpReader::timeout() const {
  // Widened to 64 bits before multiplying, because large second counts times 1000 exceed 32 bits.
  // Microseconds are cut to whole milliseconds: 1 s and 2500 us give 1002 ms.
  return std::chrono::milliseconds(uint64_t(timeoutSeconds_) * 1000 + timeoutMicros_ / 1000);
}

// Must be called only with an empty buffer, since it overwrites buffer_ and moves position_ back
// to its start. A used-up budget is reported as the end before the descriptor is looked at.
int cTcpReader::refill() {
  if (budget_ == 0) return kReadEnd;
  if (descriptor_ < 0) return kReadError;
  // poll rather than select: a descriptor number above FD_SETSIZE is fine.
  int w = waitForFd(descriptor_, POLLIN, timeout());
  if (w < 0) return kReadError;
  if (w == 0) return kReadTimeout;
  size_t want = kBufferSize;
  // The smallest of buffer size, budget and test limit wins: with a budget of 100 and a limit of
  // 7, at most 7 bytes are asked for. This also keeps the subtraction from budget_ below from
  // wrapping.
  if (budget_ < want) want = budget_;
  if (receiveLimit_ > 0 && receiveLimit_ < want) want = receiveLimit_;
  ssize_t n;
  do {
    n = ::recv(descriptor_, buffer_, want, 0);
  } while (n < 0 && errno == EINTR);
  // A peer that closed (0) and a failed receive (-1) give the same status; readBodyByte() turns it
  // into a normal end where the body has no length.
  if (n <= 0) return kReadError;
  buffered_ = uint32_t(n);
  position_ = buffer_;
  budget_ -= uint32_t(n);
  return kReadData;
}

int cTcpReader::readByte(uint8_t& out) {
  if (buffered_ == 0) {
    int r = refill();
    if (r != kReadData) return r;
  }
  out = uint8_t(*position_++);
  --buffered_;
  return kReadData;
}

// Empties the buffer before each refill, so a request may span many receives. On a non-zero
// status, delivered still counts the bytes already copied.
int cTcpReader::read(void* destination, size_t count, size_t& delivered) {
  auto* out = static_cast<char*>(destination);
  delivered = 0;
  while (delivered < count) {
    if (buffered_ == 0) {
      int r = refill();
      if (r != kReadData) return r;
    }
    size_t n = count - delivered;
    if (n > buffered_) n = buffered_;
    std::memcpy(out + delivered, position_, n);
    position_ += n;
    buffered_ -= uint32_t(n);
    delivered += n;
  }
  return kReadData;
}

int cTcpReader::readLine(char* destination, size_t capacity) {
  // The qualified call bypasses the virtual readByte(), so lines of the response head and chunk
  // size lines are read raw, without counting as body bytes.
  return collectLine(destination, capacity, [this](uint8_t& c) { return cTcpReader::readByte(c); });
}

// ----------------------------------------------------------- cHTTPReader

cHTTPReader::cHTTPReader() {
  Socket s;
  if (s.openTcp() == 0) descriptor_ = s.detach();
}

cHTTPReader::cHTTPReader(int connectedFd) : cTcpReader(connectedFd) {}

cHTTPReader::~cHTTPReader() { close(); }

int cHTTPReader::request(const char* host, const char* path, const char* connectAddress,
                         const void* body, uint32_t bodyLength, uint16_t port,
                         int connectTimeoutSeconds) {
  if (descriptor_ < 0) {
    std::fprintf(stderr, kErrSocketInvalid, unsigned(errno));
    return -1;
  }
  if (host == nullptr || path == nullptr || !safeRequestText(host) || !safeRequestText(path) ||
      *host == '\0') {
    std::fprintf(stderr, kErrBadRequestText, logSafe(host != nullptr ? host : "").c_str());
    return -1;
  }
  const bool post = body != nullptr;
  int len = post ? formatBounded(buffer_, kBufferSize, kPostFormat, path, host, unsigned(bodyLength))
                 : formatBounded(buffer_, kBufferSize, kGetFormat, path, host);
  if (len < 0) {
    std::fprintf(stderr, kErrRequestTooLong, host, unsigned(kBufferSize));
    return -1;
  }
  const char* target = connectAddress != nullptr && *connectAddress != '\0' ? connectAddress : host;
  if (connectTimeoutSeconds <= 0) connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
  Socket s;
  int fd = s.connectAndDetach(target, port, descriptor_, connectTimeoutSeconds);
  descriptor_ = fd;  // the socket object closed it on failure
  if (fd < 0) {
    std::fprintf(stderr, kErrConnect, target, unsigned(errno));
    return -1;
  }
  // A peer that stops reading cannot hold a send longer than the read
  // time-out (the request itself fits the socket buffer anyway).
  timeval tv{};
  tv.tv_sec = time_t(timeoutSeconds_);
  tv.tv_usec = suseconds_t(timeoutMicros_ % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  ssize_t sent = ::send(fd, buffer_, size_t(len), MSG_NOSIGNAL);
  if (sent <= 0 || sent != len) {
    std::fprintf(stderr, kErrSend, target, unsigned(errno));
    return -1;
  }
  if (post && bodyLength > 0) {
    const char* p = static_cast<const char*>(body);
    size_t left = bodyLength;
    while (left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
    if (left > 0) {
      std::fprintf(stderr, kErrSendPost, target, unsigned(errno));
      return -1;
    }
  }
  return readResponseHead();
}

int cHTTPReader::readResponseHead() {
  char line[kLineCapacity];
  int r = cTcpReader::readLine(line, sizeof line);
  if (r != kReadData) return r;
  if (!statusLineOk(line)) {
    statusOk_ = false;
    std::fprintf(stderr, kErrResponse, logSafe(line).c_str());
    return kReadData;
  }
  statusOk_ = true;
  for (;;) {
    r = cTcpReader::readLine(line, sizeof line);
    if (r != kReadData) return r;
    if (line[0] == '\0') break;
    if (startsWithNoCase(line, kTransferEncoding)) {
      if (std::strlen(line) >= kTransferEncodingValueAt &&
          strcasecmp(line + kTransferEncodingValueAt, kChunked) == 0)
        chunked_ = true;
    } else if (startsWithNoCase(line, kContentLength)) {
      remaining_ = contentLeft_ = parseUnsigned(line + std::strlen(kContentLength));
      hasLength_ = true;
    }
  }
  if (chunked_) return readChunkSize();
  return kReadData;
}

int cHTTPReader::readChunkSize() {
  char line[kChunkLineCapacity];
  int r = cTcpReader::readLine(line, sizeof line);
  // A time-out or end of stream inside a size line is reported as an error too, since the framing
  // cannot be picked up again from there.
  if (r != kReadData) return kReadError;
  if (std::strcmp(line, "0") == 0) {
    remaining_ = 0;
    lastChunk_ = true;
    return kReadData;
  }
  // The size is hexadecimal; extensions after it are not expected, and
  // whatever follows the digits is ignored.
  uint64_t v = 0;
  int digits = 0;
  for (const char* p = line; hexDigit(*p) >= 0; ++p) {
    // Eight digits give at most 0xFFFFFFFF, so the later cast to 32 bits loses nothing. "1a" gives
    // 1 * 16 + 10 = 26.
    if (++digits > kMaxChunkSizeDigits) return kReadError;
    v = v * 16 + uint64_t(hexDigit(*p));
  }
  // Catches a line without leading hex digits as well as a zero not written as plain "0".
  if (v < 1) return kReadError;
  remaining_ = uint32_t(v);
  return kReadData;
}

// Without chunks, contentLeft_ counts the body down if a length was given. With chunks, remaining_
// counts the current chunk, and the next size line is read only when another byte is asked for.
int cHTTPReader::readBodyByte(uint8_t& out) {
  if (!chunked_) {
    if (hasLength_ && contentLeft_ == 0) return kReadEnd;
    int r = cTcpReader::readByte(out);
    if (r == kReadData) {
      if (hasLength_) --contentLeft_;
    } else if (r == kReadError && !hasLength_) {
      return kReadEnd;  // without a length the body ends when the server closes
    }
    return r;
  }
  if (lastChunk_) return kReadEnd;
  if (remaining_ == 0) {
    // The data of each chunk is followed by its own CR LF, which has to be consumed before the
    // next size line.
    uint8_t cr, lf;
    int r = cTcpReader::readByte(cr);
    if (r != kReadData) return r;
    r = cTcpReader::readByte(lf);
    if (r != kReadData) return r;
    if (lf != '\n') return kReadError;
    r = readChunkSize();
    if (r != kReadData) return r;
    if (lastChunk_) return kReadEnd;
  }
  int r = cTcpReader::readByte(out);
  if (r == kReadData) --remaining_;
  return r;
}

// The byte that readBody() read ahead comes first, without being counted again: readBodyByte()
// already took it off the body's count.
int cHTTPReader::readByte(uint8_t& out) {
  if (havePushback_) {
    havePushback_ = false;
    out = pushback_;
    return kReadData;
  }
  return readBodyByte(out);
}

int cHTTPReader::readLine(char* destination, size_t capacity) {
  // The body's lines: a body of known length ends when it is read.
  return collectLine(destination, capacity, [this](uint8_t& c) {
    // The pushed-back byte may be the last of the body, with contentLeft_ already 0, so it has to
    // be handed out before the end is reported.
    return (!chunked_ && hasLength_ && contentLeft_ == 0 && !havePushback_) ? kReadEnd : readByte(c);
  });
}

int cHTTPReader::readBody(char* destination, size_t capacity, size_t* stored) {
  if (stored != nullptr) *stored = 0;
  if (capacity == 0) return kReadError;
  size_t n = 0;
  int r = kReadData;
  while (n + 1 < capacity) {
    uint8_t c;
    r = readByte(c);
    if (r != kReadData) break;
    destination[n++] = char(c);
  }
  if (r == kReadData) {
    // Full: a body that ends exactly here is complete, not "more follows".
    uint8_t c;
    // Reads one byte ahead to tell a full buffer from a finished body. With capacity 11, a 10-byte
    // body returns 2 at once; a 12-byte body returns 0, keeps its 11th byte in pushback_ and
    // delivers the last two next time.
    int next = readByte(c);
    if (next == kReadData) {
      pushback_ = c;
      havePushback_ = true;
    } else {
      r = next;
    }
  }
  destination[n] = '\0';
  if (stored != nullptr) *stored = n;
  return r;
}

}  // namespace nPP

// ---------------------------------------------------------------- helpers

namespace {
constexpr std::string_view kHttpScheme = "http://";
constexpr uint16_t kHttpPort = 80;
constexpr size_t kHttpGetPiece = 1024;
}  // namespace

std::string httpGet(std::string_view url) { return httpGet(url, kHttpPort); }

std::string httpGet(std::string_view url, uint16_t port) {
  std::string result;
  if (url.substr(0, kHttpScheme.size()) != kHttpScheme) return result;
  std::string_view rest = url.substr(kHttpScheme.size());
  size_t slash = rest.find('/');
  // Without a slash the position is npos, so substr() takes all the rest as host and the path
  // becomes "/".
  std::string host(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  nPP::cHTTPReader reader;
  if (reader.request(host.c_str(), path.c_str(), nullptr, nullptr, 0, port, 0) != 0) return result;
  // The rest of a refused response is an error page, not the body asked for.
  if (!reader.statusOk()) return result;
  char piece[kHttpGetPiece];
  for (;;) {
    size_t n = 0;
    int r = reader.readBody(piece, sizeof piece, &n);
    if (r != nPP::kReadData && r != nPP::kReadEnd) return std::string();
    // Checked before appending, so the result never grows past the cap. Pieces carry up to 1023
    // bytes, as readBody() needs one for the NUL.
    if (result.size() + n > kHttpGetMaxBody) {
      std::fprintf(stderr, kErrHttpGetTooLong, host.c_str(), kHttpGetMaxBody);
      return std::string();
    }
    result.append(piece, n);
    if (r == nPP::kReadEnd) return result;
  }
}

HttpPostResult httpPost(const std::string& host, uint16_t port, const std::string& path, const void* body,
                        uint32_t length, uint32_t readTimeoutSeconds) {
  HttpPostResult result;
  const std::string target = !path.empty() && path[0] == '/' ? path : "/" + path;
  nPP::cHTTPReader reader;
  // Has to come before request(), which also uses this time-out for sending and for reading the
  // response head.
  reader.setTimeout(readTimeoutSeconds, 0);
  // A POST always carries a body pointer, also for an empty body.
  static const char kEmpty = 0;
  result.request = reader.request(host.c_str(), target.c_str(), nullptr, body != nullptr ? body : &kEmpty, length,
                                  port, 0);
  if (result.request != 0) return result;
  result.statusOk = reader.statusOk();
  char piece[kHttpPostDrainPiece];
  for (;;) {
    int r = reader.readBody(piece, sizeof piece);
    if (r == nPP::kReadEnd) {
      result.answerRead = true;
      break;
    }
    if (r != nPP::kReadData) break;
  }
  return result;
}

// A slash is encoded too (as %2F), so pass single values rather than a whole path. A blank, 0x20,
// becomes %20: high half 2, low half 0.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int formatBounded(char* destination, size_t capacity, const char* format, ...) {
  if (capacity == 0) return -1;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(destination, capacity, format, ap);
  va_end(ap);
  // vsnprintf() returns the length the full text needs, without the NUL. With capacity 4, "abc"
  // fits (3), while "abcd" returns 4 and is refused rather than cut.
  if (n < 0 || size_t(n) >= capacity) {
    destination[0] = '\0';
    return -1;
  }
  return n;
}

}  // namespace zf
