#include "outputs/feed_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/burst.h"
#include "common/runstate.h"
#include "feed_test_util.h"
#include "outputs/sbs1_emulation.h"

namespace zf {
namespace {

using namespace zf::testing;
using namespace std::chrono_literals;

// The order of the fields matters: server is destroyed before logs, so the log callback, which
// holds a pointer to logs, never outlives its target.
struct Fixture {
  LogCollector logs;
  std::unique_ptr<FeedServer> server;
  // testConfig() overwrites address, port and accept pause, so a port passed in here is lost. The
  // checks are EXPECT because a gtest ASSERT returns from the function and cannot be used in a
  // constructor.
  explicit Fixture(FeedServer::Config c) {
    server = std::make_unique<FeedServer>(testConfig(std::move(c)));
    // Set before start(), so that the lines logged while starting are collected too.
    server->setLog(logs.fn());
    EXPECT_TRUE(server->start());
    EXPECT_TRUE(server->waitListening(10s));
  }
  uint16_t port() const { return server->boundPort(); }
};

TEST(FeedServer, EveryClientReceivesTheSameBytesInOrder) {
  Fixture f(textServerConfig("bs", "127.0.0.1", 0));
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectClient(f.port()));
  // Bytes go only to clients already accepted, so all three must be counted before the first line
  // is sent.
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 3; }));
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "MSG,line," + std::to_string(i) + "\r\n";
    f.server->sendToAll(line);
    expected += line;
  }
  for (int fd : clients) {
    EXPECT_EQ(readBytes(fd, expected.size()), expected);
    ::close(fd);
  }
  EXPECT_TRUE(f.logs.contains("[bs][i]Initializing server\n"));
  // The log shows the configured port 0, not the one the kernel picked.
  EXPECT_TRUE(f.logs.contains("[bs][i]Starting server on 127.0.0.1:0\n"));
  EXPECT_TRUE(f.logs.contains("[bs][i]New client connected 127.0.0.1:"));
}

TEST(FeedServer, QueuedBytesGoOutInOrderWithTheNextSend) {
  auto cfg = textServerConfig("bs", "127.0.0.1", 0);
  cfg.batchBytes = 64;
  // With 60 s the interval cannot run out during the test, so a batch that leaves does so for one
  // of the other reasons.
  cfg.coalesce = 60s;  // only the size bound, sendToAll and flush send here
  Fixture f(cfg);
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->hasClients(); }));
  std::string expected;
  f.server->queue("first;");  // a quiet feed sends at once
  expected += "first;";
  EXPECT_EQ(f.server->queuedBytes(), 0u);
  EXPECT_EQ(readBytes(fd, expected.size()), expected);
  expected.clear();
  // q0; to q9; are 3 bytes each and q10; to q39; 4 bytes, 30 + 120 = 150 in all, so the 64-byte
  // bound is passed inside the loop and a rest may stay queued.
  for (int i = 0; i < 40; ++i) {  // crosses the 64-byte batch many times
    std::string part = "q" + std::to_string(i) + ";";
    f.server->queue(part);
    expected += part;
  }
  // A direct send must first push out what is still queued, or "direct" would overtake the last q
  // parts.
  f.server->sendToAll("direct\n");
  expected += "direct\n";
  std::string big(200, 'B');  // larger than the batch: straight out, in order
  f.server->queue("x");
  f.server->queue(big);
  expected += "x" + big;
  f.server->queue("tail");
  // Only the 4 bytes of "tail" are held: "x" went out ahead of the big block, and the send just
  // before keeps "tail" waiting.
  EXPECT_EQ(f.server->queuedBytes(), 4u);
  f.server->flush();
  expected += "tail";
  EXPECT_EQ(f.server->queuedBytes(), 0u);
  EXPECT_EQ(readBytes(fd, expected.size(), 10s), expected);
  ::close(fd);
}

TEST(FeedServer, AHeldBatchGoesOutByItselfWhenTheIntervalRunsOut) {
  auto cfg = textServerConfig("bs", "127.0.0.1", 0);
  // Long enough for the three calls to fall into one interval, short enough for the listener to
  // send the rest well within the 10 s read.
  cfg.coalesce = 150ms;
  Fixture f(cfg);
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->hasClients(); }));
  f.server->queue("one\n");
  f.server->queue("two\n");  // held: the first went out just now
  f.server->queue("three\n");
  // Nobody calls the server again; the listener sends the rest.
  EXPECT_EQ(readBytes(fd, 14, 10s), "one\ntwo\nthree\n");
  EXPECT_EQ(f.server->queuedBytes(), 0u);
  ::close(fd);
}

