/*
 * Drives the HTTP client with scripted answers. The reader tests feed it a response over a socket
 * pair, so framing, split receives, timeouts and a stop can be tried without a server; the
 * request, get and post tests talk to a local test server and also look at what arrived there. The
 * reader's calls answer 0 while more may follow, 2 at the end of the body, 1 after a timeout or a
 * stop and -1 on an error. The stop test clears the process-wide running flag and must set it
 * again for the tests after it.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/runstate.h"
#include "http_test_server.h"

namespace zf {
namespace {

using namespace std::chrono_literals;
using nPP::cHTTPReader;
using test::HttpScript;
using test::HttpTestServer;

// A response read through one end of a socket pair: the test writes the
// bytes, optionally closes its end, and the reader reads the head.
struct PairResponse {
  // The test's end of the pair, or -1 once it is closed, so that the destructor does not close it
  // a second time.
  int peer = -1;
  std::unique_ptr<cHTTPReader> reader;
  // Already set when the constructor returns: 0 for a head that was read, 1 for a timeout, -1 for
  // an error.
  int head = 0;

  // The whole response is written before the reader starts, in the same thread, so it has to fit
  // into the socket's buffer; otherwise the send would block with nobody reading.
  PairResponse(const std::string& bytes, bool closeAfter, size_t receiveLimit = 0,
               uint32_t timeoutMs = 2000) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    EXPECT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    // Bytes already sent stay readable after the close; the reader meets the end of the stream
    // only behind them.
    if (closeAfter) {
      ::close(peer);
      peer = -1;
    }
    reader = std::make_unique<cHTTPReader>(sv[0]);
    // Splits the milliseconds into seconds and microseconds: 300 gives 0 and 300000, 30000 gives
    // 30 and 0.
    reader->setTimeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    reader->setReceiveLimitForTesting(receiveLimit);
    head = reader->readResponseHead();
  }
  ~PairResponse() {
    if (peer >= 0) ::close(peer);
  }
  // The whole body through readBody with the given buffer; the final status.
  int body(std::string& out, size_t capacity = 8192) {
    std::vector<char> buf(capacity);
    out.clear();
    for (;;) {
      size_t n = 0;
      int r = reader->readBody(buf.data(), buf.size(), &n);
      // The bytes are taken before the status is looked at, because the last piece may come
      // together with 2, and a body that breaks off still delivers what arrived before.
      out.append(buf.data(), n);
      if (r != 0) return r;
    }
  }
};

// One response and the outcome expected at each stage. When the head's status is not 0 the body is
// not read, so the last two fields are not compared for such a case.
struct BodyCase {
  const char* what;
  std::string response;
  bool close;  // the server closes after the response
  int head;    // status of reading the head
  std::string body;
  int end;     // status after the body
};

TEST(HttpReader, BodiesAreFramedByLengthChunksOrClose) {
  // The first chunk size is read along with the head, so a bad one already fails there, while a
  // fault behind the first chunk shows only after its data was delivered. Sizes are hexadecimal:
  // "a" announces 10 bytes, "20" announces 32 of which 5 arrive, and the nine digits of 123456789
  // exceed 32 bits. Without a recognised framing the chunk lines themselves come through as body
  // text, up to the close.
  const BodyCase cases[] = {
      {"content length 5, connection kept open", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
       "hello", 2},
      {"one 5-byte chunk and the zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, 0, "hello", 2},
      {"two chunks, hexadecimal size", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 0, "0123456789abc", 2},
      {"an empty chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, 0, "", 2},
      {"chunk data not followed by CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
       false, 0, "hello", -1},
      {"a chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       false, -1, "", -1},
      {"a chunk size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\nhello\r\n",
       false, -1, "", -1},
      {"no length, no chunks: the body ends at the close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil close", true, 0,
       "until close", 2},
      {"Transfer-Encoding without the blank is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 0,
       "5\r\nhello\r\n0\r\n\r\n", 2},
      {"closed in the middle of a length-framed body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", true, 0,
       "short", -1},
      {"closed in the middle of a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nshort", true, 0,
       "short", -1},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, -1, "", -1},
      // Header names (and the transfer coding) have no case: a proxy in
      // front of the service may write them in lower case.
      {"lower-case chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, 0, "hello", 2},
      {"upper-case chunked", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, 0, "hello", 2},
      {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false, 0, "hello", 2},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case also with one byte per receive, so chunks and lines are
    // split across reads at every place.
    for (size_t limit : {size_t(0), size_t(1), size_t(3)}) {
      // The short timeout matters for the cases that leave the connection open: a reader that
      // waited for bytes beyond the end of the body would return 1 instead of 2.
      PairResponse r(c.response, c.close, limit, 300);
      ASSERT_EQ(r.head, c.head) << "receive limit " << limit;
      if (c.head != 0) continue;
      std::string body;
      EXPECT_EQ(r.body(body), c.end) << "receive limit " << limit;
      EXPECT_EQ(body, c.body) << "receive limit " << limit;
    }
  }
}

TEST(HttpReader, AStatusOtherThan200IsPrintedAndTheRestIsBody) {
  // The capture has to begin before the response is built, since the constructor reads the head
  // and the line is printed there.
  testing::internal::CaptureStderr();
  PairResponse r("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.head, 0);
  EXPECT_FALSE(r.reader->statusOk());
  EXPECT_NE(err.find("[e]HTTP Response: [HTTP/1.1 404 Not Found]"), std::string::npos) << err;
  std::string body;
  EXPECT_EQ(r.body(body), 2);
  // Reading the head stops right behind a status line that is not accepted, so the header lines
  // count as body. Content-Length is then not applied, and the body ends only at the close.
  EXPECT_EQ(body, "Content-Length: 3\r\n\r\nno!");

  PairResponse ok("HTTP/1.0 200 OK\r\n\r\n", true);
  EXPECT_TRUE(ok.reader->statusOk());
}

// The reason phrase carries no meaning: only the version and the code
// count. A refused status line from the network is printed escaped.
TEST(HttpReader, TheStatusCodeCountsNotTheReasonPhrase) {
  // The code has to be exactly 200: "2000" fails although it begins with the same digits, and 201
  // fails although it also reports success. The phrase may differ or be absent, but HTTP/2 as the
  // version is refused.
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 200 OK", true},       {"HTTP/1.1 200 Okay", true}, {"HTTP/1.0 200", true},
      {"HTTP/1.1 200 ", true},         {"HTTP/1.1 2000 OK", false}, {"HTTP/1.1 201 Created", false},
      {"HTTP/2 200 OK", false},        {"HTTP/1.1 404 OK", false},
  };
  for (const auto& [line, ok] : cases) {
    SCOPED_TRACE(line);
    testing::internal::CaptureStderr();
    PairResponse r(line + "\r\nContent-Length: 2\r\n\r\nhi", true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.reader->statusOk(), ok);
  }
  testing::internal::CaptureStderr();
  // The escape byte must show up in the log as the four characters \x1b, so that a terminal
  // displaying the line does not carry out the sequence.
  PairResponse bad("HTTP/1.1 500 \x1b[2Jgone\r\n\r\n", true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[e]HTTP Response: [HTTP/1.1 500 \\x1b[2Jgone]"), std::string::npos) << err;
}

// A buffer of 8192 bytes takes at most 8191 of the body, as one place is kept for the terminating
// zero. A body of 8191 is complete in one call; one of 8192 gives 0 and leaves a single byte for
// the next.
TEST(HttpReader, ReadBodyReportsCompleteOnlyWhenTheWholeBodyFits) {
  for (size_t size : {size_t(8190), size_t(8191), size_t(8192), size_t(9000)}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'x');
    PairResponse r("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + payload, false);
    std::vector<char> buf(8192);
    size_t n = 0;
    int status = r.reader->readBody(buf.data(), buf.size(), &n);
    EXPECT_EQ(status, size <= 8191 ? 2 : 0);
    EXPECT_EQ(n, std::min<size_t>(size, 8191));
    EXPECT_EQ(buf[n], '\0');
    if (size > 8191) {
      // Nothing is lost: the rest follows on the next call.
      std::string rest;
      EXPECT_EQ(r.body(rest), 2);
      EXPECT_EQ(n + rest.size(), size);
    }
  }
}

TEST(HttpReader, ReadLineStopsAtTheEndOfTheBody) {
  // The length 9 covers "ab", CR LF and "cdefg"; the bytes behind it do not belong to the body and
  // must not appear in a line.
  PairResponse r("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab\r\ncdefgTRAILING", false);
  char line[64];
  EXPECT_EQ(r.reader->readLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "ab");
  // The last line has no line end; the end of the body finishes it, and 2 tells that apart from a
  // line ended by CR LF.
  EXPECT_EQ(r.reader->readLine(line, sizeof line), 2);
  EXPECT_STREQ(line, "cdefg");
  uint8_t b;
  EXPECT_EQ(r.reader->readByte(b), 2);
  // Reading past the end keeps answering 2 and leaves an empty line rather than the text of the
  // previous call.
  EXPECT_EQ(r.reader->readLine(line, sizeof line), 2);
  EXPECT_STREQ(line, "");
}

TEST(HttpReader, ASilentServerMakesReadsTimeOut) {
  PairResponse r("", false, 0, 200);
  EXPECT_EQ(r.head, 1);
  uint8_t b;
  nPP::cTcpReader& tcp = *r.reader;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp.readByte(b), 1);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound lies somewhat under the 200 ms timeout; it shows that the read really waited
  // instead of failing at once.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpReader, AStopEndsAWaitWithinASecond) {
  // Only 3 of 100 bytes arrive and the timeout is 30 seconds, so an early return can come only
  // from the stop.
  PairResponse r("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false, 0, 30000);
  ASSERT_EQ(r.head, 0);
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    clearRunning();
  });
  auto t0 = std::chrono::steady_clock::now();
  std::string body;
  int status = r.body(body);
  auto took = std::chrono::steady_clock::now() - t0;
  // The join comes before the reset: in the other order the thread could clear the flag afterwards
  // and leave it cleared for later tests.
  stopper.join();
  resetRunning();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(body, "abc");
  // The stop comes after 200 ms and may take a second to be noticed; the rest is margin.
  EXPECT_LT(took, 1500ms);
}

TEST(HttpRequest, SendsTheHostHeaderAndConnectsToTheGivenAddress) {
  HttpTestServer server(test::httpAnswer(test::okResponse("{}")));
  cHTTPReader reader;
  // Names under .invalid are reserved and do not resolve, so the request succeeds only if the
  // separate address is used for connecting and the name just for the Host header.
  ASSERT_EQ(reader.request("config.example.invalid", "/key.php?key=A", "127.0.0.1", nullptr, 0, server.port(), 5),
            0);
  EXPECT_TRUE(reader.statusOk());
  EXPECT_EQ(server.lastRequest(),
            "GET /key.php?key=A HTTP/1.1\r\nHost: config.example.invalid\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, PostsTheBodyWithItsLength) {
  HttpTestServer server(test::httpAnswer(test::okResponse("ok")));
  cHTTPReader reader;
  // The length is given explicitly because the body holds a zero byte; taken as a C string it
  // would end after two bytes.
  const std::string body("\x01\x02\x00\x03", 4);
  ASSERT_EQ(reader.request("127.0.0.1", "/sink", nullptr, body.data(), uint32_t(body.size()), server.port(), 5), 0);
  EXPECT_EQ(server.lastRequest(),
            "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/binary\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n" + body);
}

// Each case must fail with its own message and before a connection is opened. A line break in the
// path or host would otherwise end the line early and start another header.
TEST(HttpRequest, RequestsThatCannotBeSentSafelyAreRefusedBeforeConnecting) {
  HttpTestServer server(test::httpAnswer(test::okResponse("{}")));
  struct Case {
    const char* what;
    std::string host, path;
    const char* line;
  } cases[] = {
      {"a path too long for the request buffer", "127.0.0.1", "/" + std::string(5000, 'a'), "does not fit"},
      {"a path with CR LF", "127.0.0.1", "/a\r\nX-Evil: 1", "blank or control"},
      {"a path with a blank", "127.0.0.1", "/a b", "blank or control"},
      {"a host with a line feed", "127.0.0.1\nX: y", "/", "blank or control"},
      {"an empty host", "", "/", "blank or control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cHTTPReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.request(c.host.c_str(), c.path.c_str(), nullptr, nullptr, 0, server.port(), 5), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.line), std::string::npos);
  }
  // Gives the server time to count a connection made by mistake before the counter is compared
  // with 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpRequest, ARefusedConnectionIsAnErrorLine) {
  uint16_t closed;
  {
    // The server lives only for this block: it supplies a port number on which nobody listens any
    // more once it is gone.
    HttpTestServer s(test::httpAnswer(""));
    closed = s.port();
  }
  cHTTPReader reader;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.request("127.0.0.1", "/", nullptr, nullptr, 0, closed, 2), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[e]Could not connect to 127.0.0.1"), std::string::npos);
  // After the failure the reader holds no descriptor.
  EXPECT_EQ(reader.descriptor(), -1);
}

TEST(HttpGet, FetchesPlainAndChunkedBodiesOverPieces) {
  std::string big(3000, 'q');
  // The chunk size bb8 is 3000, the length of the whole text, but the data is sent in two halves
  // with a pause, so one chunk has to be put together from several receives.
  HttpTestServer server(std::vector<HttpScript>{
      HttpScript{{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {}},
                  {"bb8\r\n" + big.substr(0, 1500) , 20ms},
                  {big.substr(1500) + "\r\n0\r\n\r\n", 20ms}},
                 {}},
      test::httpAnswer(test::okResponse("plain")),
  });
  EXPECT_EQ(httpGet("http://127.0.0.1/x", server.port()), big);
  // An address without a path asks for "/".
  EXPECT_EQ(httpGet("http://127.0.0.1", server.port()), "plain");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(reqs[1].rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
}

TEST(HttpGet, FailuresGiveTheEmptyText) {
  // The answers are used up in order, one for each request that reaches the server: a refused
  // status, a body one byte over the limit, one exactly at the limit, and one cut off after 2 of
  // 10 bytes.
  HttpTestServer server(std::vector<HttpScript>{
      test::httpAnswer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
      test::httpAnswer(test::okResponse(std::string(kHttpGetMaxBody + 1, 'x'))),
      test::httpAnswer(test::okResponse(std::string(kHttpGetMaxBody, 'y'))),
      test::httpAnswer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"),
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(httpGet("https://127.0.0.1/", server.port()), "");
  EXPECT_EQ(httpGet("HTTP://127.0.0.1/", server.port()), "");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(httpGet("http://127.0.0.1/a", server.port()), "");
  EXPECT_EQ(httpGet("http://127.0.0.1/b", server.port()), "");
  EXPECT_EQ(httpGet("http://127.0.0.1/c", server.port()).size(), kHttpGetMaxBody);
  EXPECT_EQ(httpGet("http://127.0.0.1/d", server.port()), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is longer than 65536 bytes"), std::string::npos) << err;
}

// An upload counts as accepted only when the request went out, the status was good and the answer
// was read to its end; the second and third answers each break one of these conditions.
TEST(HttpPost, TellsARefusalFromSuccess) {
  HttpTestServer server(std::vector<HttpScript>{
      test::httpAnswer(test::okResponse(std::string(10000, 'a'))),
      test::httpAnswer("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nrefuse"),
      test::httpAnswer("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\ncut"),
  });
  const std::string batch(300, '\x01');
  // The path is given without its leading slash, which the request line must still carry.
  HttpPostResult ok = httpPost("127.0.0.1", server.port(), "http-data-sink.php?key=K", batch.data(),
                               uint32_t(batch.size()));
  EXPECT_TRUE(ok.accepted());
  testing::internal::CaptureStderr();
  HttpPostResult refused = httpPost("127.0.0.1", server.port(), "/sink", batch.data(), uint32_t(batch.size()));
  HttpPostResult cut = httpPost("127.0.0.1", server.port(), "/sink", batch.data(), uint32_t(batch.size()));
  testing::internal::GetCapturedStderr();
  // The exchange itself worked, so this stays 0; the refusal shows only in the status.
  EXPECT_EQ(refused.request, 0);
  EXPECT_FALSE(refused.statusOk);
  EXPECT_FALSE(refused.accepted());
  EXPECT_TRUE(cut.statusOk);
  // The answer announces 60 bytes and delivers 3, so a good status alone does not make the upload
  // accepted.
  EXPECT_FALSE(cut.answerRead);
  EXPECT_FALSE(cut.accepted());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rfind("POST /http-data-sink.php?key=K HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - batch.size()), batch);
}

TEST(PercentEncode, EverythingButTheUnreservedCharactersIsEscaped) {
  // Escapes use upper-case digits and a blank becomes %20, not a plus sign. The last input is
  // built with its length, since it begins with a zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b&c=d#e%f g", "a%2Bb%26c%3Dd%23e%25f%20g"},
      {"/?\r\n", "%2F%3F%0D%0A"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percentEncode(in), out) << in;
}

TEST(FormatBounded, RefusesWhatDoesNotFit) {
  // Eight bytes hold seven characters and the terminating zero. One character more gives -1 and an
  // empty buffer instead of a shortened text, and with size 0 even the empty text does not fit.
  char buf[8];
  EXPECT_EQ(formatBounded(buf, sizeof buf, "%s", "1234567"), 7);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(formatBounded(buf, sizeof buf, "%s", "12345678"), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(formatBounded(buf, 0, "%s", ""), -1);
}

}  // namespace
}  // namespace zf
