// Reading and parsing one HTTP request head. Everything here is pure and
// bounded, so the handler threads and the fuzzer drive the same code.
//
// A request head is read into a fixed buffer that keeps one byte for its
// terminator; the reader stops at the empty line, at a full buffer, or as
// soon as the first five bytes show that the request is not a GET (only GET
// requests are processed; a POST is answered 501, anything else dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::web {

inline constexpr size_t kRequestBufferBytes = 4096;  // one of them for the terminator
inline constexpr size_t kMaxQueryBytes = 2048;
inline constexpr size_t kMaxParameters = 63;
// The empty line is looked for once this much is in.
inline constexpr size_t kMinHeadBytes = 11;
inline constexpr size_t kMethodProbeBytes = 5;

// Bounded accumulation of the bytes of one request head.
class HeadReader {
 public:
  enum class State {
    Reading,   // wants more bytes
    Complete,  // the head ends with CR LF CR LF
    NotGet,    // the first five bytes are not "GET "
    Full,      // the buffer filled up without an empty line
  };

  // Room for the next receive (0 once the reader is no longer Reading).
  size_t room() const;
  char* writePointer() { return buf_ + len_; }
  // Takes n bytes written at writePointer(); returns the new state.
  State commit(size_t n);
  // Copies bytes in (tests, the fuzzer); returns the new state.
  State feed(std::string_view bytes);

  State state() const { return state_; }
  std::string_view text() const { return {buf_, len_}; }
  bool startsWith(std::string_view s) const { return text().starts_with(s); }
  // Whether the bytes in hold a whole request line (a CR LF).
  bool hasRequestLine() const;
  void reset();

 private:
  State evaluate();

  char buf_[kRequestBufferBytes];
  size_t len_ = 0;
  State state_ = State::Reading;
};

struct Request {
  std::string method;
  std::string path;     // up to the first '?'
  std::string query;    // after the first '?', undecoded
  std::string version;
  std::vector<std::string> params;  // decoded "name=value" texts, at most kMaxParameters
  std::string headers;  // the text after the request line, without the empty line
  std::string host;     // value of the Host header, "" when missing
  bool keepAlive = false;

  // The value of the first header of that name (compared without regard to
  // case), leading blanks removed; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of the first parameter called name.
  std::optional<std::string> param(std::string_view name) const;
};

enum class ParseResult { Ok, BadRequest, UriTooLong };

// Parses a complete head (as HeadReader gathered it, with or without its
// empty line). On BadRequest or UriTooLong out is unspecified.
ParseResult parseRequest(std::string_view head, Request& out);

// The query decoding: "&amp;" becomes "%26", '+' a blank, the text is split at
// '&' into at most kMaxParameters parts and each is percent-decoded.
std::vector<std::string> decodeQuery(std::string_view query);
// "%" and two hexadecimal digits become that byte; a lone '%' stays.
std::string percentDecode(std::string_view text);

// The authority ("host[:port]") of an absolute URL as in Origin and Referer,
// lower-cased, with a default port (80 for http, 443 for https) removed; none
// when the text is not such a URL (for example "null").
std::optional<std::string> urlAuthority(std::string_view url);
// A Host header value lower-cased, with ":80" removed.
std::string normalisedHost(std::string_view host);

// The name of a Host header value or an Origin's authority ("name[:port]",
// "[v6 address][:port]"): lower-cased, without the port and one trailing
// dot, an IPv6 address with its brackets; none when it is malformed.
std::optional<std::string> hostNamePart(std::string_view host);
// Whether a Host value names this station: an IP literal (a dotted IPv4
// address or a bracketed IPv6 address) or one of names (each compared
// without regard to case or a trailing dot), with or without a port.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names);

// Content type by file name extension (without regard to case).
const char* contentTypeFor(std::string_view name);

}  // namespace zf::web
