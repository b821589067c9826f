#include "receivers/beast.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/avr_line.h"
#include "wire/beast_frame.h"
#include "common/clock.h"
#include "common/resolver.h"
#include "common/runstate.h"
#include "common/util.h"
#include "receivers/mode_s_crc.h"
#include "receivers/net.h"
#include "receivers/serial.h"

namespace zf {
namespace {

constexpr char kPrefixTcp[] = "tcp://";
constexpr char kPrefixExe[] = "exe://";
constexpr char kPrefixFile[] = "file://";
constexpr char kPrefixLibrary[] = "dvbt://";
constexpr char kPrefixAvrTcp[] = "avr-tcp://";
constexpr char kPrefixAvr[] = "avr://";
constexpr char kAvrFileMark[] = ".txt";
constexpr char kDriftText[] = "ERROR: time drift is %lld seconds, resetting dump1090 start time\n";

constexpr uint8_t kEscape = kBeastEscape;
constexpr uint8_t kSettingCommand = 0x31;  // '1': a Beast settings command
constexpr uint8_t kSettingDefault = 0x6A;  // 'j', sent before the option letters
constexpr uint8_t kSettingOwnCrc = 'c';
constexpr uint8_t kEscapeStandIn = 0xE5;  // a blurred signal byte is never 0x1A
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kLongestLibraryFrame = 14;
constexpr uint32_t kShortestLibraryRecord = 8;  // length byte + 7 bytes

bool hasPrefix(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A hex digit's value, or -1.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isLongFormat(uint8_t df) {
  return df == 16 || df == 17 || df == 18 || df == 19 || df == 20 || df == 21 || df == 24;
}

bool isShortFormat(uint8_t df) { return df == 0 || df == 4 || df == 5 || df == 11; }

uint32_t beastFrameLength(uint8_t type) {
  switch (type) {
    case '1': return 9;   // Mode A/C: 6 timestamp, 1 signal, 2 message bytes
    case '2': return 14;  // short Mode S
    case '3': return 21;  // long Mode S
    case '4': return 21;  // Radarcape status
    default: return 0;
  }
}

// A Radarcape / Beast timestamp (the first six bytes of a frame): 18 bits
// of seconds of day, then 30 bits of nanoseconds.
void beastTimeOfDay(const uint8_t* t, uint32_t& seconds, uint32_t& nanos) {
  seconds = (uint32_t(t[0]) << 10) | (uint32_t(t[1]) << 2) | (t[2] >> 6);
  nanos = (uint32_t(t[2] & 0x3F) << 24) | (uint32_t(t[3]) << 16) | (uint32_t(t[4]) << 8) | t[5];
}

}  // namespace

cSBS1Beast::cSBS1Beast(const char* startString) {
  if (startString != nullptr) {
    snprintf(startString_, sizeof(startString_), "%s", startString);
  }
}

cSBS1Beast::~cSBS1Beast() {
  if (fd_ >= 0 || process_.running() || libraryStarted_) Close();
  CloseRawRecording();
}

void cSBS1Beast::SetCallbacks(FrameCallback frameForward, FrameCallback rawChunk) {
  forward_ = std::move(frameForward);
  rawChunk_ = std::move(rawChunk);
}

void cSBS1Beast::SetPolling(bool useSelect, uint32_t seconds, uint32_t microseconds) {
  poll_ = useSelect ? 1 : 0;
  pollSeconds_ = seconds;
  pollMicros_ = microseconds;
}

uint32_t cSBS1Beast::PollMillis() const { return LinkPollMillis(pollSeconds_, pollMicros_); }

void cSBS1Beast::SetLibraryArguments(std::vector<std::string> args) {
  libraryArgs_ = std::move(args);
}

std::vector<std::string> cSBS1Beast::LibraryArguments() const { return libraryArgs_; }

uint16_t cSBS1Beast::TcpPort(const char* hostAndPort) {
  const char* colon = hostAndPort != nullptr ? strchr(hostAndPort, ':') : nullptr;
  uint32_t port = 0;
  if (colon != nullptr) {
    for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) {
      port = (port * 10 + uint32_t(*p - '0')) % 65536;
    }
  }
  return port < kMinTcpPort ? kMinTcpPort : uint16_t(port);
}

