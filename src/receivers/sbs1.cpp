/*
 * Reads DLE-framed SBS-1 packets from a serial line and hands them out one at a time as ModeSFrame
 * records. FillInput moves device bytes into the ring, and copies them to the raw recording if one
 * is open; ParseSbs1 takes them out byte by byte and builds the packet in scratch_. Derived links
 * replace the virtual input and output calls and keep the same parser. Open leaves the link not
 * ready: Start must follow to set the ready state and begin hunting for a packet. Received
 * checksums are stored with the packet, not compared here.
 */
#include "receivers/sbs1.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/clock.h"
#include "receivers/sbs1_protocol.h"
#include "receivers/serial.h"

namespace zf {
namespace {

constexpr char kCloseDeviceText[] = "FT_Close(hSBS1)\n";
constexpr char kMsgsOkText[] = "MSGS-OK: %u\n";
constexpr char kMsgsErText[] = "MSGS-ER: %u\n";
constexpr char kMaxPayloadText[] = "MAX: %u\n";
constexpr char kWriteFailedText[] = "Could not write to %d, errno: %d\n";
constexpr char kRecordingNameFormat[] = "raw%lu_%lu.bin";
constexpr char kRingDumpNameFormat[] = "ring%lu.dump";
constexpr mode_t kRecordingMode = 0744;
// A payload byte count that makes a packet a framing error.
constexpr uint32_t kPayloadLimit = kSbs1MaxPayload + 1;

}  // namespace

int DeviceWrite(int fd, const void* data, size_t length, size_t* written) {
  ssize_t n = write(fd, data, length);
  if (n < 1) {
    fprintf(stderr, kWriteFailedText, fd, errno);
    return -1;
  }
  if (written != nullptr) *written = size_t(n);
  return 0;
}

uint32_t LinkPollMillis(uint32_t seconds, uint32_t microseconds) {
  // The sum is done in 64 bits, so large second counts cannot wrap before the cap. Rounding up
  // keeps a tiny wait from becoming a zero one: 1 microsecond gives 1 ms, 300000 give 300. The cap
  // lets a caller pass the result to poll as an int.
  uint64_t ms = uint64_t(seconds) * 1000 + (uint64_t(microseconds) + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(ms);
}

cSBS1::cSBS1() { scratch_.clear(); }

void cSBS1::PrintCounts() const {
  fprintf(stderr, kMsgsOkText, msgsOk_);
  fprintf(stderr, kMsgsErText, msgsEr_);
}

cSBS1::~cSBS1() {
  CloseRawRecording();
  if (device_ >= 0) {
    fputs(kCloseDeviceText, stdout);
    close(device_);
    device_ = -1;
  }
}

std::string cSBS1::RecordPath(const char* name) const {
  if (recordDir_.empty()) return name;
  std::string p = recordDir_;
  if (p.back() != '/') p += '/';
  return p + name;
}

void cSBS1::OpenRawRecording() {
  // The name is made even when recording is off, so RecordingName() is filled in after each
  // successful open.
  snprintf(recordingName_, sizeof(recordingName_), kRecordingNameFormat,
           static_cast<unsigned long>(utcSeconds()), static_cast<unsigned long>(clock()));
  if (!recordRaw_ || rawFd_ >= 0) return;
  std::string path = RecordPath(recordingName_);
  rawFd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kRecordingMode);
  if (rawFd_ < 0) {
    fprintf(stderr, "[reader][w]Could not open raw recording %s, errno: %d\n", path.c_str(), errno);
  }
}

void cSBS1::CloseRawRecording() {
  if (rawFd_ >= 0) {
    close(rawFd_);
    rawFd_ = -1;
  }
}

void cSBS1::AppendRawRecording(const uint8_t* data, size_t length) {
  if (rawFd_ < 0) return;
  while (length > 0) {
    ssize_t n = write(rawFd_, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk costs the recording, not the link
    data += n;
    length -= size_t(n);
  }
}

int cSBS1::WriteRingDump() {
  char name[64];
  snprintf(name, sizeof(name), kRingDumpNameFormat, static_cast<unsigned long>(utcSeconds()));
  std::string path = RecordPath(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "w");
  // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
  if (f == nullptr) {
    close(fd);
    return -1;
  }
  fprintf(f, "Buffer count: %u\n", ring_.count());
  for (uint32_t i = 0; i < ring_.count(); ++i) {
    fprintf(f, "%02x", ring_.peek(i));
    if ((i + 1) % 32 == 0) fputc('\n', f);
  }
  fclose(f);
  return 0;
}

int cSBS1::Open(const char* source) {
  if (device_ >= 0) Close();
  if (source == nullptr || *source == '\0') return -1;
  int fd = openSbs1Serial(source, variant_ != 0);
  if (fd < 0) {
    Close();
    return -1;
  }
  device_ = fd;
  OpenRawRecording();
  return 0;
}

int cSBS1::Close() {
  // Taken before the descriptors are cleared, so a second Close prints no counts.
  bool wasOpen = device_ >= 0 || rawFd_ >= 0;
  CloseRawRecording();
  if (device_ >= 0) {
    close(device_);
    device_ = -1;
  }
  if (wasOpen) PrintCounts();
  state_ = LINK_CLOSED;
  ring_.reset();
  ResetParser(Sbs1ParseState::Idle);
  return 0;
}

int cSBS1::Purge() { return -1; }

int cSBS1::Start() {
  // These counts cover one session; typeCounts_ is not cleared and runs on across restarts.
  msgsOk_ = 0;
  msgsEr_ = 0;
  ResetParser(Sbs1ParseState::Hunt);
  state_ = LINK_READY;
  return 0;
}

int cSBS1::ReadFrame(ModeSFrame* out, int /*flag*/) { return ParseSbs1(out); }

int cSBS1::SendCommand(ModeSFrame* command, int /*flag*/) {
  // The payload starts behind DLE, STX and type, at packet[3], so it may be at most the packet
  // size less three.
  if (command == nullptr || command->payloadLength > ModeSFrame::kPacketSize - 3) return -1;
  uint8_t buf[kSbs1CommandBufferSize];
  size_t n = buildSbs1Packet(command->packet[2], command->packet + 3, command->payloadLength, buf,
                             sizeof(buf));
  if (n == 0) return -1;
  lastCommandTime_ = uint32_t(utcSeconds());
  size_t written = 0;
  if (WriteBytes(buf, n, &written) != 0) return -1;
  return written == n ? 0 : -1;
}

int cSBS1::ResetInput() {
  ring_.reset();
  ResetParser(Sbs1ParseState::Idle);
  scratch_.clear();
  return 0;
}

int cSBS1::FillInput() {
  if (device_ < 0) return -1;
  uint8_t buf[kUsbReadSize];
  ssize_t n = read(device_, buf, sizeof(buf));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    state_ = LINK_CLOSED;
    return -1;
  }
  if (n == 0) {
    // Nothing within the line's read timer, unless the line hung up (a USB
    // device unplugged): then every read returns 0 at once, forever.
    pollfd p{device_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      state_ = LINK_CLOSED;
      return -1;
    }
    return 0;
  }
  AppendRawRecording(buf, size_t(n));
  ring_.put(buf, size_t(n));
  return int(n);
}

int cSBS1::WriteBytes(const void* data, size_t length, size_t* written) {
  if (device_ < 0) return -1;
  if (DeviceWrite(device_, data, length, written) != 0) {
    state_ = LINK_CLOSED;
    return -1;
  }
  return 0;
}

void cSBS1::ResetParser(Sbs1ParseState state) {
  parserState_ = static_cast<uint32_t>(state);
  payloadCount_ = 0;
  checksumCount_ = 0;
}

bool cSBS1::FramingError() {
  ++msgsEr_;
  if (resync_) {
    ResetParser(Sbs1ParseState::Hunt);
    return true;
  }
  WriteRingDump();
  ResetParser(Sbs1ParseState::Hunt);
  return false;
}

// Runs the parser until a packet is complete, the line stays quiet, the step budget is spent or an
// error ends the call. Except after a failed fill, each return has reset the parser, so a
// half-read packet is not continued by the next call; unread bytes stay in the ring.
int cSBS1::ParseSbs1(ModeSFrame* out) {
  using S = Sbs1ParseState;
  int emptyFills = 0;
  int steps = 0;
  // Starts a packet with type byte `type`.
  auto begin = [this](uint8_t type) {
    scratch_.clear();
    scratch_.packet[0] = kDle;
    scratch_.packet[1] = kStx;
    scratch_.packet[2] = type;
    int64_t now = utcMicros();
    scratch_.arrivalSeconds = uint32_t(now / 1000000);
    scratch_.arrivalMicros = uint32_t(now % 1000000);
    payloadCount_ = 0;
    checksumCount_ = 0;
    parserState_ = uint32_t(S::Payload);
  };
  while (steps < kReadSteps) {
    if (ring_.empty()) {
      if (FillInput() == -1) return kReadFailed;
      if (ring_.empty()) {
        // Six empty fills in a row end the call: about 1.2 s at the serial timer of 0.2 s, or 1.8
        // s at the TCP default of 300 ms.
        if (++emptyFills >= kEmptyFillsPerRead) {
          // A quiet line: what was begun of a packet is dropped.
          ResetParser(S::Hunt);
          return kReadNothing;
        }
        continue;
      }
      emptyFills = 0;
    }
    uint8_t b = 0;
    ring_.take(b);
    ++steps;
    switch (static_cast<S>(parserState_)) {
      case S::Idle:
      case S::Hunt:
      case S::Complete:
        parserState_ = uint32_t(b == kDle ? S::HuntDle : S::Hunt);
        break;
      case S::HuntDle:
        // A repeated DLE stays in this state, as the last one may be the one before STX.
        if (b == kStx) {
          parserState_ = uint32_t(S::HuntStx);
        } else if (b != kDle) {
          parserState_ = uint32_t(S::Hunt);
        }
        break;
      case S::HuntStx:
        // The byte after DLE STX is the type; 0x00 and DLE are no packet start.
        if (b == 0x00) {
          parserState_ = uint32_t(S::Hunt);
        } else if (b == kDle) {
          parserState_ = uint32_t(S::HuntDle);
        } else {
          begin(b);
        }
        break;
      case S::Type:
        if ((b == 0x00 || b == kDle)) {
          ++msgsEr_;
          if (!resync_) {
            WriteRingDump();
            ResetParser(S::Hunt);
            return kReadFailed;
          }
        }
        begin(b);
        break;
      case S::Payload:
      case S::PayloadDle: {
        bool escaped = static_cast<S>(parserState_) == S::PayloadDle;
        // A DLE in the payload is sent doubled: A DLE DLE B stores the three bytes A DLE B. A
        // single DLE therefore announces the end, a new start or an error.
        if (!escaped && b == kDle) {
          parserState_ = uint32_t(S::PayloadDle);
          break;
        }
        if (escaped && b == kEtx) {
          scratch_.packet[3 + payloadCount_] = kDle;
          scratch_.packet[4 + payloadCount_] = kEtx;
          checksumCount_ = 0;
          parserState_ = uint32_t(S::Checksum);
          break;
        }
        if (escaped && b != kDle) {
          bool restart = b == kStx;  // a new packet began inside this one
          if (!FramingError()) return kReadFailed;
          // Must come after FramingError, which has set Hunt. DLE STX is already consumed, so the
          // type byte is next.
          if (restart) parserState_ = uint32_t(S::HuntStx);
          break;
        }
        scratch_.packet[3 + payloadCount_] = b;
        ++payloadCount_;
        parserState_ = uint32_t(S::Payload);
        // Stops at the 201st byte, so at most 200 are delivered and packetLength, at most 207,
        // fits its uint8_t.
        if (payloadCount_ >= kPayloadLimit) {
          fprintf(stderr, kMaxPayloadText, payloadCount_);
          if (!FramingError()) return kReadFailed;
        }
        break;
      }
      case S::Checksum:
      case S::ChecksumDle: {
        bool escaped = static_cast<S>(parserState_) == S::ChecksumDle;
        if (!escaped && b == kDle) {
          parserState_ = uint32_t(S::ChecksumDle);
          break;
        }
        if (escaped && b != kDle) {
          if (!FramingError()) return kReadFailed;
          break;
        }
        checksum_[checksumCount_++] = b;
        parserState_ = uint32_t(S::Checksum);
        if (checksumCount_ < 2) break;
        // Complete: DLE STX type payload DLE ETX crc-hi crc-lo 0.
        uint32_t n = payloadCount_;
        scratch_.packet[5 + n] = checksum_[0];
        scratch_.packet[6 + n] = checksum_[1];
        scratch_.packet[7 + n] = 0;
        // High byte first: 0x12 then 0x34 gives 0x1234. sbs1RecordCrcOk is what compares it with a
        // computed CRC.
        scratch_.packetChecksum = uint16_t((checksum_[0] << 8) | checksum_[1]);
        // Three header bytes, n payload bytes, DLE ETX and two checksum bytes; the closing 0 is
        // not counted. A payload of 8 gives 15.
        scratch_.packetLength = uint8_t(n + 7);
        scratch_.payloadLength = n;
        ++msgsOk_;
        ++typeCounts_[scratch_.packet[2]];
        if (out != nullptr) *out = scratch_;
        // From here the next bytes must be DLE STX; anything else counts as a framing error
        // instead of being skipped silently as in Hunt.
        ResetParser(S::Next);
        return kReadDelivered;
      }
      case S::Next:
        if (b == kDle) {
          parserState_ = uint32_t(S::NextDle);
        } else if (!FramingError()) {
          return kReadFailed;
        }
        break;
      case S::NextDle:
        if (b == kStx) {
          parserState_ = uint32_t(S::Type);
        } else {
          bool dle = b == kDle;
          if (!FramingError()) return kReadFailed;
          // The second DLE may open a real DLE STX, so hunting goes on as if it had just been
          // seen.
          if (dle) parserState_ = uint32_t(S::HuntDle);
        }
        break;
    }
  }
  // The step budget ran out inside a packet (or a long stretch of garbage).
  ++msgsEr_;
  ResetParser(S::Idle);
  return kReadFailed;
}

}  // namespace zf
