#include "web/http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zf::web {
namespace {

constexpr std::string_view kGet = "GET ";
constexpr std::string_view kEndOfHead = "\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";

// Handles ASCII letters only and does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// One byte is held back for the terminating zero that commit() writes.
size_t HeadReader::room() const {
  if (state_ != State::Reading) return 0;
  return kRequestBufferBytes - 1 - len_;
}

// Expects the caller to have written n bytes at writePointer() already. A count above the free
// room is clamped, and once the state has left Reading the call changes nothing.
HeadReader::State HeadReader::commit(size_t n) {
  if (state_ != State::Reading) return state_;
  len_ += std::min(n, kRequestBufferBytes - 1 - len_);
  buf_[len_] = '\0';
  return state_ = evaluate();
}

HeadReader::State HeadReader::feed(std::string_view bytes) {
  // Each pass makes progress, because evaluate() reports Full as soon as no room is left. Bytes
  // that follow the deciding piece are dropped.
  while (!bytes.empty() && state_ == State::Reading) {
    size_t n = std::min(bytes.size(), room());
    std::memcpy(writePointer(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
  return state_;
}

// The order matters. A wrong method is refused without waiting for the rest of the head, and
// Complete is tested before Full so that a head ending on the last usable byte is still accepted.
HeadReader::State HeadReader::evaluate() {
  std::string_view t = text();
  if (t.size() >= kMethodProbeBytes && !t.starts_with(kGet)) return State::NotGet;
  if (t.size() >= kMinHeadBytes && t.find(kEndOfHead) != std::string_view::npos) {
    return State::Complete;
  }
  if (len_ >= kRequestBufferBytes - 1) return State::Full;
  return State::Reading;
}

bool HeadReader::hasRequestLine() const { return text().find(kCrLf) != std::string_view::npos; }

void HeadReader::reset() {
  len_ = 0;
  buf_[0] = '\0';
  state_ = State::Reading;
}

// The first matching line wins, and lines without a colon are skipped. A header that is present
// but blank gives an empty string, which differs from nullopt.
std::optional<std::string> Request::header(std::string_view name) const {
  std::string_view rest = headers;
  while (!rest.empty()) {
    size_t end = rest.find(kCrLf);
    std::string_view line = rest.substr(0, end);
    // The last line has no line break after it, so the rest becomes empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoreCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// The first match wins and only the first '=' separates, so "a=b=c" gives "b=c" for "a". A
// parameter without '=' is not found.
std::optional<std::string> Request::param(std::string_view name) const {
  for (const std::string& p : params) {
    size_t eq = p.find('=');
    if (eq != std::string::npos && std::string_view(p).substr(0, eq) == name) return p.substr(eq + 1);
  }
  return std::nullopt;
}

// Works in a single pass, so decoded text is not decoded again: "%2541" becomes "%41". Incomplete
// or invalid sequences such as "%4" at the end or "%zz" are copied as they stand.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hexValue(text[i + 1]), l = hexValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        // For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> decodeQuery(std::string_view query) {
  std::string q;
  q.reserve(query.size());
  for (size_t i = 0; i < query.size(); ++i) {
    // An "&amp;" is meant as data, so it is turned into "%26" to survive the split below:
    // "a=1&amp;2&b=3" yields "a=1&2" and "b=3". The loop's own step adds the fifth character to
    // the four skipped here.
    if (query.substr(i).starts_with("&amp;")) {
      q += "%26";
      i += 4;
    } else {
      // Blanks are restored before percent decoding, so that an encoded "%2B" still ends up as a
      // plus sign.
      q += query[i] == '+' ? ' ' : query[i];
    }
  }
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty parts are skipped and do not count towards kMaxParameters; parameters past that limit
  // are silently ignored. The position may equal the size after a trailing '&', which just gives
  // an empty part.
  while (pos <= q.size() && out.size() < kMaxParameters) {
    size_t amp = q.find('&', pos);
    std::string_view part = std::string_view(q).substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) out.push_back(percentDecode(part));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Clears the result first, but an error can leave it partly filled: UriTooLong comes after method,
// version and path are set. Callers should rely on the fields only after Ok.
ParseResult parseRequest(std::string_view head, Request& out) {
  out = Request{};
  size_t end = head.find(kEndOfHead);
  if (end != std::string_view::npos) head = head.substr(0, end);
  size_t lineEnd = head.find(kCrLf);
  std::string_view line = head.substr(0, lineEnd);
  out.headers = lineEnd == std::string_view::npos ? std::string() : std::string(head.substr(lineEnd + 2));

  // Exactly three parts separated by single blanks.
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos ||
      line.find(' ', s2 + 1) != std::string_view::npos) {
    return ParseResult::BadRequest;
  }
  std::string_view method = line.substr(0, s1);
  // For "GET /a?x=1 HTTP/1.1" the target is "/a?x=1", which splits further into the path "/a" and
  // the query "x=1".
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if ((method != "GET" && method != "POST") || target.empty() || version.empty()) {
    return ParseResult::BadRequest;
  }
  out.method = method;
  out.version = version;
  size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    // Checked before decoding, so the limit applies to the raw query length.
    if (query.size() > kMaxQueryBytes) return ParseResult::UriTooLong;
    out.query = query;
    out.params = decodeQuery(query);
  }
  if (auto h = out.header("Host")) out.host = *h;
  // The whole value has to be "keep-alive" in any letter case; without the header the default of
  // Request stays.
  if (auto c = out.header("Connection")) out.keepAlive = equalsIgnoreCase(*c, "keep-alive");
  return ParseResult::Ok;
}

std::optional<std::string> urlAuthority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = lowerText(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = lowerText(rest.substr(0, end));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  if (scheme == "http" && authority.ends_with(":80")) authority.resize(authority.size() - 3);
  if (scheme == "https" && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  return authority;
}

// No scheme is known here, so only ":80" is dropped.
std::string normalisedHost(std::string_view host) {
  std::string h = lowerText(host);
  if (h.ends_with(":80")) h.resize(h.size() - 3);
  return h;
}

std::optional<std::string> hostNamePart(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::string out = lowerText(name);
  if (!out.starts_with('[') && out.ends_with('.')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& names) {
  std::optional<std::string> name = hostNamePart(host);
  if (!name) return false;
  if (name->starts_with('[')) {
    in6_addr a6{};
    std::string inner = name->substr(1, name->size() - 2);
    return name->ends_with(']') && inet_pton(AF_INET6, inner.c_str(), &a6) == 1;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, name->c_str(), &a4) == 1) return true;
  for (const std::string& n : names) {
    std::string want = lowerText(n);
    if (want.ends_with('.')) want.pop_back();
    if (!want.empty() && want == *name) return true;
  }
  return false;
}

const char* contentTypeFor(std::string_view name) {
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension. A name without a dot is served as binary, one with an unlisted extension as plain
  // text.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/binary";
  std::string ext = lowerText(base.substr(dot));
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},  {".htm", "text/html"},        {".js", "text/javascript"},
      {".json", "application/json"}, {".css", "text/css"},  {".xml", "text/xml"},
      {".txt", "text/plain"},  {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".gif", "image/gif"},   {".bin", "application/binary"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "text/plain";
}

}  // namespace zf::web
