/*
 * Drives the sign-up dialogue with scripted terminal input and checks what leaves it: return code,
 * terminal text, service requests and the values handed to the saver. A Script holds input, canned
 * answers and expectations; runScript surrounds runWizard with fakes and collects an Outcome,
 * which check compares or the test inspects itself. Input lines are matched to questions purely by
 * their order, so adding, removing or moving a question shifts the later answers of the scripts.
 * The tests at the end call the request builders, the reply parser and the key rule directly,
 * without a dialogue.
 */
#include "wizard/wizard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/password_hash.h"
#include "wizard/self_service.h"

namespace zf::wizard {
namespace {

// Its key is the zeltkey that values() expects unless told otherwise, so a script that saves this
// key shows that it came out of the registration answer.
constexpr const char* kOkRegister = R"({"result":"success","info":"Welcome aboard","skey":"ABCDEF0123456789"})";
// Carries no skey. Used as the answer to an update, it leaves the key typed by the user in place,
// which the two MLAT scripts expect to find saved.
constexpr const char* kOkCheck = R"({"result":"success","info":"Key is valid"})";
// The summary is expected on the terminal below the OK of the location check, where the user
// confirms or rejects the place.
constexpr const char* kOkVerify = R"({"result":"success","apt":{"summary":"Krakow Balice"}})";
constexpr const char* kRefused = R"({"result":"error","info":"Not today"})";
// The key a user types. It differs from the key in kOkRegister and from currentKey in runScript,
// so the saved zeltkey tells which of the three sources the wizard used.
constexpr const char* kKey = "0123456789ABCDEF";

// Answers by action ("check", "verify", "register", "update"); an action
// with several answers hands them out in order, the last one repeated.
class ScriptedService : public SelfService {
 public:
  // Raw response bodies by action. An action without an entry, or with an empty list, is answered
  // with an empty string, which the wizard treats as no response.
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> requests;

  // Records the request before looking for an answer, so unanswered ones are listed too. The
  // action is the text between "action=" and the next '&':
  // "/self-service.php?action=verify&code=KRK" gives "verify". The request has to contain
  // "action=".
  std::string get(const std::string& q) override {
    requests.push_back(q);
    std::string action = q.substr(q.find("action=") + 7);
    action = action.substr(0, action.find('&'));
    auto it = answers.find(action);
    if (it == answers.end() || it->second.empty()) return "";
    // The counter keeps growing while the index stops at the last answer: with two answers, four
    // calls get 0, 1, 1, 1. The subtraction cannot wrap, as an empty list has returned above.
    size_t i = std::min(served_[action]++, it->second.size() - 1);
    return it->second[i];
  }

