/*
 * Runs one receiver connection after another until the process stops, or replays a record file
 * through the same queue. run builds the link once and repeats connectCycle, which opens the link,
 * lets processLoop read frames one at a time into work_, and closes it again. A frame is filtered,
 * stamped and then delivered into a small chunk that flushQueued moves to the shared message ring.
 * Links that announce their waits trigger the hand-over themselves; for the others processLoop
 * decides when to flush. The clock, pacing and idle state lives in the members and belongs to the
 * reader thread, while the GPS state is shared with the rest of the station.
 */
#include "receivers/reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/burst.h"
#include "common/clock.h"
#include "wire/beast_frame.h"
#include "wire/gps_time.h"
#include "common/lock.h"
#include "common/resolver.h"
#include "common/runstate.h"
#include "common/util.h"
#include "decoder/message_ring.h"
#include "decoder/mode_s.h"
#include "common/status.h"
#include "receivers/beast.h"
#include "receivers/beast_copy.h"
#include "receivers/sbs1.h"
#include "receivers/sbs1_protocol.h"
#include "receivers/sbs1tcp/sbs1_tcp.h"

namespace zf {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kRetryWait = seconds(5);
constexpr auto kDrainStep = milliseconds(10);
constexpr auto kPacingStep = milliseconds(100);
// How long a live source waits for room in a full ring before the oldest
// frames are dropped: long enough for the master to work off a burst, short
// enough that the receiver's own buffer (the socket, the serial driver)
// holds what arrives meanwhile.
constexpr auto kLiveRoomWait = milliseconds(250);
// Both are seconds added to a frame or connect time: after a connect at 1000 the figures go out
// with the first delivered frame stamped 1010 or later, and a frame at 1012 puts the next round at
// 1042.
constexpr int64_t kPublishFirstS = 10;
constexpr int64_t kPublishEveryS = 30;
constexpr int64_t kIdleChecksAfterMicros = 2000000;
constexpr uint32_t kFpgaMinFrames = 1000;
constexpr double kFpgaResyncShare = 0.8;
constexpr int64_t kFpgaSilenceS = 1200;
// The frame may be 0 to 29 seconds ahead of the last GPS report; 30 seconds, or one second behind,
// already counts as disagreement.
constexpr uint32_t kGpsAgreementS = 30;
constexpr const char* kMicroAdsbStart = "#43-02-\r";

// A record of the record-replay file: time, packet type, length, image.
constexpr size_t kRecordHeader = 6;
// Seven bytes of a record image are not payload, so this lower bound also keeps the unsigned
// length - 7 from wrapping.
constexpr uint8_t kMinRecordLength = 7;
constexpr uint32_t kMaxRecordPayload = 200;


bool isDottedQuad(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A read may return fewer bytes than asked, so this loops until n bytes are in, and repeats a read
// that a signal interrupted. End of file in the middle counts as failure, so a truncated last
// record is never used.
bool readFully(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Sleeps up to `total` in steps of `step`, leaving early when the process stops.
void sleepSteps(std::chrono::microseconds total, std::chrono::microseconds step) {
  // The last step is cut to what is left, so a total that is no multiple of the step is not
  // overslept.
  for (auto left = total; left.count() > 0 && running(); left -= step)
    sleepWhileRunning(std::min(step, left));
}

}  // namespace

const char* receiverDisplayName(ReceiverKind kind, bool radarcape) {
  switch (kind) {
    case ReceiverKind::Sbs1Usb: return "SBSX-USB";
    case ReceiverKind::Sbs1Tcp: return "SBSX-TCP";
    case ReceiverKind::Sbs1Record: return "SBS1 Record";
    case ReceiverKind::PlaneGadget: return "PlaneGadget";
    case ReceiverKind::MicroAdsb: return "microADSB";
    case ReceiverKind::Beast: return radarcape ? "Radarcape" : "Generic";
    default: return "";
  }
}

Reader::Reader(int index, const ReaderSettings& settings, const ReaderOptions& options,
               MessageRing& ring, ReaderHooks hooks)
    : index_(index),
      settings_(settings),
      options_(options),
      ring_(ring),
      hooks_(std::move(hooks)),
      crcCheck_(settings.sbs1CrcCheck),
      fileSource_(settings.kind == ReceiverKind::Sbs1Record ||
                  settings.source.rfind("file://", 0) == 0) {
  work_.clear();
  if (!hooks_.makeLink) {
    hooks_.makeLink = [](ReceiverKind kind, bool) -> cSBS1* {
      switch (kind) {
        case ReceiverKind::Sbs1Usb:
        case ReceiverKind::Sbs1Record: return new cSBS1();
        case ReceiverKind::Sbs1Tcp: return new cSBS1Tcp();
        case ReceiverKind::PlaneGadget: return new cSBS1Beast("");
        case ReceiverKind::MicroAdsb: return new cSBS1Beast(kMicroAdsbStart);
        case ReceiverKind::Beast: return new cSBS1Beast("");
        default: return nullptr;
      }
    };
  }
  if (!hooks_.resolveHost) {
    hooks_.resolveHost = [](const std::string& host) -> std::string {
      uint32_t a = resolveHost(host);
      if (a == INADDR_NONE) return "";
      in_addr in{a};
      char buf[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, &in, buf, sizeof buf) ? buf : "";
    };
  }
  if (!hooks_.runCommand) {
    hooks_.runCommand = [](const std::string& c, int* status) { return zf::runCommand(c, status); };
  }
}

// Defined here because the header only forward-declares cSBS1, and unique_ptr needs the complete
// class to delete it.
Reader::~Reader() = default;

// Two independent signs: too many resyncs among enough input, or long silence. With 200 messages
// and 800 resyncs the total is 1000 and the share 0.8, so it is true; with 100 and 800 the total
// of 900 is too small and only the silence decides. The minimum also keeps the division away from
// a zero total, and the 64-bit sum cannot wrap.
bool Reader::fpgaSuspect(uint32_t m, uint32_t r, int64_t silentSeconds) {
  uint64_t total = uint64_t(m) + r;
  if (total >= kFpgaMinFrames && double(r) / double(total) >= kFpgaResyncShare) return true;
  return silentSeconds >= kFpgaSilenceS;
}

bool Reader::passesFilters(const ModeSFrame& frame) const {
  // Only records that came with an SBS-1 checksum can be checked: the AVR
  // links of microADSB and PlaneGadget sticks deliver none.
  if (crcCheck_ && frame.packetChecksum != ModeSFrame::kNoChecksum && !sbs1RecordCrcOk(frame))
    return false;
  if (settings_.messageTypeFilter != 0 && frame.packetType() != settings_.messageTypeFilter) return false;
  // filterAddress is already masked, so only the frame's address is masked before the comparison.
  // With mask 0xFFF000 and filter 0x3C6000, address 0x3C6ABC gives 0x3C6000 and passes.
  if (options_.filterAddress != 0) {
    uint32_t address = frameAddress(frame) & 0xFFFFFF;
    if ((address & options_.filterMask) != options_.filterAddress) return false;
  }
  return true;
}

bool Reader::fileSource() const { return fileSource_; }

// The figure is the number of bytes the link skipped, not of resync events. The cast of a missing
// link gives null, so this and parityRefused also work during a replay without a link.
uint32_t Reader::resyncs() const {
  if (settings_.kind != ReceiverKind::Beast) return 0;
  auto* beast = dynamic_cast<cSBS1Beast*>(link_.get());
  return beast ? beast->SkippedBytes() : 0;
}

uint32_t Reader::parityRefused() const {
  auto* beast = dynamic_cast<cSBS1Beast*>(link_.get());
  return beast ? beast->ParityRefused() : 0;
}

void Reader::publishCounters() {
  status().set("num_messages", messages_);
  status().set("num_resyncs", resyncs());
  status().set(kKeyParityRefused, parityRefused());
}

void Reader::waitForRingToDrain() {
  while (ring_.count() > 0 && running()) sleepWhileRunning(kDrainStep);
}

// Goes out twice per connection, after a successful start and again before the close. Other
// receiver kinds get nothing.
void Reader::sendStartCommand() {
  if (settings_.kind != ReceiverKind::Sbs1Usb && settings_.kind != ReceiverKind::Sbs1Tcp) return;
  ModeSFrame command;
  makeSbs1StartCommand(command);
  link_->SendCommand(&command, 1);
}

int Reader::run() {
  work_.clear();
  link_.reset(hooks_.makeLink(settings_.kind, settings_.radarcape));
  // A record replay reads its file directly, so it is the one kind that may run without a link;
  // any other kind ends the process here.
  if (settings_.kind != ReceiverKind::Sbs1Record && !link_) {
    std::printf("Unsupported receiver type %u!\n", unsigned(settings_.kind));
    std::fflush(stdout);
    std::exit(255);
  }
  if (link_) {
    // Makes stamp give the link the UTC offset at the first frame it handles outside real-time
    // mode.
    if (settings_.kind == ReceiverKind::Beast) gpsTime().utcOffsetPending = true;
    if (settings_.resync) link_->SetResync(true);
    if (settings_.sbsVariant == 3) link_->SetVariant(true);
  }
  if (options_.waitForConfig && hooks_.feedConfigApplied) {
    while (running() && !hooks_.feedConfigApplied()) sleepWhileRunning(seconds(1));
  }
  std::printf("[reader][i][%d]Initializing reader\n", index_);
  status().set("rx_connected", 0);

  while (running()) {
    if (connectCycle() == Cycle::Stop) break;
  }
  // The link may hold the raw capture callback, so it is destroyed before the capture is closed.
  link_.reset();
  std::printf("[reader][i]Terminating on request\n");
  if (hooks_.closeRawCapture) hooks_.closeRawCapture();
  return 0;
}

// Called for each connection attempt on the same link object, so the callbacks and polling
// settings are set anew each time, before the link is opened.
Reader::OpenResult Reader::openLink(const std::string& source) {
  auto result = [](bool ok) { return ok ? OpenResult::Opened : OpenResult::Failed; };
  const char* shown = source.empty() ? "DEFAULT" : source.c_str();
  switch (settings_.kind) {
    case ReceiverKind::Sbs1Usb:
      std::printf("[reader][i][%d]Connecting to SBS1 receiver via USB (%s)\n", index_, shown);
      return result(link_->Open(source.c_str()) == 0);
    case ReceiverKind::PlaneGadget:
    case ReceiverKind::MicroAdsb: {
      auto* beast = static_cast<cSBS1Beast*>(link_.get());
      handOverBeforeWait(beast);
      if (options_.rawFeed) beast->SetCallbacks(forwarder(beast), hooks_.rawCapture);
      std::printf(settings_.kind == ReceiverKind::PlaneGadget
                      ? "[reader][i][%d]Connecting to PlaneGadget receiver via (%s)\n"
                      : "[reader][i][%d]Connecting to microADSB receiver via (%s)\n",
                  index_, source.c_str());
      return result(link_->Open(source.c_str()) == 0);
    }
    case ReceiverKind::Beast: {
      auto* beast = static_cast<cSBS1Beast*>(link_.get());
      handOverBeforeWait(beast);
      // Switches the SBS-1 checksum test off for the rest of this reader's life, whatever the
      // settings said.
      crcCheck_ = false;
      std::printf("[reader][i][%d]Connecting to %s receiver via (%s)\n", index_,
                  receiverDisplayName(settings_.kind, settings_.radarcape), source.c_str());
      // A stop ends the poll at once (stopDescriptor), so an idle link waits
      // a whole second per poll.
      beast->SetPolling(true, 1, 0);
      if (!options_.libraryArgs.empty()) beast->SetLibraryArguments(options_.libraryArgs);
      if (options_.rawFeed || options_.rawCapture)
        beast->SetCallbacks(options_.rawFeed ? forwarder(beast) : nullptr,
                            options_.rawCapture ? hooks_.rawCapture : nullptr);
      return result(link_->Open(source.c_str()) == 0);
    }
    case ReceiverKind::Sbs1Tcp: {
      auto* tcp = static_cast<cSBS1Tcp*>(link_.get());
      // The shortened copy serves the dotted-quad test and, if it passes, the connect. A dotted
      // quad has at most 15 characters, so the cut loses nothing of one; a host name is resolved
      // from the full source.
      std::string address = source.substr(0, 24);
      if (!isDottedQuad(address)) {
        std::printf("[reader][i][%d]Resolving IP address for %s\n", index_, source.c_str());
        address = hooks_.resolveHost(source);
        if (address.empty()) {
          std::printf("[reader][e][%d]Could not resolve %s\n", index_, source.c_str());
          return OpenResult::Unresolved;
        }
      }
      std::printf("[reader][i][%d]Connecting to SBS1 receiver on %s:%d\n", index_, address.c_str(),
                  int(settings_.sbs1TcpPort));
      tcp->SetPolling(true, 0, 100000);
      return result(tcp->ConnectTcp(address.c_str(), settings_.sbs1TcpPort) == 0);
    }
    default:
      return OpenResult::Failed;
  }
}

// From here on processLoop leaves the flushing to the link's callback. The callback captures this
// reader, which is sound because the reader owns the link.
void Reader::handOverBeforeWait(cSBS1Beast* beast) {
  beast->SetBeforeWait([this] { handOver(); });
  handsOverBeforeWait_ = true;
}

// The ring comes first, so the frames are with the decoder before the feeds' held output is
// released.
void Reader::handOver() {
  flushQueued();
  endBurst();  // what the raw feed queued goes out too
}

// The raw feed gets what local clients of an AVR source expect: AVR lines.
std::function<void(const uint8_t*, uint32_t)> Reader::forwarder(cSBS1Beast* beast) const {
  // Without an AVR hook the Beast hook gets the frames of all source modes. Otherwise the returned
  // function holds its own copies of both hooks, but only a plain pointer to the link, so it must
  // not outlive the link.
  if (!hooks_.rawForwardAvr) return hooks_.rawForward;
  auto beastForward = hooks_.rawForward;
  auto avrForward = hooks_.rawForwardAvr;
  return [beast, beastForward, avrForward](const uint8_t* bytes, uint32_t length) {
    // The mode is asked for with each frame, not once at set-up, so the choice follows the link's
    // current source mode.
    if (beast->SourceMode() != BeastSourceMode::Avr) {
      if (beastForward) beastForward(bytes, length);
      return;
    }
    uint8_t message[14];
    uint32_t n = beastFrameMessage(bytes, length, message, sizeof message);
    if (n > 0) avrForward(message, n);
  };
}

// One attempt from open to close, including the wait before the next. Stop ends run; Again means
// the wait is over and the same source is tried once more.
Reader::Cycle Reader::connectCycle() {
  std::string source = settings_.source.empty() ? lastSource_ : settings_.source;
  lastSource_ = source;

  bool opened;
  OpenResult how = OpenResult::Failed;
  // A file that cannot be opened falls through to the common failure branch below and is tried
  // again after the retry wait, even with playOnce.
  if (settings_.kind == ReceiverKind::Sbs1Record) {
    opened = replayRecordFile(source);
    if (opened) {
      waitForRingToDrain();
      if (options_.playOnce) {
        if (hooks_.requestStop) hooks_.requestStop();
        return Cycle::Stop;
      }
      sleepSteps(kRetryWait, seconds(1));
      return Cycle::Again;
    }
  } else {
    how = openLink(source);
    opened = how == OpenResult::Opened;
  }
  if (how == OpenResult::Unresolved) {
    // Reported where it happened; straight to the retry wait.
    sleepWhileRunning(kRetryWait);
    return running() ? Cycle::Again : Cycle::Stop;
  }
  if (!opened) {
    std::fprintf(stderr, "[reader][e][%d]Could not connect to %s\n", index_,
                 source.empty() ? "receiver" : source.c_str());
    status().set("last_rx_connect_status", "E1");
    sleepWhileRunning(kRetryWait);
    return running() ? Cycle::Again : Cycle::Stop;
  }

  int64_t now = utcSeconds();
  status().setTime("last_rx_connect_time", now, false);
  status().setTime("last_rx_connect_time_s", now, true);
  status().addToCounter("num_rx_connects", 1);
  if (link_->Start() == 0) {
    status().set("last_rx_connect_status", "OK");
    sendStartCommand();
  }

  processLoop();
  // processLoop can leave through a timeout or a failed read with a part-filled chunk, so the rest
  // is pushed before the connection is taken down.
  handOver();
  // The connection's final count, for whoever reads the monitor after it.
  publishCounters();

  status().set("rx_connected", 0);
  status().set(kKeyParityRefused, parityRefused());
  sendStartCommand();
  std::printf("[reader][i][%d]Connection terminated\n", index_);
  link_->Close();

  if (options_.playOnce) {
    // The stop request comes after the ring is empty; asked for earlier, it could end the process
    // with frames still undecoded.
    waitForRingToDrain();
    if (hooks_.requestStop) hooks_.requestStop();
    return Cycle::Stop;
  }
  sleepSteps(kRetryWait, seconds(1));
  return Cycle::Again;
}

// Reads one connection until the process stops, the link is no longer ready, a read fails, the
// global timeout passes or the FPGA is suspected. It never reconnects itself: leaving the loop is
// enough, as connectCycle closes and retries.
void Reader::processLoop() {
  // Starting from now lets the silence of a receiver that never sends a frame be measured from the
  // connect.
  lastFrameTime_ = utcSeconds();
  nextPublication_ = lastFrameTime_ + kPublishFirstS;
  messages_ = 0;
  idleReads_ = 0;
  havePushed_ = false;
  status().set("rx_connected", 1);

  while (running() && link_->IsReady()) {
    int r = link_->ReadFrame(&work_, 1);
    // Nothing more is ready: what is queued goes now. (A link that says when
    // it waits has handed it over then; a frame it refused mid-read is no
    // reason to wake the master for half a read.)
    if (r != cSBS1::kReadDelivered && !handsOverBeforeWait_) handOver();
    if (r == cSBS1::kReadFailed) break;
    if (r == cSBS1::kReadNothing) {
      // The timeout and the idle checks apply to real-time mode only; without it an idle read
      // simply leads to the next one.
      if (!options_.realTime) continue;
      int64_t now = utcSeconds();
      if (now - lastFrameTime_ > int64_t(settings_.globalTimeoutS)) {
        std::printf("[reader][w][%d]Global timeout exceeded, %u msgs, %u resyncs, reconnecting\n",
                    index_, messages_, resyncs());
        publishCounters();
        status().setTime("last_rx_global_timeout", now, false);
        status().addToCounter("num_global_timeouts", 1);
        break;
      }
      // The checks below come after a few seconds without frames (the
      // reads' polls may last from 0.1 s to a second).
      const int64_t mono = monoMicros();
      // The first empty read marks the start of an idle stretch. Setting idleReads_ to 0, here or
      // when a frame arrives, starts a new stretch, so the checks repeat about every two seconds
      // of silence.
      if (idleReads_++ == 0) idleSinceMicros_ = mono;
      if (mono - idleSinceMicros_ < kIdleChecksAfterMicros) continue;
      status().set("num_messages", messages_);
      if (settings_.kind != ReceiverKind::Beast) {
        idleReads_ = 0;
        continue;
      }
      uint32_t resync = resyncs();
      status().set("num_resyncs", resync);
      // The silence rule needs 1200 seconds, so it can only act when the global timeout is at
      // least that long; with a shorter one the branch above has already left the loop.
      if (!fpgaSuspect(messages_, resync, now - lastFrameTime_) || !options_.fpgaProg) {
        idleReads_ = 0;
        continue;
      }
      status().addToCounter("num_fpga_resets", 1);
      status().setTime("last_fpga_reset", now, false);
      std::printf("[reader][w][%d]FPGA problem detected, %u msgs, %u resyncs, reprogramming and reconnecting\n",
                  index_, messages_, resync);
      if (!options_.fpgaExe.empty()) {
        int status = -1;
        // Runs on the reader thread, so no frames are read until the command returns. The status
        // starts at -1, so a hook that leaves it untouched is reported as failed.
        hooks_.runCommand(options_.fpgaExe, &status);
        std::printf("[reader][w][%d]FPGA reprogramming %s with error code=%d\n", index_,
                    status == 0 ? "succeeded" : "failed", status);
      }
      idleReads_ = 0;
      break;
    }

    ++messages_;
    // The filters run first, so an unwanted frame is neither paced nor able to use up the GPS
    // steps in stamp. A dropped frame still counts in messages_ and ends the idle stretch, but
    // does not move lastFrameTime_.
    if (!passesFilters(work_) || !stamp(work_)) {
      work_.clear();
      idleReads_ = 0;
    } else {
      // The output feed must come before deliver, which clears the frame.
      if (hooks_.beastOut) forwardBeastOut(work_);
      deliver(work_);
    }
    // A live source's queued frames go before the link could wait for input
    // (a link that says when it waits hands them over then).
    if (!fileSource() && !handsOverBeforeWait_ && !link_->InputHoldsFrame()) flushQueued();
  }
}

// The time stamp of a frame; false when the frame is to be dropped.
bool Reader::stamp(ModeSFrame& frame) {
  GpsTimeState& gps = gpsTime();
  if (options_.realTime) {
    if (havePushed_ && frame.gpsSecondsOfDay != 0 && frame.gpsSecondsOfDay > lastGpsSecondsOfDay_) {
      // Keeps the receiver's own spacing: with the last timed frame at second 100 and this one at
      // 103, the frame is held until 3 seconds after the last was let through. Frames of the same
      // second pass at once, and a smaller value, as after midnight, does not wait.
      int64_t wantUs = int64_t(frame.gpsSecondsOfDay - lastGpsSecondsOfDay_) * 1000000;
      while (running() && monoMicros() - lastPushMono_ < wantUs) sleepWhileRunning(kPacingStep);
    }
    // Taken after the wait, so the stamp is the time the frame is released.
    timeval tv = utcTimeval();
    frame.arrivalSeconds = uint32_t(tv.tv_sec);
    frame.arrivalMicros = uint32_t(tv.tv_usec);
    // A frame without a receiver time (a Mode A/C frame, an AVR line) does
    // not move the pacing on: taken as time 0, it would make the next timed
    // frame wait for the whole time of day.
    if (frame.gpsSecondsOfDay != 0) {
      lastGpsSecondsOfDay_ = frame.gpsSecondsOfDay;
      lastPushMono_ = monoMicros();
      havePushed_ = true;
    }
    return true;
  }
  // This frame was read before the link got the offset, so it is dropped and the stamping starts
  // with the next one.
  if (gps.utcOffsetPending.load()) {
    uint32_t offset = gps.clock().utcOffset;
    std::printf("[reader][w][%d]Setting new UTC offset: %u!\n", index_, offset);
    if (auto* beast = dynamic_cast<cSBS1Beast*>(link_.get())) beast->SetUtcOffset(offset + 1);
    gps.utcOffsetPending = false;
    return false;
  }
  if (settings_.radarcape && options_.gpsClock && gps.timeValid.load()) {
    const GpsClockReading gpsClock = gps.clock();  // one consistent report
    uint32_t day = gpsClock.dayNumber();
    // Midnight is worked out once per GPS day: lastUtc 200000 gives 2 * 86400 = 172800, to which
    // each frame's second of day is added.
    if (day != gpsDay_) {
      utcMidnight_ = (gpsClock.lastUtc / 86400) * 86400;
      gpsDay_ = day;
    }
    // Seconds from the clock report to the frame, counted around midnight: frame 5 against clock
    // 86398 gives 7, which is valid. A frame one second behind gives 86399, which is not.
    uint32_t diff = (frame.gpsSecondsOfDay % 86400 + 86400 - gpsClock.secondsOfDay()) % 86400;
    bool valid = diff < kGpsAgreementS;
    // Once false, later frames skip this block and take system time until the flag is set again
    // elsewhere.
    gps.timeValid = valid;
    if (valid) {
      frame.arrivalSeconds = uint32_t(utcMidnight_ + frame.gpsSecondsOfDay);
      frame.arrivalMicros = frame.gpsNanos / 1000;
      if (gps.setClockOnce.load()) {
        const bool set =
            hooks_.setClockFromGps && hooks_.setClockFromGps(frame.arrivalSeconds, frame.arrivalMicros);
        // Cleared whether the clock took the time or not, so one request makes one attempt;
        // clockResult keeps the outcome.
        gps.setClockOnce = false;
        gps.clockResult = set ? kClockSet : kClockRefused;
        if (set) {
          std::printf("[time][i]Set system time\n");
        } else {
          std::printf("[time][w]GPS time %u not taken by the clock\n", frame.arrivalSeconds);
        }
      }
      return true;
    }
    std::printf("[reader][w][%d]GPS time invalid, switching to system time!\n", index_);
  }
  timeval tv = utcTimeval();
  frame.arrivalSeconds = uint32_t(tv.tv_sec);
  frame.arrivalMicros = uint32_t(tv.tv_usec);
  return true;
}

void Reader::forwardBeastOut(const ModeSFrame& frame) {
  uint8_t bytes[kBeastFrameMax];
  uint32_t n = 0;
  // A Beast link still holds the frame it read last, so this must run before the next ReadFrame.
  // For other links the Beast frame is built from the record. A length of 0 sends nothing.
  if (auto* beast = dynamic_cast<cSBS1Beast*>(link_.get())) {
    n = beast->LastFrameAsBeast(bytes, sizeof bytes);
  } else {
    n = recordAsBeastFrame(frame, bytes, sizeof bytes);
  }
  if (n > 0) hooks_.beastOut(bytes, n);
}

void Reader::deliver(ModeSFrame& frame) {
  // The schedule runs on frame arrival times, so figures are published here only when frames flow;
  // the idle branch of processLoop covers part of the quiet times.
  if (int64_t(frame.arrivalSeconds) >= nextPublication_) {
    publishCounters();
    int64_t now = utcSeconds();
    status().set("local_tods", uint32_t(now % 86400));
    bool gpsValid = settings_.radarcape && gpsTime().timeValid.load();
    status().set("gps_tods", gpsValid ? frame.gpsSecondsOfDay : 0u);
    nextPublication_ = int64_t(frame.arrivalSeconds) + kPublishEveryS;
  }
  queueFrame(frame);
  if (fileSource() && options_.realTime) flushQueued();  // paced: each frame at its time
  // Counts frames handed to the queue, including those a full ring may later drop.
  ++pushed_;
  lastFrameTime_ = frame.arrivalSeconds;
  frame.clear();
  idleReads_ = 0;
}

void Reader::queueFrame(const ModeSFrame& frame) {
  // The chunk is allocated with the first frame and reused after each flush. The index stays in
  // range because the flush below empties the chunk as soon as it is full.
  if (!queued_) queued_.reset(new ModeSFrame[kQueueChunk]);
  queued_[queuedCount_++] = frame;
  // A full chunk of a read that goes on wakes no one yet.
  if (queuedCount_ == kQueueChunk) flushQueued(false);
}

void Reader::flushQueued(bool wake) {
  if (queuedCount_ == 0) return;
  // A recording has no live receiver behind it: it waits for room rather
  // than overwrite frames that were never decoded. A live source waits a
  // bounded time (the ring counts what it then drops).
  if (fileSource()) {
    // The wake argument has no effect on this path; only the live push takes it.
    ring_.pushWaitMany(queued_.get(), queuedCount_);
  } else {
    ring_.pushWithin(queued_.get(), queuedCount_, kLiveRoomWait, wake);
  }
  queuedCount_ = 0;
}

bool Reader::replayRecordFile(const std::string& path) {
  std::printf("[reader][i][%d]Opening SBS1 record file: %s\n", index_, path.c_str());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the descriptor on each way out, including the early return for an unsupported byte
  // order.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  uint32_t marker = 0;
  if (readFully(fd, &marker, sizeof marker)) {
    // The marker is read in the machine's own byte order: 1 means the file matches, 0x01000000 is
    // the same number with its bytes reversed. With any other value the four bytes are taken as
    // the start of the first record, hence the return to offset 0.
    if (marker == 1) {
      std::printf("[reader][i][%d]File endianess is compatible\n", index_);
    } else if (marker == 0x01000000) {
      std::printf("[reader][i][%d]File endianess is not supported\n", index_);
      return false;
    } else {
      std::printf("[reader][i][%d]File endianess is unknown(%08x)\n", index_, marker);
      ::lseek(fd, 0, SEEK_SET);
    }
  } else {
    ::lseek(fd, 0, SEEK_SET);
  }

  uint32_t replayed = 0;
  uint8_t header[kRecordHeader];
  // The length is one byte, so 256 bytes hold whatever image it announces.
  uint8_t image[256];
  while (running() && (settings_.replayMaxRecords == 0 || replayed < settings_.replayMaxRecords)) {
    if (settings_.replayPacing && hooks_.emulationClients) {
      while (running() && hooks_.emulationClients() == 0) sleepWhileRunning(seconds(1));
    }
    if (!readFully(fd, header, sizeof header)) break;
    uint8_t length = header[5];
    if (length == 0) continue;
    // Read before the length is judged, so that skipping a bad record leaves the file at the next
    // header.
    if (!readFully(fd, image, length)) break;
    // A record too short for a message or too long for the packet image is
    // skipped, never copied.
    if (length < kMinRecordLength || uint32_t(length - 7) > kMaxRecordPayload) continue;
    work_.clear();
    // The time is copied as it stands, without byte swapping, which is why a file of the other
    // byte order is refused above.
    std::memcpy(&work_.arrivalSeconds, header, 4);
    std::memcpy(work_.packet, image, length);
    work_.packet[0] = 0x10;
    work_.packet[1] = 0x30;
    work_.packetLength = length;
    work_.payloadLength = uint32_t(length - 7);
    work_.packetChecksum = ModeSFrame::kNoChecksum;
    // Repeats the two filters of passesFilters; there is no checksum test, as these records are
    // marked as having none.
    if (settings_.messageTypeFilter != 0 && work_.packetType() != settings_.messageTypeFilter) continue;
    if (options_.filterAddress != 0 &&
        ((frameAddress(work_) & 0xFFFFFF & options_.filterMask) != options_.filterAddress))
      continue;
    // Records that were skipped or filtered out do not count towards replayMaxRecords.
    ++replayed;
    ++messages_;
    if (hooks_.beastOut) forwardBeastOut(work_);
    queueFrame(work_);
    ++pushed_;
    // With a delay or pacing each record goes to the ring at once; otherwise they go in full
    // chunks, as fast as the ring has room. A set delay takes precedence over the pacing step.
    if (settings_.replayDelayUs != 0 || settings_.replayPacing) flushQueued();
    if (settings_.replayDelayUs != 0) {
      sleepWhileRunning(std::chrono::microseconds(settings_.replayDelayUs));
    } else if (settings_.replayPacing) {
      sleepWhileRunning(kPacingStep);
    }
  }
  // Pushes the last chunk, which is rarely full, before the caller waits for the ring to drain.
  flushQueued();
  publishCounters();
  work_.clear();
  return true;
}

int th_reader(int index, const ReaderSettings& settings, const ReaderOptions& options,
              ReaderHooks hooks) {
  setThreadName("th_reader");
  // Set before the reader runs, on its own thread, because handOver later ends the burst from this
  // same thread.
  setBurstThread(true);
  Reader reader(index, settings, options, messageRing(), std::move(hooks));
  return reader.run();
}

}  // namespace zf
