// The reader thread: owns one receiver link for the life of the process,
// opens it, reads frames, filters and time-stamps them, pushes them into the
// message ring, publishes connection figures and reconnects after every
// failure. It also replays SBS-1 record files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder/mode_s_frame.h"
#include "receivers/reader_settings.h"

namespace zf {

class cSBS1;
class cSBS1Beast;
class MessageRing;

// Status key: frames the link refused for a failed parity check.
inline constexpr const char* kKeyParityRefused = "num_parity_refused";

// What the reader reads of the options besides its slot, and what it asks
// of the rest of the station. Every member may be left empty.
struct ReaderHooks {
  // Builds the link for a kind (empty: the real link classes).
  std::function<cSBS1*(ReceiverKind kind, bool radarcape)> makeLink;
  // Asks the process to stop (after a play-once replay).
  std::function<void()> requestStop;
  // True once the feed thread has applied the downloaded feed configuration.
  std::function<bool()> feedConfigApplied;
  // Clients of the SBS-1 emulation feed (the record replay's pacing).
  std::function<int()> emulationClients;
  // Runs the FPGA programming command; returns its output and status.
  std::function<std::string(const std::string& command, int* status)> runCommand;
  // Hands a GPS frame time to the clock correction.
  // True when the clock took the time (a time too far from the system
  // clock, or GPS time not enabled, is refused).
  std::function<bool(int64_t seconds, int64_t micros)> setClockFromGps;
  // Resolves a receiver host name to dotted IPv4 text ("" when it fails).
  std::function<std::string(const std::string& host)> resolveHost;
  // Raw feed and raw capture: every forwarded frame and every input chunk of
  // the Beast family, on the reader thread.
  std::function<void(const uint8_t*, uint32_t)> rawForward;
  // The raw feed for AVR text sources, which have no Beast copy: gets the
  // Mode S message itself (7 or 14 bytes; 2 for Mode A/C).
  std::function<void(const uint8_t*, uint32_t)> rawForwardAvr;
  std::function<void(const uint8_t*, uint32_t)> rawCapture;
  std::function<void()> closeRawCapture;
  // The Beast output feed: every frame that passed the filters, as one
  // escaped Beast frame (the receiver's own timestamp and signal byte where
  // it gave them), on the reader thread. Empty: the feed is off.
  std::function<void(const uint8_t*, uint32_t)> beastOut;
};

// Options the reader reads at start (the address filter, play-once,
// real-time, wait-for-config, the FPGA rule and the GPS clock).
struct ReaderOptions {
  uint32_t filterAddress = 0;  // stored as address AND mask; 0 = no filter
  uint32_t filterMask = 0xFFFFFF;
  bool playOnce = false;
  bool realTime = false;
  bool waitForConfig = false;
  bool fpgaProg = false;
  std::string fpgaExe;
  bool gpsClock = false;  // --gps-time: the GPS may set the clock
  bool rawFeed = false;   // the raw feed server runs
  bool rawCapture = false;
  // Arguments for the built-in decoder library (--ppm, --gain); empty: none.
  std::vector<std::string> libraryArgs;
};

class Reader {
 public:
  Reader(int index, const ReaderSettings& settings, const ReaderOptions& options,
         MessageRing& ring, ReaderHooks hooks);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The thread body: returns when the process stops or a play-once replay
  // has finished and the ring has drained.
  int run();

  // The address and packet-type filters.
  bool passesFilters(const ModeSFrame& frame) const;
  // The FPGA suspicion rule over messages, resyncs and seconds of silence.
  static bool fpgaSuspect(uint32_t messages, uint32_t resyncs, int64_t silentSeconds);
  // One pass over a record file; returns false when it could not be opened
  // (or is of the unsupported byte order).
  bool replayRecordFile(const std::string& path);

  uint32_t messages() const { return messages_; }
  uint32_t parityRefused() const;
  uint32_t pushed() const { return pushed_; }

 private:
  enum class Cycle { Again, Stop };
  // A host that does not resolve is no failed connection: nothing was tried.
  enum class OpenResult { Opened, Failed, Unresolved };

  Cycle connectCycle();
  OpenResult openLink(const std::string& source);
  std::function<void(const uint8_t*, uint32_t)> forwarder(cSBS1Beast* beast) const;
  void processLoop();
  bool stamp(ModeSFrame& frame);
  void deliver(ModeSFrame& frame);
  // Hands the frame just read (its record) to the Beast output feed.
  void forwardBeastOut(const ModeSFrame& frame);
  // Frames go to the ring a few at a time (one lock and one wake-up for
  // all): a recording's as soon as a chunk is full, a live source's also
  // whenever the link holds no further whole frame, so no frame waits for
  // the next read from the receiver.
  void queueFrame(const ModeSFrame& frame);
  // wake false: more of the same read follows (see MessageRing::pushWithin).
  void flushQueued(bool wake = true);
  // The queued frames to the ring, the feeds' held batches to their clients.
  void handOver();
  void handOverBeforeWait(cSBS1Beast* beast);
  void sendStartCommand();
  void waitForRingToDrain();
  uint32_t resyncs() const;
  bool fileSource() const;
  void publishCounters();

  const int index_;
  const ReaderSettings settings_;
  const ReaderOptions options_;
  MessageRing& ring_;
  ReaderHooks hooks_;
  std::unique_ptr<cSBS1> link_;
  std::string lastSource_;
  bool crcCheck_;
  const bool fileSource_;  // a recording: waits for room in the ring

  // Per connection.
  uint32_t messages_ = 0;
  uint32_t pushed_ = 0;
  uint32_t idleReads_ = 0;
  int64_t idleSinceMicros_ = 0;  // monotonic: the first read of an idle stretch
  bool handsOverBeforeWait_ = false;
  int64_t lastFrameTime_ = 0;
  int64_t nextPublication_ = 0;
  uint32_t lastGpsSecondsOfDay_ = 0;
  int64_t lastPushMono_ = 0;
  bool havePushed_ = false;
  int64_t utcMidnight_ = 0;
  uint32_t gpsDay_ = 0xFFFFFFFF;
  ModeSFrame work_;
  static constexpr uint32_t kQueueChunk = 64;
  std::unique_ptr<ModeSFrame[]> queued_;
  uint32_t queuedCount_ = 0;
};

// The display name of a kind ("SBSX-USB", "Generic", ...).
const char* receiverDisplayName(ReceiverKind kind, bool radarcape);

// The thread function: names the thread "th_reader" and runs a reader.
int th_reader(int index, const ReaderSettings& settings, const ReaderOptions& options,
              ReaderHooks hooks);

}  // namespace zf