void cSBS1Beast::ResetParsers() {
  beastState_ = BeastParseState::Hunt;
  avrState_ = AvrParseState::Hunt;
  frameIndex_ = 0;
  rawLength_ = 0;
  nibble_ = 0;
  counterTs_ = 0;
  frameHasTimestamp_ = false;
  parserState_ = 0;
}

void cSBS1Beast::ClearSource() {
  socket_ = 0;
  file_ = 0;
  child_ = 0;
  mode_ = BeastSourceMode::Beast;
  options_[0] = '\0';
  ownCrc_ = 0;
  ring_.reset();
  ResetParsers();
  lastReadMicros_ = 0;
  lastReadFilled_ = false;
}

int cSBS1Beast::Open(const char* source) {
  if (fd_ >= 0 || process_.running() || libraryStarted_) Close();
  if (source == nullptr) return -1;
  char text[kSourceSize];
  snprintf(text, sizeof(text), "%s", source);
  char* parameter = strchr(text, '@');
  if (parameter != nullptr) *parameter++ = '\0';
  skipped_ = 0;
  ClearSource();

  if (hasPrefix(text, kPrefixTcp)) return OpenTcp(text + strlen(kPrefixTcp));
  if (hasPrefix(text, kPrefixExe)) return OpenChild(text + strlen(kPrefixExe));
  if (hasPrefix(text, kPrefixFile)) return OpenFile(text + strlen(kPrefixFile));
  if (hasPrefix(text, kPrefixLibrary)) return OpenLibrary();
  if (hasPrefix(text, kPrefixAvrTcp)) {
    mode_ = BeastSourceMode::Avr;
    return OpenTcp(text + strlen(kPrefixAvrTcp));
  }
  if (hasPrefix(text, kPrefixAvr)) {
    mode_ = BeastSourceMode::Avr;
    return OpenSerial(text + strlen(kPrefixAvr), avrBaudRate(parameter));
  }
  // A bare serial device: Beast binary; "@3000000cd" skips the digits and
  // keeps the letters as settings for Start.
  if (parameter != nullptr) {
    const char* letters = parameter;
    while (*letters >= '0' && *letters <= '9') ++letters;
    snprintf(options_, sizeof(options_), "%s", letters);
  }
  return OpenSerial(text, kBeastSerialBaud);
}

int cSBS1Beast::OpenTcp(const char* hostAndPort) {
  char host[kSourceSize];
  snprintf(host, sizeof(host), "%s", hostAndPort);
  char* colon = strchr(host, ':');
  if (colon != nullptr) *colon = '\0';
  uint16_t port = TcpPort(hostAndPort);
  uint32_t address = resolveHost(host);
  int fd = address == INADDR_NONE ? -1 : connectReceiverTcp(address, port);
  if (fd < 0) return OpenFailed();
  socket_ = 1;
  return OpenedStream(fd);
}

int cSBS1Beast::OpenSerial(const char* path, uint32_t baud) {
  int fd = openBeastSerial(path, baud);
  if (fd < 0) return OpenFailed();
  poll_ = 1;
  pollSeconds_ = 1;
  pollMicros_ = 0;
  return OpenedStream(fd);
}

int cSBS1Beast::OpenFailed() {
  BeastSourceMode mode = mode_;  // the source's format outlives the failure
  Close();
  mode_ = mode;
  return -1;
}

int cSBS1Beast::OpenedStream(int fd) {
  fd_ = fd;
  OpenRawRecording();
  state_ = LINK_READY;
  return 0;
}

int cSBS1Beast::OpenChild(const char* command) {
  mode_ = BeastSourceMode::Avr;
  child_ = 1;
  std::string cmd(command);
  int fd = -1;
  if (process_.start(cmd, commandWorkingDirectory(cmd), &fd) != 0) return -1;
  fd_ = fd;
  OpenRawRecording();
  return 0;
}

int cSBS1Beast::OpenFile(const char* path) {
  file_ = 1;
  mode_ = strstr(path, kAvrFileMark) != nullptr ? BeastSourceMode::Avr : BeastSourceMode::Beast;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  fd_ = fd;
  OpenRawRecording();
  return 0;
}