 private:
  // Counted per action, so a repeated verify does not use up an answer meant for register.
  std::map<std::string, size_t> served_;
};

// The scripts fill this struct by position. A new field belongs at the end with a default value;
// put in between, it would shift the initialisers of the table and of bare().
struct Script {
  const char* what;
  // The whole terminal input, one line per answer. A blank line is an answer as well: it skips the
  // key, chooses coordinates instead of an airport code, or accepts a default.
  std::string input;
  std::map<std::string, std::vector<std::string>> answers;
  int rc;
  // Saved values (nullopt: nothing may be saved).
  std::optional<ConfigValues> saved;
  // Compared as a complete list, in order. Left empty, it demands that nothing is sent to the
  // service.
  std::vector<std::string> requests;
  std::vector<std::string> output;  // texts that must appear, in this order
  bool reconfigure = false;
  // What the probe reports for commands that mention dump1090. Any of the non-zero values in the
  // table makes the wizard offer autoconfig before the receiver selection, which takes one more
  // answer from the input; 0 leaves that question out.
  long dump1090Pids = 0;
  // The found decoder program fails the program rules.
  bool refuseProgram = false;
  bool gpsPresent = false;  // the station has a GPS receiver
};

// saved stays empty unless the wizard calls the saver, so "nothing was saved" can be told from
// "saved with empty values".
struct Outcome {
  int rc;
  std::string out;
  std::optional<ConfigValues> saved;
  std::vector<std::string> requests;
};

// Runs one dialogue to its end against fakes, touching neither network nor configuration file.
// saveWorks is the result the saver reports; running replaces the default that lets the dialogue
// go on. Each call has its own service and streams, so no state passes from one script to the
// next.
Outcome runScript(const Script& sc, bool saveWorks = true, std::function<bool()> running = nullptr) {
  ScriptedService service;
  service.answers = sc.answers;
  WizardSettings s;
  s.reconfigure = sc.reconfigure;
  s.configPath = "/etc/test.ini";
  s.serviceHost = "signup.test";
  // Expected in zeltkey after a reconfiguration, and after a registration whose answer holds no
  // usable key.
  s.currentKey = "FEDCBA9876543210";
  s.currentMlat = false;
  s.gpsPresent = sc.gpsPresent;
  SystemProbe p;
  // The lambdas refer to sc instead of copying it. That holds because the wizard finishes before
  // this function returns.
  p.commandNumber = [&](const std::string& c) {
    return c.find("dump1090") != std::string::npos ? sc.dump1090Pids : 0;
  };
  p.commandLine = [](const std::string&) { return std::string("/usr/bin/dump1090"); };
  // The whole file system as the wizard sees it. /dev/nothing and /nowhere from the scripts are
  // absent here and must be asked again; a new script needs its device or log directory added.
  static const std::set<std::string> kExisting = {"/usr/bin/dump1090", "/dev/ttyUSB0", "/var/log",
                                                   "/tmp"};
  p.exists = [](const std::string& path) { return kExisting.count(path) > 0; };
  // Stands in for name resolution, so results do not depend on the machine's DNS: no.such.host
  // fails here, and so does the 150-character host.
  p.resolves = [](const std::string& h) { return h == "127.0.0.1" || h == "receiver.local"; };
  p.notWritable = [](const std::string&) { return false; };
  p.running = running ? running : [] { return true; };
  // An empty optional accepts the program. Otherwise the text is the reason, which the wizard is
  // expected to repeat on the terminal.
  p.programRefusal = [&](const std::string& path) -> std::optional<std::string> {
    if (sc.refuseProgram) return "the program " + path + " is not a dump1090 decoder";
    return std::nullopt;
  };

  Outcome r;
  // The stream reads straight from the script's string, so sc.input has to outlive it. The cast
  // only satisfies the signature: mode "r" does not write.
  FILE* in = fmemopen(const_cast<char*>(sc.input.data()), sc.input.size(), "r");
  // fmemopen need not accept a size of zero. /dev/null gives the end of input at the first read
  // instead.
  if (sc.input.empty()) in = std::fopen("/dev/null", "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  // Notes the values before reporting the result, so with saveWorks false r.saved is still filled
  // although the save counts as failed.
  ConfigSaver save = [&](const ConfigValues& v) {
    r.saved = v;
    return saveWorks;
  };
  r.rc = runWizard(s, Terminal{in, out}, service, save, p);
  std::fclose(in);
  // buf and len are brought up to date by a flush or close, so the stream has to be closed before
  // the text is copied. The buffer then belongs to the caller and is released with free.
  std::fclose(out);
  r.out.assign(buf, len);
  free(buf);
  r.requests = service.requests;
  return r;
}

// Compares an Outcome with the expectations of its Script. The trace adds the script's name to a
// failure, which matters as dozens of runs share these lines. The function returns void because
// ASSERT_TRUE leaves it with a plain return.
void check(const Script& sc, const Outcome& r) {
  SCOPED_TRACE(sc.what);
  EXPECT_EQ(r.rc, sc.rc) << r.out;
  if (sc.saved) {
    ASSERT_TRUE(r.saved.has_value()) << r.out;
    // The complete maps are compared: a key too many or too few fails as much as a wrong value,
    // and an empty value is not the same as a missing key.
    EXPECT_EQ(*r.saved, *sc.saved);
  } else {
    EXPECT_FALSE(r.saved.has_value());
  }
  EXPECT_EQ(r.requests, sc.requests);
  // Searching goes on behind the previous match, so a text listed twice has to appear twice, as
  // with the two refusals for forbidden characters in the password test. A missing text leaves pos
  // where it was, and the remaining ones are still looked for.
  size_t pos = 0;
  for (const std::string& t : sc.output) {
    size_t at = r.out.find(t, pos);
    EXPECT_NE(at, std::string::npos) << "missing, in order: " << t << "\n--- output:\n" << r.out;
    if (at != std::string::npos) pos = at + t.size();
  }
}

// A script that is checked by hand: what, input, answers and result only.
Script bare(const char* what, std::string input, std::map<std::string, std::vector<std::string>> answers,
            int rc, bool reconfigure = false) {
  // By position: no saved values, no requests, no output. Passed to check() unchanged, such a
  // script demands that nothing is saved and nothing requested, so a test using check() sets saved
  // first when it expects a save.
  Script sc{what, std::move(input), std::move(answers), rc, std::nullopt, {}, {}, reconfigure, 0};
  return sc;
}

// Complete expected settings: a base for a fresh registration with the feeds off and logging at 0,
// overwritten by the given pairs. "no" and "" are different results. mpx is "" unless the SBS-1
// question was asked and answered no; beast-out is "no" by default but "" after autoconfig, which
// skips the feed questions.
ConfigValues values(std::initializer_list<std::pair<const std::string, std::string>> v) {
  // The receiver keys a set-up does not use are removed (empty values).
  ConfigValues base = {{"zeltkey", "ABCDEF0123456789"}, {"bs", "no"}, {"raw", "no"},
                       {"mlat", "no"}, {"mlat-without-gps", "no"}, {"logmode", "0"},
                       {"logpath", "/var/log"}, {"host", ""}, {"path", ""}, {"procargs", ""},
                       {"baudrate", ""}, {"mpx", ""}, {"beast-out", "no"}};
  for (const auto& [k, val] : v) base[k] = val;
  return base;
}

// The local part of the dialogue after the location: a network Beast,
// no feeds, no log file.
const std::string kBeastNet = "3\n1\n127.0.0.1\n30005\nno\nno\nno\n0\n\n\n";

// In the first script the address is sent in lower case and krk as KRK. The blank line after the
// address means no key, "no" declines MLAT and "yes" confirms the place. kBeastNet then answers
// receiver 3, connection 1, host, port, three feeds, log mode 0, and blank lines for the log path
// and the web password.
TEST(Wizard, Scripts) {
  // Start of a registration request; the location, address and receiver number follow. rx repeats
  // the number typed at the receiver selection, so 3 gives rx=3. With autoconfig no number is
  // typed and rx=4 is expected, matching the saved avr-tcp.
  const std::string reg = "/self-service.php?action=register&";
  // The coordinates script shows how refused answers work: latitude 0.0 and 80.0 are asked again
  // and 79.9999 passes; longitude 180 fails and -19.5 is sent as -19.5000; altitude -2001 and
  // 30001 fail and 30000 passes. A refused line uses up input but leaves the dialogue at the same
  // question, so each wrong value is followed by another attempt.
  const Script scripts[] = {
      {"sign-up with an airport code, a network Beast",
       "Me@Example.COM\n\nno\nkrk\nyes\n" + kBeastNet,
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40example.com",
        reg + "code=KRK&email=me%40example.com&rx=3"},
       {"Validating email/location information...OK\n\nKrakow Balice",
        "Submitting form data...OK\n\nWelcome aboard", "sudo service zeltfeed start",
        "Saving settings to /etc/test.ini...OK"}},
      {"e-mail rules: two characters after @, two @, a blank inside; + and & are encoded",
       "a@bc\na@@bcd\nme @x.org\nA+b&c@x.org\n\nno\nKRK\nyes\n" + kBeastNet,
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {"/self-service.php?action=verify&code=KRK&email=a%2Bb%26c%40x.org",
        reg + "code=KRK&email=a%2Bb%26c%40x.org&rx=3"},
       {"Value a@bc is incorrect, please enter correct email address!",
        "Value a@@bcd is incorrect", "Invalid character me[ ]@x.org, please a enter correct email address."}},
      {"coordinates with their limits, a USB SBS-1 with every feed",
       "me@x.org\n\nno\n\n0.0\n80.0\n79.9999\n180\n-19.5\n-2001\n30001\n30000\nyes\n"
       "2\n2\n/dev/nothing\n/dev/ttyUSB0\n6\n3\nyes\nyes\nyes\nyes\n2\n/nowhere\n/tmp\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "sbs1usb"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "921600"},
               {"raw", "yes"}, {"bs", "yes"}, {"mpx", "yes"}, {"beast-out", "yes"}, {"logmode", "2"}, {"logpath", "/tmp"}}),
       {"/self-service.php?action=verify&latitude=79.9999&longitude=-19.5000&altitude=30000&email=me%40x.org",
        reg + "latitude=79.9999&longitude=-19.5000&altitude=30000&email=me%40x.org&rx=2"},
       {"Value 0.0 is incorrect", "Value 80.0 is incorrect", "Value 180 is incorrect",
        "Value -2001 is incorrect", "Value 30001 is incorrect",
        "Using latitude: 79.9999, longitude: -19.5000, altitude: 30000ft above sea level",
        "Entered path, /dev/nothing, does not exist", "Value 6 is incorrect, please try again!",
        "Step 5.1 - Would you like to enable RAW data feed on port 30334",
        "Step 5.4 - Would you like to enable the Beast output feed",
        "Path /nowhere is not accessible, please enter correct log path!"}},
      {"a verified key without MLAT skips the location and the registration",
       std::string("me@x.org\n") + "123456789012345\n" + kKey + "\nno\n" + kBeastNet,
       {{"check", {kOkCheck}}},
       kWizardDone,
       values({{"zeltkey", kKey}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {std::string("/self-service.php?action=check&skey=") + kKey + "&email=me%40x.org"},
       {"Value 123456789012345 is incorrect, please enter correct value!",
        "Verifying sharing key...OK\n\nKey is valid", "Settings saved, please run"}},
      {"a verified key with MLAT updates with the coordinates, a DVB-T stick",
       std::string("me@x.org\n") + kKey + "\nyes\n-0.05\n20.1234\n-2000\n1\n2\n1\n--gain 40\nyes\nno\nno\n1\n\n\n",
       {{"check", {kOkCheck}}, {"update", {kOkCheck}}},
       kWizardDone,
       values({{"zeltkey", kKey}, {"receiver", "dvbt"}, {"path", "/usr/bin/dump1090"},
               {"procargs", "--gain 40"}, {"raw", "yes"}, {"mlat", "yes"},
               {"mlat-without-gps", "yes"}, {"logmode", "1"}}),
       {std::string("/self-service.php?action=check&skey=") + kKey + "&email=me%40x.org",
        std::string("/self-service.php?action=update&latitude=-0.0500&longitude=20.1234&altitude=-2000"
                    "&email=me%40x.org&rx=1&skey=") + kKey},
       {"IMPORTANT: For MLAT calculations", "Step 4.1 - Receiver selection (in order to run MLAT",
        "Value 2 is incorrect, please choose correct connection type!", "Checking for dump1090...FOUND",
        "Step 5.1 - Would you like to enable RAW data feed on port 30002"}},
      {"MLAT on a station with GPS: not without GPS",
       std::string("me@x.org\n") + kKey + "\nyes\n-0.05\n20.1234\n-2000\n" + kBeastNet,
       {{"check", {kOkCheck}}, {"update", {kOkCheck}}},
       kWizardDone,
       values({{"zeltkey", kKey}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}, {"mlat", "yes"},
               {"mlat-without-gps", "no"}}),
       {std::string("/self-service.php?action=check&skey=") + kKey + "&email=me%40x.org",
        std::string("/self-service.php?action=update&latitude=-0.0500&longitude=20.1234&altitude=-2000"
                    "&email=me%40x.org&rx=3&skey=") + kKey},
       {"Settings saved"},
       false,
       0,
       false,
       true},
      {"a refused key ends the dialogue, nothing saved",
       std::string("me@x.org\n") + kKey + "\n",
       {{"check", {kRefused}}},
       kWizardFailed,
       std::nullopt,
       {std::string("/self-service.php?action=check&skey=") + kKey + "&email=me%40x.org"},
       {"Verifying sharing key...ERROR\n\nNot today"}},
      {"a refused location asks again; the second code passes",
       "me@x.org\n\nno\nKR-K\nKRAKW\nyes\nEPKK\nyes\n" + kBeastNet,
       {{"verify", {kRefused, kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {"/self-service.php?action=verify&code=KRAKW&email=me%40x.org",
        "/self-service.php?action=verify&code=EPKK&email=me%40x.org",
        reg + "code=EPKK&email=me%40x.org&rx=3"},
       {"Invalid character KR[-]K, please enter correct airport code",
        "Entered code  KRAKW doesn't seem valid", "ERROR\n\nNot today\n\nWould you like to try again?"}},
      {"no to trying again aborts",
       "me@x.org\n\nno\nKRK\nno\n",
       {{"verify", {kRefused}}},
       kWizardAborted,
       std::nullopt,
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org"},
       {"Registration aborted on request!"}},
      {"a refused registration asks; no saves nothing and says so",
       "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet + "maybe\nno\n",
       {{"verify", {kOkVerify}}, {"register", {R"({"result":"error"})"}}},
       kWizardFailed,
       std::nullopt,
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=3"},
       {"Submitting form data...ERROR\n\nUnknown error occured :(\n\nWould you like to try again?\n",
        "\nEnter your choice (yes/no)$:", "Registration refused: nothing was saved."}},
      {"a refused registration tried again with yes, then registered",
       "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet + "yes\n",
       {{"verify", {kOkVerify}}, {"register", {R"({"result":"error"})", kOkRegister}}},
       kWizardDone,
       values({{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=3",
        reg + "code=KRK&email=me%40x.org&rx=3"},
       {"Would you like to try again?", "Submitting form data...OK"}},
      {"a running dump1090 and autoconfig",
       "me@x.org\n\nno\nKRK\nyes\ny\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "avr-tcp"}, {"host", "127.0.0.1:30002"}, {"beast-out", ""}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=4"},
       {"you already have a dump1090 instance running", "Would you like to use autoconfig (*yes*/no)$:",
        "Step 6A"},
       false,
       4242},
      {"a running dump1090 and manual configuration of a USB microADSB",
       "me@x.org\n\nno\nKRK\nyes\nno\n5\n2\n/dev/ttyUSB0\n2\nno\nyes\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "microadsb"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "115200"}, {"bs", "yes"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=5"},
       {"Step 4.1"},
       false,
       17},
      {"every network receiver kind: AVR",
       "me@x.org\n\nno\nKRK\nyes\n4\n1\nno.such.host\nreceiver.local\n0\n65001\n30002\nno\nno\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "avr-tcp"}, {"host", "receiver.local:30002"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=4"},
       {"Value no.such.host is incorrect, please enter a correct hostname",
        "Value 0 is incorrect, please enter a correct port number 1-65000 !", "Value 65001 is incorrect"}},
      {"every network receiver kind: SBS-1 asks for the SBS raw feed",
       "me@x.org\n\nno\nKRK\nyes\n2\n1\n127.0.0.1\n10001\nno\nno\nno\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "sbs1tcp"}, {"host", "127.0.0.1:10001"}, {"mpx", "no"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=2"},
       {"Step 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072"}},
      {"every network receiver kind: microADSB",
       "me@x.org\n\nno\nKRK\nyes\n5\n1\n127.0.0.1\n10002\nno\nno\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "avr-tcp"}, {"host", "127.0.0.1:10002"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=5"},
       {}},
      {"USB Beast with the newer rate",
       "me@x.org\n\nno\nKRK\nyes\n3\n2\n/dev/ttyUSB0\n5\nno\nno\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "beast"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "3000000"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=3"},
       {}},
      {"USB AVR with the generic rate",
       "me@x.org\n\nno\nKRK\nyes\n4\n2\n/dev/ttyUSB0\n1\nno\nno\nno\n0\n\n\n",
       {{"verify", {kOkVerify}}, {"register", {kOkRegister}}},
       kWizardDone,
       values({{"receiver", "avr"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "57600"}}),
       {"/self-service.php?action=verify&code=KRK&email=me%40x.org", reg + "code=KRK&email=me%40x.org&rx=4"},
       {}},
      {"reconfigure asks no e-mail, key or location and registers nothing",
       kBeastNet,
       {},
       kWizardDone,
       values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {},
       {"Welcome to the ZELT Decoder/Feeder sign up wizard!", "Step 4.1 - Receiver selection:",
        "Settings saved, please run \"sudo service zeltfeed restart\" to use new configuration."},
       true},
      {"receiver choices out of range are asked again",
       "0\n6\nx\n 3\n1\n127.0.0.1\n30005\nmaybe\nno\nno\nno\n3\n-1\n0\n\n\n",
       {},
       kWizardDone,
       values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
       {},
       {"Value 0 is incorrect, please choose correct receiver type!", "Value 6 is incorrect",
        "Value x is incorrect", "Value 3 is incorrect, please try again!", "Value -1 is incorrect"},
       true},
  };
  // A fatal assertion leaves check() alone, so the remaining scripts still run after a failure.
  for (const Script& sc : scripts) check(sc, runScript(sc));
}

