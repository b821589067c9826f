// The BaseStation text lines (the "port 30003" format tracking programs
// read) and the wide debug line, produced on the master thread after a frame
// changed an aircraft, and the removal lines of the sweep.
//
// The formatting functions are pure (they write into a caller's buffer and
// touch nothing but the aircraft's reportedFlags / baseStationId); the
// BaseStationOutput is the master's consumer that sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "decoder/aircraft.h"
#include "decoder/master_output.h"
#include "decoder/mode_s_frame.h"

namespace zf {

class FeedServer;

// The df value that asks for the removal lines.
inline constexpr unsigned kBaseStationRemoval = 255;
// Session number written into every line.
inline constexpr unsigned kBaseStationSession = 333;
// Lines stay well below this (a debug line is the longest).
inline constexpr size_t kBaseStationLineMax = 512;
// Room formatBaseStation needs for the worst case (five lines).
inline constexpr size_t kBaseStationEventMax = 5 * kBaseStationLineMax;

// Writes the lines one change of `aircraft` yields (df is the frame's
// downlink format, or kBaseStationRemoval for the "SL" and "RM" lines), in
// order, into out; assigns the aircraft number from nextId on its first
// announcement and sets reportedFlags. Returns the bytes written (lines that
// do not fit are left out whole).
size_t formatBaseStation(AircraftState& aircraft, unsigned df, uint32_t& nextId, char* out,
                         size_t capacity);

// The debug line for one change (empty, 0, unless updateFlags holds a field
// bit below FLAG_POSITION_MSG). mlatPrefix selects the GPS time-of-day prefix.
size_t formatDebugLine(const AircraftState& aircraft, const ModeSFrame& frame, bool mlatPrefix,
                       char* out, size_t capacity);

// The master's text consumer: output mode 0x20 sends BaseStation lines to
// the "bs" feed server, mode 0x10 writes debug lines to the debug stream.
// Lines are queued on the server, which sends lines that follow each other
// closely together (see FeedServer::queue); nothing here ever waits for a
// client.
class BaseStationOutput : public MasterOutput {
 public:
  struct Config {
    FeedServer* server = nullptr;  // BaseStation destination ("bs")
    FILE* debugStream = nullptr;   // debug destination (stdout for debug=stdout)
    bool mlatPrefix = false;       // option mlat = "yes"
    // A failed write to the debug stream (default: clear the running flag).
    std::function<void()> onStreamFailure;
  };

  explicit BaseStationOutput(Config config);
  ~BaseStationOutput() override;

  void onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded,
                 uint32_t now) override;
  void onRemoved(AircraftState& aircraft) override;
  void onSwept(const AircraftTable& table, uint32_t now) override;
  void onRoundEnd(const AircraftTable& table, uint32_t now, int64_t monoSeconds) override;

  // Direct entries (also used by the master callbacks above).
  void writeBaseStation(AircraftState& aircraft, unsigned df);
  void writeDebugLine(const AircraftState& aircraft, const ModeSFrame& frame);
  // Sends whatever is queued now and flushes the debug stream.
  void flush();

  uint32_t nextAircraftNumber() const { return nextId_; }

 private:
  void writeStream(const char* data, size_t length);

  Config config_;
  uint32_t nextId_ = 1;  // never reset during the process
  char scratch_[kBaseStationEventMax];
};

}  // namespace zf
