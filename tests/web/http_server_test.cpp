// The HTTP server over raw sockets: the edge cases of request handling and
// file serving, the queue of one, slow senders, Basic authentication.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/password_hash.h"
#include "common/util.h"
#include "web_test_util.h"

namespace zf::web {
namespace {

using namespace std::chrono_literals;
using test::body;
using test::request;
using test::get;
using test::statusLine;

// Drives a real HttpServer on a loopback port and checks the bytes that come back and whether the
// connection closes. SetUp builds a fresh home directory and a configuration but starts nothing; a
// test may still change config_ or stall_, then calls start(), which hands the configuration over
// and returns the port. Requests go first to the handler lambda and, when it returns false, to the
// server's own paths and files. The handler runs on server threads and uses fixture fields, so
// TearDown stops the server before it removes the files.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep test processes running side by side out of each other's
    // files; the remove_all below clears what an aborted run with the same id left behind.
    home_ = std::filesystem::temp_directory_path() / ("zf_web_" + std::to_string(getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "sub");
    write("index.html", "<p>home</p>");
    write("sub/page.txt", "inside");
    // One file exactly at the size limit and one a single byte over it, so FileSizesAndDirectories
    // can test both sides of the boundary.
    write("exact.bin", std::string(kMaxCachedFileBytes, 'x'));
    write("big.bin", std::string(kMaxCachedFileBytes + 1, 'y'));
    write("empty.txt", "");
    // Appending to the string makes a sibling of the home directory, not a file inside it. The
    // symlink below therefore has a target that serving must not reach.
    outside_ = home_.string() + "_outside.txt";
    std::ofstream(outside_) << "secret";
    std::filesystem::create_symlink(outside_, home_ / "link.txt");
    log_ = home_.string() + "_station.log";
    std::ofstream(log_) << "log line\n";
    // Port 0 lets the system choose a free port; start() returns the one actually bound.
    config_.port = 0;
    config_.bindAddress = "127.0.0.1";
    config_.serveFiles = true;
    config_.homeDir = home_.string();
    config_.logFiles = {log_};
    // The three limits are far enough apart for the timing tests to tell which one fired: 300 ms
    // in the queue, 1 s without progress, 2.5 s for a whole request.
    config_.ioTimeout = 1000ms;
    config_.requestDeadline = 2500ms;
    config_.queueWait = 300ms;
    config_.handler = [this](int fd, const Request& r) {
      // Counts each call, including those that return false, so a count of 0 proves that a request
      // was turned away before the handler.
      ++handled_;
      if (r.path == "/hello") {
        sendText(fd, "hi " + r.param("name").value_or(""));
        return true;
      }
      if (r.path == "/stall") {
        std::this_thread::sleep_for(stall_);
        sendText(fd, "late");
        return true;
      }
      // False passes the request on to the server, which then tries its own paths, memory files
      // and the home directory.
      return false;
    };
  }
  void TearDown() override {
    server_.stop();
    std::filesystem::remove_all(home_);
    // Both files lie beside the home directory, and remove_all deletes the symlink rather than its
    // target, so they need their own removal.
    std::filesystem::remove(outside_);
    std::filesystem::remove(log_);
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(home_ / name, std::ios::binary) << content;
  }
  uint16_t start() {
    server_.configure(config_);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(server_.start(2), 2);
    return server_.port();
  }