// The last step offers a password for the web interface: refused when
// short, with control characters or both quotes, or not repeated alike;
// saved, and never shown.
TEST(Wizard, OffersAWebInterfacePassword) {
  // kBeastNet without its last blank line, so that the script can supply its own answers to the
  // password question.
  const std::string local = "3\n1\n127.0.0.1\n30005\nno\nno\nno\n0\n\n";
  const std::string secret = "Open-Sesame7";
  // The attempts in turn: five characters, a control character, both kinds of quotes, then a valid
  // password repeated differently, which starts over with the first entry, and finally the same
  // one twice. The literal is split after \x01 because the following c, d, e and f would be read
  // as further hex digits.
  Script sc = bare("web password", local + "short\nab\x01" "cdefghij\nab\"cd'efgh\n" + secret + "\nOpen-Sesame8\n" +
                                        secret + "\n" + secret + "\n",
                   {}, kWizardDone, true);
  // No httpd-password here: the stored hash is salted, so no fixed text can be expected. The entry
  // is examined separately and removed from the outcome before check() compares the maps.
  sc.saved = values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}});
  sc.output = {"Step 7 - Web interface password", "It has no password",
               "The password must have at least 8 characters", "may hold neither control characters",
               "may hold neither control characters", "The two passwords differ", "Settings saved"};
  Outcome r = runScript(sc);
  // Only the salted hash is saved, and it holds the password typed.
  ASSERT_TRUE(r.saved.has_value()) << r.out;
  std::string stored = (*r.saved)["httpd-password"];
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$")) << stored;
  // Looks for a part of the password, so that a fragment in the stored text is noticed too.
  EXPECT_EQ(stored.find("Sesame"), std::string::npos) << stored;
  EXPECT_TRUE(verifyPassword(stored, secret)) << stored;
  // The counterpart to the line above: without it, a verifyPassword that accepts everything would
  // pass this test.
  EXPECT_FALSE(verifyPassword(stored, "Open-Sesame8"));
  r.saved->erase("httpd-password");
  check(sc, r);
  // "Sesame" occurs in the password and in the mistyped repetition, so one search covers an echo
  // of either.
  EXPECT_EQ(r.out.find("Sesame"), std::string::npos) << r.out;
  // An empty answer keeps what the file has: nothing is saved for the key.
  Script keep = bare("no web password", local + "\n", {}, kWizardDone, true);
  // As check() compares complete maps, even an httpd-password with an empty value would fail. That
  // difference matters, because empty values stand for removing a setting.
  keep.saved = values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}});
  check(keep, runScript(keep));
}

