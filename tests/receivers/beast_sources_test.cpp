// Every source a Beast/AVR link opens: TCP, files, serial lines (on
// pseudo-terminals), child programs and the decoder library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <termios.h>

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <fstream>

#include "common/clock.h"
#include "common/resolver.h"
#include "link_test_util.h"
#include "receivers/beast.h"
#include "receivers/child_process.h"

namespace zf {
namespace {

using test::beastMessage;
using test::hex;
using test::hexOf;
using test::messageHex;

// Fourteen bytes; 0x8D >> 3 is 17, an extended squitter, and the address 4840D6 follows the first
// byte.
constexpr char kSquitter[] = "8D4840D6202CC371C32CE0576098";
// Seven bytes; 0x5D >> 3 is 11, an all-call reply, with the address 4D2023 in the next three
// bytes.
constexpr char kShort[] = "5D4D20237A55A6";

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads until the link fails; returns the records and the last result.
std::vector<ModeSFrame> readToEnd(cSBS1Beast& link, int* last, int limit = 5000) {
  // ReadFrame gives 0 for a record, a negative value for the end and a positive one when nothing
  // is complete yet. The limit counts calls, not records, so quiet polls use it up too. If it runs
  // out, *last is not negative, and a caller expecting -1 notices.
  std::vector<ModeSFrame> out;
  ModeSFrame f{};
  int r = 0;
  for (int i = 0; i < limit; ++i) {
    r = link.ReadFrame(&f, 1);
    if (r < 0) break;
    if (r == 0) out.push_back(f);
    f.clear();
  }
  *last = r;
  return out;
}

// Must be asked after the code under test had its chance to reap. A running child makes waitpid
// return 0 and a zombie returns its own id; only a child already waited for fails with ECHILD.
bool processGone(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(BeastTcpPort, FollowsThePortRule) {
  // The number is taken modulo 65536 and anything below 1024 becomes 1024. So 65536 wraps to 0 and
  // ends as 1024, while 95541 - 65536 gives 30005.
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"10.0.0.5:80", 1024},   {"10.0.0.5", 1024},      {"host:30005", 30005},
      {"host:65536", 1024},    {"host:95541", 30005},   {"host:", 1024},
      {"host:abc", 1024},      {"host:1024", 1024},     {"host:1023", 1024},
      {"host:99999999999999999999", uint16_t(0)},
  };
  for (const Case& c : cases) {
    uint16_t want = c.port;
    if (std::string(c.text) == "host:99999999999999999999") {
      // The number modulo 65536, computed digit by digit.
      uint64_t p = 0;
      // The number does not fit in 64 bits, so the remainder is taken after each digit, which
      // gives the same result as one division at the end. Here it is 65535, well above the lower
      // bound.
      for (const char* d = c.text + 5; *d; ++d) p = (p * 10 + uint64_t(*d - '0')) % 65536;
      want = p < 1024 ? 1024 : uint16_t(p);
    }
    EXPECT_EQ(cSBS1Beast::TcpPort(c.text), want) << c.text;
  }
}

TEST(BeastSources, BeastOverTcpDeliversRecordsUntilThePeerLeaves) {
  // The two zero bytes between the frames belong to no frame; they must be skipped, counted as 2
  // and cost neither neighbour.
  auto data = concat({beastMessage(kSquitter), hex("00 00"), beastMessage(kShort), beastMessage(kSquitter)});
  test::OneShotServer server(data);
  ASSERT_TRUE(server.ok());
  cSBS1Beast link("");
  std::string source = "tcp://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(link.Open(source.c_str()), 0);
  EXPECT_TRUE(link.IsReady()) << "TCP sources are ready after Open";
  EXPECT_TRUE(link.IsSocket());
  int last = 0;
  auto got = readToEnd(link, &last);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(messageHex(got[0]), kSquitter);
  EXPECT_EQ(test::recordAddress(got[1]), 0x4D2023u);
  EXPECT_EQ(link.SkippedBytes(), 2u);
  EXPECT_EQ(last, -1);
  EXPECT_FALSE(link.IsReady());
  EXPECT_EQ(link.Close(), 0);
  EXPECT_EQ(link.Close(), -1) << "nothing is held any more";

  // Reopened on another server.
  test::OneShotServer second(beastMessage(kShort));
  std::string again = "tcp://localhost:" + std::to_string(second.port());
  // The same object is opened again after Close, so anything left from the first connection would
  // show up here.
  ASSERT_EQ(link.Open(again.c_str()), 0);
  EXPECT_EQ(link.SkippedBytes(), 0u) << "cleared by Open";
  EXPECT_EQ(readToEnd(link, &last).size(), 1u);
  link.Close();
}

TEST(BeastSources, APeerClosingMidFrameEndsTheInput) {
  auto frame = beastMessage(kSquitter);
  // The second frame stops after 12 bytes. The fragment must not come out as a record, and waiting
  // for its rest must not hide the end of the connection.
  auto data = concat({frame, std::vector<uint8_t>(frame.begin(), frame.begin() + 12)});
  test::OneShotServer server(data);
  cSBS1Beast link("");
  ASSERT_EQ(link.Open(("tcp://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
  int last = 0;
  EXPECT_EQ(readToEnd(link, &last).size(), 1u);
  EXPECT_EQ(last, -1);
  EXPECT_FALSE(link.IsReady());
}

TEST(BeastSources, StartSendsTheBeastSettings) {
  // The server keeps the connection open, so it can still collect what Start sends.
  test::OneShotServer server({}, /*closeAfter=*/false);
  cSBS1Beast link("");
  ASSERT_EQ(link.Open(("tcp://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
  ASSERT_EQ(link.Start(), 0);
  // A null buffer with a length of 1 is refused, and the exact comparison below shows that nothing
  // was sent for it.
  EXPECT_EQ(link.SendCommand(nullptr, 1), -1);
  link.Close();
  server.stop();
  // One command of three bytes: the escape 0x1A, the character '1' (0x31) and the letter j (0x6A).
  EXPECT_EQ(hexOf(server.received().data(), server.received().size()), "1A316A");
}

TEST(BeastSources, TcpSourceBelowPort1024ConnectsTo1024) {
  test::OneShotServer server(beastMessage(kSquitter), true, 1024);
  ASSERT_TRUE(server.ok()) << "cannot listen on 127.0.0.1:1024 (taken by another program?)";
  cSBS1Beast link("");
  // The text says 80 but the server listens on 1024, so a record can arrive only if the port rule
  // was applied on the way to connect.
  ASSERT_EQ(link.Open("tcp://127.0.0.1:80"), 0);
  int last = 0;
  EXPECT_EQ(readToEnd(link, &last).size(), 1u);
}

TEST(BeastSources, UnreachableOrUnresolvableTcpFails) {
  // Started only to obtain a port number that was free a moment ago; once stopped, nothing listens
  // there and the connection is refused.
  test::OneShotServer server({});
  uint16_t port = server.port();
  server.stop();
  cSBS1Beast link("");
  EXPECT_EQ(link.Open(("tcp://127.0.0.1:" + std::to_string(port)).c_str()), -1);
  EXPECT_FALSE(link.IsReady());
  // A name the resolver refuses by its characters, in the mode that never
  // asks the system resolver: no name server is asked.
  setDnsMode(DnsMode::PingOnly);
  EXPECT_EQ(link.Open("tcp://zf_no_such_host:30005"), -1);
  // The mode outlives this link, so it is set back for later tests that resolve names such as
  // localhost.
  setDnsMode(DnsMode::SystemThenPing);
  // An empty host name has to fail as well, here through the AVR scheme.
  EXPECT_EQ(link.Open("avr-tcp://:30005"), -1);
}

TEST(BeastSources, AvrOverTcp) {
  std::string lines = "*8D4840D6202CC371C32CE0576098;\n*5D4D20237A55A6;\n";
  test::OneShotServer server(std::vector<uint8_t>(lines.begin(), lines.end()));
  cSBS1Beast link("");
  ASSERT_EQ(link.Open(("avr-tcp://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
  // Over TCP the scheme alone chooses the line format; the server sends no hint.
  EXPECT_EQ(link.SourceMode(), BeastSourceMode::Avr);
  int last = 0;
  auto got = readToEnd(link, &last);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageHex(got[0]), kSquitter);
}

TEST(BeastSources, BeastAndAvrFromFiles) {
  test::TempDir dir;
  dir.write("capture.bin", concat({beastMessage(kSquitter), beastMessage(kShort)}));
  // The second line starts with '@' and carries twelve hexadecimal digits of timestamp before the
  // message, so both line forms are read.
  dir.write("capture.txt", std::string("*8D4840D6202CC371C32CE0576098;\n@0000000018FA5D4D20237A55A6;\n"));
  struct Case {
    const char* name;
    BeastSourceMode mode;
  } cases[] = {{"capture.bin", BeastSourceMode::Beast}, {"capture.txt", BeastSourceMode::Avr}};
  for (const Case& c : cases) {
    cSBS1Beast link("");
    // Both files use the same scheme, so the link itself has to find out which of the two formats
    // it is reading.
    std::string source = "file://" + dir.file(c.name);
    for (int pass = 0; pass < 2; ++pass) {  // a file can be read again after Close
      ASSERT_EQ(link.Open(source.c_str()), 0) << c.name;
      EXPECT_EQ(link.SourceMode(), c.mode);
      EXPECT_TRUE(link.IsFile());
      link.Start();
      int last = 0;
      auto got = readToEnd(link, &last);
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_EQ(messageHex(got[0]), kSquitter);
      EXPECT_EQ(test::recordAddress(got[1]), 0x4D2023u);
      EXPECT_EQ(last, -1) << "the end of the file ends the input";
      EXPECT_FALSE(link.IsReady());
      EXPECT_EQ(link.Close(), 0);
    }
  }
  cSBS1Beast missing("");
  EXPECT_EQ(missing.Open(("file://" + dir.file("none.bin")).c_str()), -1);
}

TEST(BeastSources, RawChunksAndRecordingsSeeTheInputAsRead) {
  test::TempDir dir;
  auto data = concat({beastMessage(kSquitter), beastMessage(kShort)});
  dir.write("in.bin", data);
  std::vector<uint8_t> chunks;
  cSBS1Beast link("");
  // Recording and its directory are set before Open, because Open starts the recording, as the
  // check right after it shows.
  link.SetRecordRaw(true);
  link.SetRecordDirectory(dir.path());
  // The second callback gets the bytes as they were read, before framing; joined together, the
  // chunks must equal the file.
  link.SetCallbacks(nullptr, [&](const uint8_t* b, uint32_t n) { chunks.insert(chunks.end(), b, b + n); });
  ASSERT_EQ(link.Open(("file://" + dir.file("in.bin")).c_str()), 0);
  EXPECT_TRUE(link.Recording());
  int last = 0;
  readToEnd(link, &last);
  // The name is copied while the link is open, but the file is compared only after Close has ended
  // the recording.
  std::string name = link.RecordingName();
  link.Close();
  EXPECT_EQ(chunks, data);
  std::ifstream in(dir.file(name), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rec, data);
  struct stat st{};
  ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST(BeastSources, SerialBeastTakesItsOptionLettersFromTheParameter) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  cSBS1Beast link("");
  // After the '@' come the speed and then the option letters, with nothing between them: 3000000
  // and "cd".
  std::string source = pty.slavePath() + "@3000000cd";
  ASSERT_EQ(link.Open(source.c_str()), 0);
  EXPECT_TRUE(link.IsReady());
  EXPECT_STREQ(link.OptionLetters(), "cd");
  EXPECT_EQ(link.PollMillis(), 1000u);
  // Terminal settings belong to the device and not to a descriptor, so a second descriptor shows
  // what the link has set. O_NOCTTY keeps the terminal from becoming the controlling one of the
  // test.
  int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_EQ(cfgetispeed(&tio), B3000000);
  EXPECT_EQ(cfgetospeed(&tio), B3000000);
  // Hardware flow control and eight data bits; the zero local flags below mean no echo, no line
  // editing and no signal characters, any of which would damage binary data.
  EXPECT_TRUE(tio.c_cflag & CRTSCTS);
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(tio.c_lflag, 0u);

  EXPECT_FALSE(link.OwnCrcCheck());
  ASSERT_EQ(link.Start(), 0);
  EXPECT_TRUE(link.OwnCrcCheck()) << "the letter c turns the own check on";
  // Nine bytes are three commands of three: the j that TCP sources get as well, then one for each
  // option letter, c and d.
  auto sent = pty.read(9);
  EXPECT_EQ(hexOf(sent.data(), sent.size()), "1A316A1A31631A3164");

  link.SetPolling(true, 0, 100000);
  // Both 0x5F and 0x5D have 11 in their upper five bits, so the format cannot tell the first two
  // frames apart. Only the parity check switched on by the letter c drops the first, leaving two
  // of three.
  pty.write(concat({beastMessage("5F4D20232DAF3C"), beastMessage(kShort), beastMessage(kSquitter)}));
  auto got = test::readRecords(link, 2, 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hexOf(got[0].packet + 7, 4), "5D4D2023") << "the DF 11 with an interrogator code is dropped";
  EXPECT_EQ(messageHex(got[1]), kSquitter);

  // Without its master side the terminal can deliver nothing more, which must end the input like a
  // closed connection does.
  pty.closeMaster();  // the device vanishes
  int last = 0;
  readToEnd(link, &last, 100);
  EXPECT_EQ(last, -1);
  EXPECT_FALSE(link.IsReady());
  link.Close();
}

TEST(BeastSources, AvrSerialRates) {
  struct Case {
    // A speed that is missing or not supported, such as 1234, falls back to 115200 instead of
    // failing the open.
    const char* parameter;
    speed_t speed;
  } cases[] = {{"@57600", B57600}, {"@1234", B115200}, {"", B115200}, {"@3000000", B3000000},
               {"@921600", B921600}, {"@9600", B9600}};
  for (const Case& c : cases) {
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The constructor's text is what Start sends to an AVR device; its eight characters are read
    // back below.
    cSBS1Beast link("#43-02-\r");
    ASSERT_EQ(link.Open(("avr://" + pty.slavePath() + c.parameter).c_str()), 0) << c.parameter;
    EXPECT_EQ(link.SourceMode(), BeastSourceMode::Avr);
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.parameter;
    ASSERT_EQ(link.Start(), 0);
    auto sent = pty.read(8);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "#43-02-\r") << "the start string, no Beast settings";
    pty.write("*8D4840D6202CC371C32CE0576098;\n");
    auto got = test::readRecords(link, 1, 50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(messageHex(got[0]), kSquitter);
  }
  cSBS1Beast link("");
  // The first path goes through the AVR scheme and the second through the plain Beast form;
  // neither may report a missing device as open.
  EXPECT_EQ(link.Open("avr:///dev/nonexistent-tty@115200"), -1);
  EXPECT_EQ(link.Open("/dev/nonexistent-tty@3000000"), -1);
}

TEST(ChildCommand, WordsAndWorkingDirectory) {
  // Two spaces in a row separate words just as one does and produce no empty word.
  EXPECT_EQ(splitCommandWords("/usr/bin/dump1090  --raw --gain 49.6"),
            (std::vector<std::string>{"/usr/bin/dump1090", "--raw", "--gain", "49.6"}));
  // Quotes of either kind join words and are removed themselves.
  EXPECT_EQ(splitCommandWords("prog 'a b' \"c;d\" e"),
            (std::vector<std::string>{"prog", "a b", "c;d", "e"}));
  // Characters with a meaning to a shell are plain text here: they neither split, chain nor expand
  // anything.
  EXPECT_EQ(splitCommandWords("prog ; rm -rf / && x | y $(z)"),
            (std::vector<std::string>{"prog", ";", "rm", "-rf", "/", "&&", "x", "|", "y", "$(z)"}));
  EXPECT_TRUE(splitCommandWords("   ").empty());
  // The directory is everything up to the last separator of the program's own word, separator
  // included, and a backslash counts as one. In the third case the slashes belong to an argument,
  // so the result is empty.
  EXPECT_EQ(commandWorkingDirectory("/usr/lib/zelt/dump1090 --raw"), "/usr/lib/zelt/");
  EXPECT_EQ(commandWorkingDirectory("C:\\zelt\\dump1090.exe --raw"), "C:\\zelt\\");
  EXPECT_EQ(commandWorkingDirectory("dump1090 --raw /x/y"), "");
}

TEST(BeastSources, ChildProgramPrintingAvrLines) {
  cSBS1Beast link("");
  // The doubled backslashes hand printf a literal \n, which printf itself turns into a line end.
  // No quoting is needed around '*' and ';' because no shell reads them.
  ASSERT_EQ(link.Open("exe:///usr/bin/printf *8D4840D6202CC371C32CE0576098;\\n*5D4D20237A55A6;\\n"), 0);
  EXPECT_TRUE(link.IsChild());
  EXPECT_EQ(link.SourceMode(), BeastSourceMode::Avr);
  EXPECT_FALSE(link.IsReady()) << "a child source is ready after Start";
  ASSERT_EQ(link.Start(), 0);
  // Kept now, because the check after Close needs the id of a child the link no longer has.
  pid_t pid = link.ChildPid();
  ASSERT_GT(pid, 0);
  int last = 0;
  auto got = readToEnd(link, &last);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageHex(got[0]), kSquitter);
  EXPECT_EQ(last, -1) << "the child's exit ends the input";
  EXPECT_EQ(link.Close(), 0);
  EXPECT_TRUE(processGone(pid)) << "reaped: no zombie is left";
}

TEST(BeastSources, ChildCommandIsNeverGivenToAShell) {
  test::TempDir dir;
  std::string marker = dir.file("ran");
  cSBS1Beast link("");
  // A shell would create the marker twice over, through the ';' and through the $(...). Passed as
  // plain words, all of it is printed by echo on one line, which holds a single frame.
  std::string source = "exe:///bin/echo *8D4840D6202CC371C32CE0576098; ; touch " + marker + " $(touch " +
                       marker + ")";
  ASSERT_EQ(link.Open(source.c_str()), 0);
  link.Start();
  int last = 0;
  auto got = readToEnd(link, &last);
  link.Close();
  EXPECT_EQ(got.size(), 1u) << "echo printed its arguments";
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing else ran";
}

TEST(BeastSources, ChildRunsInItsProgramsDirectory) {
  test::TempDir dir;
  dir.write("marker", std::string("x"));
  std::string script = dir.file("receiver.sh");
  // The script looks for ./marker by relative path and prints its frame only if found, so a record
  // proves that the child's working directory is the script's own.
  dir.write("receiver.sh",
            std::string("#!/bin/sh\n[ -f ./marker ] && echo '*8D4840D6202CC371C32CE0576098;'\n"));
  chmod(script.c_str(), 0755);
  cSBS1Beast link("");
  ASSERT_EQ(link.Open(("exe://" + script).c_str()), 0);
  link.Start();
  int last = 0;
  EXPECT_EQ(readToEnd(link, &last).size(), 1u);
  link.Close();
}

TEST(BeastSources, MissingOrUnrunnableChildProgramFailsTheOpen) {
  test::TempDir dir;
  // The execute bit gets this file past a permission check; the failure then comes from exec
  // itself, because the content is no program.
  dir.write("plain.txt", std::string("not a program"));
  chmod(dir.file("plain.txt").c_str(), 0755);
  cSBS1Beast link("");
  EXPECT_EQ(link.Open("exe:///nonexistent/dump1090 --raw"), -1);
  EXPECT_EQ(link.Open("exe://no-such-program-anywhere --raw"), -1);
  EXPECT_EQ(link.Open(("exe://" + dir.file("plain.txt")).c_str()), -1);
  // A scheme with no command after it is an error too, not an empty child.
  EXPECT_EQ(link.Open("exe://"), -1);
  EXPECT_FALSE(link.ChildRunning());
}

TEST(BeastSources, AFailedExecIsReportedOnceWithTheSystemsError) {
  test::TempDir dir;
  dir.write("script", std::string("not a program"));
  dir.write("private", std::string("#!/bin/sh\n"));
  chmod(dir.file("script").c_str(), 0755);
  chmod(dir.file("private").c_str(), 0644);
  // Two ways for exec to fail: an executable file with neither a known format nor a "#!" line, and
  // a proper script without an execute bit, which is refused even to a privileged user.
  struct Case {
    std::string program;
    const char* error;
  } cases[] = {{dir.file("script"), "Exec format error"}, {dir.file("private"), "Permission denied"}};
  for (const Case& c : cases) {
    cSBS1Beast link("");
    // Capturing has to begin before Open, since the message is printed while Open runs.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(link.Open(("exe://" + c.program + " --raw").c_str()), -1);
    link.Close();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The whole error output is compared, so a second report, for instance from the child's side
    // as well, would fail here.
    EXPECT_EQ(err, "[reader][e]Could not execute " + c.program + ": " + c.error + "\n") << c.program;
    // No program ever ran, so Close must not announce that it is terminating one.
    EXPECT_EQ(out.find("Terminating child process"), std::string::npos) << out;
    EXPECT_FALSE(link.ChildRunning());
  }
}

TEST(BeastSources, FloodingChildIsStoppedAndReaped) {
  cSBS1Beast link("");
  // yes prints without end, so the child is still running, and probably blocked on a full pipe,
  // when Close is called.
  ASSERT_EQ(link.Open("exe:///usr/bin/yes *8D4840D6202CC371C32CE0576098;"), 0);
  link.Start();
  pid_t pid = link.ChildPid();
  auto got = test::readRecords(link, 200);
  EXPECT_EQ(got.size(), 200u);
  // Started after the records were read, so the captured text is that of Close alone.
  testing::internal::CaptureStdout();
  EXPECT_EQ(link.Close(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[main][i]Terminating child process " + std::to_string(pid) + " with SIGETERM\n"),
            std::string::npos);
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(link.ChildRunning());
  EXPECT_EQ(link.Close(), 0) << "a child source without descriptor just closes";
}

TEST(BeastSources, ChildIgnoringSigtermIsKilled) {
  test::TempDir dir;
  std::string script = dir.file("stubborn.sh");
  // The empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits that. "ready"
  // is printed only after the trap is in place.
  dir.write("stubborn.sh", std::string("#!/bin/sh\ntrap '' TERM\necho ready\nwhile :; do sleep 0.05; done\n"));
  chmod(script.c_str(), 0755);
  ChildProcess child;
  int fd = -1;
  ASSERT_EQ(child.start(script, "", &fd), 0);
  char buf[6] = {};
  // Without this wait SIGTERM could arrive before the trap, and the child would end without
  // needing SIGKILL.
  ASSERT_EQ(read(fd, buf, 5), 5) << "wait until the trap is set";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  child.terminate();
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("trying SIGKILL"), std::string::npos);
  EXPECT_FALSE(child.running());
  // The script loops forever and ignores SIGTERM, so its end by a signal comes from the stronger
  // one.
  EXPECT_TRUE(WIFSIGNALED(child.status()));
  close(fd);
}

TEST(BeastSources, ChildDiesWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  int fd = -1;
  auto* child = new ChildProcess();  // deliberately never terminated by its owner
  // The starting thread ends at once and is joined, while the test process lives on. The child
  // therefore has to be tied to the thread and not to the process.
  std::thread([&] { child->start("/bin/sleep 30", "", &fd); pid = child->pid(); }).join();
  ASSERT_GT(pid, 0);
  int st = 0;
  pid_t r = -1;
  // Waits up to 500 times 10 ms, about 5 seconds. That is far less than the 30 the child would
  // sleep, so a normal exit cannot be mistaken for the expected one.
  for (int i = 0; i < 500 && r != pid; ++i) {
    r = waitpid(pid, &st, WNOHANG);
    if (r != pid) usleep(10000);
  }
  ASSERT_EQ(r, pid) << "the orphan did not die";
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  close(fd);
  // The owner now finds it gone and never signals the reused id.
  EXPECT_TRUE(child->poll());
  delete child;
}

struct LibraryLink : ::testing::Test {
  void SetUp() override {
    unsetenv("ZF_STUBDECODER_FAIL");
    unsetenv("ZF_STUBDECODER_BATCH");
    link.SetLibraryDirectory(ZF_BINARY_DIR);
    link.SetLibraryArguments({"--ppm=3", "--gain=40"});
  }
  void TearDown() override {
    unsetenv("ZF_STUBDECODER_FRAMES");
    unsetenv("ZF_STUBDECODER_FAIL");
  }
  cSBS1Beast link{""};
};

TEST_F(LibraryLink, DeliversTheFramesOfItsCallback) {
  // Three messages and a dot; the dot yields no record. The last begins with 0x20, downlink format
  // 4, which has no address field: its address 4D2023 is recovered from the parity. Its lower-case
  // digits come back in upper case when forwarded.
  setenv("ZF_STUBDECODER_FRAMES", "8D4840D6202CC371C32CE0576098 . 5D4D20237A55A6 20000f1f684a6c", 1);
  std::vector<std::string> forwarded;
  link.SetCallbacks([&](const uint8_t* b, uint32_t n) { forwarded.emplace_back(b, b + n); }, nullptr);
  ASSERT_EQ(link.Open("dvbt://"), 0);
  EXPECT_TRUE(link.LibraryBound());
  EXPECT_EQ(link.SourceMode(), BeastSourceMode::Library);
  ASSERT_EQ(link.Start(), 0);
  EXPECT_TRUE(link.IsReady());
  size_t w = 0;
  EXPECT_EQ(link.WriteBytes("xyz", 3, &w), 0);
  EXPECT_EQ(w, 3u) << "writes to the library are taken as done";
  auto got = test::readRecords(link, 3, 200);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(messageHex(got[0]), kSquitter);
  EXPECT_EQ(got[0].gpsSecondsOfDay, 0u);
  EXPECT_EQ(test::recordAddress(got[1]), 0x4D2023u);
  EXPECT_EQ(test::recordAddress(got[2]), 0x4D2023u);
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0], "*8D4840D6202CC371C32CE0576098;\n");
  EXPECT_EQ(forwarded[2], "*20000F1F684A6C;\n") << "the message as received";

  // The same file opened again is the same loaded library.
  void* h = dlopen((std::string(ZF_BINARY_DIR) + "/libdump1090.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto args = reinterpret_cast<const char* (*)()>(dlsym(h, "stub_decoder_arguments"));
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args(), "--ppm=3 --gain=40");
  auto stops = reinterpret_cast<int (*)()>(dlsym(h, "stub_decoder_stops"));
  // The count goes up with every stop in this process, so only the step across Close is checked.
  int stopsBefore = stops();
  EXPECT_EQ(link.Close(), -1) << "a library source holds no descriptor";
  EXPECT_EQ(stops(), stopsBefore + 1);
  EXPECT_TRUE(link.LibraryBound()) << "the library stays loaded across reopenings";
  dlclose(h);

  // Changed before the second Open, so the single record shows that the still loaded library was
  // started afresh with new input.
  setenv("ZF_STUBDECODER_FRAMES", "5D4D20237A55A6", 1);
  ASSERT_EQ(link.Open("dvbt://"), 0);
  link.Start();
  EXPECT_EQ(test::readRecords(link, 1, 200).size(), 1u);
  link.Close();
}

TEST_F(LibraryLink, AFifteenByteFrameEndsTheConnection) {
  // The second message is the first with 00 appended, 30 digits or 15 bytes, one more than the
  // longest Mode S message. The good one before it must still be delivered.
  setenv("ZF_STUBDECODER_FRAMES", "8D4840D6202CC371C32CE0576098 8D4840D6202CC371C32CE057609800", 1);
  ASSERT_EQ(link.Open("dvbt://"), 0);
  link.Start();
  ModeSFrame f{};
  int r = 1;
  int records = 0;
  // Stops at the first negative result, and after 200 polls at the latest if the long message does
  // not end the connection.
  for (int i = 0; i < 200 && r >= 0; ++i) {
    r = link.ReadFrame(&f, 1);
    if (r == 0) ++records;
  }
  EXPECT_EQ(records, 1);
  EXPECT_EQ(r, -1);
  link.Close();
}

TEST_F(LibraryLink, FailuresUnloadTheLibrary) {
  // The two failures strike at different stages of opening; after either one the library must be
  // unloaded again, so the second starts from a clean state.
  setenv("ZF_STUBDECODER_FAIL", "initialize", 1);
  EXPECT_EQ(link.Open("dvbt://"), -1);
  EXPECT_FALSE(link.LibraryBound());
  setenv("ZF_STUBDECODER_FAIL", "start", 1);
  EXPECT_EQ(link.Open("dvbt://"), -1);
  EXPECT_FALSE(link.LibraryBound());
  unsetenv("ZF_STUBDECODER_FAIL");
  cSBS1Beast elsewhere("");
  elsewhere.SetLibraryDirectory("/nonexistent");
  testing::internal::CaptureStderr();
  EXPECT_EQ(elsewhere.Open("dvbt://"), -1);
  // The error text has to name the library file, the one hint a user gets about what was being
  // looked for.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("libdump1090.so"), std::string::npos);
}

bool haveDump1090() { return access("/usr/bin/dump1090-mutability", X_OK) == 0; }

// The command is split into words at spaces and the path is not quoted, so the source directory
// must not contain any.
std::string sampleCommand(const char* extra) {
  return std::string("exe:///usr/bin/dump1090-mutability --ifile ") + ZF_SOURCE_DIR +
         "/samples/modes1_2400k.bin " + extra;
}

TEST(Dump1090Child, SampleFramesArriveWithTheirAddresses) {
  // A missing program fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_TRUE(haveDump1090()) << "dump1090-mutability is not installed (make deps installs it)";
  cSBS1Beast link("");
  link.SetPolling(true, 0, 100000);
  ASSERT_EQ(link.Open(sampleCommand("--raw").c_str()), 0);
  ASSERT_EQ(link.Start(), 0);
  pid_t pid = link.ChildPid();
  int last = 0;
  // The limit is far above the 324 records because polls that find nothing count as well while the
  // program is starting.
  auto got = readToEnd(link, &last, 100000);
  EXPECT_EQ(last, -1) << "dump1090 exits at the end of the file";
  link.Close();
  EXPECT_TRUE(processGone(pid));
  ASSERT_EQ(got.size(), 324u);
  std::map<int, int> types;
  for (const ModeSFrame& f : got) {
    ASSERT_EQ(test::recordAddress(f), 0x4D2023u) << messageHex(f);
    ++types[f.packetType()];
  }
  // The three groups add up to the whole: 180 + 21 + 123 = 324, so no other type can be present.
  EXPECT_EQ(types[1], 180) << "DF 17";
  EXPECT_EQ(types[5], 21) << "DF 20 and 21";
  EXPECT_EQ(types[7], 123) << "DF 0, 4, 5 and 11";
}

TEST(Dump1090Child, MlatOutputCarriesCounterTimestamps) {
  ASSERT_TRUE(haveDump1090()) << "dump1090-mutability is not installed (make deps installs it)";
  cSBS1Beast link("");
  // All 324 records are expected with the link's own check turned off as well.
  link.SetOwnCrcCheck(false);
  ASSERT_EQ(link.Open(sampleCommand("--raw --mlat").c_str()), 0);
  link.Start();
  int last = 0;
  auto got = readToEnd(link, &last, 100000);
  link.Close();
  ASSERT_EQ(got.size(), 324u);
  EXPECT_NE(link.CounterStartOffset(), 0u);
  int stamped = 0;
  for (const ModeSFrame& f : got) {
    EXPECT_EQ(test::recordAddress(f), 0x4D2023u);
    // Both parts are tested, because a stamp that falls exactly on a second has no nanoseconds and
    // one just after midnight has second 0.
    if (f.gpsNanos != 0 || f.gpsSecondsOfDay != 0) ++stamped;
  }
  EXPECT_GT(stamped, 300);
}

}  // namespace
}  // namespace zf

namespace zf {
namespace {

// fcntl returns -1 for an invalid descriptor. That has every bit set, so without the sign test it
// would pass as having the flag.
bool closeOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

TEST(BeastSources, DescriptorsAreCloseOnExecAndTcpUsesKeepalive) {
  test::OneShotServer server(beastMessage(kSquitter), /*closeAfter=*/false);
  cSBS1Beast tcp("");
  ASSERT_EQ(tcp.Open(("tcp://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
  int fd = tcp.Descriptor();
  EXPECT_TRUE(closeOnExec(fd));
  int on = 0, idle = 0, interval = 0, probes = 0;
  socklen_t len = sizeof(int);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len);
  // A peer that vanishes silently is probed after 60 idle seconds, then every 10; three unanswered
  // probes end the connection after about 90 seconds.
  EXPECT_EQ(idle, 60);
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(probes, 3);
  tcp.Close();

  test::PtyPair pty;
  cSBS1Beast serial("");
  ASSERT_EQ(serial.Open(pty.slavePath().c_str()), 0);
  EXPECT_TRUE(closeOnExec(serial.Descriptor()));
  serial.Close();

  cSBS1Beast child("");
  ASSERT_EQ(child.Open("exe:///bin/sleep 5"), 0);
  // A child source has its descriptor from Open on, although it is ready only after Start.
  EXPECT_TRUE(closeOnExec(child.Descriptor()));
  child.Close();
}

// A TCP source read on a timer: a receiver that writes each frame on its
// own, a millisecond apart, costs a read per step (all that arrived), not
// one per frame; frames without a receiver time are stamped within a step
// of their arrival; what arrives at once is taken at once, well past the
// 512 bytes a read used to take.
TEST(BeastSources, ATcpSourceIsReadEveryStepTakingAllThatArrived) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  cSBS1Beast link("");
  std::vector<std::pair<uint32_t, int64_t>> reads;  // bytes, monotonic time
  // Notes the size and time of every read. Several frames in one read make one entry, which is how
  // reads are told from frames below.
  link.SetCallbacks(nullptr, [&](const uint8_t*, uint32_t n) { reads.emplace_back(n, monoMicros()); });
  // The kernel completes the connection from the listen queue, so Open can return before accept is
  // called on this same thread.
  ASSERT_EQ(link.Open(("avr-tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str()), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  int one = 1;
  // Without TCP_NODELAY the kernel could hold small writes back and merge them, and a low number
  // of reads would say nothing about the link.
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // AVR lines carry no receiver time: their stamp is the time of the read.
  constexpr int kFrames = 60;
  const std::string line = std::string("*") + kSquitter + ";\n";
  std::vector<int64_t> written;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Taken before the send, so the frame's stamp can never rightly be earlier. The vector is
      // read only after the writer has been joined.
      written.push_back(utcMicros());
      ASSERT_EQ(::send(peer, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Then a burst in one write: far more than 512 bytes, less than the ring.
    std::string burst;
    while (burst.size() + line.size() <= 1900) burst += line;
    // The pause lets the link take the last paced lines first, so the burst is not mixed with them
    // in one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL), ssize_t(burst.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(peer, SHUT_WR);
  });
  int last = 0;
  const int64_t t0 = monoMicros();
  auto got = readToEnd(link, &last, 100000);
  const int64_t elapsed = monoMicros() - t0;
  writer.join();
  // A line is 1 + 28 + 2 = 31 bytes, so 1900 / 31 gives 61 lines, the same number the writer
  // packed. With the 60 paced ones, 121 records are expected.
  const size_t burstFrames = 1900 / line.size();
  ASSERT_EQ(got.size(), kFrames + burstFrames);
  // The paced part: about one read per step (the first comes at once, then
  // every step; a margin of a few reads for a loaded machine).
  size_t pacedReads = 0, pacedBytes = 0;
  while (pacedReads < reads.size() && pacedBytes < kFrames * line.size()) pacedBytes += reads[pacedReads++].first;
  // Measured from the first to the last paced read, so the allowance below grows with the time
  // really taken on a slow machine.
  const int64_t pacedMicros = reads[pacedReads - 1].second - reads[0].second;
  EXPECT_LE(pacedReads, size_t(pacedMicros / (cSBS1Beast::kReadStepMillis * 1000)) + 3)
      << pacedReads << " reads for " << kFrames << " frames in " << pacedMicros << " us";
  // A fixed bound beside the relative one: fewer than 15 reads for 60 frames, however long the
  // paced part took.
  EXPECT_LT(pacedReads, size_t(kFrames / 4)) << "a read per frame";
  for (int i = 0; i < kFrames; ++i) {
    const int64_t stamp = int64_t(got[i].arrivalSeconds) * 1000000 + got[i].arrivalMicros;
    EXPECT_GE(stamp, written[i]) << i;
    // The step, and 30 ms for a loaded machine.
    EXPECT_LE(stamp - written[i], int64_t(cSBS1Beast::kReadStepMillis) * 1000 + 30000) << i;
  }
  // The burst in one read.
  ASSERT_GT(reads.size(), pacedReads);
  // 61 lines of 31 bytes, 1891 in all, must arrive as one entry.
  EXPECT_EQ(reads[pacedReads].first, burstFrames * line.size());
  EXPECT_LT(elapsed, 10000000);
  EXPECT_EQ(last, -1);
  link.Close();
  ::close(peer);
  ::close(listener);
}

TEST(BeastSources, AFullRingIsNotFilledFurther) {
  test::OneShotServer server(beastMessage(kSquitter), /*closeAfter=*/false);
  cSBS1Beast link("");
  ASSERT_EQ(link.Open(("tcp://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
  // One byte more than the ring holds: the surplus is dropped and the count stays at 2048.
  link.Input().put(std::vector<uint8_t>(2049, 0).data(), 2049);
  EXPECT_EQ(link.Input().count(), 2048u);
  // A full ring has its own result, -2, distinct from the -1 that marks the end of the input.
  EXPECT_EQ(link.FillInput(), -2);
  link.Close();
}

}  // namespace
}  // namespace zf
