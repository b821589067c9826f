// The pages' request handler: the command paths' token and origin rules,
// the configuration JSON, saving through the form checks, the built-in
// pages and the home-directory mode.
#include "web/web_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "common/json_text.h"
#include "json_check.h"
#include "web/assets.h"
#include "web/http_server.h"
#include "web_test_util.h"

namespace zf::web {
namespace {

using test::body;
using test::get;
using test::statusLine;

// Fixed, so a test can build its query strings by hand. It has the form that the Token test asks
// of newToken(): 32 lower-case hex digits.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Being listed here does not make a key acceptable to save.bin: gt is in the list, yet a request
// that carries it is answered with 400.
const std::vector<std::string> kSaved = {"receiver", "zeltkey", "host", "path", "bs", "raw", "baudrate",
                                         "logmode", "procargs", "windowmode", "logpath", "autostart",
                                         "gt", "mpx", "mlat", "mlat-without-gps"};
// Keys that save.bin refuses but configJson() reports from the file under "maintained". A key that
// the file lacks is left out there, as bind-interface is in the JSON test.
const std::vector<std::string> kKept = {"httpd", "bind-interface", "net-host", "net-port", "log-base",
                                        "log-rotate", "dns-mode"};

// A station of maps and counters.
struct FakeStation {
  // The values read at start-up. save() does not touch them, so they can differ from file, which
  // is what the hand-edit test relies on.
  SettingsMap loaded{{"receiver", "beast"}, {"zeltkey", "A1B2C3D4E5F60718"}, {"gt", "45"},
                     {"httpd", "yes"}};
  // Copied from loaded, so loaded has to be declared first: members are initialised in order of
  // declaration.
  SettingsMap file = loaded;
  std::map<std::string, std::string> live{{"receiver", "beast"}, {"zeltkey", "A1B2C3D4E5F60718"}};
  std::map<std::string, std::string> status;
  // Records each attempt to save, failed ones included, because save() appends before it looks at
  // saveWorks.
  std::vector<SettingsMap> saves;
  bool writable = true;
  bool saveWorks = true;
  bool gps = false;
  int stops = 0, restarts = 0, gpsRequests = 0;
  std::string gpsAnswer = "OK";

  // The callbacks hold this and read the fields when called, so a test can change gps or file
  // between two requests without building a new app. The station therefore has to outlive each
  // WebApp made from its view.
  StationView view() {
    StationView v;
    v.monitorText = [] { return std::string("a=\"1\"\r\n"); };
    v.monitorJson = [] { return std::string("{\"a\":\"1\"}"); };
    v.setStatus = [this](const std::string& k, const std::string& val) { status[k] = val; };
    // The count() test keeps operator[] from adding an empty entry for a key that is merely asked
    // about.
    v.liveValue = [this](const std::string& k) { return live.count(k) ? live[k] : std::string(); };
    v.loadedValues = [this] { return loaded; };
    v.fileValues = [this] { return file; };
    v.configWritable = [this] { return writable; };
    // Merges the values into file: an empty value erases its key, another value replaces it, and a
    // key that is not passed stays as it was. With saveWorks off, file is left unchanged.
    v.save = [this](const SettingsMap& values) {
      saves.push_back(values);
      if (!saveWorks) return SaveOutcome{false, "No space left on device"};
      for (const auto& [k, val] : values) {
        if (val.empty()) {
          file.erase(k);
        } else {
          file[k] = val;
        }
      }
      return SaveOutcome{true, ""};
    };
    // Keeps four characters and puts a star for each further one: A1B2C3D4E5F60718 becomes A1B2
    // and 12 stars. The size test keeps the unsigned subtraction from wrapping on a key shorter
    // than four characters.
    v.maskKey = [](const std::string& k) { return k.substr(0, 4) + std::string(k.size() > 4 ? k.size() - 4 : 0, '*'); };
    // Returns nullopt for an accepted program and otherwise the reason, which the refusal page
    // quotes. The return type is spelled out because the two return statements have different
    // types.
    v.programRefusal = [](const std::string& p) -> std::optional<std::string> {
      if (p == "/usr/bin/dump1090") return std::nullopt;
      return "not a decoder";
    };
    v.gpsPresent = [this] { return gps; };
    v.requestGpsTimeSync = [this] {
      ++gpsRequests;
      return gpsAnswer;
    };
    v.requestStop = [this] { ++stops; };
    v.requestRestart = [this] { ++restarts; };
    // Few decimals on purpose of comparison: 52.3 must come out as 52.30 without a password and as
    // 52.300000 with one.
    v.stationPosition = [] { return std::optional<std::pair<double, double>>({52.3, 4.76}); };
    v.metrics = [] {
      return std::vector<Metric>{{"zeltfeed_x", "help", "gauge", {{"", 1}}}};
    };
    v.messageCount = [] { return uint64_t(0); };
    // A constant clock makes the "end" field of /rate.json predictable in the page table.
    v.utcSeconds = [] { return int64_t(1700000000); };
    v.monoSeconds = [] { return int64_t(0); };
    return v;
  }
};

// Runs a WebApp behind a real HttpServer on the loopback address, so most tests see the complete
// response text, status line and headers included.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { makeApp(false); }
  // The server's handler holds a plain pointer to the app, so the server goes first. The member
  // order gives the same sequence on destruction: server_, app_, station_.
  void TearDown() override { server_.reset(); }