// The reader and the master queue from burst threads: nothing leaves, and
// the listener is not woken, until the burst ends; then the batch goes at
// once (bursts far apart), or, right after the last batch (bursts back to
// back), by the listener when the interval runs out.
TEST(FeedServer, ABurstThreadsBatchGoesAtTheEndOfItsBurst) {
  auto cfg = textServerConfig("bs", "127.0.0.1", 0);
  cfg.coalesce = 200ms;
  Fixture f(cfg);
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->hasClients(); }));
  std::thread producer([&] {
    setBurstThread(true);
    f.server->queue("one\n");  // a quiet feed: a direct sender would send it at once
    f.server->queue("two\n");
    EXPECT_EQ(readBytes(fd, 1, 400ms), "") << "sent before the burst ended";
    EXPECT_EQ(f.server->queuedBytes(), 8u);
    const auto ended = std::chrono::steady_clock::now();
    endBurst();
    EXPECT_EQ(readBytes(fd, 8, 10s), "one\ntwo\n");
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 150ms) << "a batch due at the burst's end waited";
    // A burst right after that batch: held for the interval, then sent by
    // the listener with nobody calling the server again.
    f.server->queue("three\n");
    endBurst();
    EXPECT_EQ(f.server->queuedBytes(), 6u);
    EXPECT_EQ(readBytes(fd, 6, 10s), "three\n");
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 200ms - 20ms) << "sooner than the interval";
    setBurstThread(false);
  });
  producer.join();
  ::close(fd);
}

TEST(FeedServer, AnOrderlyStopSendsTheHeldBatchBeforeClosing) {
  auto cfg = textServerConfig("bs", "127.0.0.1", 0);
  cfg.coalesce = 60s;  // the batch would wait a minute
  Fixture f(cfg);
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->hasClients(); }));
  f.server->queue("first\n");  // a quiet feed sends at once
  f.server->queue("last\n");   // held
  ASSERT_EQ(f.server->queuedBytes(), 5u);
  f.server->stop();
  EXPECT_EQ(readBytes(fd, 12, 10s), "first\nlast\n");
  EXPECT_TRUE(peerClosed(fd));
  ::close(fd);
}

TEST(FeedServer, WithoutClientsNothingIsKept) {
  Fixture f(textServerConfig("raw", "127.0.0.1", 0));
  // With no client the bytes are discarded, not saved for a later one. If "abc" or "xyz" had been
  // kept, the 3-byte read below would return them in place of "new".
  f.server->queue("abc", 3);
  EXPECT_EQ(f.server->queuedBytes(), 0u);
  f.server->sendToAll("xyz");  // returns at once
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->hasClients(); }));
  f.server->sendToAll("new");
  EXPECT_EQ(readBytes(fd, 3), "new");
  ::close(fd);
}

// The client limits of the text feeds (6) and of the emulation feed (16).
TEST(FeedServer, OneClientMoreThanTheTableHoldsIsClosedAtOnce) {
  // One row per kind of server: its configuration, the number of clients it holds and the warning
  // it logs when one more arrives.
  struct Case {
    FeedServer::Config config;
    size_t limit;
    std::string refusedLog;
  };
  std::vector<Case> cases = {
      {textServerConfig("bs", "127.0.0.1", 0), 6, "[bs][w]Too many connections!\n"},
      {emulationServerConfig("127.0.0.1", 0), 16, "[basestation][w]Too many connections!\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.config.name);
    Fixture f(c.config);
    std::vector<int> clients;
    for (size_t i = 0; i < c.limit; ++i) {
      clients.push_back(connectClient(f.port()));
      // Clients are added one by one, each counted before the next, so the table is known to be
      // full when the extra one connects.
      ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == i + 1; }));
    }
    int extra = connectClient(f.port());
    // The connect itself succeeds, since the kernel completes it; the refusal shows only as a
    // close right after.
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(peerClosed(extra));
    EXPECT_TRUE(waitFor([&] { return f.logs.contains(c.refusedLog); }));
    EXPECT_EQ(f.server->clientCount(), c.limit);
    EXPECT_EQ(f.server->refusedClients(), 1u);
    f.server->sendToAll("still here\n");
    // Reads exactly the 11 bytes of the line, so nothing is left over to disturb a later read. It
    // also shows that the refusal did not harm the clients in the table.
    for (int fd : clients) EXPECT_EQ(readBytes(fd, 11), "still here\n");
    // A freed slot takes a new client again.
    ::close(clients.back());
    // Taken off the list so that the final loop does not close the same descriptor number twice.
    clients.pop_back();
    // The server must have noticed the hang-up before the next connect, or the newcomer would meet
    // a full table and be refused.
    ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == c.limit - 1; }));
    int again = connectClient(f.port());
    ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == c.limit; }));
    f.server->sendToAll("ok");
    EXPECT_EQ(readBytes(again, 2), "ok");
    ::close(again);
    ::close(extra);
    for (int fd : clients) ::close(fd);
  }
}