int cSBS1Beast::OpenLibrary() {
  mode_ = BeastSourceMode::Library;
  if (!library_.bound()) {
    std::string dir = libraryDir_.empty() ? programDirectory() : libraryDir_;
    if (library_.load(dir) != 0) {
      fprintf(stderr, "[reader][e]Could not load %s: %s\n", kDecoderLibraryName,
              library_.error().c_str());
      return -1;
    }
  }
  if (library_.initialize(LibraryArguments()) != 0) {
    library_.unload();
    return -1;
  }
  library_.setCallback(&cSBS1Beast::LibraryCallback, this);
  if (library_.start(0) != 0) {
    library_.unload();
    return -1;
  }
  libraryStarted_ = true;
  OpenRawRecording();
  return 0;
}

int cSBS1Beast::Close() {
  CloseRawRecording();
  int rc = 0;
  if (child_) {
    process_.terminate();
    if (fd_ >= 0) close(fd_);
  } else if (file_) {
    if (fd_ >= 0) close(fd_);
  } else {
    if (libraryStarted_) {
      library_.stop();
      libraryStarted_ = false;
    }
    if (fd_ >= 0) {
      close(fd_);
    } else {
      rc = -1;
    }
  }
  fd_ = -1;
  state_ = LINK_CLOSED;
  ring_.reset();
  ResetParsers();
  return rc;
}

int cSBS1Beast::Start() {
  state_ = LINK_READY;  // a write returning 0 below takes it back
  size_t written = 0;
  if (mode_ == BeastSourceMode::Beast) {
    const uint8_t reset[3] = {kEscape, kSettingCommand, kSettingDefault};
    WriteBytes(reset, sizeof(reset), &written);
    for (const char* l = options_; *l != '\0'; ++l) {
      const uint8_t setting[3] = {kEscape, kSettingCommand, uint8_t(*l)};
      WriteBytes(setting, sizeof(setting), &written);
      if (uint8_t(*l) == kSettingOwnCrc) ownCrc_ = 1;
    }
  }
  if (mode_ != BeastSourceMode::Library && startString_[0] != '\0') {
    WriteBytes(startString_, strlen(startString_), &written);
  }
  return 0;
}

int cSBS1Beast::SendCommand(ModeSFrame* /*command*/, int /*flag*/) { return -1; }

int cSBS1Beast::ResetInput() {
  fd_ = -1;  // forgotten, not closed
  state_ = LINK_CLOSED;
  return 0;
}

void cSBS1Beast::BeforeWait() {
  if (beforeWait_) beforeWait_();
}

int cSBS1Beast::FillInput() {
  if (ring_.full()) return -2;
  if (fd_ < 0) return -1;
  // Network and file sources are read on a timer: after a read that left
  // the socket (or pipe) empty, the next one comes a step later and takes
  // everything that arrived meanwhile, so a receiver that writes each frame
  // on its own costs one wake-up per step, not one per frame. A read that
  // filled the ring is followed at once. Serial lines and child programs
  // are read as their bytes arrive.
  const bool timed = socket_ || file_;
  if (timed && !lastReadFilled_ && lastReadMicros_ != 0) {
    const int64_t wait = lastReadMicros_ + int64_t(kReadStepMillis) * 1000 - monoMicros();
    if (wait > 0) {
      BeforeWait();
      // A plain sleep (one system call; a stop waits for it, a step at most).
      sleepFor(std::chrono::microseconds(wait));
    }
  }
  uint8_t buf[InputRing::kCapacity];
  const size_t want = ring_.room() < sizeof(buf) ? ring_.room() : sizeof(buf);
  ssize_t n = -1;
  bool haveRead = false;
  if (socket_ && poll_) {
    // What is there already is taken without a poll; the poll only waits
    // for the first bytes after a silence.
    n = recv(fd_, buf, want, MSG_DONTWAIT);
    haveRead = n > 0 || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  if (!haveRead && !file_ && poll_) {
    BeforeWait();
    const int stop = stopDescriptor();
    pollfd p[2] = {{fd_, POLLIN | POLLPRI, 0}, {stop, POLLIN, 0}};
    int r = ::poll(p, stop >= 0 ? 2 : 1, int(PollMillis()));
    if (r == 0) return 1;
    if (r < 0) {
      if (errno == EINTR) return 1;
      printf("errno: %d\n", errno);
      return -1;
    }
    if (p[0].revents & POLLNVAL) return -1;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return (p[0].revents & POLLPRI) ? -1 : 1;
    }
  }
  if (!haveRead) {
    if (file_) BeforeWait();  // a pipe may hold nothing yet: the read waits
    n = socket_ ? recv(fd_, buf, want, 0) : read(fd_, buf, want);
  }
  if (n == 0) {
    state_ = LINK_CLOSED;
    return -1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 1;
    state_ = LINK_CLOSED;  // the peer or the device is gone
    return -1;
  }
  lastReadMicros_ = monoMicros();
  lastReadFilled_ = size_t(n) == want;
  AppendRawRecording(buf, size_t(n));
  if (rawChunk_) rawChunk_(buf, uint32_t(n));
  ring_.put(buf, size_t(n));
  return int(n);
}