TEST(Wizard, ReconfigureNeverReplacesTheKey) {
  // The service would hand out a valid, different key for both actions. Since requests stays
  // empty, check() fails if the wizard sends either of them, and not just if the key changes.
  Script sc = bare("reconfigure", kBeastNet, {{"register", {kOkRegister}}, {"update", {kOkRegister}}},
                   kWizardDone, true);
  sc.saved = values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}});
  check(sc, runScript(sc));
}

// Service answers that are no use: a clear message, nothing saved.
TEST(Wizard, BadServiceAnswersLeaveTheFileUntouched) {
  struct Case {
    const char* what;
    std::string body;
    const char* message;
  } cases[] = {
      {"no answer", "", "Got no response or empty response from the server :(\n"},
      {"not JSON", "<html>Service down</html>", "Could not parse server response :(\n"},
      {"JSON, but an array", "[1,2,3]", "Could not parse server response :(\n"},
      {"cut short", R"({"result":"succ)", "Could not parse server response :(\n"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'),
       "Could not parse server response :(\n"},
  };
  // Each body is tried at the three points where a new sign-up talks to the service: key check,
  // location check and registration. The first two inputs stop right after the answer that
  // triggers the request.
  for (const Case& c : cases) {
    Script check1 = bare(c.what, std::string("me@x.org\n") + kKey + "\n", {{"check", {c.body}}}, kWizardFailed);
    Outcome r = runScript(check1);
    EXPECT_EQ(r.rc, kWizardFailed) << c.what;
    EXPECT_FALSE(r.saved.has_value()) << c.what;
    // The end of input gives kWizardFailed as well, so the return code alone does not show that
    // the body was the cause. The message has to follow the step's text directly, with no ERROR in
    // between.
    EXPECT_NE(r.out.find(std::string("Verifying sharing key...") + c.message), std::string::npos)
        << c.what << "\n" << r.out;

    Script verify = bare(c.what, "me@x.org\n\nno\nKRK\n", {{"verify", {c.body}}}, kWizardFailed);
    r = runScript(verify);
    EXPECT_EQ(r.rc, kWizardFailed) << c.what;
    EXPECT_FALSE(r.saved.has_value()) << c.what;
    EXPECT_NE(r.out.find(std::string("Validating email/location information...") + c.message),
              std::string::npos)
        << c.what << "\n" << r.out;

    // Here the whole dialogue has been answered before the request goes out, so this run shows
    // that collected settings are dropped when the registration brings no usable answer.
    Script reg = bare(c.what, "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet,
                      {{"verify", {kOkVerify}}, {"register", {c.body}}}, kWizardFailed);
    r = runScript(reg);
    EXPECT_EQ(r.rc, kWizardFailed) << c.what;
    EXPECT_FALSE(r.saved.has_value()) << c.what;
  }
}

