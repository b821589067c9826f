// The Beast / AVR link: every source that delivers Mode S frames in the
// Mode-S Beast binary format or in AVR text, turned into ModeSFrame records
// in SBS-1 message layout.
//
// Sources (the text after the first '@' is the source's parameter):
//   tcp://host[:port]       Beast binary over TCP (ports below 1024 give 1024)
//   avr-tcp://host[:port]   AVR text over TCP
//   exe://program args      AVR text from a child program's standard output
//   file://path             a recording: AVR text when the path holds ".txt"
//   dvbt://                 the decoder library "libdump1090.so"
//   avr://device@rate       AVR text from a serial line
//   device@[rate]letters    Beast binary from a serial line at 3000000 baud;
//                           the letters are sent as settings by Start
//
// Both parsers are explicit state machines over bounded buffers; the
// per-byte path allocates nothing and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "receivers/child_process.h"
#include "receivers/decoder_library.h"
#include "receivers/sbs1.h"

namespace zf {

enum class BeastSourceMode : uint32_t { Beast = 0, Avr = 2, Library = 3 };

// States of the Beast binary parser.
enum class BeastParseState : uint8_t {
  Hunt,    // looking for 0x1A
  Type,    // after 0x1A: '1'..'4' start a frame
  Body,    // timestamp, signal and message bytes
  Escape,  // a 0x1A inside the body: only a second 0x1A may follow
};

// States of the AVR text parser.
enum class AvrParseState : uint8_t {
  Hunt,  // looking for '*', '@' or '#'
  Body,  // hex digits up to ';', CR or a control byte
};

// Named like the receiver layer's other links (cSBS1, cSBS1Tcp); it serves
// every source listed above, AVR text and the decoder library included.
class cSBS1Beast : public cSBS1 {
 public:
  // Called with (bytes, length) on the reader thread.
  using FrameCallback = std::function<void(const uint8_t*, uint32_t)>;

  // Network and file sources: the time between reads that find input
  // (a read takes all that has arrived, up to the input ring's room).
  static constexpr uint32_t kReadStepMillis = 20;
  static constexpr int kBeastSteps = 128;
  static constexpr int kAvrSteps = 1024;
  static constexpr size_t kFrameBufferSize = 36;
  // 0x1A, type, and 21 data bytes each possibly doubled by escaping.
  static constexpr size_t kRawCopySize = 2 + 2 * 21;
  static constexpr size_t kStartStringSize = 128;
  // Input that surely holds the rest of any frame begun in it: an escaped
  // Beast frame, the longest AVR line, a library frame.
  static constexpr uint32_t kWholeFrameBytes = 64;
  static constexpr size_t kOptionLettersSize = 32;
  static constexpr size_t kSourceSize = 256;
  static constexpr uint32_t kAvrFrameType = 50;
  static constexpr uint16_t kMinTcpPort = 1024;
  static constexpr uint32_t kBeastSerialBaud = 3000000;
  // A counter source whose clock drifts this far from ours is re-anchored.
  static constexpr int64_t kCounterDriftLimitSeconds = 11;
  static constexpr uint32_t kCounterTicksPerMilli = 12000;  // 12 MHz

  explicit cSBS1Beast(const char* startString = "");
  ~cSBS1Beast() override;

  int Open(const char* source) override;
  int Close() override;
  int Purge() override { return 0; }
  int Start() override;
  int ReadFrame(ModeSFrame* out, int flag) override;
  int SendCommand(ModeSFrame* command, int flag) override;
  int ResetInput() override;
  int FillInput() override;
  int WriteBytes(const void* data, size_t length, size_t* written) override;
  bool InputHoldsFrame() const override { return ring_.count() >= kWholeFrameBytes; }

  // frameForward gets every Mode S / Mode A/C frame, rawChunk every chunk of
  // input; either may be empty.
  void SetCallbacks(FrameCallback frameForward, FrameCallback rawChunk);
  void SetPolling(bool useSelect, uint32_t seconds, uint32_t microseconds);
  // The frame the last ReadFrame delivered (a record, or an empty record for
  // Mode A/C) as one escaped Beast frame: the receiver's timestamp and signal
  // byte as received (Beast frames, AVR '#' lines), the 12 MHz counter of
  // AVR '@' lines with a zero signal byte, zeros for '*' lines and library
  // frames; the message as received. Its length, 0 when the last frame gave
  // no record or capacity is below kBeastFrameMax.
  uint32_t LastFrameAsBeast(uint8_t* out, uint32_t capacity) const;
  // Called on the reader thread whenever the link is about to wait for
  // input (a read step, a poll, a read of a pipe): what was parsed so far
  // is to be handed on then.
  void SetBeforeWait(std::function<void()> hook) { beforeWait_ = std::move(hook); }
  // Seconds subtracted from Radarcape GPS timestamps (set by the reader).
  void SetUtcOffset(uint32_t seconds) { utcOffset_ = seconds; }
  uint32_t UtcOffset() const { return utcOffset_; }

  // Where "libdump1090.so" is looked for; the program's directory by default.
  void SetLibraryDirectory(std::string dir) { libraryDir_ = std::move(dir); }
  // The argument list for the library; by default "--ppm=" and "--gain="
  // when the options ppm and gain are given.
  void SetLibraryArguments(std::vector<std::string> args);
  std::vector<std::string> LibraryArguments() const;
  bool LibraryBound() const { return library_.bound(); }