// A client that stops reading is dropped once its socket and backlog have
// taken nothing for about 2 s; the producer never waits for it and the other
// clients get every byte.
TEST(FeedServer, StalledClientIsDroppedWhileTheOthersReceiveEverything) {
  auto cfg = textServerConfig("bs", "127.0.0.1", 0);
  cfg.sendBufferBytes = 8 * 1024;
  cfg.maxBacklogBytes = 64 * 1024 * 1024;  // only the time-out drops it here
  Fixture f(cfg);
  const auto fdsBefore = openFds().size();
  int stalled = connectClient(f.port(), 4096);
  int a = connectClient(f.port());
  int b = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 3; }));

  std::string sent;
  std::atomic<bool> done{false};
  std::string gotA, gotB;
  std::atomic<size_t> sizeA{0}, sizeB{0};  // what the waits below read while the readers run
  auto reader = [&](int fd, std::string* out, std::atomic<size_t>* size) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (done) return;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      out->append(buf, static_cast<size_t>(n));
      size->store(out->size());
    }
  };
  std::thread ra(reader, a, &gotA, &sizeA), rb(reader, b, &gotB, &sizeB);

  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  std::chrono::steady_clock::time_point droppedAt{};
  int line = 0;
  while (std::chrono::steady_clock::now() - start < 20s) {
    std::string text = "MSG,3,333," + std::to_string(line++) + ",ABCDEF,payload-payload-payload\r\n";
    auto t0 = std::chrono::steady_clock::now();
    f.server->sendToAll(text);
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    sent += text;
    if (f.server->clientCount() == 2 && droppedAt == std::chrono::steady_clock::time_point{})
      droppedAt = std::chrono::steady_clock::now();
    if (droppedAt != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - droppedAt > 300ms)
      break;
    std::this_thread::sleep_for(200us);
  }
  ASSERT_NE(droppedAt, std::chrono::steady_clock::time_point{}) << "stalled client never dropped";
  // Not dropped on the first full buffer: it had its 2 s.
  EXPECT_GE(droppedAt - start, 1500ms);
  // The producer never waited for the stalled client.
  EXPECT_LT(longest, 1500ms);

  ASSERT_TRUE(waitFor([&] { return sizeA.load() >= sent.size() && sizeB.load() >= sent.size(); }, 20s));
  done = true;
  ra.join();
  rb.join();
  EXPECT_TRUE(gotA == sent);
  EXPECT_TRUE(gotB == sent);
  EXPECT_TRUE(f.logs.contains("[bs][i]Client disconnected, 2 left\n"));
  EXPECT_EQ(f.server->droppedClients(), 1u);
  // The dropped client's descriptor was closed: the stalled side sees the end.
  EXPECT_TRUE(peerClosed(stalled, 20s));
  ::close(stalled);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(waitFor([&] { return f.server->clientCount() == 0; }));
  EXPECT_TRUE(waitFor([&] { return openFds().size() <= fdsBefore; }));
}

TEST(FeedServer, ClientWhoseBacklogOutgrowsItsCapIsDropped) {
  auto cfg = textServerConfig("raw", "127.0.0.1", 0);
  cfg.sendBufferBytes = 4096;
  // Small enough for the size cap to be what ends this client: each send adds 1 KiB that nobody
  // reads.
  cfg.maxBacklogBytes = 16 * 1024;
  Fixture f(cfg);
  int stalled = connectClient(f.port(), 4096);
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }));
  std::string chunk(1024, 'x');
  // Offers up to 4096 x 1 KiB = 4 MiB, far more than the cap and the small socket buffers hold,
  // and stops as soon as the client is gone.
  for (int i = 0; i < 4096 && f.server->hasClients(); ++i) f.server->sendToAll(chunk);
  EXPECT_EQ(f.server->clientCount(), 0u);
  EXPECT_TRUE(f.logs.contains("[raw][i]Client disconnected, 0 left\n"));
  ::close(stalled);
}

TEST(FeedServer, ClientThatHangsUpIsDroppedWithoutTraffic) {
  Fixture f(textServerConfig("bs", "127.0.0.1", 0));
  const auto before = openFds().size();
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }));
  ::close(fd);
  // Nothing is sent in this test, so the server has to find the hang-up by watching the socket and
  // not through a failed write.
  EXPECT_TRUE(waitFor([&] { return f.server->clientCount() == 0; }));
  EXPECT_TRUE(waitFor([&] { return openFds().size() <= before; }));
}