// Answers whose members have unexpected types or values.
TEST(Wizard, UnexpectedMembersAreHandledAsMissing) {
  struct Case {
    const char* what;
    const char* body;
    int rc;
    // The terminal text after the refusal. Only the string "success" counts as success: with true
    // the step fails but its info is still shown, while an info that is not a string gives way to
    // the general message.
    const char* shown;
  } cases[] = {
      {"result true is no success", R"({"result":true,"info":"x"})", kWizardFailed, "ERROR\n\nx"},
      {"result as an object", R"({"result":{"a":"success"}})", kWizardFailed,
       "ERROR\n\nUnknown error occured :("},
      {"info as an array", R"({"result":"error","info":[1]})", kWizardFailed,
       "ERROR\n\nUnknown error occured :("},
      {"control characters in info are shown harmlessly", "{\"result\":\"error\",\"info\":\"a\x1b[2J\x07" "b\"}",
       kWizardFailed, "ERROR\n\na?[2J?b"},
  };
  for (const Case& c : cases) {
    Script sc = bare(c.what, std::string("me@x.org\n") + kKey + "\n", {{"check", {c.body}}}, c.rc);
    Outcome r = runScript(sc);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.what << "\n" << r.out;
    // An escape byte could start a terminal control sequence. In the last case ESC and BEL each
    // become '?', so a, ESC, [2J, BEL, b is shown as a?[2J?b.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.what;
  }
}