  // Bytes skipped while hunting for a Beast frame start since the last Open.
  uint32_t SkippedBytes() const { return skipped_; }
  // Frames refused for a failed parity check over the link's life: every
  // DF 17/18/19 frame, and DF 11 with the own check on.
  uint32_t ParityRefused() const { return parityRefused_; }
  BeastSourceMode SourceMode() const { return mode_; }
  // Parsing bytes put into Input() without a device (tests, fuzzers, bench).
  void SetSourceMode(BeastSourceMode mode) { mode_ = mode; }
  bool OwnCrcCheck() const { return ownCrc_ != 0; }
  void SetOwnCrcCheck(bool on) { ownCrc_ = on ? 1 : 0; }
  const char* OptionLetters() const { return options_; }
  int Descriptor() const { return fd_; }
  bool IsSocket() const { return socket_ != 0; }
  bool IsFile() const { return file_ != 0; }
  bool IsChild() const { return child_ != 0; }
  pid_t ChildPid() const { return process_.pid(); }
  bool ChildRunning() const { return process_.running(); }
  uint32_t CounterStartOffset() const { return counterStart_; }
  // The last Radarcape status frame.
  uint8_t StatusByte() const { return status_; }
  uint32_t StatusSecondsOfDay() const { return statusSeconds_; }
  uint32_t StatusNanos() const { return statusNanos_; }
  uint32_t PollMillis() const;

  // The port rule of tcp:// and avr-tcp:// sources: the decimal number after
  // ':' modulo 65536, raised to 1024 when smaller (1024 without a port).
  static uint16_t TcpPort(const char* hostAndPort);

 private:
  int OpenTcp(const char* hostAndPort);
  int OpenSerial(const char* path, uint32_t baud);
  int OpenChild(const char* command);
  int OpenFile(const char* path);
  // A TCP or serial open that failed: closed, source format kept; -1.
  int OpenFailed();
  // A TCP or serial open that succeeded: the link reads fd and is ready; 0.
  int OpenedStream(int fd);
  int OpenLibrary();
  void ClearSource();
  void ResetParsers();

  int ReadBeast(ModeSFrame* out);
  int ReadAvr(ModeSFrame* out);
  int ReadLibrary(ModeSFrame* out);
  // Takes the next input byte, filling the ring when it is empty:
  // 1 with a byte, 0 when nothing arrived, -1 at the end of input.
  int NextByte(uint8_t& b);
  void BeforeWait();

  int ConvertFrame(ModeSFrame* out, uint32_t messageLength);
  int BuildRecord(ModeSFrame* out, uint32_t messageLength);
  void ForwardFrame(uint32_t messageLength);
  // The timestamp and signal bytes of the frame being converted (null when
  // it carries none); scratch holds them for '@' lines.
  const uint8_t* FrameHeader(uint8_t* scratch) const;
  // Receiver time of the frame being converted; nowSeconds is the corrected
  // time of its arrival.
  void StampReceiverTime(ModeSFrame* out, int64_t nowSeconds);
  uint8_t RandomByte();

  static void LibraryCallback(void* context, const unsigned char* message, int length);

  int fd_ = -1;
  std::function<void()> beforeWait_;
  int64_t lastReadMicros_ = 0;  // monotonic; 0: no read yet on this source
  bool lastReadFilled_ = false;
  FrameCallback forward_;
  FrameCallback rawChunk_;
  uint8_t poll_ = 1;
  uint8_t socket_ = 0;
  uint8_t file_ = 0;
  uint8_t child_ = 0;
  uint8_t nibble_ = 0;
  uint8_t counterTs_ = 0;
  BeastSourceMode mode_ = BeastSourceMode::Beast;
  uint8_t ownCrc_ = 0;
  char options_[kOptionLettersSize] = {};
  uint32_t pollSeconds_ = 1;
  uint32_t pollMicros_ = 0;
  uint8_t frame_[kFrameBufferSize] = {};
  uint8_t raw_[kRawCopySize] = {};
  uint32_t rawLength_ = 0;
  char startString_[kStartStringSize] = {};
  uint32_t frameIndex_ = 0;
  uint32_t frameType_ = 0;
  uint32_t expectedLength_ = 0;
  uint32_t lastMessageLength_ = 0;  // of the frame last delivered, 0: none
  uint32_t statusSeconds_ = 0;
  uint32_t statusNanos_ = 0;
  uint8_t status_ = 0;
  uint32_t utcOffset_ = 0;
  ChildProcess process_;
  uint32_t counterStart_ = 0;
  DecoderLibrary library_;
  bool libraryStarted_ = false;
  uint32_t skipped_ = 0;
  uint32_t parityRefused_ = 0;

  BeastParseState beastState_ = BeastParseState::Hunt;
  AvrParseState avrState_ = AvrParseState::Hunt;
  // The frame being assembled carries a receiver timestamp.
  bool frameHasTimestamp_ = false;
  std::string libraryDir_;
  std::vector<std::string> libraryArgs_;
  uint32_t random_ = 0x2545F491;
};

}  // namespace zf