// Bad clients: connect and reset at once, connect and leave, send rubbish,
// hundreds of times in a row. The server keeps serving the good client and
// holds no descriptor for the ones that went.
TEST(FeedServer, ConnectionStormsLeaveDescriptorsBoundedAndServiceRunning) {
  for (auto cfg : {textServerConfig("bs", "127.0.0.1", 0), emulationServerConfig("127.0.0.1", 0)}) {
    SCOPED_TRACE(cfg.name);
    cfg.listenBacklog = 128;  // the storm is not about the kernel's SYN queue
    Fixture f(cfg);
    // Taken after the start, so the server's own descriptors are part of it.
    const auto baseline = openFds().size();
    int good = connectClient(f.port());
    ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }));
    for (int i = 0; i < 300; ++i) {
      int fd = connectClient(f.port());
      if (fd < 0) continue;
      // The 300 rounds are spread evenly, 100 for each way of leaving.
      switch (i % 3) {
        case 0: {  // reset at once
          // Lingering switched on with a time of 0 makes close() send a reset in place of the
          // normal shutdown.
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
          break;
        }
        case 1: {  // rubbish to a feed port
          std::string junk(2000, '\x1a');
          // The server may have closed this connection already, for instance with a full table;
          // MSG_NOSIGNAL then gives an error where SIGPIPE would end the test process.
          ssize_t r = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
          (void)r;
          break;
        }
        default:
          break;  // plain close
      }
      ::close(fd);
      // Sent at i = 0, 50, 100, 150, 200 and 250, six ticks in all.
      if (i % 50 == 0) f.server->sendToAll("tick\n");
    }
    EXPECT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }, 20s));
    // The 2 extra descriptors are the two ends of the good client's connection.
    EXPECT_TRUE(waitFor([&] { return openFds().size() <= baseline + 2; }, 20s))
        << openFds().size() << " open, baseline " << baseline;
    // The good client received every tick and still receives.
    f.server->sendToAll("final\n");
    // Six ticks of 5 bytes and "final\n" with 6 make 36 bytes.
    std::string got = readBytes(good, 6 * 5 + 6, 10s);
    EXPECT_EQ(got, "tick\ntick\ntick\ntick\ntick\ntick\nfinal\n");
    ::close(good);
  }
}

TEST(FeedServer, ClientThatNeverReadsButSendsIsServedAndDrained) {
  Fixture f(textServerConfig("bs", "127.0.0.1", 0));
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }));
  std::string junk(256 * 1024, 'j');
  size_t off = 0;
  // A blocking send may take only part of the data, so off moves on by what was accepted. If the
  // server left the input unread, this loop could block once the buffers were full.
  while (off < junk.size()) {
    ssize_t n = ::send(fd, junk.data() + off, junk.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  f.server->sendToAll("line\n");
  EXPECT_EQ(readBytes(fd, 5), "line\n");
  // Unasked input is no reason for a drop: the client is still in the table after 256 KiB of it.
  EXPECT_EQ(f.server->clientCount(), 1u);
  ::close(fd);
}

TEST(FeedServer, EveryDescriptorItOpensIsCloseOnExec) {
  // Taken before the server exists, so that what is new later belongs to the server or is the
  // test's own client, which is skipped below.
  const auto before = openFds();
  Fixture f(emulationServerConfig("127.0.0.1", 0));
  int fd = connectClient(f.port());
  ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 1; }));
  for (int d : openFds()) {
    if (before.count(d) || d == fd) continue;
    int flags = fcntl(d, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << d;
  }
  ::close(fd);
}

TEST(FeedServer, StopClosesTheListenerAndEveryClient) {
  // The inner block destroys the Fixture before the final count, so an exact match can be demanded
  // there.
  const auto before = openFds().size();
  {
    Fixture f(textServerConfig("raw", "127.0.0.1", 0));
    // Read while the server is listening, for the connect attempt after the stop.
    const uint16_t port = f.port();
    int a = connectClient(port), b = connectClient(port);
    ASSERT_TRUE(waitFor([&] { return f.server->clientCount() == 2; }));
    f.server->stop();
    EXPECT_TRUE(peerClosed(a));
    EXPECT_TRUE(peerClosed(b));
    EXPECT_LT(connectClient(port), 0);  // nothing listens any more
    EXPECT_TRUE(f.logs.contains("[raw][i]Server terminated!\n"));
    ::close(a);
    ::close(b);
    f.server->stop();  // twice is harmless
  }
  EXPECT_EQ(openFds().size(), before);
}