// A key from the service is saved only when it is fit to be one.
TEST(Wizard, KeysFromTheServiceAreCheckedBeforeSaving) {
  struct Case {
    const char* skey;  // JSON text of the member
    // FEDCBA9876543210 is currentKey from runScript: an unfit key does not stop the save, the
    // wizard keeps the key it had.
    const char* saved;
  } cases[] = {
      {R"("ABCDEF0123456789")", "ABCDEF0123456789"},
      {R"("ABCDEF012345678")", "FEDCBA9876543210"},    // 15 characters
      {R"("ABCDEF01234567890")", "FEDCBA9876543210"},  // 17
      {R"("ABCDEF01 3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01\"3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01'3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01&3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01%3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01#3456789")", "FEDCBA9876543210"},
      {R"("ABCDEF01\n3456789")", "FEDCBA9876543210"},
      {R"(["ABCDEF0123456789"])", "FEDCBA9876543210"},
  };
  for (const Case& c : cases) {
    // skey is inserted as it stands, with its own quotes or brackets. That allows the array case
    // and JSON escapes: \" and \n become a quote and a newline only when the body is parsed.
    std::string body = std::string(R"({"result":"success","info":"ok","skey":)") + c.skey + "}";
    Script sc = bare(c.skey, "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet,
                     {{"verify", {kOkVerify}}, {"register", {body}}}, kWizardDone);
    Outcome r = runScript(sc);
    // Ends the test when nothing was saved, because the next line reads through r.saved.
    ASSERT_TRUE(r.saved.has_value()) << c.skey << r.out;
    EXPECT_EQ(r.saved->at("zeltkey"), c.saved) << c.skey;
  }
}