int cSBS1Beast::WriteBytes(const void* data, size_t length, size_t* written) {
  if (mode_ == BeastSourceMode::Library) {
    if (written != nullptr) *written = length;
    return 0;
  }
  if (fd_ < 0) return -1;
  ssize_t n = socket_ ? send(fd_, data, length, MSG_NOSIGNAL) : write(fd_, data, length);
  if (n == 0) {
    state_ = LINK_CLOSED;
    return -1;
  }
  if (n < 0) return -1;
  if (written != nullptr) *written = size_t(n);
  return 0;
}

int cSBS1Beast::ReadFrame(ModeSFrame* out, int /*flag*/) {
  switch (mode_) {
    case BeastSourceMode::Beast: return ReadBeast(out);
    case BeastSourceMode::Avr: return ReadAvr(out);
    case BeastSourceMode::Library: return ReadLibrary(out);
  }
  return -1;
}

int cSBS1Beast::NextByte(uint8_t& b) {
  if (ring_.take(b)) return 1;
  int r = FillInput();
  if (r == -1) return -1;
  return ring_.take(b) ? 1 : 0;
}

int cSBS1Beast::ReadBeast(ModeSFrame* out) {
  using S = BeastParseState;
  int step = 0;
  while (step < kBeastSteps) {
    if (ring_.empty()) {
      if (FillInput() == -1) return -1;
      if (ring_.empty()) return 1;  // nothing arrived within the poll time
    }
    // The bytes already read, parsed without a call per byte. The parser
    // state lives in locals here and goes back to the members below.
    S state = beastState_;
    uint32_t index = frameIndex_;
    uint32_t raw = rawLength_;
    const uint32_t expected = expectedLength_;
    uint32_t skipped = 0;
    bool done = false;
    uint8_t b = 0;
    while (step < kBeastSteps && !ring_.empty()) {
      // Runs without an escape byte: hunted through, or copied into the
      // frame, a block at a time.
      if (state == S::Hunt || (state == S::Body && index < expected && raw < kRawCopySize)) {
        uint32_t avail = 0;
        const uint8_t* p = ring_.run(avail);
        uint32_t limit = std::min<uint32_t>(avail, uint32_t(kBeastSteps - step));
        if (state == S::Body)
          limit = std::min<uint32_t>(limit, std::min<uint32_t>(expected - index, uint32_t(kRawCopySize) - raw));
        const void* hit = memchr(p, kEscape, limit);
        const uint32_t k = hit ? uint32_t(static_cast<const uint8_t*>(hit) - p) : limit;
        if (state == S::Hunt) {
          skipped += k;
        } else {
          memcpy(frame_ + index, p, k);
          memcpy(raw_ + raw, p, k);
          index += k;
          raw += k;
        }
        ring_.skip(k);
        step += int(k);
        if (state == S::Body && index == expected) {
          state = S::Hunt;
          done = true;
          break;
        }
        if (k == limit && !hit) continue;  // the run or the budget is used up
      }
      if (step >= kBeastSteps || !ring_.take(b)) break;
      ++step;
      if (state == S::Hunt) {
        if (b == kEscape) {
          state = S::Type;
        } else {
          ++skipped;
        }
        continue;
      }
      if (state == S::Type) {
        uint32_t length = beastFrameLength(b);
        if (length == 0) {
          state = S::Hunt;
          continue;
        }
        memset(frame_, 0, sizeof(frame_));
        index = 0;
        frameType_ = b;
        expectedLength_ = length;
        raw_[0] = kEscape;
        raw_[1] = b;
        raw = 2;
        counterTs_ = 0;
        frameHasTimestamp_ = true;
        state = S::Body;
        // The new frame's length: leave the inner loop to pick it up.
        break;
      }
      if (state == S::Body) {
        if (raw >= kRawCopySize) {  // cannot happen with the sizes above
          state = S::Hunt;
          continue;
        }
        raw_[raw++] = b;
        if (b == kEscape) {
          state = S::Escape;
          continue;
        }
      } else {  // S::Escape
        if (b != kEscape || raw >= kRawCopySize) {
          // A lone 0x1A: the frame is abandoned and this byte is spent.
          memset(frame_, 0, sizeof(frame_));
          index = 0;
          raw = 0;
          state = S::Hunt;
          continue;
        }
        raw_[raw++] = b;
        state = S::Body;
      }
      // A data byte of the frame body.
      frame_[index++] = b;
      if (index == expected) {
        state = S::Hunt;
        done = true;
        break;
      }
    }
    beastState_ = state;
    frameIndex_ = index;
    rawLength_ = raw;
    skipped_ += skipped;
    if (done) return ConvertFrame(out, expected - 7);
  }
  return 1;
}

