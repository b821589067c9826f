// What one reader slot reads: filled by the receiver set-up before the
// reader thread starts, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace zf {

// The receiver code of a reader slot.
enum class ReceiverKind : uint32_t {
  None = 0,
  Sbs1Usb = 0x01,
  Sbs1Tcp = 0x02,
  Sbs1Record = 0x04,  // SBS-1 record replay from a file
  PlaneGadget = 0x08,
  MicroAdsb = 0x10,
  Beast = 0x20,  // every Beast/AVR/process/Radarcape/file/library source
};

struct ReaderSettings {
  ReceiverKind kind = ReceiverKind::None;
  std::string source;          // device path, host, scheme string or file name
  uint16_t sbs1TcpPort = 10001;
  uint8_t sbsVariant = 0;      // 3 = SBS-3
  uint32_t globalTimeoutS = 600;
  bool radarcape = false;      // the kind-32 receiver is a Radarcape
  bool resync = true;
  bool sbs1CrcCheck = true;    // turned off by the reader for kind-32 links
  uint32_t messageTypeFilter = 0;  // 0 = off, else only this packet type
  // The raw feed server and raw capture run: the Beast-family links then
  // hand their frames and input chunks to them.
  bool rawFeed = false;
  bool rawCapture = false;
  // SBS-1 record replay.
  uint32_t replayDelayUs = 0;      // per-record delay, 0 = none
  uint32_t replayMaxRecords = 0;   // 0 = no limit
  bool replayPacing = false;       // wait for an emulation client, 100 ms per record
};

}  // namespace zf