TEST(FeedServer, BindFailureEndsOnlyThatListener) {
  Fixture first(textServerConfig("bs", "127.0.0.1", 0));
  // Built without testConfig(), which would set the port back to 0 and so avoid the clash.
  auto cfg = textServerConfig("raw", "127.0.0.1", first.port());
  LogCollector logs;
  FeedServer second(cfg);
  second.setLog(logs.fn());
  // start() succeeds even though the bind fails; the failure is reported through waitListening()
  // and the log. On Linux errno 98 is EADDRINUSE.
  ASSERT_TRUE(second.start());
  EXPECT_FALSE(second.waitListening(10s));
  EXPECT_TRUE(logs.contains("[raw][e]Could not bind socket to *:" + std::to_string(first.port()) +
                            ", errno=98\n"));
  second.stop();
  // The first one is untouched.
  int fd = connectClient(first.port());
  ASSERT_TRUE(waitFor([&] { return first.server->clientCount() == 1; }));
  ::close(fd);
}

TEST(FeedServer, BadBindAddressIsReported) {
  auto cfg = textServerConfig("bs", "not-an-address", 0);
  LogCollector logs;
  FeedServer s(cfg);
  s.setLog(logs.fn());
  // An address that cannot be parsed takes the same path as a failed bind; 22 is EINVAL on Linux.
  ASSERT_TRUE(s.start());
  EXPECT_FALSE(s.waitListening(10s));
  EXPECT_TRUE(logs.contains("[bs][e]Could not bind socket to *:0, errno=22\n"));
}

TEST(FeedServer, EmulationListenerRetriesAfterASocketError) {
  Fixture first(textServerConfig("bs", "127.0.0.1", 0));
  auto cfg = emulationServerConfig("127.0.0.1", first.port());
  // A short delay between attempts, so several failures fit into the wait below.
  cfg.restartDelay = 50ms;
  cfg.acceptPause = 0ms;
  LogCollector logs;
  FeedServer emu(cfg);
  emu.setLog(logs.fn());
  ASSERT_TRUE(emu.start());
  const std::string failed = "[basestation][e]Could not start server on port " +
                             std::to_string(first.port()) + "\n";
  // Two failures prove that the listener tried again, where the text server above gives up after
  // its first failed bind.
  EXPECT_TRUE(waitFor([&] { return logs.count(failed) >= 2; }));
  // Once the port is free the emulation listener takes it.
  first.server->stop();
  EXPECT_TRUE(emu.waitListening(10s));
  EXPECT_TRUE(logs.contains("[basestation][i]Thread started\n"));
  EXPECT_TRUE(logs.contains("[basestation][i]Creating server socket\n"));
  EXPECT_TRUE(logs.contains("[basestation][i]Waiting for a connection\n"));
  emu.stop();
  EXPECT_TRUE(logs.contains("[basestation][i]Terminating on request\n"));
}

TEST(FeedServer, ListenerEndsWhenTheRunningFlagIsCleared) {
  Fixture f(textServerConfig("bs", "127.0.0.1", 0));
  // Clears the flag without calling stop(), so the listener has to notice it by itself.
  clearRunning();
  EXPECT_TRUE(waitFor([&] { return f.logs.contains("[bs][i]Server terminated!\n"); }));
  // Without this the servers of later tests in the same process would find the flag cleared and
  // end.
  resetRunning();
}

// The server is never started, so no listener removes clients meanwhile and the counts change only
// through the calls made here.
TEST(FeedServer, AddAndRemoveClientDirectly) {
  auto cfg = testConfig(textServerConfig("bs", "127.0.0.1", 0));
  FeedServer s(cfg);
  LogCollector logs;
  s.setLog(logs.fn());
  int sv[2];
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // addClient() returns the new number of clients, 1 to 6, and takes over the descriptor; the
    // test closes only its own end.
    EXPECT_EQ(s.addClient(sv[0]), i + 1);
    ::close(sv[1]);
  }
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The seventh exceeds the text feed's limit of 6. Ownership passes even on refusal, so the
  // caller must not close sv[0] again.
  EXPECT_EQ(s.addClient(sv[0]), -1);
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // the refused socket was closed
  ::close(sv[1]);
  s.removeClient(0);
  EXPECT_EQ(s.clientCount(), 5u);
  EXPECT_TRUE(logs.contains("[bs][i]Client disconnected, 5 left\n"));
  s.removeClient(99);  // out of range: nothing
  EXPECT_EQ(s.clientCount(), 5u);
}

}  // namespace
}  // namespace zf