int cSBS1Beast::ReadAvr(ModeSFrame* out) {
  for (int step = 0; step < kAvrSteps; ++step) {
    uint8_t b = 0;
    int got = NextByte(b);
    if (got < 0) return -1;
    if (got == 0) return 1;
    if (avrState_ == AvrParseState::Hunt) {
      uint32_t first;
      if (b == '*') {
        first = 7;
      } else if (b == '@') {
        first = 1;
      } else if (b == '#') {
        first = 0;
      } else {
        continue;
      }
      // Every frame starts from a clean buffer, so a short line never
      // borrows bytes of the one before.
      memset(frame_, 0, sizeof(frame_));
      frameIndex_ = first;
      frameType_ = kAvrFrameType;
      nibble_ = 0;
      counterTs_ = b == '@' ? 1 : 0;
      frameHasTimestamp_ = b != '*';
      rawLength_ = 0;
      avrState_ = AvrParseState::Body;
      continue;
    }
    // Body.
    if (b == ';' || b == '\r' || b <= 0x0C) {
      avrState_ = AvrParseState::Hunt;
      if (nibble_ || frameIndex_ < 7) return 1;
      uint32_t length = frameIndex_ - 7;
      if (length != 7 && length != 14) return 1;
      return ConvertFrame(out, length);
    }
    int v = hexValue(b);
    if (v < 0 || frameIndex_ > 20) {
      memset(frame_, 0, sizeof(frame_));
      frameIndex_ = 0;
      avrState_ = AvrParseState::Hunt;
      continue;
    }
    if (!nibble_) {
      frame_[frameIndex_] = uint8_t(v << 4);
      nibble_ = 1;
    } else {
      frame_[frameIndex_] = uint8_t(frame_[frameIndex_] | v);
      nibble_ = 0;
      ++frameIndex_;
    }
  }
  return 1;
}

int cSBS1Beast::ReadLibrary(ModeSFrame* out) {
  if (ring_.empty()) {
    if (libraryStarted_) library_.read();  // frames arrive through the callback
    return 1;
  }
  uint32_t length = ring_.peek(0);
  if (length > kLongestLibraryFrame) return -1;
  if (ring_.count() < kShortestLibraryRecord || ring_.count() < 1 + length) {
    ring_.reset();
    return 1;
  }
  uint8_t b = 0;
  ring_.take(b);
  memset(frame_, 0, sizeof(frame_));
  for (uint32_t i = 0; i < length; ++i) ring_.take(frame_[7 + i]);
  frameType_ = kAvrFrameType;
  counterTs_ = 0;
  frameHasTimestamp_ = false;
  if (length != 7 && length != 14) return 1;
  return ConvertFrame(out, length);
}