  // Can be called again within a test to replace the app that SetUp() built.
  void makeApp(bool home) {
    // The old server must be gone before app_ is assigned below, or its handler would be left
    // pointing at a destroyed app.
    server_.reset();
    WebAppSettings s;
    s.homeDirectory = home;
    s.savedKeys = kSaved;
    s.keptKeys = kKept;
    s.flightPageUrl = "https://www.zelt.example/flight/%s";
    s.token = kToken;
    app_ = std::make_unique<WebApp>(station_.view(), s);
    HttpServerConfig c;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; fetch() asks the
    // server which one it got.
    c.port = 0;
    c.bindAddress = "127.0.0.1";
    WebApp* app = app_.get();
    c.handler = [app](int fd, const Request& r) { return app->handle(fd, r); };
    server_ = std::make_unique<HttpServer>();
    server_->configure(c);
    // A failed ASSERT leaves only makeApp(). After a failure in SetUp() the test body is skipped,
    // but a test that calls makeApp() itself would run on.
    ASSERT_EQ(server_->start(2), 2);
  }
  // The headers go into the request as given, so each line needs its own CRLF at the end.
  std::string fetch(const std::string& target, const std::string& headers = "") {
    return test::request(server_->port(), get(target, headers)).text;
  }

  FakeStation station_;
  std::unique_ptr<WebApp> app_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(AppTest, CommandPathsNeedTheToken) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  for (const char* path : {"/restart.bin", "/shutdown.bin", "/timesync.bin", "/save.bin"}) {
    // In order: no token, an empty one, a correct beginning, the correct token with one character
    // too many, and the correct token under another name. A comparison of prefixes would let one
    // of these through.
    for (std::string q : {std::string(""), std::string("?token="), std::string("?token=0123"),
                          std::string("?token=") + kToken + "0", std::string("?x=") + kToken}) {
      EXPECT_EQ(statusLine(fetch(path + q)), forbidden) << path << q;
    }
  }
  // The counters only go up, so a sum of zero means that none of the three actions ran.
  EXPECT_EQ(station_.restarts + station_.stops + station_.gpsRequests, 0);
  EXPECT_TRUE(station_.saves.empty());
  // A refused request must not announce a shutdown either; the status is set only once the request
  // is accepted.
  EXPECT_TRUE(station_.status.empty());
}

TEST_F(AppTest, CommandPathsRefuseAnotherOrigin) {
  const std::string q = std::string("/restart.bin?token=") + kToken;
  const char* refused[] = {"Origin: http://evil.example\r\n", "Origin: null\r\n",
                           "Referer: http://evil.example/page.html\r\n",
                           "Origin: http://127.0.0.1:8754\r\n",  // another port than Host
                           "Origin: http://127.0.0.1\r\nReferer: http://evil.example/\r\n"};
  // The token is correct in these requests, so the headers alone decide. The last entry shows that
  // a matching Origin does not make up for a foreign Referer: both are checked when both are
  // present.
  for (const char* h : refused) EXPECT_EQ(statusLine(fetch(q, h)), "HTTP/1.1 403 Forbidden") << h;
  EXPECT_EQ(station_.restarts, 0);
  // The request's own host (Host: 127.0.0.1) in either header is accepted.
  EXPECT_EQ(body(fetch(q, "Origin: http://127.0.0.1\r\nReferer: http://127.0.0.1:80/index.html\r\n")), "OK");
  // Exactly one restart: the five refused requests above left no trace. The Referer with :80
  // matched a Host without a port because 80 is the default for http.
  EXPECT_EQ(station_.restarts, 1);
  EXPECT_EQ(station_.status["shutdown"], "yes");
}

TEST_F(AppTest, RestartShutdownAndTimesync) {
  const std::string t = std::string("?token=") + kToken;
  EXPECT_EQ(body(fetch("/shutdown.bin" + t)), "OK");
  EXPECT_EQ(station_.stops, 1);
  EXPECT_EQ(station_.restarts, 0);
  // A correct token is not enough here. The count of 1 further down also shows that this refused
  // request never reached the station.
  EXPECT_EQ(statusLine(fetch("/timesync.bin" + t)), "HTTP/1.1 403 Forbidden");  // no GPS
  station_.gps = true;
  EXPECT_EQ(body(fetch("/timesync.bin" + t)), "OK");
  EXPECT_EQ(station_.gpsRequests, 1);
  // The answer is what became of the request.
  station_.gpsAnswer = "GPS time is off (--gps-time)";
  EXPECT_EQ(body(fetch("/timesync.bin" + t)), "GPS time is off (--gps-time)");
}

TEST_F(AppTest, TheRestartPageActsOnlyWithTheToken) {
  std::string page = fetch("/restart.html");
  EXPECT_NE(page.find("<title>ZELT Feeder Restart</title>"), std::string::npos);
  // Both headers tell browsers not to show the page inside a frame, where another site could place
  // it under its own content.
  EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);
  // Without a token the page is still shown, but merely opening it changes nothing.
  EXPECT_TRUE(station_.status.empty());
  fetch(std::string("/restart.html?token=") + kToken);
  EXPECT_EQ(station_.status["shutdown"], "yes");
  EXPECT_EQ(station_.restarts, 0);  // only restart.bin restarts
}

