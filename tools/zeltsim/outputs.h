// What the generator writes: Beast binary frames, AVR text lines, SBS-1
// record replay files and ground truth, plus the damage --corrupt applies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rng.h"
#include "traffic.h"

namespace zf::sim {

enum class BeastClock { Counter12MHz, GpsSecondsOfDay };

// Damage done to one frame on the wire.
enum class Damage : uint8_t { None, BitErrors, Truncated, Garbage, LoneEscape };

// A frame as it leaves the receiver: the message, when it arrived (UTC) and
// the receiver's 12 MHz counter.
struct WireFrame {
  const Frame* frame = nullptr;
  double utc = 0;         // Unix seconds
  uint64_t ticks = 0;     // 12 MHz counter (48 bits)
  Damage damage = Damage::None;
  uint32_t damageSeed = 0;  // drives the details of the damage
};

// Beast frame bytes (escaped). Returns the length written to out (at most
// kMaxBeastBytes).
constexpr size_t kMaxBeastBytes = 96;
size_t encodeBeast(const WireFrame& w, BeastClock clock, uint8_t* out);
// AVR text line including its line end.
std::string encodeAvr(const WireFrame& w, bool withCounter);
// One SBS-1 record of a kind-4 replay file (time, type, length, packet image).
size_t encodeRecord(const WireFrame& w, uint8_t* out);
// The four-byte marker at the start of a record file (the value 1 in host order).
void recordFileMarker(uint8_t out[4]);
// CRC-16/XMODEM closing an SBS-1 packet.
uint16_t sbs1Checksum(const uint8_t* p, size_t n);

// Decides which frames get damaged and how (its own random sequence, so the
// traffic is the same with or without damage).
class Corruptor {
 public:
  Corruptor(double fraction, uint64_t seed) : fraction_(fraction), rng_(seed ^ 0xC0FFEEULL) {}
  // Picks the damage for a frame; bit errors are applied to msg at once.
  Damage apply(ModesMessage& msg, uint32_t* detailSeed);

 private:
  double fraction_;
  Rng rng_;
};

// Buffered file (or standard output) writer.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // "-" is standard output. False (errno set) when the file cannot be opened.
  bool open(const std::string& path);
  void write(const void* p, size_t n);
  bool close();  // false when a write failed
  bool isOpen() const { return fd_ >= 0; }

 private:
  void flush();
  int fd_ = -1;
  bool own_ = false;
  bool failed_ = false;
  std::vector<uint8_t> buf_;
};

// Ground truth JSON line of one position report.
std::string truthLine(const TruthState& s, double startUtc);

}  // namespace zf::sim