void cSBS1Beast::LibraryCallback(void* context, const unsigned char* message, int length) {
  auto* self = static_cast<cSBS1Beast*>(context);
  if (self == nullptr || message == nullptr || length < 0) return;
  uint32_t n = uint32_t(length);
  InputRing& ring = self->ring_;
  if (n > kLongestLibraryFrame) {
    // Only its length is kept: ReadFrame reports the bad frame when it gets there.
    if (ring.room() >= 1) ring.put(uint8_t(n > 255 ? 255 : n));
    return;
  }
  if (ring.room() < n + 1) return;  // no room: the frame is dropped
  ring.put(uint8_t(n));
  ring.put(message, n);
}

const uint8_t* cSBS1Beast::FrameHeader(uint8_t* scratch) const {
  if (!frameHasTimestamp_) return nullptr;  // '*' lines and library frames
  if (!counterTs_) return frame_;           // Beast frames and '#' lines: as received
  memcpy(scratch, frame_ + 1, 6);           // '@' lines: the counter, no signal
  scratch[6] = 0;
  return scratch;
}

uint32_t cSBS1Beast::LastFrameAsBeast(uint8_t* out, uint32_t capacity) const {
  if (lastMessageLength_ == 0) return 0;
  uint8_t header[kBeastHeaderBytes];
  return encodeBeastFrame(FrameHeader(header), frame_ + 7, lastMessageLength_, out, capacity);
}

int cSBS1Beast::ConvertFrame(ModeSFrame* out, uint32_t messageLength) {
  ++msgsOk_;
  lastMessageLength_ = 0;
  if (frameType_ == '4') {
    // Radarcape status: kept, never a record, never forwarded.
    status_ = frame_[7];
    beastTimeOfDay(frame_, statusSeconds_, statusNanos_);
    return 1;
  }
  if (frameType_ == '1') {
    // Mode A/C: forwarded; the record stays empty (packet type 0).
    lastMessageLength_ = 2;
    ForwardFrame(2);
    if (out != nullptr) out->clear();
    return 0;
  }
  int result = BuildRecord(out != nullptr ? out : &scratch_, messageLength);
  if (result == 0) lastMessageLength_ = messageLength;
  ForwardFrame(messageLength);
  return result;
}

void cSBS1Beast::StampReceiverTime(ModeSFrame* r, int64_t now) {
  if (!frameHasTimestamp_) return;  // '*' lines and library frames carry none
  if (counterTs_) {
    // A 48-bit count of 12 MHz ticks since the source started.
    uint64_t counter = 0;
    for (int i = 1; i <= 6; ++i) counter = (counter << 8) | frame_[i];
    uint64_t millis = counter / kCounterTicksPerMilli;
    int64_t seconds = int64_t(millis / 1000);
    if (counterStart_ == 0) {
      counterStart_ = uint32_t(now - seconds - 1);
    } else {
      int64_t drift = now - (seconds + int64_t(counterStart_));
      if (drift >= kCounterDriftLimitSeconds || drift <= -kCounterDriftLimitSeconds) {
        printf(kDriftText, static_cast<long long>(now - seconds));
        counterStart_ = uint32_t(now - seconds - 1);
      }
    }
    int64_t utc = seconds + int64_t(counterStart_);
    int64_t sod = utc % kSecondsPerDay;
    if (sod < 0) sod += kSecondsPerDay;
    r->gpsSecondsOfDay = uint32_t(sod);
    r->gpsNanos = uint32_t((millis - uint64_t(seconds) * 1000) * 1000000);
    return;
  }
  uint32_t timeOfDay = 0;
  uint32_t nanos = 0;
  beastTimeOfDay(frame_, timeOfDay, nanos);
  int64_t seconds = timeOfDay;
  if (utcOffset_ != 0) {
    seconds -= utcOffset_;
    if (seconds < 0) seconds += kSecondsPerDay;
  }
  r->gpsSecondsOfDay = uint32_t(seconds);
  r->gpsNanos = nanos;
}

