// Receiver links: the common interface, and the SBS-1 / SBS-3 link on a USB
// serial device.
//
// A link belongs to the one thread that created it (the reader, or the SBS-1
// emulation server for its socket); nothing here locks. The reader drives a
// link as: Open (or ConnectTcp), Start, SendCommand (SBS-1), ReadFrame while
// IsReady(), SendCommand again, Close; then after a pause the same again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/mode_s_frame.h"
#include "receivers/input_ring.h"

namespace zf {

// Link states. The link is usable only while the low four bits are all set.
constexpr uint32_t LINK_CLOSED = 0;
constexpr uint32_t LINK_READY = 15;

// States of the SBS-1 packet parser. The numbered ones keep their values; the
// others are the second byte of a DLE pair.
enum class Sbs1ParseState : uint32_t {
  Idle = 0,      // before Start; hunts like Hunt
  Type = 2,
  Payload = 3,
  Checksum = 5,
  Complete = 6,
  Next = 7,      // right after a packet: the next must follow at once
  Hunt = 8,
  HuntDle = 9,   // hunt: a DLE was seen
  HuntStx = 10,  // hunt: DLE STX was seen, the type byte decides
  PayloadDle = 11,
  ChecksumDle = 12,
  NextDle = 13,
};

// One write call. Prints "Could not write to %d, errno: %d\n" and fails when
// it writes nothing; a short write is not retried here.
int DeviceWrite(int fd, const void* data, size_t length, size_t* written);

// A link's poll wait of seconds plus microseconds in whole milliseconds,
// rounded up and at most 0x7FFFFFFF.
uint32_t LinkPollMillis(uint32_t seconds, uint32_t microseconds);

class cSBS1 {
 public:
  // Size of the recording-name buffer ("raw%lu_%lu.bin").
  static constexpr size_t kRecordingNameSize = 64;
  // Steps (bytes taken) per ReadFrame call, and empty fills before giving up.
  static constexpr int kReadSteps = 1024;
  static constexpr int kEmptyFillsPerRead = 6;
  // Bytes asked for per USB read.
  static constexpr size_t kUsbReadSize = 128;

  cSBS1();
  virtual ~cSBS1();
  cSBS1(const cSBS1&) = delete;
  cSBS1& operator=(const cSBS1&) = delete;

  virtual int Open(const char* source);
  virtual int Close();
  virtual int Purge();
  virtual int Start();
  // What ReadFrame returns: a frame was delivered into `out`, nothing
  // complete arrived this call (call again), or the link failed (reconnect).
  static constexpr int kReadDelivered = 0;
  static constexpr int kReadNothing = 1;
  static constexpr int kReadFailed = -1;
  virtual int ReadFrame(ModeSFrame* out, int flag);
  virtual int SendCommand(ModeSFrame* command, int flag);
  virtual int ResetInput();
  virtual int FillInput();
  virtual int WriteBytes(const void* data, size_t length, size_t* written);
  // True when the next ReadFrame surely finds a whole frame in what was
  // already read (so it will not wait for the device). The base link never
  // says so.
  virtual bool InputHoldsFrame() const { return false; }

  void SetResync(bool on) { resync_ = on ? 1 : 0; }
  bool Resync() const { return resync_ != 0; }
  void SetVariant(bool sbs3) { variant_ = sbs3 ? 1 : 0; }
  uint8_t Variant() const { return variant_; }
  bool IsReady() const { return (state_ & 0x0F) == 0x0F; }
  uint32_t State() const { return state_; }

  // Raw recordings of link input ("raw%lu_%lu.bin"), off unless asked for.
  void SetRecordRaw(bool on) { recordRaw_ = on ? 1 : 0; }
  // Where raw recordings and ring dumps go; empty means the working directory.
  void SetRecordDirectory(std::string dir) { recordDir_ = std::move(dir); }
  const char* RecordingName() const { return recordingName_; }
  bool Recording() const { return rawFd_ >= 0; }

  uint32_t MsgsOk() const { return msgsOk_; }
  uint32_t MsgsEr() const { return msgsEr_; }
  uint32_t FrameCount(uint8_t type) const { return typeCounts_[type]; }
  uint32_t LastCommandTime() const { return lastCommandTime_; }
  Sbs1ParseState ParseState() const { return static_cast<Sbs1ParseState>(parserState_); }

  // The input ring: filled by FillInput, drained by the parser. Tests and
  // fuzzers put bytes here directly and call ReadFrame without a device.
  InputRing& Input() { return ring_; }

  // Writes the ring's content to "ring%lu.dump"; 0 or -1.
  int WriteRingDump();

 protected:
  // Names the raw recording and, when recording is asked for, opens it.
  void OpenRawRecording();
  void CloseRawRecording();
  void AppendRawRecording(const uint8_t* data, size_t length);
  std::string RecordPath(const char* name) const;

  // The SBS-1 packet parser over the input ring, shared by USB and TCP.
  int ParseSbs1(ModeSFrame* out);
  // A framing error: counted; with resync the parser hunts again (true),
  // without it the ring is dumped and the read fails (false).
  bool FramingError();
  void ResetParser(Sbs1ParseState state);
  // Prints the packet counts ("MSGS-OK", "MSGS-ER") as a link closes.
  void PrintCounts() const;

  uint32_t state_ = LINK_CLOSED;
  uint8_t variant_ = 0;
  char recordingName_[kRecordingNameSize] = {};
  InputRing ring_;
  uint32_t typeCounts_[256] = {};
  uint32_t parserState_ = 0;
  ModeSFrame scratch_{};
  int device_ = -1;
  int rawFd_ = -1;
  uint8_t recordRaw_ = 0;
  uint32_t msgsOk_ = 0;
  uint32_t msgsEr_ = 0;
  uint8_t resync_ = 0;
  uint32_t lastCommandTime_ = 0;

 private:
  std::string recordDir_;
  // Parser position inside the scratch packet.
  uint32_t payloadCount_ = 0;
  uint32_t checksumCount_ = 0;
  uint8_t checksum_[2] = {};
};

}  // namespace zf