  std::filesystem::path home_;
  std::string outside_, log_;
  HttpServerConfig config_;
  HttpServer server_;
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> handled_{0};
  // Plain, not atomic: set it before start(), as handler threads read it afterwards.
  std::chrono::milliseconds stall_{0};
};

TEST_F(ServerTest, TheHandlerAnswersFirst) {
  uint16_t port = start();
  // Covers both query decodings: '+' becomes a blank and %21 becomes '!', so the body "hi a b!" is
  // 7 bytes, the Content-Length expected below.
  test::Reply r = request(port, get("/hello?name=a+b%21"));
  EXPECT_EQ(statusLine(r.text), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(r.text), "hi a b!");
  EXPECT_NE(r.text.find("Content-Type: text/plain\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(r.closed);
}

TEST_F(ServerTest, Json2ReturnsItsPath) {
  uint16_t port = start();
  // The fixture's handler returns false for this path, so the answer comes from the server itself.
  EXPECT_EQ(body(request(port, get("/json2")).text), "/json2");
}

TEST_F(ServerTest, RootServesTheIndexFromTheHomeDirectory) {
  uint16_t port = start();
  std::string r = request(port, get("/")).text;
  EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(r.find("Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"),
            std::string::npos);
  EXPECT_EQ(body(r), "<p>home</p>");
  // A "." segment is dropped and the file still found, unlike the ".." and empty segments in the
  // next test.
  EXPECT_EQ(body(request(port, get("/sub/./page.txt")).text), "inside");
}

TEST_F(ServerTest, PathsThatLeaveTheHomeDirectoryAreRefused) {
  uint16_t port = start();
  const std::string refused[] = {
      "/../etc/passwd", "/sub/../../etc/passwd", "//etc/passwd", "/sub//page.txt",
      "/sub\\page.txt", "/..%2fetc", "/link.txt", std::string("/index.html\0x", 13)};
  for (const std::string& path : refused) {
    std::string r = request(port, get(path)).text;
    std::string s = statusLine(r);
    // Either refusal will do here, since some of these paths may count as forbidden and others as
    // not found; the exact codes that matter are pinned below.
    EXPECT_TRUE(s == "HTTP/1.1 403 Forbidden" || s == "HTTP/1.1 404 Not Found") << path << ": " << s;
    EXPECT_EQ(r.find("secret"), std::string::npos) << path;
  }
  EXPECT_EQ(request(port, get("/../etc/passwd")).text,
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nFORBIDDEN :>");
  // The link itself exists in the home directory, so 403 shows that its target was considered; a
  // name that doesn't exist gives 404 instead.
  EXPECT_EQ(statusLine(request(port, get("/link.txt")).text), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLine(request(port, get("/missing.html")).text), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerTest, FileSizesAndDirectories) {
  uint16_t port = start();
  test::Reply exact = request(port, get("/exact.bin"));
  EXPECT_EQ(statusLine(exact.text), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(exact.text).size(), kMaxCachedFileBytes);
  EXPECT_EQ(request(port, get("/big.bin")).text,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\nConnection: close\r\n\r\nOops :/");
  // An empty file and a directory get the same 500 as a file that is too large, not an empty 200.
  EXPECT_EQ(statusLine(request(port, get("/empty.txt")).text), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(statusLine(request(port, get("/sub")).text), "HTTP/1.1 500 Internal Server Error");
}

TEST_F(ServerTest, CachedFilesAreBoundedAndCounted) {
  config_.maxCachedFiles = 2;
  uint16_t port = start();
  server_.putFile("flights.json", "{}");
  for (const char* p : {"/index.html", "/sub/page.txt", "/exact.bin", "/index.html"}) request(port, get(p));
  EXPECT_EQ(server_.fileCount(), 3u);  // the live file and two cached ones
  EXPECT_EQ(server_.fileHits("index.html").value_or(0), 2u);
  EXPECT_FALSE(server_.fileHits("exact.bin"));
}

// The cache never serves a file that changed or went: json-dir and the
// owner's pages under the home directory change while the station runs.
TEST_F(ServerTest, ACachedFileThatChangesOrGoesIsNeverServedStale) {
  uint16_t port = start();
  EXPECT_EQ(body(request(port, get("/index.html")).text), "<p>home</p>");
  EXPECT_EQ(body(request(port, get("/index.html")).text), "<p>home</p>");
  EXPECT_EQ(server_.fileHits("index.html").value_or(0), 2u);
  // Rewritten in place, same size and within the same second (after one
  // tick of the file system's clock, which may be a few milliseconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("index.html", "<p>hom2</p>");
  EXPECT_EQ(body(request(port, get("/index.html")).text), "<p>hom2</p>");
  // Replaced by a rename, as json-dir's files are.
  write("next.html", "<p>third version</p>");
  std::filesystem::rename(home_ / "next.html", home_ / "index.html");
  test::Reply r = request(port, get("/index.html"));
  EXPECT_EQ(body(r.text), "<p>third version</p>");
  // The answer tells browsers and proxies not to keep it either.
  EXPECT_NE(r.text.find("Cache-Control: no-store"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("ETag"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("Last-Modified"), std::string::npos) << r.text;
  EXPECT_EQ(server_.fileCount(), 1u);  // one copy, the newest
  std::filesystem::remove(home_ / "index.html");
  EXPECT_EQ(statusLine(request(port, get("/index.html")).text), "HTTP/1.1 404 Not Found");
  // A file put by the station is not replaced by one on disk.
  server_.putFile("flights.json", "{\"live\":1}");
  write("flights.json", "{}");
  EXPECT_EQ(body(request(port, get("/flights.json")).text), "{\"live\":1}");
}

TEST_F(ServerTest, MemoryFilesWithoutAHomeDirectory) {
  config_.serveFiles = false;
  uint16_t port = start();
  std::string big(300000, 'j');  // larger than one file block
  server_.putFile("flights.json", big);
  std::string r = request(port, get("/flights.json")).text;
  EXPECT_NE(r.find("Content-Type: application/json\r\nContent-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(body(r), big);
  // Putting the same name again replaces the content, and the next request sees the new one.
  server_.putFile("flights.json", "{}");
  EXPECT_EQ(body(request(port, get("/flights.json")).text), "{}");
  // index.html exists on disk, but with serveFiles off the disk isn't consulted, hence 403 and not
  // 404.
  EXPECT_EQ(statusLine(request(port, get("/index.html")).text), "HTTP/1.1 403 Forbidden");
}

TEST_F(ServerTest, OnlyTheStationsOwnLogFilesAreServed) {
  uint16_t port = start();
  std::string logName = std::filesystem::path(log_).filename().string();
  // The log lies outside the home directory and is reached by its bare file name, through
  // config_.logFiles.
  test::Reply r = request(port, get("/" + logName));
  EXPECT_EQ(statusLine(r.text), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(r.text), "log line\n");
  write("other.log", "not ours");
  // Being in the home directory doesn't help a .log file that isn't listed. The next check shows
  // that the whole path must match, not just its last part.
  EXPECT_EQ(statusLine(request(port, get("/other.log")).text), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLine(request(port, get("/sub/" + logName)).text), "HTTP/1.1 403 Forbidden");
}

TEST_F(ServerTest, MethodsOtherThanGet) {
  uint16_t port = start();
  test::Reply del = request(port, "DELETE / HTTP/1.1\r\n\r\n");
  // An unsupported method is closed without a single byte of answer, while POST gets a proper 501.
  EXPECT_EQ(del.text, "");
  EXPECT_TRUE(del.closed);
  EXPECT_EQ(request(port, "POST /save.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc").text,
            "HTTP/1.1 501 Not Implemented\r\nContent-Length: 18\r\nConnection: close\r\n\r\nNOT IMPLEMENTED :(");
  EXPECT_EQ(request(port, "POST").text, "");  // cut before the method is known
}

TEST_F(ServerTest, MalformedAndOversizedRequests) {
  uint16_t port = start();
  // The request line has no HTTP version.
  EXPECT_EQ(request(port, "GET /index.html\r\n\r\n").text,
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 14\r\nConnection: close\r\n\r\nBAD REQUEST :>");
  EXPECT_EQ(statusLine(request(port, "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n").text),
            "HTTP/1.1 414 URI Too Long");
  EXPECT_EQ(statusLine(request(port, "GET / HTTP/1.1\r\nX: " + std::string(5000, 'b') + "\r\n\r\n").text),
            "HTTP/1.1 400 Bad Request");
  // "q=" plus kMaxQueryBytes letters makes the query two bytes longer than the constant.
  EXPECT_EQ(statusLine(request(port, get("/hello?q=" + std::string(kMaxQueryBytes, 'c'))).text),
            "HTTP/1.1 414 URI Too Long");
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(ServerTest, KeepAliveServesASecondRequestThenCloses) {
  uint16_t port = start();
  int fd = test::connectTo(port);
  // Both requests in one segment: the second is not lost.
  test::sendBytes(fd, get("/sub/page.txt", "Connection: keep-alive\r\n") +
                          get("/index.html", "Connection: keep-alive\r\n") + get("/index.html"));
  // Reads both answers as one text, which the checks below split at the second status line.
  test::Reply r = test::readReply(fd);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  // Searching from offset 1 skips the first status line, which starts at 0.
  size_t second = r.text.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << r.text;
  EXPECT_NE(r.text.substr(0, second).find("Connection: keep-alive\r\n"), std::string::npos);
  // The second request also asked for keep-alive, yet its answer announces the close: a connection
  // carries at most two requests.
  EXPECT_NE(r.text.substr(second).find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.text.find("HTTP/1.1", second + 1), std::string::npos);  // no third answer
}

TEST_F(ServerTest, SlowSendersAreDroppedAndOthersStillServed) {
  uint16_t port = start();
  // Silent: dropped after the progress time-out.
  auto t0 = std::chrono::steady_clock::now();
  int silent = test::connectTo(port);
  test::Reply s = test::readReply(silent, 5000ms);
  ::close(silent);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.text, "");
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound proves that the server waited for its 1 s limit instead of dropping the
  // connection at once.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3000ms);
  // Trickling one byte at a time: dropped at the request deadline.
  int slow = test::connectTo(port);
  t0 = std::chrono::steady_clock::now();
  const std::string trickle = "GET /" + std::string(100, 'a');
  bool dropped = false;
  // At most 60 rounds of about 100 ms, some 6 s, so the loop ends even if the server never drops
  // the sender. Each gap is well below the 1 s progress limit, which leaves only the deadline to
  // end it.
  for (size_t i = 0; i < 60 && !dropped; ++i) {
    dropped = !test::sendBytes(slow, trickle.substr(i, 1));
    pollfd p{slow, POLLIN, 0};
    // poll also reports a hang-up as readable; recv then returns 0 or an error, which marks the
    // drop.
    if (::poll(&p, 1, 100) > 0) {
      char c;
      dropped = ::recv(slow, &c, 1, 0) <= 0;
    }
  }
  auto slowTook = std::chrono::steady_clock::now() - t0;
  ::close(slow);
  EXPECT_TRUE(dropped);
  EXPECT_GE(slowTook, 2000ms);  // the 2.5 s deadline, not the 1 s progress time-out
  EXPECT_LT(slowTook, 5000ms);
  EXPECT_EQ(body(request(port, get("/hello")).text), "hi ");
}

TEST_F(ServerTest, AConnectionBeyondTheQueueIsClosedUnanswered) {
  stall_ = 1500ms;
  uint16_t port = start();
  std::vector<std::thread> busy;
  // Sized before the threads start, so each writes to its own element and nothing is reallocated
  // under them.
  std::vector<std::string> answers(3);
  for (int i = 0; i < 3; ++i) {  // two handlers and the queue of one
    busy.emplace_back([&, i] { answers[i] = body(request(port, get("/stall"), 5000ms).text); });
    // The pause makes the order certain: requests one and two occupy the handlers before the third
    // enters the queue.
    std::this_thread::sleep_for(100ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  test::Reply extra = request(port, get("/hello"), 3000ms);
  auto took = std::chrono::steady_clock::now() - t0;
  for (std::thread& t : busy) t.join();
  EXPECT_TRUE(extra.closed);
  EXPECT_EQ(extra.text, "");
  // The first stall ends about 1200 ms after the extra request is sent, so a shorter time shows
  // that it was refused by the queue wait, not let go by a free handler.
  EXPECT_LT(took, 1200ms);  // queue wait 300 ms plus margin
  // The queued third request isn't lost: it starts when the first handler is free, at about 1.5 s,
  // and is answered at about 3 s, within its 5 s limit.
  for (const std::string& a : answers) EXPECT_EQ(a, "late");
}

TEST_F(ServerTest, BasicAuthenticationGuardsEveryPath) {
  config_.password = "s3cret";
  uint16_t port = start();
  const std::string unauthorised = "HTTP/1.1 401 Unauthorized";
  EXPECT_EQ(statusLine(request(port, get("/hello")).text), unauthorised);
  EXPECT_EQ(statusLine(request(port, get("/json2")).text), unauthorised);
  EXPECT_NE(request(port, get("/index.html")).text.find("WWW-Authenticate: Basic realm=\"zeltfeed\""),
            std::string::npos);
  // base64("owner:s3cret"), base64("owner:wrong"), base64("s3cret")
  EXPECT_EQ(body(request(port, get("/hello", "Authorization: Basic b3duZXI6czNjcmV0\r\n")).text), "hi ");
  EXPECT_EQ(statusLine(request(port, get("/hello", "Authorization: Basic b3duZXI6d3Jvbmc=\r\n")).text),
            unauthorised);
  // The password alone, without a user name and colon, is refused, as is text that isn't base64 at
  // all.
  EXPECT_EQ(statusLine(request(port, get("/hello", "Authorization: Basic czNjcmV0\r\n")).text), unauthorised);
  EXPECT_EQ(statusLine(request(port, get("/hello", "Authorization: Basic !!!!\r\n")).text), unauthorised);
  // Of all these requests only the one with the right password reached the handler.
  EXPECT_EQ(handled_.load(), 1);
}

// The stored form the wizard writes: the password it was made from opens,
// a wrong one and the stored text itself do not, on every request.
TEST_F(ServerTest, AHashedPasswordOpensWithThePasswordItHolds) {
  config_.password = hashPassword("s3cret");
  uint16_t port = start();
  const std::string right = "Authorization: Basic b3duZXI6czNjcmV0\r\n";  // owner:s3cret
  const std::string itself = "Authorization: Basic " + base64Encode("owner:" + config_.password) + "\r\n";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body(request(port, get("/hello", right)).text), "hi ") << i;
    EXPECT_EQ(statusLine(request(port, get("/hello", "Authorization: Basic b3duZXI6d3Jvbmc=\r\n")).text),
              "HTTP/1.1 401 Unauthorized");
  }
  EXPECT_EQ(statusLine(request(port, get("/hello", itself)).text), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(handled_.load(), 3);
}

// A request for another name (a site that re-pointed its own name at the
// station) is refused on every path before the handler or a file sees it.
TEST_F(ServerTest, RequestsForOtherHostNamesAreRefusedEverywhere) {
  config_.hostNames = {"localhost", "zelt-pi"};
  uint16_t port = start();
  auto ask = [&](const std::string& path, const std::string& hostLine) {
    return request(port, "GET " + path + " HTTP/1.1\r\n" + hostLine + "\r\n").text;
  };
  for (const char* path : {"/hello", "/index.html", "/json2", "/sub/page.txt", "/_station.log", "/../x"}) {
    for (const char* host : {"Host: evil.test:8754\r\n", "Host: 127.0.0.1.evil.test\r\n", "", "Host: \r\n",
                             "Host: zelt-pi.evil.test\r\n"}) {
      std::string r = ask(path, host);
      EXPECT_EQ(statusLine(r), "HTTP/1.1 403 Forbidden") << path << " " << host;
      EXPECT_NE(r.find("httpd-hosts"), std::string::npos);
    }
  }
  EXPECT_EQ(handled_.load(), 0);
  for (const char* host : {"Host: 127.0.0.1\r\n", "Host: LOCALHOST:8754\r\n", "Host: zelt-pi.\r\n",
                           "Host: [::1]:8754\r\n", "host:  zelt-pi:1\r\n"}) {
    EXPECT_EQ(body(ask("/hello", host)), "hi ") << host;
  }
  EXPECT_EQ(handled_.load(), 5);
}

// Wrong passwords from one address are answered 429 for a growing while
// (the password is then not even looked at); another address and the
// right password once the wait is over still get in; nobody waits for it.
TEST_F(ServerTest, PasswordGuessesFromOneAddressAreSlowedDown) {
  config_.password = "s3cret";
  uint16_t port = start();
  const std::string right = "Authorization: Basic b3duZXI6czNjcmV0\r\n";  // owner:s3cret
  const std::string wrong = "Authorization: Basic b3duZXI6d3Jvbmc=\r\n";  // owner:wrong
  for (int i = 0; i < GuessThrottle::kFreeFailures + 1; ++i) {
    EXPECT_EQ(statusLine(request(port, get("/hello", wrong)).text), "HTTP/1.1 401 Unauthorized") << i;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::string busy = request(port, get("/hello", right)).text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "answered at once, not delayed";
  EXPECT_EQ(statusLine(busy), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(handled_.load(), 0);
  // Another address of this machine is not held up.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  test::sendBytes(other, get("/hello", right));
  EXPECT_EQ(body(test::readReply(other).text), "hi ");
  ::close(other);
  // Once the wait is over the right password works and clears the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(GuessThrottle::kFirstWaitMs + 50));
  EXPECT_EQ(body(request(port, get("/hello", right)).text), "hi ");
  EXPECT_EQ(statusLine(request(port, get("/hello", wrong)).text), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(handled_.load(), 2);
}

// An idle server sleeps until the next tick (its accepting thread) or for
// good (its handlers), and still stops at once: the stop wakes them. The
// ticks come about once a second, each one on its own.
TEST_F(ServerTest, AnIdleServerTicksAboutOnceASecondAndStopsAtOnce) {
  std::atomic<int> ticks{0};
  config_.tick = [&] { ++ticks; };
  uint16_t port = start();
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(ticks.load(), 2);
  EXPECT_LE(ticks.load(), 4);
  EXPECT_EQ(body(request(port, get("/hello")).text), "hi ") << "served between two ticks";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.stop(), 0);
  // Waits of up to a minute would otherwise be ended; a second of margin
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(ServerTest, StartTwiceIsRefusedAndStopJoins) {
  uint16_t port = start();
  EXPECT_NE(port, 0);
  // A second start fails while the server runs and leaves it running, as the successful stop below
  // shows. Stopping a stopped server returns -1, so the call in TearDown does no harm.
  EXPECT_EQ(server_.start(2), -1);
  EXPECT_EQ(server_.stop(), 0);
  EXPECT_EQ(server_.stop(), -1);
  // After stop() the port no longer accepts connections.
  EXPECT_EQ(test::connectTo(port), -1);
}

}  // namespace
}  // namespace zf::web