TEST(Wizard, AFailedSaveIsAFailure) {
  Script sc = bare("save fails", "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet,
                   {{"verify", {kOkVerify}}, {"register", {kOkRegister}}}, kWizardFailed);
  // The registration has already succeeded when the saver reports failure. The message therefore
  // tells the user that the sign-up itself went through, while the return code is still a failure.
  Outcome r = runScript(sc, false);
  EXPECT_EQ(r.rc, kWizardFailed);
  EXPECT_NE(r.out.find("Saving settings to /etc/test.ini...ERROR\n"
                       "Settings could not be saved, you have successfully signed up though...\n"),
            std::string::npos)
      << r.out;
  // A reconfiguration registers nothing, so its message names the file and does not mention a
  // sign-up.
  Script re = bare("reconfigure save fails", kBeastNet, {}, kWizardFailed, true);
  r = runScript(re, false);
  EXPECT_EQ(r.rc, kWizardFailed);
  EXPECT_NE(r.out.find("Settings could not be saved to /etc/test.ini"), std::string::npos) << r.out;
}

// Terminal input that could never be a valid answer.
TEST(Wizard, BadTerminalInputNeverReachesTheFile) {
  // A long line is refused whole: its tail does not answer the next question.
  std::string longMail = std::string(300, 'a') + "@x.org";
  std::string longHost = std::string(150, '1');
  // Each unusable line is followed by a valid one. If the rest of a long line stayed in the
  // stream, it would answer the following question and shift the answers after it; the exact
  // requests and saved values would then no longer match. The log path with the control character
  // is likewise asked again.
  std::string input = longMail + "\nme@x.org\n\nno\nKRK\nyes\n3\n1\n" + longHost + "\n127.0.0.1\n30005\n" +
                      "no\nno\nno\n0\n/var/\x01log\n/var/log\n\n";
  Script sc{"long lines and control characters", input,
            {{"verify", {kOkVerify}}, {"register", {kOkRegister}}}, kWizardDone,
            values({{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}}),
            {"/self-service.php?action=verify&code=KRK&email=me%40x.org",
             "/self-service.php?action=register&code=KRK&email=me%40x.org&rx=3"},
            {"please enter correct email address", "please enter a correct hostname",
             "is not accessible, please enter correct log path"}, false, 0};
  check(sc, runScript(sc));

  // The end of input in the middle of the dialogue: nothing saved, no loop.
  for (const std::string& cut : {std::string(""), std::string("me@x.org\n"),
                                 std::string("me@x.org\n\nno\nKRK\nyes\n3\n"),
                                 std::string("me@x.org\n\nno\nKRK\nyes\n3\n1\n127.0.0.1\n30005\nno")}) {
    // The cuts fall before the first answer, after the address, at the connection type and among
    // the feed questions, the last one in a line without a newline. verify has an answer because
    // the two longer inputs must get past the location. A question that repeats until its answer
    // is valid would loop here if it ignored the end of input.
    Script eof = bare("end of input", cut, {{"verify", {kOkVerify}}}, kWizardFailed);
    Outcome r = runScript(eof);
    EXPECT_EQ(r.rc, kWizardFailed) << cut;
    EXPECT_FALSE(r.saved.has_value()) << cut;
    EXPECT_NE(r.out.find("Input ended, nothing was saved."), std::string::npos) << r.out;
  }
}

// The decoder arguments follow the same rules as on the settings page, and
// a found program that fails the program rules is not saved.
TEST(Wizard, DecoderProgramAndArgumentsFollowTheProgramRules) {
  // Receiver 1 and connection 1 lead to the decoder arguments. The first attempt names an option
  // that takes a file, the second does not begin with an option, the third passes: -2 is accepted
  // there as the value of --ppm.
  const std::string input = "1\n1\n--ifile /etc/shadow\n8080\n--gain 40 --ppm -2\nyes\nno\nno\n0\n\n\n";
  Script sc{"DVB-T with refused arguments", input, {}, kWizardDone,
            values({{"zeltkey", "FEDCBA9876543210"}, {"receiver", "dvbt"}, {"path", "/usr/bin/dump1090"},
                    {"procargs", "--gain 40 --ppm -2"}, {"raw", "yes"}}),
            {},
            {"Checking for dump1090...FOUND",
             "Value --ifile /etc/shadow is incorrect (the option --ifile names a file or directory",
             "Value 8080 is incorrect (the arguments must start with an option", "Settings saved"},
            true};
  check(sc, runScript(sc));

  // The same input runs again with the program refused. Apart from the path the expected values
  // stay the same, so the arguments are still asked for and saved.
  sc.what = "DVB-T with a program that fails the rules";
  sc.refuseProgram = true;
  (*sc.saved)["path"] = "";
  // The path exists in the fake file system, yet the step reports NOT FOUND: a refused program is
  // treated like a missing one, followed by the reason from programRefusal.
  sc.output = {"Checking for dump1090...NOT FOUND\n",
               "The program /usr/bin/dump1090 is not used: the program /usr/bin/dump1090 is not a dump1090 decoder.",
               "Settings saved"};
  check(sc, runScript(sc));
}