TEST_F(AppTest, ConfigJsonIsValidMaskedAndCarriesTheToken) {
  // A quote, a backslash, a control byte and a closing script tag in one value. The hex escape
  // ends at '<', which is no hex digit.
  station_.file["host"] = "a\"b\\c\x01</script><b>";
  station_.file["net-host"] = "feed\nhost";
  // Bytes that cannot occur in UTF-8; the output has to remain valid JSON all the same.
  station_.live["path"] = "\xff\xfe";
  std::string json = app_->configJson();
  EXPECT_TRUE(test::JsonCheck::valid(json)) << json;
  // The station holds the full key in loaded, file and live, so this covers a leak from any of the
  // three.
  EXPECT_EQ(json.find("A1B2C3D4E5F60718"), std::string::npos) << json;
  EXPECT_NE(json.find("\"zeltkey\":\"A1B2************\""), std::string::npos);
  EXPECT_NE(json.find(std::string("\"token\":\"") + kToken + "\""), std::string::npos);
  EXPECT_NE(json.find("\"maintained\": {\"version\":1,\"httpd\":\"yes\",\"net-host\":\"feed\\nhost\"}"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"writable\":1"), std::string::npos);
  // Without a password the position has two decimals.
  EXPECT_NE(json.find("\"station\":{\"lat\":52.30,\"lon\":4.76}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"open_to_network\":0"), std::string::npos) << json;
  std::string served = fetch("/config.json");
  EXPECT_NE(served.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(test::JsonCheck::valid(body(served)));
}

TEST_F(AppTest, ThePositionIsPreciseOnlyBehindAPasswordAndTheTokenStaysHome) {
  WebAppSettings s;
  s.savedKeys = kSaved;
  s.token = kToken;
  s.passwordSet = true;
  // configJson() needs no server, so other settings can be tried on an app of their own while the
  // fixture's app keeps running.
  WebApp guarded(station_.view(), s);
  EXPECT_NE(guarded.configJson().find("\"station\":{\"lat\":52.300000,\"lon\":4.760000}"), std::string::npos);
  s.passwordSet = false;
  s.openToNetwork = true;
  EXPECT_NE(WebApp(station_.view(), s).configJson().find("\"open_to_network\":1"), std::string::npos);
  // Another site's request for the configuration (with its token) is refused.
  for (const char* h : {"Origin: http://evil.example\r\n", "Referer: http://127.0.0.1:9/x.html\r\n",
                        "Origin: null\r\n"}) {
    // This path hands out the token and so cannot ask for it; the origin headers are what it
    // checks instead.
    std::string r = fetch("/config.json", h);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 403 Forbidden") << h;
    EXPECT_EQ(r.find(kToken), std::string::npos) << h;
  }
  EXPECT_NE(fetch("/config.json", "Referer: http://127.0.0.1/settings.html\r\n").find(kToken), std::string::npos);
}

TEST_F(AppTest, SaveWritesTheKeysOfTheForm) {
  std::string r = fetch(std::string("/save.bin?token=") + kToken +
                        "&zeltkey=A1B2************&receiver=dvbt&path=%2Fusr%2Fbin%2Fdump1090&mlat=yes&host=");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 302 Found");
  EXPECT_NE(r.find("Location: /settings.html?time=\r\n"), std::string::npos);
  // ASSERT rather than EXPECT, since saves[0] below must not be read when nothing was saved.
  ASSERT_EQ(station_.saves.size(), 1u);
  // The masked key and the keys the form does not carry (gt) are left to
  // the file; an empty value removes its key.
  SettingsMap expected{{"receiver", "dvbt"}, {"path", "/usr/bin/dump1090"}, {"mlat", "yes"},
                       {"mlat-without-gps", "yes"}, {"host", ""}};
  // Comparing the whole map also proves what is absent. mlat-without-gps was not in the request:
  // it is derived from mlat=yes and the lack of a GPS.
  EXPECT_EQ(station_.saves[0], expected);
  // On a station with GPS, MLAT takes the GPS: never without it.
  station_.gps = true;
  fetch(std::string("/save.bin?token=") + kToken + "&mlat=yes");
  EXPECT_EQ(station_.saves.back()["mlat"], "yes");
  EXPECT_EQ(station_.saves.back()["mlat-without-gps"], "no");
  station_.gps = false;
  // An empty key keeps the current one; a new valid key replaces it.
  fetch(std::string("/save.bin?token=") + kToken + "&zeltkey=&bs=no");
  // A request without mlat brings no mlat-without-gps along, so bs is the only key passed on.
  EXPECT_EQ(station_.saves.back(), (SettingsMap{{"bs", "no"}}));
  fetch(std::string("/save.bin?token=") + kToken + "&zeltkey=NEWKEY0123456789");
  // The save changes the key in file, while loaded and live keep the start-up key. From here on
  // the two have different masks.
  EXPECT_EQ(station_.saves.back()["zeltkey"], "NEWKEY0123456789");
  // The mask of the key the file holds now keeps that key as well.
  fetch(std::string("/save.bin?token=") + kToken + "&zeltkey=NEWK************&bs=yes");
  EXPECT_EQ(station_.saves.back(), (SettingsMap{{"bs", "yes"}}));
}

// A page opened before the owner edited the file by hand still carries the
// start-up values; they do not undo the edit, while what the owner changes
// in the form is saved.
TEST_F(AppTest, HandEditsSinceStartUpSurviveASave) {
  // These edits go to file alone; loaded still says beast and has no host, as a page from before
  // the edit would show.
  station_.file["receiver"] = "beast-tcp";
  station_.file["host"] = "10.0.0.1:30005";
  station_.file["httpd-password"] = "secret";
  const std::string t = std::string("/save.bin?token=") + kToken;
  // One field outside the form turns down the whole request, bs=no included; the count of one save
  // below confirms it.
  EXPECT_EQ(statusLine(fetch(t + "&zeltkey=A1B2************&receiver=beast&host=&gt=45&bs=no")),
            "HTTP/1.1 400 Bad Request");  // gt is no field of the form
  EXPECT_EQ(statusLine(fetch(t + "&zeltkey=A1B2************&receiver=beast&host=&bs=no")), "HTTP/1.1 302 Found");
  ASSERT_EQ(station_.saves.size(), 1u);
  // receiver=beast and the empty host equal the start-up values while the file holds something
  // else, so both are dropped as unchanged by the owner.
  EXPECT_EQ(station_.saves[0], (SettingsMap{{"bs", "no"}}));
  EXPECT_EQ(station_.file["receiver"], "beast-tcp");
  EXPECT_EQ(station_.file["host"], "10.0.0.1:30005");
  fetch(t + "&receiver=avr-tcp&host=127.0.0.1%3A30002");
  // Both values differ from those at start-up, so they count as the owner's choice and replace the
  // hand edits.
  EXPECT_EQ(station_.saves.back(), (SettingsMap{{"receiver", "avr-tcp"}, {"host", "127.0.0.1:30002"}}));
}

// The decoder program and arguments are checked when a save changes them,
// also in two steps (a program path saved for a serial receiver, then the
// receiver switched); what the owner wrote into the file is not.
TEST_F(AppTest, ProgramRulesApplyToWhatASaveChanges) {
  const std::string t = std::string("/save.bin?token=") + kToken;
  // Accepted, because for a serial receiver the path is not treated as a program.
  EXPECT_EQ(statusLine(fetch(t + "&receiver=beast&path=%2Fbin%2Fsh")), "HTTP/1.1 302 Found");
  // The request carries no path, so the check has to take /bin/sh from the file and judge the
  // settings as they would be after the save.
  std::string r = fetch(t + "&receiver=dvbt");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body(r).find("The program /bin/sh cannot be set here: not a decoder."), std::string::npos) << r;
  EXPECT_EQ(station_.file["receiver"], "beast");

  // A program and arguments that the form itself would refuse. Sending them back unchanged along
  // with bs=no must still work, or the owner could no longer save anything from the page.
  station_.file = {{"receiver", "dvbt"}, {"path", "/opt/own/decoder"}, {"procargs", "--write-json /run/x"}};
  EXPECT_EQ(statusLine(fetch(t + "&receiver=dvbt&path=%2Fopt%2Fown%2Fdecoder&procargs=--write-json+%2Frun%2Fx&bs=no")),
            "HTTP/1.1 302 Found");
  // Switching the receiver counts as a change, so the program already in the file is now checked
  // and refused.
  EXPECT_EQ(statusLine(fetch(t + "&receiver=dvbt-mr")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(statusLine(fetch(t + "&procargs=--write-json+%2Ftmp")), "HTTP/1.1 400 Bad Request");
  // Replacing both with acceptable values goes through, even though the ones in the file would not
  // pass.
  EXPECT_EQ(statusLine(fetch(t + "&path=%2Fusr%2Fbin%2Fdump1090&procargs=--gain+49.6")), "HTTP/1.1 302 Found");
  EXPECT_EQ(station_.file["path"], "/usr/bin/dump1090");
}

TEST_F(AppTest, RefusedSavesWriteNothing) {
  const std::string t = std::string("/save.bin?token=") + kToken;
  // The bad characters are percent-encoded so that they arrive inside the value; a bare '&' would
  // start a new field. The keys with a bad character decode to 16 characters, so the length rule
  // cannot be what refuses them.
  const char* refused[] = {
      "&httpd=no",                       // not a key of the form
      "&net-host=evil",                  // a kept key
      "&token2=x",                       // unknown
      "&zeltkey=SHORT",                  // not 16 characters
      "&zeltkey=A1B2C3D4E5F6071%26",     // '&'
      "&zeltkey=A1B2C3D4E5F6+718",       // a blank
      "&zeltkey=A1B2C3D4E5F6071%22",     // a quote
      "&zeltkey=A1B2C3D4E5F6071%23",     // '#'
      "&zeltkey=A1B2C3D4E5F60718X",      // 17
      "&host=a%0Ab",                     // a line break
      "&host=a%7Fb",                     // DEL
      "&host=a%00b",                     // NUL
      "&logpath=%22it%27s%22",           // both quotes
      "&procargs=--x%3Bid",              // ';'
      "&procargs=%24(reboot)",           // '$'
      "&procargs=a%26b",                 // '&'
      "&receiver=dvbt&path=%2Fbin%2Fno-such-program",
      "&path=%2Ftmp%2Fnot-executable&receiver=dvbt-mr",
      "&receiver=dvbt&path=%2Fbin%2Fsh",
      "&procargs=--ifile+%2Fetc%2Fshadow",
      "&procargs=8080",
  };
  for (const char* q : refused) {
    std::string r = fetch(t + q);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << q;
    EXPECT_NE(body(r).find("Settings not saved: "), std::string::npos) << q;
  }
  // The refusals come before the save callback is called, so no request is written in part.
  EXPECT_TRUE(station_.saves.empty());
  // A path for a serial receiver is a device, not a program.
  EXPECT_EQ(statusLine(fetch(t + "&receiver=beast&path=%2Fdev%2FttyUSB0")), "HTTP/1.1 302 Found");
  // 8080 is accepted here as the value of an option, while the same number on its own is refused
  // above. An option may also be joined to its value by '='.
  EXPECT_EQ(statusLine(fetch(t + "&procargs=--net-http-port+8080+--gain%3D49.6")), "HTTP/1.1 302 Found");
  // One kind of quote is allowed; only the value with both kinds was refused.
  EXPECT_EQ(statusLine(fetch(t + "&logpath=it%27s")), "HTTP/1.1 302 Found");
}

TEST_F(AppTest, AFailedOrImpossibleSaveSaysSo) {
  station_.saveWorks = false;
  std::string r = fetch(std::string("/save.bin?token=") + kToken + "&bs=no");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(body(r).find("No space left on device"), std::string::npos);
  station_.writable = false;
  EXPECT_EQ(body(fetch(std::string("/save.bin?token=") + kToken + "&bs=no")), "Config file is not writable!");
  // The one entry is the attempt that failed. The second request was stopped by the writable test
  // before save() was called, although saveWorks was still off.
  EXPECT_EQ(station_.saves.size(), 1u);
}

TEST_F(AppTest, BuiltInPagesAndFiles) {
  struct {
    const char* path;
    const char* type;
    const char* text;
  } pages[] = {
      {"/", "text/html", "<title>ZELT Feeder Status</title>"},
      {"/index.html", "text/html", "Zeltnet Feeder/Decoder"},
      {"/settings.html", "text/html", "Please note that changes will not take place until you save settings and restart the application!"},
      {"/shutdown.html", "text/html", "The ZELT Feeder application will soon terminate..."},
      {"/tracked.html", "text/html", "ZELT Feeder Tracked Aircraft List"},
      {"/jquery.js", "text/javascript", "jQuery v3."},
      {"/zelt-tracked.js", "text/javascript", "/flights.json"},
      {"/monitor.json", "application/json", "{\"a\":\"1\"}"},
      {"/monitor.txt", "text/plain", "a=\"1\"\r\n"},
      {"/metrics", "text/plain; version=0.0.4", "# TYPE zeltfeed_x gauge\nzeltfeed_x 1\n"},
      {"/rate.json", "application/json", "{\"interval\":10,\"end\":1700000000,\"counts\":[]}"},
  };
  for (const auto& p : pages) {
    std::string r = fetch(p.path);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK") << p.path;
    // Compares just the beginning of the type, so a charset after it does not matter.
    EXPECT_NE(r.find(std::string("Content-Type: ") + p.type), std::string::npos) << p.path;
    EXPECT_NE(body(r).find(p.text), std::string::npos) << p.path;
  }
  // Compared in full, unlike the pages in the table, which are recognised by a piece of their
  // text.
  EXPECT_EQ(body(fetch("/zelt.css")), assets::kStyleSheet);
  EXPECT_EQ(statusLine(fetch("/other.html")), "HTTP/1.1 403 Forbidden");  // no home directory
}

TEST_F(AppTest, WithAHomeDirectoryOnlyCommandsAndDataAreBuiltIn) {
  makeApp(true);
  Request r;
  for (const char* p : {"/", "/index.html", "/settings.html", "/jquery.js", "/zelt.css", "/x.html"}) {
    r.path = p;
    // False means that the handler declines the request and leaves it to the server. There is no
    // socket behind -1, so this works only for paths where nothing is written.
    EXPECT_FALSE(app_->handle(-1, r)) << p;
  }
  // The aircraft list and the configuration are still answered by the app itself in this mode.
  EXPECT_NE(body(fetch("/tracked.html")).find("ZELT Feeder Tracked Aircraft List"), std::string::npos);
  EXPECT_TRUE(test::JsonCheck::valid(body(fetch("/config.json"))));
}

TEST(Token, IsRandomHex) {
  std::string a = newToken(), b = newToken();
  EXPECT_EQ(a.size(), 32u);
  // Hex digits need no escaping in a query string or in JSON, the two places where the token is
  // used.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(RateHistory, KeepsAnHourOfIntervals) {
  RateHistory h;
  // The first sample is just the baseline: its 100 messages are not counted.
  h.sample(100, 0);
  h.sample(150, 5);   // within the first interval
  h.sample(160, 10);  // 60 in the first interval
  h.sample(160, 20);
  h.sample(10, 30);   // a restarted counter counts from 0
  h.sample(40, 65);   // three intervals later: 30 in the first of them
  // At 65 the intervals ending at 40, 50 and 60 are complete. The increase from 10 to 40 goes to
  // the first and the other two get 0, which gives six counts. The argument 5 is only repeated as
  // "end".
  EXPECT_EQ(h.json(5), "{\"interval\":10,\"end\":5,\"counts\":[60,0,10,30,0,0]}");
  // Adds more intervals than the history has room for on top of the six above, so older ones must
  // make way for the size to stay at kIntervals.
  for (int i = 0; i < RateHistory::kIntervals + 10; ++i) h.sample(40 + uint64_t(i), 70 + 10 * i);
  EXPECT_EQ(h.size(), RateHistory::kIntervals);
  EXPECT_TRUE(test::JsonCheck::valid(h.json(0)));
}

TEST(Metrics, TextFormat) {
  std::vector<Metric> m = {{"zeltfeed_messages_total", "Messages", "counter", {{"df=\"17\"", 12}, {"df=\"11\"", 3}}},
                           {"zeltfeed_time_offset_seconds", "Offset", "gauge", {{"", -0.25}}},
                           {"zeltfeed_empty", "none", "gauge", {}}};
  // An empty label text gives a line without braces, and a metric without samples gives no output
  // at all, not even its HELP and TYPE lines. Whole numbers are printed without decimals.
  EXPECT_EQ(formatMetrics(m),
            "# HELP zeltfeed_messages_total Messages\n# TYPE zeltfeed_messages_total counter\n"
            "zeltfeed_messages_total{df=\"17\"} 12\nzeltfeed_messages_total{df=\"11\"} 3\n"
            "# HELP zeltfeed_time_offset_seconds Offset\n# TYPE zeltfeed_time_offset_seconds gauge\n"
            "zeltfeed_time_offset_seconds -0.25\n");
  // formatMetrics() puts label text out as it gets it, so values with quotes, backslashes or line
  // breaks have to go through this function first.
  EXPECT_EQ(metricLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(JsonText, EveryByteGivesValidJson) {
  std::string all;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all += char(c);
  std::string out;
  appendJsonString(out, all);
  EXPECT_TRUE(test::JsonCheck::valid(out));
  // Valid UTF-8 and '<' pass through unchanged; only the quote gets a backslash.
  EXPECT_EQ(jsonString("\xc3\xa9\"<"), "\"\xc3\xa9\\\"<\"");
}

}  // namespace
}  // namespace zf::web
