/*
 * Tests of the feed configuration: fetching it over HTTP, checking the answer, storing its values
 * and applying them to the station. In most tests a local scripted HTTP server plays the service,
 * downloadConfiguration() parses its answer into a document, and applyConfiguration() then works
 * on the feed node found in it, so a download has to come before an apply. Results are read back
 * from the returned structs, the status keys, captured output and the shared objects behind
 * feedConfigValues() and feedFilterFlags(). Those objects and the running flag outlive a single
 * test, so tests set the values they depend on and restore the running flag after clearing it.
 * Smaller tests call serverList(), connectionParams() and the number parsers directly, and the
 * last ones run the FeedConfigurator and the time manager as a whole.
 */
#include "feed/feed_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../common/http_test_server.h"
#include "common/runstate.h"
#include "common/status.h"
#include "decoder/cpr.h"
#include "timesync/time_manager.h"

namespace zf {
namespace {

using namespace std::chrono_literals;
using test::HttpScript;
using test::HttpTestServer;
using test::okResponse;

// The sharing key used by most downloads. It is distinctive text so that a search of the captured
// output can show whether it leaked into the log.
constexpr const char* kKey = "A1B2C3D4E5F60718";

// A whole answer with the feed members given (JSON text of the members).
std::string answer(const std::string& feedMembers, const std::string& rootMembers = "") {
  // Root members go beside the feed object, with the comma added only when there are some. With
  // both arguments empty the result is still valid JSON: {"result": "success", "feed": {}}.
  return R"({"result": "success", "feed": {)" + feedMembers + "}" +
         (rootMembers.empty() ? "" : ", " + rootMembers) + "}";
}

// Fixture for downloads. It owns the document the answers are parsed into and collects the
// published status keys in memory instead of sending them anywhere else.
class FeedConfigTest : public testing::Test {
 protected:
  // The interval lives in an object shared by all tests, so it goes back to its value from before
  // any download; otherwise the result of one test would show up in the next.
  void SetUp() override {
    setStatusSink(&status_);
    feedConfigValues().interval = FeedConfigValues::kIntervalBeforeDownload;
  }
  // The sink points at a member of this fixture, so it has to be detached before the fixture is
  // destroyed.
  void TearDown() override { setStatusSink(nullptr); }

  // Plain loopback endpoint with short timeouts, so a hanging download fails within seconds. Tests
  // about stalls set their own readTimeout.
  ConfigEndpoint endpoint(uint16_t port) {
    ConfigEndpoint e;
    e.host = "127.0.0.1";
    e.port = port;
    e.readTimeout = 2s;
    e.connectTimeoutSeconds = 2;
    return e;
  }
  // One download against a server answering `response`.
  int download(const std::string& response, ConfigDownloadResult* why = nullptr, std::string* request = nullptr) {
    // Each call gets a fresh server on its own port, and the server stays alive until the download
    // has returned.
    HttpTestServer server(test::httpAnswer(response));
    const cjsonnode* feed = nullptr;
    int r = downloadConfiguration(endpoint(server.port()), kKey, "unknown", feed, doc_, true, "&system=", why);
    if (request) *request = server.lastRequest();
    // feed starts as null above, so after a failed download feed_ is null rather than the node of
    // an earlier answer. After a success it belongs to doc_ and should be used only until the next
    // download into that document.
    feed_ = feed;
    return r;
  }
  // The placeholder tells a key that was never published from one published as an empty text,
  // which several tests expect.
  std::string key(const char* k) { return status_.get(k).value_or("(unset)"); }