TEST(Wizard, AnInterruptEndsAtTheNextStep) {
  int steps = 0;
  Script sc = bare("interrupt", "me@x.org\n\nno\nKRK\nyes\n" + kBeastNet,
                   {{"verify", {kOkVerify}}, {"register", {kOkRegister}}}, kWizardFailed);
  // The callback answers true three times and false from the fourth call on. The empty request
  // list means that this falls before the location check; if the wizard asks running less often,
  // the limit of 4 may have to be lowered.
  Outcome r = runScript(sc, true, [&] { return ++steps < 4; });
  EXPECT_EQ(r.rc, kWizardFailed);
  EXPECT_FALSE(r.saved.has_value());
  EXPECT_TRUE(r.requests.empty());
}

TEST(Wizard, AConfigurationThatMayNotBeWrittenEndsAtOnce) {
  ScriptedService service;
  WizardSettings s;
  s.configPath = "/etc/locked.ini";
  SystemProbe p;
  p.notWritable = [](const std::string&) { return true; };
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  bool saved = false;
  // The saver sets the flag and reports success in one expression, so saved stays false only if it
  // was not called. stdin is handed over, but the wizard is expected to end before it asks for
  // input.
  int rc = runWizard(s, Terminal{stdin, out}, service, [&](const ConfigValues&) { return saved = true; }, p);
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(rc, kWizardFailed);
  EXPECT_FALSE(saved);
  // Compared in full, so not even the welcome text may come before the error.
  EXPECT_EQ(text,
            "ERROR: config file '/etc/locked.ini' is not writable. Please check that file permissions are "
            "correct!\n");
}

TEST(SelfService, RequestsArePercentEncoded) {
  Location code;
  code.airportCode = "KRK";
  Location coords;
  // The values are floats that do not hold these decimals exactly; the requests print four places,
  // which gives 50.0777 and -19.7848 again.
  coords.latitude = 50.0777f;
  coords.longitude = -19.7848f;
  coords.altitude = 790;
  // An unencoded & would end the key and begin another parameter, and a + may be read as a blank,
  // so both have to be encoded inside values.
  EXPECT_EQ(keyCheckRequest("AB&C", "a+b@x.org"), "/self-service.php?action=check&skey=AB%26C&email=a%2Bb%40x.org");
  EXPECT_EQ(locationCheckRequest(code, "a@b.cd"), "/self-service.php?action=verify&code=KRK&email=a%40b.cd");
  EXPECT_EQ(locationCheckRequest(coords, "a@b.cd"),
            "/self-service.php?action=verify&latitude=50.0777&longitude=-19.7848&altitude=790&email=a%40b.cd");
  // false selects register and true selects update. The empty key adds no skey parameter, while
  // the update below ends with one, its blank written as %20.
  EXPECT_EQ(registrationRequest(false, code, "a#b@x.org", 3, ""),
            "/self-service.php?action=register&code=KRK&email=a%23b%40x.org&rx=3");
  EXPECT_EQ(registrationRequest(true, coords, "a@b.cd", 1, "KEY KEY"),
            "/self-service.php?action=update&latitude=50.0777&longitude=-19.7848&altitude=790&email=a%40b.cd"
            "&rx=1&skey=KEY%20KEY");
}

TEST(SelfService, RepliesAreReadByMember) {
  ServiceReply r = parseServiceReply(R"({"result":"success","info":"hi","skey":"K","apt":{"summary":"S"}})");
  EXPECT_EQ(r.kind, ServiceReply::Kind::Success);
  EXPECT_TRUE(r.hasInfo);
  EXPECT_EQ(r.info, "hi");
  EXPECT_TRUE(r.hasKey);
  EXPECT_EQ(r.key, "K");
  EXPECT_EQ(r.aptSummary, "S");
  // An empty body and an unreadable one are kept apart because the wizard shows a different
  // message for each.
  EXPECT_EQ(parseServiceReply("").kind, ServiceReply::Kind::None);
  EXPECT_EQ(parseServiceReply("nonsense").kind, ServiceReply::Kind::Unparsable);
  EXPECT_EQ(parseServiceReply(R"({"result":"fail"})").kind, ServiceReply::Kind::Refused);
  // apt is a string here instead of an object: the summary stays empty and the reply can still be
  // read.
  EXPECT_EQ(parseServiceReply(R"({"apt":"S","result":"success"})").aptSummary, "");
  std::string longInfo = R"({"result":"error","info":")" + std::string(5000, 'x') + "\"}";
  // The 5000 characters are cut to the display limit, so a long answer cannot flood the terminal.
  EXPECT_EQ(parseServiceReply(longInfo).info.size(), kMaxShownText);
}

TEST(SharingKey, UsableKeys) {
  EXPECT_TRUE(usableSharingKey("0123456789ABCDEF"));
  EXPECT_FALSE(usableSharingKey("0123456789ABCDE"));
  // The explicit length of 16 keeps the zero byte in the string; built from the literal alone it
  // would stop at 15 characters and fail for its length instead.
  EXPECT_FALSE(usableSharingKey(std::string("0123456789ABCDE\0", 16)));
  // Sixteen characters including the tab, so the refusal is due to the tab and not to the length.
  EXPECT_FALSE(usableSharingKey("0123456789ABCD\tF"));
}

}  // namespace
}  // namespace zf::wizard
