// The request head reader and parser: bounded reading, the request line,
// query decoding, header lookup and the URL authority used by the origin
// check.
#include "web/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace zf::web {
namespace {

TEST(HeadReader, StopsAtTheEmptyLine) {
  HeadReader r;
  // The empty line arrives split over two calls, so the reader must find the end of the head
  // across the boundary between them.
  EXPECT_EQ(r.feed("GET / HTTP/1.1\r\nHost: a\r\n"), HeadReader::State::Reading);
  EXPECT_EQ(r.feed("\r\n"), HeadReader::State::Complete);
  // No room after completion tells the caller to read no further.
  EXPECT_EQ(r.room(), 0u);
}

TEST(HeadReader, AnythingButGetStopsAfterFiveBytes) {
  for (const char* m : {"POST / HTTP/1.1", "DELETE / HTTP/1.1", "get / HTTP/1.1", "GETX"}) {
    HeadReader r;
    // The method is judged once five bytes are there, enough for GET and its space. GETX has only
    // four and is still Reading, although it can no longer become a GET. Lower case is refused
    // because methods are case-sensitive.
    EXPECT_EQ(r.feed(m), std::string_view(m).size() >= 5 ? HeadReader::State::NotGet : HeadReader::State::Reading) << m;
  }
  HeadReader r;
  EXPECT_EQ(r.feed("GET "), HeadReader::State::Reading);
}

TEST(HeadReader, AFullBufferKeepsRoomForItsTerminator) {
  HeadReader r;
  std::string big = "GET /" + std::string(10000, 'a');
  EXPECT_EQ(r.feed(big), HeadReader::State::Full);
  EXPECT_EQ(r.text().size(), kRequestBufferBytes - 1);
  EXPECT_EQ(r.text().data()[r.text().size()], '\0');
  // The input filled the buffer before any line end, so the request line itself is too long.
  // Below, only a header is, and the request line is known.
  EXPECT_FALSE(r.hasRequestLine());  // 414 rather than 400
  HeadReader h;
  EXPECT_EQ(h.feed("GET / HTTP/1.1\r\nX: " + std::string(5000, 'b')), HeadReader::State::Full);
  EXPECT_TRUE(h.hasRequestLine());
}

// path and query are compared only when result is Ok; the rejected cases leave them empty.
struct LineCase {
  const char* head;
  ParseResult result;
  const char* path;
  const char* query;
};

TEST(ParseRequest, RequestLines) {
  // One byte over the limit. The string must outlive the table, which keeps only its c_str()
  // pointer.
  const std::string longQuery = "GET /x?" + std::string(kMaxQueryBytes + 1, 'q') + " HTTP/1.1\r\n\r\n";
  const LineCase cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", ParseResult::Ok, "/", ""},
      {"GET /a/b.html?x=1&y=2 HTTP/1.0\r\n\r\n", ParseResult::Ok, "/a/b.html", "x=1&y=2"},
      {"GET /index.html\r\n\r\n", ParseResult::BadRequest, "", ""},         // two parts
      {"GET / HTTP/1.1 extra\r\n\r\n", ParseResult::BadRequest, "", ""},   // four parts
      {"GET  / HTTP/1.1\r\n\r\n", ParseResult::BadRequest, "", ""},        // empty part
      {"PUT / HTTP/1.1\r\n\r\n", ParseResult::BadRequest, "", ""},
      {"GET / \r\n\r\n", ParseResult::BadRequest, "", ""},
      {longQuery.c_str(), ParseResult::UriTooLong, "", ""},
  };
  for (const LineCase& c : cases) {
    Request r;
    EXPECT_EQ(parseRequest(c.head, r), c.result) << c.head;
    if (c.result == ParseResult::Ok) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.query, c.query);
    }
  }
}

TEST(ParseRequest, HeadersHostAndKeepAlive) {
  Request r;
  ASSERT_EQ(parseRequest("GET / HTTP/1.1\r\nhost:  Example:8754 \r\nConnection: Keep-Alive\r\n"
                         "Origin: http://a\r\n\r\n",
                         r),
            ParseResult::Ok);
  // The name was found in lower case and the blanks around the value are gone, but the value keeps
  // its capitals.
  EXPECT_EQ(r.host, "Example:8754");
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(r.header("ORIGIN").value_or(""), "http://a");
  EXPECT_FALSE(r.header("Referer"));
  Request c;
  ASSERT_EQ(parseRequest("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", c), ParseResult::Ok);
  EXPECT_FALSE(c.keepAlive);
  // A missing Host header is no parse error; it leaves host empty.
  EXPECT_EQ(c.host, "");
}