int cSBS1Beast::BuildRecord(ModeSFrame* r, uint32_t messageLength) {
  const uint8_t* msg = frame_ + 7;
  uint8_t df = msg[0] >> 3;
  // Only a message whose length fits its downlink format is converted.
  bool isLong = isLongFormat(df);
  if (!(isLong && messageLength == 14) && !(isShortFormat(df) && messageLength == 7)) return 1;
  // An extended squitter's parity is checked on every source: a file, a TCP
  // stream or a child program cannot ask for it, and one flipped bit would
  // otherwise put a wrong position into the table. The own check (option
  // letter 'c') adds DF 11, whose parity may carry an interrogator code.
  if ((df == 17 || df == 18 || df == 19) && modeSParity(msg, 11) != modeSParityField(msg, 14)) {
    ++parityRefused_;
    return 1;
  }
  if (ownCrc_ && df == 11 && modeSParity(msg, 4) != modeSParityField(msg, 7)) {
    ++parityRefused_;
    return 1;
  }
  r->clear();
  r->packet[0] = 0x10;
  r->packet[1] = 0x02;
  // One clock read serves the arrival time and the counter's start check.
  int64_t now = utcMicros();
  StampReceiverTime(r, now / 1000000);
  r->arrivalSeconds = uint32_t(now / 1000000);
  r->arrivalMicros = uint32_t(now % 1000000);
  r->packetChecksum = ModeSFrame::kNoChecksum;
  r->signalLevel = counterTs_ ? 0 : frame_[6];
  uint8_t* p = r->packet + ModeSFrame::kMessageOffset;
  if (isLong) {
    memcpy(p, msg, 14);
    if (df == 17 || df == 18 || df == 19) {
      r->packet[2] = ModeSFrame::kTypeExtendedSquitter;
    } else {
      // Address/parity: the parity XORed back out leaves the address.
      uint32_t address = modeSParity(msg, 11) ^ modeSParityField(msg, 14);
      p[11] = uint8_t(address >> 16);
      p[12] = uint8_t(address >> 8);
      p[13] = uint8_t(address);
      r->packet[2] = ModeSFrame::kTypeLongReply;
    }
    r->payloadLength = 18;
    r->packetLength = 25;
    return 0;
  }
  r->packet[2] = ModeSFrame::kTypeShortReply;
  if (df == 11) {
    memcpy(p, msg, 4);  // the parity bytes (interrogator code) stay zero
  } else {
    memcpy(p, msg, 7);
    uint32_t address = modeSParity(msg, 4) ^ modeSParityField(msg, 7);
    p[4] = uint8_t(address >> 16);
    p[5] = uint8_t(address >> 8);
    p[6] = uint8_t(address);
  }
  r->payloadLength = 11;
  r->packetLength = 18;
  return 0;
}

uint8_t cSBS1Beast::RandomByte() {
  uint32_t x = random_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  random_ = x;
  uint8_t b = uint8_t(x);
  return b == kEscape ? kEscapeStandIn : b;
}

void cSBS1Beast::ForwardFrame(uint32_t messageLength) {
  if (!forward_) return;
  if (mode_ == BeastSourceMode::Library) {
    char text[kAvrLineMax];
    size_t n = formatAvrLine(frame_ + 7, messageLength, text, sizeof(text));
    if (n > 0) forward_(reinterpret_cast<const uint8_t*>(text), uint32_t(n));
    return;
  }
  uint8_t copy[kRawCopySize];
  uint32_t n = 0;
  if (mode_ == BeastSourceMode::Beast) {
    memcpy(copy, raw_, rawLength_);
    n = rawLength_;
  } else {
    // AVR text: rebuilt as the Beast frame it stands for.
    uint8_t header[kBeastHeaderBytes];
    n = encodeBeastFrame(FrameHeader(header), frame_ + 7, messageLength, copy, sizeof copy);
  }
  // Blur the timestamp (its low three bytes) and the signal level, so that
  // local clients cannot use these frames for multilateration.
  uint32_t k = 0;
  for (uint32_t i = 2; i < n; ++k) {
    if (copy[i] == kEscape && i + 1 < n && copy[i + 1] == kEscape) {
      i += 2;  // an escaped 0x1A stays as it is
      continue;
    }
    if (k >= 3 && k <= 5) {
      copy[i] = 0;
    } else if (k == 6) {
      copy[i] = RandomByte();
    }
    ++i;
  }
  forward_(copy, n);
}

}  // namespace zf