  MemoryStatus status_;
  cjson doc_;
  const cjsonnode* feed_ = nullptr;
};

TEST_F(FeedConfigTest, TheIntervalFollowsItsRules) {
  // Text and number are both accepted. Zero, a missing member and text that is no number all give
  // 1, so the interval never ends up as 0 in these cases.
  const std::pair<std::string, uint32_t> cases[] = {
      {R"("interval": "0")", 1}, {"", 1}, {R"("interval": "10")", 10}, {R"("interval": 7)", 7},
      {R"("interval": "x")", 1},
  };
  for (const auto& [member, expected] : cases) {
    SCOPED_TRACE(member);
    // 5 is the expected result of no case, so a download that left the interval untouched would be
    // noticed.
    feedConfigValues().interval = 5;
    ASSERT_EQ(download(okResponse(answer(member))), 0);
    EXPECT_EQ(feedConfigValues().interval.load(), expected);
  }
}

TEST_F(FeedConfigTest, ASuccessStoresTheValuesAndPublishesTheResult) {
  // Latitude comes as text and longitude as a JSON number, because both forms must be stored
  // alike.
  ASSERT_EQ(download(okResponse(answer(R"("ground": "1", "nonadsb": "yes", "latitude": "52.25", "longitude": -4.5)"))),
            0);
  ASSERT_NE(feed_, nullptr);
  EXPECT_EQ(feed_->find("latitude").textView(), "52.25");
  EXPECT_TRUE(feedConfigValues().ground.load());
  EXPECT_FALSE(feedConfigValues().nonAdsb.load());  // only the text "1"
  EXPECT_FLOAT_EQ(feedConfigValues().latitude.load(), 52.25f);
  EXPECT_FLOAT_EQ(feedConfigValues().longitude.load(), -4.5f);
  EXPECT_EQ(key(kKeyConfigResult), "success");
  EXPECT_EQ(key(kKeyConfigInfo), "");
  // Only the presence of the attempt key is checked, not its value.
  EXPECT_NE(key(kKeyConfigAttempt), "(unset)");
}

struct FailureCase {
  const char* what;
  std::string response;
  ConfigDownloadResult why;
  std::string info;  // the feed_last_config_info published
};

TEST_F(FeedConfigTest, EveryBadAnswerIsAnErrorWithItsCause) {
  // The brackets are balanced and the rest is a valid success answer, so nothing but the nesting
  // depth of 100 can be the reason for refusing it.
  const std::string deep = R"({"result": "success", "feed": {}, "x": )" + std::string(100, '[') +
                           std::string(100, ']') + "}";
  // Each row gives the raw response, the expected cause and the info text to be published. The
  // oversized body is padded to 65537 bytes, the cut body announces 900 bytes and sends far fewer,
  // and the cut chunk announces hex 400, which is 1024 bytes. The garbage row passes an explicit
  // length because its text contains a zero byte that would otherwise end the string.
  const FailureCase cases[] = {
      {"an error answer publishes its info", okResponse(R"({"result": "error", "info": "Invalid key"})"),
       ConfigDownloadResult::Refused, "Invalid key"},
      {"an error answer without info", okResponse(R"({"result": "error"})"), ConfigDownloadResult::Refused, ""},
      {"no feed object", okResponse(R"({"result": "success"})"), ConfigDownloadResult::NoFeed, ""},
      {"not JSON", okResponse("<html>hello</html>"), ConfigDownloadResult::NotJson, ""},
      {"malformed JSON", okResponse(R"({"result": "success", "feed": {"a": 1,, })"), ConfigDownloadResult::NotJson,
       ""},
      {"nesting deeper than the limit", okResponse(deep), ConfigDownloadResult::NotJson, ""},
      // Every failure publishes its own cause: the info of an earlier
      // answer does not stay behind.
      {"a body one byte over the 64 KiB limit", okResponse(answer("") + std::string(65537 - answer("").size(), ' ')),
       ConfigDownloadResult::TooLong, "the answer is too long"},
      {"a body cut short by the server", "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + answer(""),
       ConfigDownloadResult::ReadError, "the connection broke while reading the answer"},
      {"a chunk cut short by the server", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + answer(""),
       ConfigDownloadResult::ReadError, "the connection broke while reading the answer"},
      {"garbage instead of HTTP", std::string("\x16\x03\x01\x02\x00garbage\n\x01\x02", 16),
       ConfigDownloadResult::NotOk, "the server refused the request"},
      {"a status other than 200", "HTTP/1.1 503 Service Unavailable\r\n\r\n" + answer(""),
       ConfigDownloadResult::NotOk, "the server refused the request"},
      // The request reports a connection closed before the status line as
      // a failure of its own.
      {"a close without a word", "", ConfigDownloadResult::ConnectError, "connection error"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    status_.clear();
    // Old text is planted first, so rows expecting an empty info prove that the failure overwrote
    // it and did not merely leave the key unset.
    status_.set(kKeyConfigInfo, "left over from an earlier answer");
    // Starts as Ok so that a failure path that forgets to report its cause does not pass.
    ConfigDownloadResult why = ConfigDownloadResult::Ok;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(download(c.response, &why), -1);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(why, c.why) << describe(why);
    EXPECT_EQ(feed_, nullptr);
    EXPECT_EQ(key(kKeyConfigResult), "error");
    EXPECT_EQ(key(kKeyConfigInfo), c.info);
    // The log line must carry the same cause text as the returned result, so the expected text is
    // built with describe() rather than repeated here.
    EXPECT_NE(out.find(std::string("[feed][w]Configuration download failed: ") + describe(c.why)), std::string::npos)
        << out;
  }
}

TEST_F(FeedConfigTest, ABodyOfExactly8191BytesIsAccepted) {
  const std::string body = answer(R"("alias": "x")");
  // The blanks go in front of the closing brace, so they are part of the JSON object. The length
  // is (size - 1) + (8191 - size) + 1 = 8191.
  ASSERT_EQ(download(okResponse(body.substr(0, body.size() - 1) + std::string(8191 - body.size(), ' ') + "}")), 0);
  // And chunked, in chunks of 7 bytes split across reads.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk borders fall in the middle of JSON tokens, so the text parses only if the pieces are
  // joined without gaps. The size line is hexadecimal, and the last piece may be shorter than 7
  // bytes.
  for (size_t i = 0; i < body.size(); i += 7) {
    std::string piece = body.substr(i, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // The chunk of size zero marks the end of the body; without it the answer would count as cut
  // short.
  chunked += "0\r\n\r\n";
  ASSERT_EQ(download(chunked), 0);
  EXPECT_EQ(feed_->find("alias").textView(), "x");
}

TEST_F(FeedConfigTest, AConnectionFailureKeepsThePreviousDocument) {
  ASSERT_EQ(download(okResponse(answer(R"("alias": "kept")"))), 0);
  uint16_t closed;
  {
    // The server lives only for this block. Its port number is kept after the listener is gone,
    // which gives an address where the connection is expected to fail.
    HttpTestServer s(test::httpAnswer(""));
    closed = s.port();
  }
  const cjsonnode* feed = nullptr;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(downloadConfiguration(endpoint(closed), kKey, "unknown", feed, doc_, true, "&system="), -1);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(key(kKeyConfigResult), "error");
  EXPECT_EQ(key(kKeyConfigInfo), "connection error");
  // The first answer is still in doc_: a failed connection must not clear or replace the document
  // that is in use.
  EXPECT_EQ(doc_.find("feed").find("alias").textView(), "kept");
}

TEST_F(FeedConfigTest, TheRequestCarriesEveryValuePercentEncoded) {
  HttpTestServer server(test::httpAnswer(okResponse(answer(""))));
  SystemSuffixParts parts;
  // Each flag adds its own piece: mlat gives "&mlat=1", mlatWithoutGps appends "M" to the version,
  // and piaware gives "&pa=1". The receiver text holds a blank, an ampersand and an equals sign,
  // which must come out as %20, %26 and %3D so that it stays one parameter.
  parts.mlat = true;
  parts.version = "1.0.16-5";
  parts.mlatWithoutGps = true;
  parts.rx = "my rx&x=1";
  parts.piaware = true;
  const std::string suffix = buildSystemSuffix(parts);
  EXPECT_EQ(suffix, "&system=&mlat=1&os=Linux&v=1.0.16-5M&rx=my%20rx%26x%3D1&pa=1");
  const cjsonnode* feed = nullptr;
  ConfigEndpoint e = endpoint(server.port());
  e.host = "config.example.invalid";  // the Host header
  e.connectAddress = "127.0.0.1";     // where the request goes (ZELTAUTHIP)
  // The key and the receiver are given raw and encoded by the download. The suffix is already
  // encoded and must go in unchanged, since encoding it again would turn its % signs into %25.
  ASSERT_EQ(downloadConfiguration(e, "K+y&a#b%c d", "beast tcp", feed, doc_, true, suffix), 0);
  EXPECT_EQ(server.lastRequest(),
            "GET /key.php?key=K%2By%26a%23b%25c%20d&version=250&system=&mlat=1&os=Linux&v=1.0.16-5M"
            "&rx=my%20rx%26x%3D1&pa=1&receiver=beast%20tcp HTTP/1.1\r\nHost: config.example.invalid\r\n"
            "Connection: close\r\n\r\n");
  // With no flags set the optional pieces disappear entirely instead of being sent with a zero,
  // while system, os, v and rx remain.
  SystemSuffixParts plain;
  plain.version = "1.0.16-5";
  plain.rx = "unknown";
  EXPECT_EQ(buildSystemSuffix(plain), "&system=&os=Linux&v=1.0.16-5&rx=unknown");
}

TEST_F(FeedConfigTest, ARequestTooLongIsRefusedWithoutConnecting) {
  HttpTestServer server(test::httpAnswer(okResponse(answer(""))));
  char small[32];
  // When the request does not fit, the buffer is left as an empty string, so a caller cannot send
  // a truncated request by mistake.
  EXPECT_EQ(formatConfigRequest(small, sizeof small, "KEY", "&system=", "unknown"), -1);
  EXPECT_STREQ(small, "");
  // The two keys hit different limits. An ampersand grows to three characters when encoded, so
  // 1500 of them become 4500 bytes, while the 9000 plain letters keep their length.
  struct {
    std::string key;
    int result;
    const char* info;
  } cases[] = {
      {std::string(9000, 'k'), -1, kInfoRequestTooLong},   // beyond the request path
      {std::string(1500, '&'), -1, kInfoConnectionError},  // fits the path, not the request buffer
  };
  for (const auto& c : cases) {
    const cjsonnode* feed = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(downloadConfiguration(endpoint(server.port()), c.key, "unknown", feed, doc_, true, "&system="),
              c.result);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(key(kKeyConfigInfo), c.info);
    EXPECT_EQ(out.find("kkkk"), std::string::npos);  // the key is never printed
  }
  // Gives a connection that was wrongly made time to be counted before the counter is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FeedConfigTest, AStalledServerTimesOutAndAStopEndsTheWaitWithinASecond) {
  // The header announces 500 bytes but only the 5 bytes {"res follow, so the client is left
  // waiting in the middle of the body.
  HttpTestServer server(HttpScript{{{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"res", {}}}, 20s});
  const cjsonnode* feed = nullptr;
  ConfigEndpoint e = endpoint(server.port());
  e.readTimeout = 1s;
  ConfigDownloadResult why = ConfigDownloadResult::Ok;
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(downloadConfiguration(e, kKey, "unknown", feed, doc_, true, "&system=", &why), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(why, ConfigDownloadResult::Timeout);
  // The lower bound shows that the timeout was really waited for and the download did not fail for
  // a quicker reason; 900 ms leaves some slack below the 1 s set above.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);

  // Far longer than the test allows, so only the stop can end the second wait in time.
  e.readTimeout = 30s;
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    clearRunning();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(downloadConfiguration(e, kKey, "unknown", feed, doc_, true, "&system=", &why), -1);
  took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // The running flag is shared by the whole process. Left cleared, it would make later tests see a
  // stop that was not meant for them.
  resetRunning();
  testing::internal::GetCapturedStdout();
  // The stop comes after 300 ms, and the wait has to notice it within one more second.
  EXPECT_LT(took, 1300ms);
}

// ------------------------------------------------------------ applying

class ApplyTest : public FeedConfigTest {
 protected:
  // Downloads the text and applies it in one go. The text has to be a success answer, because
  // feed_ is dereferenced right after the download. Output is captured from after the download on,
  // so out_ holds only the lines printed while applying.
  AppliedConfig apply(const std::string& text, FeedConfigOptions options = {}, FeedConfigHooks hooks = {}) {
    EXPECT_EQ(download(okResponse(text)), 0);
    testing::internal::CaptureStdout();
    AppliedConfig a = applyConfiguration(*feed_, doc_, options, hooks, cpr_, statsStarted_);
    out_ = testing::internal::GetCapturedStdout();
    return a;
  }
  bool printed(const std::string& line) { return out_.find(line) != std::string::npos; }

  // The position, ranges, airports and statistics flag are kept from one apply() to the next
  // within a test, which is what lets tests check how a later answer changes the state left by an
  // earlier one.
  CprContext cpr_;
  bool statsStarted_ = false;
  std::string out_;
};

TEST_F(ApplyTest, ASuccessWithEveryKeyPrintsTheSummaryAndSetsTheStation) {
  // Values appear both as text and as numbers, as in the two airports. Update, airports and mlat
  // stand beside the feed object, not inside it.
  const std::string text = answer(
      R"("alias": "EDDF12", "feed_id": "4711", "interval": "3", "latitude": "52.3", "longitude": "4.76",
         "altitude": "12", "range_max_air": "250", "range_max_gnd": "40", "ground": "1", "nonadsb": "0",
         "timestamps": "1", "mobile": "1", "x-addr": "1", "server": "feed1.example", "port": "8099",
         "protocol": "udp", "skey": "SESSIONKEY", "http_key": "HTTPKEY", "stats": "1")",
      R"("update": {"version": "1.0.17", "info": "Please update"},
         "airports": {"EHAM": {"lat": "52.31", "lon": "4.76"}, "EHRD": {"lat": 51.95, "lon": 4.44}},
         "mlat": {"server": "m"})");
  int statsCalls = 0, mlatCalls = 0;
  FeedConfigHooks hooks;
  // The expectations inside the hooks run only if the hooks are called, so the counters are
  // checked later to prove that each ran exactly once.
  hooks.configureStatistics = [&](const StatisticsUploadConfig& s) {
    ++statsCalls;
    EXPECT_EQ(s.feedId, "4711");
    EXPECT_EQ(s.classLetter, 'F');
    EXPECT_EQ(s.interval, 600s);
    EXPECT_TRUE(s.firstCall);
  };
  hooks.configureMlat = [&](const cjsonnode& mlat, bool mobile) {
    ++mlatCalls;
    EXPECT_EQ(mlat.find("server").textView(), "m");
    EXPECT_TRUE(mobile);
  };
  FeedConfigOptions options;
  // The mlat hook is called only with this option on; the mlat member in the answer is not enough.
  options.mlatEnabled = true;
  // apply() captures only stdout. Stderr is captured around it so that the search for keys below
  // covers both streams.
  testing::internal::CaptureStderr();
  AppliedConfig a = apply(text, options, hooks);
  std::string err = testing::internal::GetCapturedStderr();

  // The banner is matched as one block, so the order of its lines counts and nothing may be
  // printed in between.
  EXPECT_TRUE(printed("[feed][i]******************************************\n"
                      "[feed][i]New version is available: 1.0.17\n[feed][i]Please update\n"
                      "[feed][i]******************************************\n"));
  EXPECT_TRUE(printed("[feed][c]Interval: 3s\n[feed][c]Latitude: 52.3000\n[feed][c]Longitude: 4.7600\n"
                      "[feed][c]GND: YES\n[feed][c]NonADSB: NO\n"))
      << out_;
  EXPECT_TRUE(printed("[feed][c]Timestamps: required\n"));
  EXPECT_TRUE(printed("[feed][c]Send extended-addr data (non-ICAO, DF18): enabled\n"));
  EXPECT_TRUE(printed("[feed][c]Max range AIR: 250.0nm\n[feed][c]Max range GND: 40.0nm\n"));
  EXPECT_TRUE(printed("[feed][i]defined 1 server\n"));
  // Neither the session keys nor the sharing key are ever printed.
  for (const char* secret : {"SESSIONKEY", "HTTPKEY", kKey}) {
    EXPECT_EQ(out_.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(key(kKeyFeedAlias), "EDDF12");
  EXPECT_EQ(a.alias, "EDDF12");
  EXPECT_TRUE(feedConfigValues().applied.load());
  auto pos = cpr_.receiverPosition();
  ASSERT_TRUE(pos.has_value());
  EXPECT_FLOAT_EQ(pos->latitude, 52.3f);
  EXPECT_FLOAT_EQ(pos->longitude, 4.76f);
  EXPECT_FLOAT_EQ(pos->altitude, 12.0f);
  EXPECT_FLOAT_EQ(cpr_.rangeAir(), 250.0f);
  EXPECT_FLOAT_EQ(cpr_.rangeGround(), 40.0f);
  EXPECT_TRUE(cpr_.airportsFinalised());
  EXPECT_EQ(cpr_.airportCount(), 2u);
  EXPECT_EQ(a.airports, 2u);
  EXPECT_TRUE(feedFilterFlags().ground.load());
  EXPECT_FALSE(feedFilterFlags().nonAdsb.load());
  EXPECT_TRUE(feedFilterFlags().timestampsRequired.load());
  EXPECT_TRUE(feedFilterFlags().mobile.load());
  EXPECT_TRUE(feedFilterFlags().extendedAddr.load());
  EXPECT_EQ(statsCalls, 1);
  EXPECT_EQ(mlatCalls, 1);
  EXPECT_TRUE(statsStarted_);
  ASSERT_EQ(a.servers.size(), 1u);
  EXPECT_EQ(a.servers[0], (FeedServerAddress{"feed1.example", 8099}));
}

TEST_F(ApplyTest, DefaultsWhenKeysAreMissing) {
  // A position is given on purpose: the range lines are printed only when a receiver position is
  // set, and this test wants to see their default values.
  AppliedConfig a = apply(answer(R"("latitude": "10", "longitude": "20")"));
  EXPECT_TRUE(printed("[feed][c]Timestamps: optional\n"));
  EXPECT_TRUE(printed("[feed][c]Send extended-addr data (non-ICAO, DF18): disabled\n"));
  EXPECT_TRUE(printed("[feed][c]Max range AIR: 350.0nm\n[feed][c]Max range GND: 100.0nm\n"));
  EXPECT_FALSE(printed("New version"));
  // An empty text, not the placeholder: a missing alias is still published.
  EXPECT_EQ(key(kKeyFeedAlias), "");
  // A first server without host and port is no server: nothing is left
  // to connect to, and the line says so.
  EXPECT_TRUE(a.servers.empty());
  EXPECT_TRUE(printed("[feed][w]The configuration names no usable feed server\n"));
  // No airport table: the list stays open, so surface positions are not
  // held against an empty list.
  EXPECT_FALSE(cpr_.airportsFinalised());
  EXPECT_FALSE(feedFilterFlags().timestampsRequired.load());
}

TEST_F(ApplyTest, APositionOfZeroClearsTheReceiverPosition) {
  // A valid position from before, so that the check below shows it being removed and not just
  // never set.
  cpr_.setReceiverPosition(50.0f, 8.0f, 0.0f);
  AppliedConfig a = apply(answer(R"("latitude": "0", "longitude": "0", "range_max_air": "10")"));
  EXPECT_FALSE(cpr_.receiverPositionValid());
  EXPECT_FALSE(a.positionSet);
  EXPECT_FALSE(printed("Max range"));
  // Without a position the range of 10 in the answer is ignored, and the default range stays in
  // force.
  EXPECT_FLOAT_EQ(cpr_.rangeAir(), CprContext::kDefaultRangeAir);
}

// The owner's own position stays when an answer has none (or 0/0); only a
// position the service gave may be taken back by the service.
TEST_F(ApplyTest, AnAnswerWithoutAPositionKeepsTheOwnersOwn) {
  FeedConfigOptions own;
  // Stands for a position set locally. It differs from the one planted before each case, so the
  // latitude alone tells which of them won.
  own.ownPosition = OwnPosition{47.5f, 8.5f, 1400.0f};
  const struct {
    const char* what;
    std::string members;
    FeedConfigOptions options;
    bool valid;
    float lat;
  } cases[] = {
      {"no position, owner's kept", R"("range_max_air": "200")", own, true, 47.5f},
      {"0/0, owner's kept", R"("latitude": "0", "longitude": "0", "range_max_air": "200")", own, true, 47.5f},
      {"the service's position wins", R"("latitude": "52.3", "longitude": "4.76", "range_max_air": "200")", own,
       true, 52.3f},
      {"no owner's position: cleared", R"("range_max_air": "200")", {}, false, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cpr_.setReceiverPosition(52.3f, 4.76f, 0.0f);  // as an earlier answer left it
    AppliedConfig a = apply(answer(c.members), c.options);
    EXPECT_EQ(cpr_.receiverPositionValid(), c.valid);
    EXPECT_EQ(a.positionSet, c.valid);
    if (c.valid) {
      EXPECT_FLOAT_EQ(cpr_.receiverPosition()->latitude, c.lat);
      EXPECT_FLOAT_EQ(cpr_.rangeAir(), 200.0f);  // the answer's ranges apply to the position in force
    }
    // The notice belongs to the first two cases only, where the owner's position replaces what the
    // service left out. The exact float comparison works because 47.5 has an exact binary form.
    EXPECT_EQ(printed("keeping the configured one: 47.5000, 8.5000"), c.valid && c.lat == 47.5f) << out_;
  }
}

// An empty airport table means no airport gate, and a later table takes
// effect; an answer without a table leaves the list as it is.
TEST_F(ApplyTest, AnEmptyAirportTableOpensTheGateAndALaterTableTakesEffect) {
  apply(answer(R"("latitude": "52.3", "longitude": "4.76")", R"("airports": {})"));
  EXPECT_FALSE(cpr_.airportsFinalised());
  EXPECT_FALSE(cpr_.nearestAirportNm(52.31f, 4.76f).has_value());
  // The second entry has a latitude beyond 90 and no longitude. It is dropped by itself, without
  // spoiling the table, so one airport is counted.
  AppliedConfig a = apply(answer(R"("latitude": "52.3", "longitude": "4.76")",
                                 R"("airports": {"EHAM": {"lat": "52.31", "lon": "4.76"}, "BAD": {"lat": "91"}})"));
  EXPECT_EQ(a.airports, 1u);
  EXPECT_TRUE(cpr_.airportsFinalised());
  ASSERT_TRUE(cpr_.nearestAirportNm(52.31f, 4.76f).has_value());
  EXPECT_LT(*cpr_.nearestAirportNm(52.31f, 4.76f), 0.1f);
  // No airports member at all, unlike the empty object above: the table already loaded stays.
  apply(answer(R"("latitude": "52.3", "longitude": "4.76")"));
  EXPECT_EQ(cpr_.airportCount(), 1u);
  apply(answer(R"("latitude": "52.3", "longitude": "4.76")",
               R"("airports": {"EDDF": {"lat": "50.03", "lon": "8.57"}})"));
  ASSERT_EQ(cpr_.airportCount(), 1u);
  // The fallback of 999 makes a missing result fail this upper bound, just as the fallback of 0
  // does for the lower bound on the next check.
  EXPECT_LT(cpr_.nearestAirportNm(50.03f, 8.57f).value_or(999.0f), 0.1f);
  EXPECT_GT(cpr_.nearestAirportNm(52.31f, 4.76f).value_or(0.0f), 100.0f);  // the old table is gone
  apply(answer(R"("latitude": "52.3", "longitude": "4.76")", R"("airports": {})"));
  EXPECT_FALSE(cpr_.airportsFinalised());
}

// The first server is held to the rule of the alternatives.
TEST_F(ApplyTest, AnInvalidFirstServerIsSkippedLikeTheAlternatives) {
  // In turn: an empty host, port 0, a host with a leading blank and a bad alternative. A bad first
  // entry must not take the valid alternative down with it, and the warning appears only when no
  // server is left.
  const struct {
    std::string members;
    std::vector<FeedServerAddress> servers;
  } cases[] = {
      {R"("server": "", "port": "8099", "server_alt": [{"server": "b.example", "port": "8098"}])",
       {{"b.example", 8098}}},
      {R"("server": "a.example", "port": "0", "server_alt": [{"server": "b.example", "port": "8098"}])",
       {{"b.example", 8098}}},
      {R"("server": " a.example", "port": "8099")", {}},
      {R"("server": "a.example", "port": "8099", "server_alt": [{"server": "", "port": "1"}])",
       {{"a.example", 8099}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    AppliedConfig a = apply(answer(c.members));
    EXPECT_EQ(a.servers, c.servers);
    EXPECT_EQ(printed("names no usable feed server"), c.servers.empty()) << out_;
  }
  // A server given by option is held to the same port rule, so port 0 leaves the list empty.
  FeedConfigOptions o;
  o.netHost = "feed.example";
  o.netPort = "0";
  EXPECT_TRUE(apply(answer(""), o).servers.empty());
}

// The notice and the refusal text come from the network: control bytes
// never reach the log or the status keys as they are.
TEST_F(ApplyTest, TextsFromTheServiceAreEscaped) {
  // In this raw string \t and \n are JSON escapes. The parser turns them into real control bytes,
  // which then have to appear as the visible texts \x09 and \x0a.
  apply(answer("", R"("update": {"version": "9\t[2J", "info": "line\nbreak"})"));
  EXPECT_TRUE(printed("[feed][i]New version is available: 9\\x09[2J\n[feed][i]line\\x0abreak\n")) << out_;
  EXPECT_EQ(download(okResponse(R"({"result": "error", "info": "bad\r\nkey"})")), -1);
  EXPECT_EQ(key(kKeyConfigInfo), "bad\\x0d\\x0akey");
}

TEST_F(FeedConfigTest, AnAnswerUpTo64KiBIsAccepted) {
  // A large airport table.
  std::string airports;
  // Stops at the first entry that reaches 60000 characters, which leaves room for the surrounding
  // members below 65536. The two assertions on the size guard that assumption.
  for (int i = 0; airports.size() < 60000; ++i)
    airports += (i ? ", " : "") + std::string("\"A") + std::to_string(i) + R"(": {"lat": "50.1", "lon": "8.2"})";
  const std::string text = answer(R"("alias": "x")", R"("airports": {)" + airports + "}");
  ASSERT_GT(text.size(), 8191u);
  ASSERT_LE(text.size(), 65536u);
  EXPECT_EQ(download(okResponse(text)), 0);
  ASSERT_NE(feed_, nullptr);
  const std::string exact = answer("");
  // Padded in front of the closing brace to exactly 65536 bytes, the largest body accepted; one
  // byte more is refused as too long in the table of bad answers.
  EXPECT_EQ(download(okResponse(exact.substr(0, exact.size() - 1) + std::string(65536 - exact.size(), ' ') + "}")), 0);
}

// A stop during the download is no failure: nothing is published or logged
// as one.
TEST_F(FeedConfigTest, AStopDuringTheDownloadIsNoFailure) {
  HttpTestServer server(HttpScript{{{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"res", {}}}, 20s});
  const cjsonnode* feed = nullptr;
  ConfigEndpoint e = endpoint(server.port());
  e.readTimeout = 30s;
  // Planted so that the check at the end can show that a stop leaves the last published result
  // alone.
  status_.set(kKeyConfigResult, "success");
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    clearRunning();
  });
  ConfigDownloadResult why = ConfigDownloadResult::Ok;
  testing::internal::CaptureStdout();
  EXPECT_EQ(downloadConfiguration(e, kKey, "unknown", feed, doc_, true, "&system=", &why), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  stopper.join();
  resetRunning();
  EXPECT_EQ(why, ConfigDownloadResult::Stopped);
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(key(kKeyConfigResult), "success");
}

TEST_F(ApplyTest, TheFeedIdDecidesTheAliasAndTheStatistics) {
  // The cases pin the edges. Up to 4499, or with no id, statistics are on by default; from 4500 on
  // they need "stats": "1". The class letter changes from F to T at 5000, but the "T-" alias
  // prefix is seen only above it, at 5001 and 6000.
  struct Case {
    std::string members;
    std::string alias;
    bool stats;
    char letter;
  } cases[] = {
      {R"("alias": "A", "feed_id": "5001")", "T-A", false, 0},
      {R"("alias": "A", "feed_id": "5001", "stats": "1")", "T-A", true, 'T'},
      {R"("alias": "A", "feed_id": "5000", "stats": "1")", "A", true, 'T'},
      {R"("alias": "A", "feed_id": "4499")", "A", true, 'F'},
      {R"("alias": "A", "feed_id": "4999")", "A", false, 0},
      {R"("alias": "A", "feed_id": "4999", "stats": "1")", "A", true, 'F'},
      {R"("alias": "A", "feed_id": "4500")", "A", false, 0},
      {R"("alias": "A", "feed_id": "4500", "stats": "1")", "A", true, 'F'},
      {R"("alias": "A", "feed_id": "6000", "stats": "0")", "T-A", false, 0},
      {R"("alias": "A")", "A", true, 'F'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Stays 0 when the hook is not called, which is what the cases without statistics expect.
    char letter = 0;
    FeedConfigHooks hooks;
    hooks.configureStatistics = [&](const StatisticsUploadConfig& s) { letter = s.classLetter; };
    // The flag survives an apply(), so it is reset to make every case a first call.
    statsStarted_ = false;
    AppliedConfig a = apply(answer(c.members), {}, hooks);
    EXPECT_EQ(key(kKeyFeedAlias), c.alias);
    EXPECT_EQ(a.statisticsConfigured, c.stats);
    EXPECT_EQ(letter, c.letter);
  }
}

TEST_F(ApplyTest, TheStatisticsThreadStartsOnTheFirstCallOnly) {
  // One entry for each call of the hook. The first apply() sets statsStarted_, which is why the
  // second one reports false although the settings are handed over again.
  std::vector<bool> first;
  FeedConfigHooks hooks;
  hooks.configureStatistics = [&](const StatisticsUploadConfig& s) { first.push_back(s.firstCall); };
  apply(answer(""), {}, hooks);
  apply(answer(""), {}, hooks);
  EXPECT_EQ(first, (std::vector<bool>{true, false}));
}

TEST_F(ApplyTest, MlatIsHandedOverOnlyWhenEnabled) {
  int calls = 0;
  FeedConfigHooks hooks;
  hooks.configureMlat = [&](const cjsonnode& mlat, bool) {
    ++calls;
    // The hook is called even when the answer has no mlat member, and then gets a missing node; a
    // hook has to cope with that.
    EXPECT_TRUE(mlat.isMissing());
  };
  apply(answer(""), {}, hooks);
  EXPECT_EQ(calls, 0);
  FeedConfigOptions o;
  o.mlatEnabled = true;
  apply(answer(""), o, hooks);
  EXPECT_EQ(calls, 1);
}

TEST(ServerList, AlternativesAreFilteredAndCappedAtEight) {
  // Builds n valid entries with matching numbers, such as alt1 on port 9001, so the names in the
  // result show which entries were kept and in what order.
  auto alt = [](int n, int from = 1) {
    std::string s;
    for (int i = from; i < from + n; ++i)
      s += (s.empty() ? "" : ", ") + std::string(R"({"server": "alt)") + std::to_string(i) + R"(", "port": ")" +
           std::to_string(9000 + i) + R"("})";
    return s;
  };
  // The limit of eight includes the main server, so ten valid alternatives give main and alt1 to
  // alt7. Skipped entries leave no gap: "ok" directly follows main although four bad entries stand
  // before it.
  struct Case {
    const char* what;
    std::string feed;
    std::vector<std::string> hosts;
  } cases[] = {
      {"no alternatives", R"("server": "main", "port": "8099")", {"main"}},
      {"server_alt that is not an array", R"("server": "main", "port": "1", "server_alt": {"server": "x", "port": 2})",
       {"main"}},
      {"port 0, an empty host and a blank host are skipped",
       R"("server": "main", "port": "1", "server_alt": [{"server": "p0", "port": "0"}, {"server": "", "port": "5"},
          {"server": " sp", "port": "5"}, {"port": "5"}, {"server": "ok", "port": "5"}, {"server": "big", "port": "70000"}])",
       {"main", "ok"}},
      {"ten valid alternatives give eight servers", R"("server": "main", "port": "1", "server_alt": [)" + alt(10) + "]",
       {"main", "alt1", "alt2", "alt3", "alt4", "alt5", "alt6", "alt7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cjson doc;
    ASSERT_TRUE(doc.parse("{" + c.feed + "}"));
    std::vector<std::string> hosts;
    for (const auto& s : serverList(doc, {})) hosts.push_back(s.host);
    EXPECT_EQ(hosts, c.hosts);
  }
}

TEST(ServerList, NetHostReplacesTheListOrDisablesTheNetwork) {
  cjson doc;
  ASSERT_TRUE(doc.parse(R"({"server": "main", "port": "1", "server_alt": [{"server": "a", "port": "2"}]})"));
  FeedConfigOptions o;
  o.netHost = "127.0.0.1";
  o.netPort = "8100";
  // Starts as true so that the call has to write false itself.
  bool disabled = true;
  auto list = serverList(doc, o, &disabled);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(list, (std::vector<FeedServerAddress>{{"127.0.0.1", 8100}}));
  // This host name is a keyword: it gives an empty list and sets the flag, so a network switched
  // off on purpose can be told from an answer without a usable server.
  o.netHost = "disabled";
  EXPECT_TRUE(serverList(doc, o, &disabled).empty());
  EXPECT_TRUE(disabled);
}

TEST_F(ApplyTest, NetHostDisabledEndsTheFeedWithItsLine) {
  FeedConfigOptions o;
  o.netHost = "disabled";
  AppliedConfig a = apply(answer(R"("server": "s", "port": "1")"), o);
  EXPECT_TRUE(a.networkDisabled);
  EXPECT_TRUE(printed("[feed][i]Network disabled by --net-host=disabled\n"));
  // The line counting the servers is left out, although the answer does name a valid one.
  EXPECT_FALSE(printed("defined"));
}

TEST_F(ApplyTest, SeveralServersArePrintedInThePlural) {
  apply(answer(R"("server": "s", "port": "1", "server_alt": [{"server": "a", "port": "2"}])"));
  EXPECT_TRUE(printed("[feed][i]defined 2 servers\n"));
}

TEST(ConnectionParams, ModeKeyExtendedAndAlias) {
  cjson doc;
  // The mode decides the key: http takes http_key, the others take skey. An unknown or missing
  // protocol gives Any, and netMode overrides the protocol before the key is chosen, so udp with
  // netMode http yields "H". Extended is on if either the answer or the option asks for it.
  struct Case {
    std::string feed;
    std::optional<std::string> netMode;
    bool extendedOption;
    FeedMode mode;
    std::string key;
    bool extended;
  } cases[] = {
      {R"("protocol": "tcp", "skey": "S", "http_key": "H")", {}, false, FeedMode::Tcp, "S", false},
      {R"("protocol": "udp", "skey": "S", "http_key": "H")", {}, false, FeedMode::Udp, "S", false},
      {R"("protocol": "http", "skey": "S", "http_key": "H")", {}, false, FeedMode::Http, "H", false},
      {R"("protocol": "quic", "skey": "S")", {}, false, FeedMode::Any, "S", false},
      {R"("skey": "S")", {}, false, FeedMode::Any, "S", false},
      {R"("protocol": "udp", "skey": "S", "http_key": "H")", std::string("http"), false, FeedMode::Http, "H", false},
      {R"("protocol": "udp", "skey": "S", "extended-mode-s": "1")", {}, false, FeedMode::Udp, "S", true},
      {R"("protocol": "udp", "skey": "S")", {}, true, FeedMode::Udp, "S", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    ASSERT_TRUE(doc.parse("{" + c.feed + R"(, "alias": "AL"})"));
    FeedConfigOptions o;
    o.netMode = c.netMode;
    o.extendedModeS = c.extendedOption;
    testing::internal::CaptureStdout();
    ConnectionParams p = connectionParams(doc, o);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.extended, c.extended);
    EXPECT_EQ(p.alias, "AL");
    // The whole output is compared, so without extended mode nothing at all may be printed.
    EXPECT_EQ(out, c.extended ? "network_toggle_meta_data() - 1\n" : "");
  }
}

TEST(ConfigNumbers, LongAndPortTexts) {
  EXPECT_EQ(configLong("5001"), 5001);
  // Parsing stops at the first character that is not part of the number, and a value that is too
  // large is held at the 32-bit maximum instead of wrapping.
  EXPECT_EQ(configLong("-3x"), -3);
  EXPECT_EQ(configLong(""), 0);
  EXPECT_EQ(configLong("99999999999999"), 0x7FFFFFFF);
  EXPECT_EQ(configPort("8099"), 8099);
  EXPECT_EQ(configPort("0"), 0);
  // Out of range gives 0 rather than the low 16 bits, and 0 is the port that the server list
  // skips.
  EXPECT_EQ(configPort("65536"), 0);
  EXPECT_EQ(configPort("-1"), 0);
}

// ---------------------------------------------------- the bundled use

TEST_F(FeedConfigTest, TheConfiguratorRetriesAfterFailuresWithTheFeedThreadsLines) {
  // The scripts are used one per connection in this order: a failure, a success, then a refusal.
  // The checks below depend on that sequence.
  HttpTestServer server(std::vector<HttpScript>{
      test::httpAnswer(std::string("garbage\r\n\r\n")),
      test::httpAnswer(okResponse(answer(R"("alias": "Z", "latitude": "1", "longitude": "2")"))),
      test::httpAnswer(okResponse(R"({"result": "error", "info": "Key disabled"})")),
  });
  FeedConfigSettings s;
  s.sharingKey = kKey;
  s.endpoint = endpoint(server.port());
  s.suffix.version = "1.0.16-5";
  s.suffix.rx = "unknown";
  // Short waits keep the test fast. The log lines still speak of 120 and 30 seconds, so their text
  // does not follow these settings.
  s.retryBeforeFirstSuccess = 300ms;
  s.retryAfterSuccess = 200ms;
  CprContext cpr;
  FeedConfigurator c(s, {}, &cpr);
  // Before the first success there is no feed node, and asking for it gives a missing node.
  EXPECT_TRUE(c.feed().isMissing());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Returns only after the retry has succeeded: the first connection gets garbage, the wait
  // passes, and the second answer is applied. That makes the two connections counted below.
  EXPECT_EQ(c.configure(), ConfigOutcome::Applied);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[feed][i]Downloading configuration\n"), std::string::npos);
  EXPECT_NE(out.find("[feed][i]Failed on start, Sleeping 120 seconds\n"), std::string::npos);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(c.everApplied());
  EXPECT_EQ(c.feed().find("alias").textView(), "Z");
  EXPECT_TRUE(cpr.receiverPositionValid());
  EXPECT_EQ(c.connectionParams().alias, "Z");

  // A later failure waits the shorter time; the stop ends that wait.
  testing::internal::CaptureStdout();
  // Takes the third script. This call makes a single attempt and returns the failure, leaving the
  // wait to the caller.
  EXPECT_EQ(c.downloadAndApply(), ConfigOutcome::Failed);
  EXPECT_EQ(c.lastResult(), ConfigDownloadResult::Refused);
  EXPECT_EQ(key(kKeyConfigInfo), "Key disabled");
  std::thread stopper([] {
    std::this_thread::sleep_for(50ms);
    clearRunning();
  });
  // False means the wait was ended by the stop, which comes after 50 ms, well before the 200 ms
  // are over.
  EXPECT_FALSE(c.waitAfterFailure());
  // Joined first, so the running flag is certain to be cleared when the next call has to report
  // Stopped.
  stopper.join();
  EXPECT_EQ(c.downloadAndApply(), ConfigOutcome::Stopped);
  resetRunning();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[feed][i]Failed, Sleeping 30 seconds\n"), std::string::npos);
}

TEST_F(FeedConfigTest, TimestampsRequiredReachTheTimeKeeper) {
  std::string lines;
  timesync::TimeSources sources;
  // The time source never has an answer, so the clock stays unsynchronised and only the timestamps
  // rule decides whether the feed is suspended.
  sources.ntp = [] { return std::optional<int64_t>(); };
  // Read anew at each call, so a changed configuration reaches the manager without building it
  // again.
  sources.timestampsRequired = [] { return feedFilterFlags().timestampsRequired.load(); };
  timesync::TimeManagerSettings settings;
  settings.retryBase = 0s;  // every attempt is made at once
  timesync::TimeManager manager(sources, settings, {}, [&](std::string_view l) { lines += l; });

  ASSERT_EQ(download(okResponse(answer(R"("timestamps": "0")"))), 0);
  CprContext cpr;
  bool stats = false;
  testing::internal::CaptureStdout();
  applyConfiguration(*feed_, doc_, {}, {}, cpr, stats);
  // The synchronisation fails here too, but with timestamps optional it must not suspend the feed.
  manager.synchronizeNow();
  EXPECT_EQ(lines.find("suspending data feed"), std::string::npos) << lines;

  ASSERT_EQ(download(okResponse(answer(R"("timestamps": "1")"))), 0);
  applyConfiguration(*feed_, doc_, {}, {}, cpr, stats);
  testing::internal::GetCapturedStdout();
  // Dropped so that the search below sees only what the second synchronisation reports.
  lines.clear();
  manager.synchronizeNow();
  EXPECT_NE(lines.find("[time][w]Clock drift 0.0000 seconds/minute is too high or not known, suspending data feed"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace zf