TEST(DecodeQuery, DecodesOnceAndBoundsTheCount) {
  // Each value is decoded once: %2b becomes a plus that does not turn into a space, and %26amp;
  // stops at &amp;. Incomplete or invalid escapes such as %4 and %zz stay as they are.
  EXPECT_EQ(decodeQuery("a=1&b=x+y&c=%41%2b%zz%4&d=%26amp;"),
            (std::vector<std::string>{"a=1", "b=x y", "c=A+%zz%4", "d=&amp;"}));
  // A literal &amp; in the query stands for an ampersand inside the value and does not separate
  // parameters.
  EXPECT_EQ(decodeQuery("k=a&amp;b"), (std::vector<std::string>{"k=a&b"}));
  // The explicit length of 4 is needed because the literal would otherwise end at its zero byte.
  EXPECT_EQ(decodeQuery("x=%00y"), (std::vector<std::string>{std::string("x=\0y", 4)}));
  EXPECT_EQ(decodeQuery("lower=%2f%2F"), (std::vector<std::string>{"lower=//"}));
  std::string many;
  for (int i = 0; i < 100; ++i) many += "p" + std::to_string(i) + "=1&";
  // Parameters beyond the limit are dropped without an error.
  EXPECT_EQ(decodeQuery(many).size(), kMaxParameters);
  EXPECT_TRUE(decodeQuery("").empty());
  EXPECT_EQ(percentDecode("%"), "%");
  EXPECT_EQ(percentDecode("%4"), "%4");
}

TEST(Request, ParamFindsTheFirstByName) {
  Request r;
  ASSERT_EQ(parseRequest("GET /x?token=abc&token=def&t HTTP/1.1\r\n\r\n", r), ParseResult::Ok);
  EXPECT_EQ(r.param("token").value_or(""), "abc");
  // A parameter without an equals sign has no value to return, and tok shows that the whole name
  // must match.
  EXPECT_FALSE(r.param("t"));
  EXPECT_FALSE(r.param("tok"));
}

// The result is lower case and without the scheme's default port, 80 for http and 443 for https,
// so two spellings of one origin compare equal. A URL with a user part, or without a scheme and
// host, yields nothing.
TEST(UrlAuthority, OriginsAndReferers) {
  struct {
    const char* url;
    const char* authority;  // null: none
  } cases[] = {
      {"http://127.0.0.1:8754", "127.0.0.1:8754"},
      {"http://127.0.0.1:8754/index.html?x", "127.0.0.1:8754"},
      {"HTTP://Station.Local:80/", "station.local"},
      {"https://evil.example:443", "evil.example"},
      {"http://user@127.0.0.1:8754/", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"://x", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> a = urlAuthority(c.url);
    if (c.authority == nullptr) {
      EXPECT_FALSE(a) << c.url;
    } else {
      // The question mark equals no expected authority, so a missing result fails here with a
      // readable message.
      EXPECT_EQ(a.value_or("?"), c.authority) << c.url;
    }
  }
  EXPECT_EQ(normalisedHost("Station.Local:80"), "station.local");
  EXPECT_EQ(normalisedHost("127.0.0.1:8754"), "127.0.0.1:8754");
}

TEST(HostAllowed, IpLiteralsAndTheStationsNames) {
  // The last name has capitals and a final dot, yet matches feeder.example.org: both sides are
  // compared without regard to case or that dot.
  const std::vector<std::string> names = {"localhost", "zelt-pi", "zelt-pi.local", "Feeder.Example.ORG."};
  const char* allowed[] = {"127.0.0.1",    "127.0.0.1:8754",  "192.168.1.20:8754", "0.0.0.0",
                           "localhost",    "LOCALHOST:8754",  "localhost.",        "localhost.:8754",
                           "zelt-pi",      "Zelt-Pi.Local",   "feeder.example.org", "feeder.example.org.:80",
                           "[::1]",        "[::1]:8754",      "[fe80::1]:1"};
  const char* refused[] = {"",           "evil.test",      "evil.test:8754",     "localhost.evil.test",
                           "127.0.0.1.evil.test", "zelt-pi.evil", "2130706433",   "127.1",
                           "0x7f000001", "::1",            "[::1",               "[zz]:80",
                           "[::1]x",     "localhost:",     "localhost:abc",      "localhost:123456",
                           ":8754",      "localhost:80:80", "local host",        "."};
  for (const char* h : allowed) EXPECT_TRUE(hostAllowed(h, names)) << h;
  for (const char* h : refused) EXPECT_FALSE(hostAllowed(h, names)) << h;
  EXPECT_FALSE(hostAllowed("localhost", {})) << "names are only those given";
  EXPECT_TRUE(hostAllowed("10.0.0.1", {}));
}

TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"file", "application/binary"}, {"a.HTML", "text/html"},   {"a.htm", "text/html"},
      {"x.js", "text/javascript"},    {"f.json", "application/json"}, {"s.css", "text/css"},
      {"d.xml", "text/xml"},          {"t.txt", "text/plain"},   {"p.PNG", "image/png"},
      {"j.jpg", "image/jpeg"},        {"g.gif", "image/gif"},    {"b.bin", "application/binary"},
      {"z.weird", "text/plain"},      {"dir.d/noext", "application/binary"}};
  // The extension is compared without regard to case. No extension gives application/binary and an
  // unknown one text/plain; a dot in a directory name, as in dir.d/noext, does not count as one.
  for (const auto& [name, type] : cases) EXPECT_STREQ(contentTypeFor(name), type) << name;
}

}  // namespace
}  // namespace zf::web
